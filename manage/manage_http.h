#pragma once
// The management transport: one small JSON requester per service base, under the short-link and memory
// clients. It attaches the bearer token (asked anew for every request), bounds the wait for the answer,
// never follows a redirect, and turns every failure into a core::NorvShareError.
#include "core/error.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace norv::manage {

inline constexpr int DEFAULT_MANAGE_TIMEOUT_MS = 15000;
// Once the head is in, the longest silence allowed inside the body.
inline constexpr int DEFAULT_MANAGE_BODY_IDLE_MS = 15000;
// Once the head is in, the time the whole body may take (a body that trickles in forever ends here).
inline constexpr int DEFAULT_MANAGE_ANSWER_MS = 60000;
// The largest answer read. The memory service's biggest answer is a page of 100 memories of 10,000
// characters and 8 KiB of metadata each, about 7 MB at the worst escaping; anything larger is a
// service that misbehaves, and reading it whole would let it take the memory of the app.
inline constexpr std::int64_t DEFAULT_MANAGE_MAX_ANSWER_BYTES = std::int64_t(16) << 20;

// Yields the current access token, or nothing; may fail (the failure becomes AUTH_REQUIRED).
using TokenProvider = std::function<QCoro::Task<std::optional<QString>>()>;

struct ManageClientOptions {
    QString apiBase;                   // …/api/v1; trailing slashes allowed
    std::optional<QString> adminBase;  // base of the memory client's administrator calls
    TokenProvider tokenProvider;       // required; nothing or an empty text sends no Authorization
    QNetworkAccessManager* network = nullptr; // the sender; a private one when empty
    int timeoutMs = DEFAULT_MANAGE_TIMEOUT_MS;          // sending and waiting for the response head
    int bodyIdleTimeoutMs = DEFAULT_MANAGE_BODY_IDLE_MS; // silence inside the response body
    int answerTimeoutMs = DEFAULT_MANAGE_ANSWER_MS;      // the whole response body
    std::int64_t maxAnswerBytes = DEFAULT_MANAGE_MAX_ANSWER_BYTES; // counted while the body is read
};

// Query parameters in order; an invalid or null QVariant, or an empty string, is left out.
using ManageQuery = QList<QPair<QString, QVariant>>;

struct ManageRequest {
    QString method; // GET, POST, PUT, PATCH or DELETE
    QString path;   // below the base, starting with "/"; dynamic segments already percent-encoded
    ManageQuery query;
    std::optional<QJsonValue> json; // the body; none sends no body
};

// The base with every trailing "/" removed; nothing else changes.
QString normalizeBaseUrl(const QString& base);
// "" when nothing is left after skipping absent and empty values; else "?" and the form-encoded pairs.
QString buildQueryString(const ManageQuery& query);
// True for a JSON object (not null, not an array).
bool isRecord(const QJsonValue& value);
// A JSON value with every object member that holds null or undefined left out, at any depth.
QJsonValue withoutAbsentMembers(const QJsonValue& value);
// A slug as one percent-encoded path segment: everything but ASCII letters, digits and -_.!~*'() is
// encoded. An empty slug and the dot segments "." and ".." are refused (invalid_request), since they
// would address the collection or its parent instead of one link.
QString encodeSlugSegment(const QString& slug);
// The text cut to at most maxUnits UTF-16 code units, never inside a surrogate pair.
QString cutText(const QString& text, qsizetype maxUnits);

class ManageHttpClient {
public:
    explicit ManageHttpClient(ManageClientOptions options, std::optional<QString> base = std::nullopt);
    ~ManageHttpClient();
    ManageHttpClient(const ManageHttpClient&) = delete;
    ManageHttpClient& operator=(const ManageHttpClient&) = delete;

    const QString& base() const { return m_base; }
    const ManageClientOptions& options() const { return m_options; }

    // The parsed JSON body, or nothing for 204 and an empty 2xx body. Fails with a NorvShareError.
    // The object must outlive the task.
    QCoro::Task<std::optional<QJsonValue>> request(ManageRequest request);

private:
    ManageClientOptions m_options;
    QString m_base;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    QNetworkAccessManager* m_network = nullptr;
};

// The error of a non-2xx answer: service code and message when the body carries them, else the code of
// the status and the trimmed text (at most 300 code units) or "HTTP <status>".
core::NorvShareError manageErrorFor(int status, const QByteArray& body, const QByteArray& retryAfter);

} // namespace norv::manage
