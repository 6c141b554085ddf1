/*
 * Builds the errors that the rest of the core throws and translates foreign failures into them:
 * HTTP statuses, JSON parameters, errno values, Qt file errors and arbitrary exceptions. Errors
 * made here for local failures carry status 0 and a reason, which is set after construction
 * because the constructor does not take one. Details are either absent or a map of strings, so
 * numbers and nested JSON become text before they are stored.
 */
#include "core/error.h"

#include "core/log.h"

#include <QFileDevice>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace norv::core {

// When retryable is not given, the code decides it. That lookup reads m_code, as the parameter has
// been moved from by then; it relies on m_code being declared before m_retryable. In the same way
// m_what is made from m_message, and keeps the UTF-8 bytes alive for the pointer that what()
// returns.
NorvShareError::NorvShareError(QString code, QString message, int status, std::optional<bool> retryable,
                               std::optional<QString> serverCode, std::optional<Details> details,
                               std::exception_ptr cause)
    : m_code(std::move(code)), m_message(std::move(message)), m_status(status),
      m_retryable(retryable.value_or(isRetryableCode(m_code))), m_serverCode(std::move(serverCode)),
      m_details(std::move(details)), m_cause(std::move(cause)), m_what(m_message.toUtf8()) {}

// Creates the map on first use; a value already stored under the key is replaced.
void NorvShareError::setDetail(const QString& key, const QString& value) {
    if (!m_details) m_details = Details{};
    m_details->insert(key, value);
}

bool isRetryableCode(const QString& code) {
    // The match is case-sensitive, which is why two of the codes appear in both spellings.
    static const QStringList codes{"rate_limited", "internal", "unavailable", "RATE_LIMITED", "INTERNAL"};
    return codes.contains(code);
}

QString codeForStatus(int status) {
    switch (status) {
    case 400: return QStringLiteral("invalid_request");
    case 401: return QStringLiteral("AUTH_REQUIRED");
    case 402:
    case 403: return QStringLiteral("forbidden");
    case 404: return QStringLiteral("not_found");
    case 409: return QStringLiteral("conflict");
    case 413: return QStringLiteral("payload_too_large");
    case 422: return QStringLiteral("invalid_request");
    case 429: return QStringLiteral("rate_limited");
    case 503: return QStringLiteral("unavailable");
    // Other server errors, such as 502, become "internal", which is retryable; whatever is left,
    // such as 418, becomes "invalid_request", which is not.
    default: return status >= 500 ? QStringLiteral("internal") : QStringLiteral("invalid_request");
    }
}

QString jsonNumberText(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Negative zero also compares equal to 0, so it is written without a sign.
    if (value == 0) return QStringLiteral("0");
    // Whole numbers below 1e21 are written out in full, at most 21 digits and a sign, which fits
    // the buffer. Larger ones fall through to the exponent form.
    if (std::trunc(value) == value && std::fabs(value) < 1e21) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f", value);
        return QString::fromLatin1(buf);
    }
    // Shortest representation that reads back to the same double.
    char buf[64];
    // Seventeen significant digits identify any double, so the loop ends with a text that reads
    // back exactly: 0.5 stops at precision 1, while 0.1 + 0.2 needs all 17 for
    // 0.30000000000000004.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    QString text = QString::fromLatin1(buf);
    // printf writes 1e-07 where the service writes 1e-7.
    const qsizetype e = text.indexOf(QLatin1Char('e'));
    if (e >= 0) {
        // The exponent is taken apart and rebuilt with an explicit sign and no leading zeros; its
        // last digit is kept. "1.5e+21" splits into "1.5", "+" and "21" and comes out unchanged.
        QString mantissa = text.left(e);
        QString exponent = text.mid(e + 1);
        QString sign = exponent.startsWith(QLatin1Char('-')) ? QStringLiteral("-") : QStringLiteral("+");
        exponent.remove(0, exponent.startsWith(QLatin1Char('-')) || exponent.startsWith(QLatin1Char('+')) ? 1 : 0);
        while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0'))) exponent.remove(0, 1);
        text = mantissa + QLatin1Char('e') + sign + exponent;
    }
    return text;
}

std::optional<Details> normalizeParams(const QJsonValue& params) {
    if (!params.isObject()) return std::nullopt;
    Details out;
    const QJsonObject object = params.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue v = it.value();
        switch (v.type()) {
        case QJsonValue::Null:
        // This continues the loop over the members, so a null one leaves no entry: {"max": 5,
        // "name": null} gives just max = "5".
        case QJsonValue::Undefined: continue;
        case QJsonValue::String: out.insert(it.key(), v.toString()); break;
        case QJsonValue::Bool: out.insert(it.key(), v.toBool() ? QStringLiteral("true") : QStringLiteral("false")); break;
        case QJsonValue::Double: out.insert(it.key(), jsonNumberText(v.toDouble())); break;
        case QJsonValue::Array:
        case QJsonValue::Object: {
            // Nested values are written as their compact JSON text.
            QJsonValue copy = v;
            // QJsonDocument is built from an array or an object, not from a bare value, hence the
            // two branches.
            out.insert(it.key(), copy.isArray() ? QString::fromUtf8(QJsonDocument(copy.toArray()).toJson(QJsonDocument::Compact))
                                                : QString::fromUtf8(QJsonDocument(copy.toObject()).toJson(QJsonDocument::Compact)));
            break;
        }
        }
    }
    // An object with nothing but nulls counts as no params, so a returned map has at least one
    // entry.
    if (out.isEmpty()) return std::nullopt;
    return out;
}

NorvShareError reasonedError(const QString& code, const QString& reason, const QString& message,
                             const Details& params, bool retryable) {
    // retryable is passed explicitly and overrides what the code would imply: "unavailable" stays
    // non-retryable here unless the caller says otherwise.
    NorvShareError error(code, message, 0, retryable, std::nullopt,
                         params.isEmpty() ? std::nullopt : std::optional<Details>(params));
    error.setReason(reason);
    return error;
}

// The list is kept by hand: a name added to the reason namespace must be added here too, or
// callers that go through the list will miss it.
const QStringList& errorReasons() {
    static const QStringList all{reason::shareEmpty,
                                 reason::tooManyFiles,
                                 reason::unknownItemType,
                                 reason::fileSizeInvalid,
                                 reason::fileTooLarge,
                                 reason::urlInvalid,
                                 reason::urlSchemeRefused,
                                 reason::urlTooLong,
                                 reason::chatInvalid,
                                 reason::passwordLength,
                                 reason::signInToShare,
                                 reason::signInUnreadable,
                                 reason::network,
                                 reason::cancelledOrTimedOut,
                                 reason::answerInvalid,
                                 reason::answerMismatch,
                                 reason::answerTooLarge,
                                 reason::filePathEmpty,
                                 reason::metadataUnreadable,
                                 reason::notRegularFile,
                                 reason::readRangeInvalid,
                                 reason::fileOpenFailed,
                                 reason::fileSeekFailed,
                                 reason::fileReadFailed,
                                 reason::fileContentUnsupported,
                                 reason::apiBaseInvalid,
                                 reason::unexpected,
                                 reason::unsafeLocation};
    return all;
}

// Kept by hand like errorReasons(), for the names in the cause namespace.
const QStringList& errorCauses() {
    static const QStringList all{cause::notFound, cause::permissionDenied, cause::isDirectory,
                                 cause::noSpace,  cause::changed,          cause::special,
                                 cause::other,    cause::notUrl,           cause::notWeb,
                                 cause::noHost,   cause::credentials,      cause::queryOrFragment,
                                 cause::notOwned, cause::writableByOthers};
    return all;
}

QString causeOfErrno(int errorNumber) {
    switch (errorNumber) {
    case ENOENT:
    // A parent in the path is not a directory, so nothing can exist at that path.
    case ENOTDIR:
        return cause::notFound;
    case EACCES:
    case EPERM:
    // A read-only file system is reported like a denied permission.
    case EROFS:
        return cause::permissionDenied;
    case EISDIR:
        return cause::isDirectory;
    case ENOSPC:
#ifdef EDQUOT
    // An exhausted quota counts as a full disk; the guard is for platforms that do not define this
    // value.
    case EDQUOT:
#endif
        return cause::noSpace;
    default:
        return cause::other;
    }
}

// Looks at the path after the failure, so the answer describes its present state, which may have
// changed since. The order matters: a missing path is also not readable and would otherwise pass
// for a denied permission, and a directory is named as such even when it cannot be read.
QString causeOfFileError(const QString& path, int fileError) {
    // Qt's own verdict goes first, because a file inside a folder that may not be searched looks
    // as if it did not exist.
    if (fileError == QFileDevice::PermissionsError) return cause::permissionDenied;
    const QFileInfo info(path);
    if (!info.exists()) return cause::notFound;
    if (info.isDir()) return cause::isDirectory;
    if (!info.isReadable()) return cause::permissionDenied;
    return cause::other;
}

bool isAbortError(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so no error is answered before the try.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const NorvShareError& e) {
        return e.aborted();
    } catch (...) {
        // Anything else is a failure, not a cancellation; the caller reports it.
        return false;
    }
}

// The pointer must hold an exception, as it is rethrown without a null check. An error that is
// already a NorvShareError comes back as a copy with its code, details and aborted flag intact,
// and is not logged here. Its handler has to stand before the one for std::exception, its base
// class, or it would be wrapped a second time.
NorvShareError toError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const NorvShareError& e) {
        return e;
    } catch (const std::exception& e) {
        // The user reads "unexpected"; what it was is for the log.
        qCWarning(lcShare).noquote() << "unexpected failure:" << logText(QString::fromUtf8(e.what()));
        // The explicit false matters: "internal" is a retryable code by default, but an unforeseen
        // exception is not to be retried. The original exception travels along as the cause.
        NorvShareError wrapped(QStringLiteral("internal"), QString::fromUtf8(e.what()), 0, false,
                               std::nullopt, std::nullopt, error);
        wrapped.setReason(reason::unexpected);
        return wrapped;
    } catch (...) {
        qCWarning(lcShare) << "unexpected failure of an unknown kind";
        // Something not derived from std::exception has no text to keep, so the message is fixed
        // and only the cause still holds what was thrown.
        NorvShareError wrapped(QStringLiteral("internal"), QStringLiteral("unknown error"), 0, false,
                               std::nullopt, std::nullopt, error);
        wrapped.setReason(reason::unexpected);
        return wrapped;
    }
}

} // namespace norv::core
