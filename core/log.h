#pragma once
// Logging categories of the share core. Log lines are English, one line each, and never hold a token,
// a password or what a share carries. Warnings are on by default; support turns an area's details on
// with QT_LOGGING_RULES, for instance "norv.core.api.info=true" (what a system or the service said
// about a failure the user was told of) or "norv.*.debug=true".
#include <QLoggingCategory>
#include <QString>

namespace norv::core {

Q_DECLARE_LOGGING_CATEGORY(lcApi)     // norv.core.api: the API client and its transport
Q_DECLARE_LOGGING_CATEGORY(lcAuth)    // norv.core.auth: the stored sign-in and its renewal
Q_DECLARE_LOGGING_CATEGORY(lcShare)   // norv.core.share: preparing and publishing a share
Q_DECLARE_LOGGING_CATEGORY(lcQueue)   // norv.core.queue: the share-core queue
Q_DECLARE_LOGGING_CATEGORY(lcRecords) // norv.core.records: local records and their claiming
Q_DECLARE_LOGGING_CATEGORY(lcFiles)   // norv.core.files: reading the files a share sends

// Text from elsewhere (a system's error, a service's message) made fit for one log line: controls and
// line breaks escaped, cut to `maxChars` with an ellipsis.
QString logText(const QString& text, qsizetype maxChars = 300);

} // namespace norv::core
