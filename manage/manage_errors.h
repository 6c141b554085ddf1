#pragma once
// Turning a failure of a management call into a manager text, through one table that knows both the
// transport's generic codes and the services' own error codes.
#include "manage/manager_catalog.h"

#include <QJsonValue>
#include <QString>
#include <exception>
#include <optional>

namespace norv::core {
class NorvShareError;
}

namespace norv::manage {

inline const QString kUnknownErrorKey = QStringLiteral("error.unknown");

// The code of a bodiless HTTP failure, as the transport gives it.
QString errorCodeForStatus(double status);

// The code of a failure: its non-empty code, else the code of its positive HTTP status, else nothing.
// A JSON value counts only when it is an object with a string "code" or a numeric "status".
std::optional<QString> manageErrorCode(const QJsonValue& error);
std::optional<QString> manageErrorCode(const core::NorvShareError& error);
// A NorvShareError inside; any other exception carries no code.
std::optional<QString> manageErrorCode(const std::exception_ptr& error);

// The catalog key for a code; codes the table does not know, and no code at all, give fallback.
QString manageErrorLabelKeyForCode(const std::optional<QString>& code,
                                   const QString& fallback = kUnknownErrorKey);
QString manageErrorLabelKey(const QJsonValue& error, const QString& fallback = kUnknownErrorKey);
QString manageErrorLabelKey(const core::NorvShareError& error, const QString& fallback = kUnknownErrorKey);
QString manageErrorLabelKey(const std::exception_ptr& error, const QString& fallback = kUnknownErrorKey);

// The text of manageErrorLabelKey in locale. The chosen text may name a value ({min} of a too-short slug):
// the service's own details of a NorvShareError fill it first, then params (the caller's own figures).
QString manageErrorText(const std::optional<QString>& locale, const QJsonValue& error,
                        const QString& fallback = kUnknownErrorKey, const ManagerParams& params = {});
QString manageErrorText(const std::optional<QString>& locale, const core::NorvShareError& error,
                        const QString& fallback = kUnknownErrorKey, const ManagerParams& params = {});
QString manageErrorText(const std::optional<QString>& locale, const std::exception_ptr& error,
                        const QString& fallback = kUnknownErrorKey, const ManagerParams& params = {});

} // namespace norv::manage
