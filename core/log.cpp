#include "core/log.h"

#include "core/text.h"

namespace norv::core {

// Warnings show; details (info, debug) are for support and off until asked for.
Q_LOGGING_CATEGORY(lcApi, "norv.core.api", QtWarningMsg)
Q_LOGGING_CATEGORY(lcAuth, "norv.core.auth", QtWarningMsg)
Q_LOGGING_CATEGORY(lcShare, "norv.core.share", QtWarningMsg)
Q_LOGGING_CATEGORY(lcQueue, "norv.core.queue", QtWarningMsg)
Q_LOGGING_CATEGORY(lcRecords, "norv.core.records", QtWarningMsg)
Q_LOGGING_CATEGORY(lcFiles, "norv.core.files", QtWarningMsg)

QString logText(const QString& text, qsizetype maxChars) {
    return truncateChars(escapeControls(text), maxChars);
}

} // namespace norv::core
