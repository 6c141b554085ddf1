/*
 * Turns a failure into a text the user can read. The failure may be a JSON value, a NorvShareError
 * or an exception pointer, and each form takes the same path: first an error code, then a label
 * key from one shared table, then the localized text. The caller's fallback key is used when there
 * is no code or the table does not list it. The overloads for exception pointers unwrap the error
 * and hand it to the typed ones.
 */
#include "manage/manage_errors.h"

#include "core/error.h"

#include <QHash>
#include <QJsonObject>

#include <climits>
#include <cmath>

namespace norv::manage {

namespace {

// Lists codes by label key for easy editing, then turns the groups around once into a hash from
// code to key. Lookup is case-sensitive, which is why some codes appear in both spellings. A code
// entered in two groups would take the key of the later one.
const QHash<QString, QString>& codeTable() {
    static const QHash<QString, QString> table = [] {
        const QList<QPair<const char*, QStringList>> groups = {
            {"error.unauthorized", {"AUTH_REQUIRED", "unauthorized", "UNAUTHORIZED", "API_KEY_NOT_FOUND"}},
            {"error.forbidden", {"FORBIDDEN", "forbidden"}},
            {"error.notFound",
             {"not_found", "NOT_FOUND", "LINK_NOT_FOUND", "MEMORY_NOT_FOUND", "DOCUMENT_NOT_FOUND"}},
            {"error.rateLimited", {"rate_limited", "RATE_LIMITED", "TOO_MANY_REQUESTS"}},
            {"error.quota",
             {"quota_exceeded", "LINK_LIMIT_REACHED", "CUSTOM_SLUG_QUOTA_EXCEEDED", "MEMORY_LIMIT_REACHED",
              "DOCUMENT_LIMIT_REACHED", "DOCUMENT_COUNT_LIMIT_REACHED"}},
            {"error.paidPlan", {"FEATURE_REQUIRES_PAID_PLAN", "PAID_PLAN_REQUIRED", "PLAN_UPGRADE_REQUIRED"}},
            {"error.renewQuota",
             {"LINK_RENEW_QUOTA_EXCEEDED", "DOC_RENEW_QUOTA_EXCEEDED", "DOCUMENT_RENEW_QUOTA_EXCEEDED"}},
            {"error.validation",
             {"VALIDATION_ERROR", "invalid_request", "EXPIRY_EXCEEDS_PLAN_MAX", "BAD_REQUEST"}},
            {"error.conflict", {"conflict", "SLUG_TAKEN", "SLUG_ALREADY_EXISTS"}},
            {"links.error.slugTooShort", {"SLUG_TOO_SHORT"}},
            {"links.error.slugReserved", {"SLUG_RESERVED"}},
            {"links.error.urlRequired", {"URL_REQUIRED"}},
            {"error.tooLarge",
             {"payload_too_large", "SIZE_LIMIT_EXCEEDED", "FILE_SIZE_EXCEEDED", "CONTENT_TOO_LARGE",
              "UNSUPPORTED_FORMAT"}},
            {"error.adminUnavailable", {"MEM_ADMIN_UNAVAILABLE", "MEM_UPSTREAM_ERROR"}},
            {"error.timeout", {"timeout"}},
            // Server failures, unreadable replies and network failures all read as "network".
            {"error.network",
             {"unavailable", "internal", "INTERNAL", "INTERNAL_ERROR", "NETWORK", "network"}},
        };
        QHash<QString, QString> t;
        for (const auto& [key, codes] : groups)
            for (const QString& code : codes)
                t.insert(code, QLatin1String(key));
        return t;
    }();
    return table;
}

// Puts the error's own details first and the caller's parameters after them, so that a text can
// use values the service sent. A name present in both is not merged here.
ManagerParams detailParams(const core::NorvShareError& error, const ManagerParams& params) {
    ManagerParams all;
    if (error.details())
        for (auto it = error.details()->constBegin(); it != error.details()->constEnd(); ++it)
            all.append({it.key(), it.value()});
    all.append(params);
    return all;
}

// An exception pointer can only be inspected by rethrowing it. The null check must come first,
// since rethrowing a null pointer is undefined. Exceptions of other types are swallowed and give
// nothing, and the error is returned as a copy that outlives the handler.
std::optional<core::NorvShareError> asNorvError(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const core::NorvShareError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

QString errorCodeForStatus(double status) {
    // The range check keeps the cast to int defined. Anything else is judged by size: 503.5 gives
    // "internal" and 404.5 gives "invalid_request".
    if (std::trunc(status) == status && status >= INT_MIN && status <= INT_MAX)
        return core::codeForStatus(static_cast<int>(status));
    // A fractional status matches no listed status; only its range counts.
    return status >= 500 ? QStringLiteral("internal") : QStringLiteral("invalid_request");
}

// A non-empty code wins over the status, as it is more specific. The status counts only when it is
// a finite number above zero; a value that is not an object gives no code.
std::optional<QString> manageErrorCode(const QJsonValue& error) {
    if (!error.isObject()) return std::nullopt;
    const QJsonObject object = error.toObject();
    const QJsonValue code = object.value(QLatin1String("code"));
    if (code.isString() && !code.toString().isEmpty()) return code.toString();
    const QJsonValue status = object.value(QLatin1String("status"));
    if (status.isDouble() && std::isfinite(status.toDouble()) && status.toDouble() > 0)
        return errorCodeForStatus(status.toDouble());
    return std::nullopt;
}

// Same order as for JSON: the code first, then a positive status.
std::optional<QString> manageErrorCode(const core::NorvShareError& error) {
    if (!error.code().isEmpty()) return error.code();
    if (error.status() > 0) return errorCodeForStatus(error.status());
    return std::nullopt;
}

std::optional<QString> manageErrorCode(const std::exception_ptr& error) {
    if (auto norv = asNorvError(error)) return manageErrorCode(*norv);
    return std::nullopt;
}

QString manageErrorLabelKeyForCode(const std::optional<QString>& code, const QString& fallback) {
    if (!code) return fallback;
    // An unlisted code takes the fallback as well, so a new code from the service still leads to a
    // text.
    return codeTable().value(*code, fallback);
}

QString manageErrorLabelKey(const QJsonValue& error, const QString& fallback) {
    return manageErrorLabelKeyForCode(manageErrorCode(error), fallback);
}

QString manageErrorLabelKey(const core::NorvShareError& error, const QString& fallback) {
    return manageErrorLabelKeyForCode(manageErrorCode(error), fallback);
}

QString manageErrorLabelKey(const std::exception_ptr& error, const QString& fallback) {
    return manageErrorLabelKeyForCode(manageErrorCode(error), fallback);
}

// Only the caller's parameters reach the text here; details inside the JSON value are not added,
// unlike in the overload for NorvShareError.
QString manageErrorText(const std::optional<QString>& locale, const QJsonValue& error,
                        const QString& fallback, const ManagerParams& params) {
    return tManager(locale, manageErrorLabelKey(error, fallback), params);
}

QString manageErrorText(const std::optional<QString>& locale, const core::NorvShareError& error,
                        const QString& fallback, const ManagerParams& params) {
    return tManager(locale, manageErrorLabelKey(error, fallback), detailParams(error, params));
}

QString manageErrorText(const std::optional<QString>& locale, const std::exception_ptr& error,
                        const QString& fallback, const ManagerParams& params) {
    // Goes through the typed overload so that the error's details reach the text. Any other
    // exception, or a null pointer, shows the fallback text.
    if (auto norv = asNorvError(error)) return manageErrorText(locale, *norv, fallback, params);
    return tManager(locale, fallback, params);
}

} // namespace norv::manage
