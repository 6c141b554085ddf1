#pragma once
// The one error type of the share core and the management transport.
#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QString>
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

    void setDetail(const QString& key, const QString& value);
    void setAborted(bool aborted) { m_aborted = aborted; }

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

bool isAbortError(const std::exception_ptr& error);
// Any failure as a NorvShareError; a foreign exception keeps its text as message.
NorvShareError toError(const std::exception_ptr& error);

} // namespace norv::core
