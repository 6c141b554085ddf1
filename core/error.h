#pragma once
// The one error type of the share core and the management transport.
//
// A failure says two things. code() is for programs: the service's error code, or one of the protocol's
// codes ("invalid_request", "unavailable", ...) that callers and peers decide on. What the user reads is
// worded by the front ends' catalogs in the user's language: a failure of this program by its reason()
// ("error." + reason, its placeholders filled from details()), a refusal of the service by its code.
// message() is an English text for logs and developers; it never reaches a user.
#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

namespace norv::core {

using Details = QMap<QString, QString>;

class NorvShareError : public std::exception {
public:
    NorvShareError(QString code, QString message, int status = 0, std::optional<bool> retryable = std::nullopt,
                   std::optional<QString> serverCode = std::nullopt, std::optional<Details> details = std::nullopt,
                   std::exception_ptr cause = nullptr);

    static constexpr const char* name() { return "NorvShareError"; }

    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }
    int status() const { return m_status; }
    bool retryable() const { return m_retryable; }
    const std::optional<QString>& serverCode() const { return m_serverCode; }
    const std::optional<Details>& details() const { return m_details; }
    std::exception_ptr cause() const { return m_cause; }
    // True when the failure was a cancellation by the caller.
    bool aborted() const { return m_aborted; }
    // What went wrong, as the catalogs word it (one of the names in errorReasons()); empty for a refusal
    // of the service, which its code words.
    const QString& reason() const { return m_reason; }

    void setDetail(const QString& key, const QString& value);
    void setAborted(bool aborted) { m_aborted = aborted; }
    void setReason(const QString& reason) { m_reason = reason; }

    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_code;
    QString m_message;
    int m_status = 0;
    bool m_retryable = false;
    std::optional<QString> m_serverCode;
    std::optional<Details> m_details;
    std::exception_ptr m_cause;
    bool m_aborted = false;
    QString m_reason;
    QByteArray m_what;
};

// True for exactly the codes a caller may retry.
bool isRetryableCode(const QString& code);
// The code of an error response that carries no service code.
QString codeForStatus(int status);
// The service's params as strings; nothing unless params is an object with at least one usable member.
std::optional<Details> normalizeParams(const QJsonValue& params);
// Text of a number in shortest decimal form, as the service writes JSON numbers.
QString jsonNumberText(double value);

// A failure of this program: `reason` and `params` word it for the user (params fill the placeholders
// of its text and travel as details()), `message` says it in English for the log.
NorvShareError reasonedError(const QString& code, const QString& reason, const QString& message,
                             const Details& params = {}, bool retryable = false);

// The reasons this program's failures are worded by; each is a text "error.<reason>" of the application
// catalog. The host adds its own (host/file_commands.h).
namespace reason {
inline const QString shareEmpty = QStringLiteral("shareEmpty");
inline const QString tooManyFiles = QStringLiteral("tooManyFiles");       // {max}
inline const QString unknownItemType = QStringLiteral("unknownItemType"); // {type}
inline const QString fileSizeInvalid = QStringLiteral("fileSizeInvalid"); // {name}
inline const QString fileTooLarge = QStringLiteral("fileTooLarge");       // {limit}
inline const QString urlInvalid = QStringLiteral("urlInvalid");           // {url}
inline const QString urlSchemeRefused = QStringLiteral("urlSchemeRefused");
inline const QString urlTooLong = QStringLiteral("urlTooLong");         // {max}
inline const QString chatInvalid = QStringLiteral("chatInvalid");       // {violations}
inline const QString passwordLength = QStringLiteral("passwordLength"); // {min} {max}
inline const QString signInToShare = QStringLiteral("signInToShare");
inline const QString signInUnreadable = QStringLiteral("signInUnreadable");
inline const QString network = QStringLiteral("network");
inline const QString cancelledOrTimedOut = QStringLiteral("cancelledOrTimedOut");
inline const QString answerInvalid = QStringLiteral("answerInvalid");
inline const QString answerMismatch = QStringLiteral("answerMismatch");
inline const QString answerTooLarge = QStringLiteral("answerTooLarge"); // {limit}
inline const QString filePathEmpty = QStringLiteral("filePathEmpty");
inline const QString metadataUnreadable = QStringLiteral("metadataUnreadable"); // {path} {cause}
inline const QString notRegularFile = QStringLiteral("notRegularFile");         // {path}
inline const QString readRangeInvalid = QStringLiteral("readRangeInvalid");     // {start} {end}
inline const QString fileOpenFailed = QStringLiteral("fileOpenFailed");         // {path} {cause}
inline const QString fileSeekFailed = QStringLiteral("fileSeekFailed");         // {path} {cause}
inline const QString fileReadFailed = QStringLiteral("fileReadFailed");         // {path} {cause}
inline const QString fileContentUnsupported = QStringLiteral("fileContentUnsupported");
inline const QString apiBaseInvalid = QStringLiteral("apiBaseInvalid"); // {address} {cause}
inline const QString unsafeLocation = QStringLiteral("unsafeLocation"); // {path} {cause}
inline const QString unexpected = QStringLiteral("unexpected");
} // namespace reason
const QStringList& errorReasons();

// Why a file, the system or an address was refused, as the catalogs word it ("error.cause." + cause, filling
// the {error} of the reason's text); a failure that names one carries it as the detail "cause". The system's
// own words stay in the log.
namespace cause {
inline const QString notFound = QStringLiteral("notFound");
inline const QString permissionDenied = QStringLiteral("permissionDenied");
inline const QString isDirectory = QStringLiteral("isDirectory");
inline const QString noSpace = QStringLiteral("noSpace");
inline const QString changed = QStringLiteral("changed"); // the file changed while it was read
inline const QString special = QStringLiteral("special"); // a size of 0 with content (/proc and the like)
inline const QString other = QStringLiteral("other");
// Why an address is not one of a service.
inline const QString notUrl = QStringLiteral("notUrl");
inline const QString notWeb = QStringLiteral("notWeb");
inline const QString noHost = QStringLiteral("noHost");
inline const QString credentials = QStringLiteral("credentials");
inline const QString queryOrFragment = QStringLiteral("queryOrFragment");
// Why a folder or file of ours is not trusted.
inline const QString notOwned = QStringLiteral("notOwned");
inline const QString writableByOthers = QStringLiteral("writableByOthers");
} // namespace cause
const QStringList& errorCauses();
// The cause of an errno value.
QString causeOfErrno(int errorNumber);
// The cause of a failed QFile operation on path (Qt keeps no errno): what the path is now tells most.
QString causeOfFileError(const QString& path, int fileError);

bool isAbortError(const std::exception_ptr& error);
// Any failure as a NorvShareError; a foreign exception keeps its text as message.
NorvShareError toError(const std::exception_ptr& error);

} // namespace norv::core
