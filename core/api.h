#pragma once
// The low-level client of the share service: one request choke point, error mapping and
// validation of every answer against the protocol's records.
#include "core/cancel.h"
#include "core/content.h"
#include "core/error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace norv::core {

struct AuthTokens {
    QString accessToken;
    std::optional<QString> refreshToken;
    std::optional<std::int64_t> expiresAt; // Unix milliseconds
    // The API origin the set was issued for ("https://api.example.net"); absent in sets stored before
    // sets carried it.
    std::optional<QString> origin = std::nullopt;
};

inline constexpr int kRequestTimeoutMs = 60'000;
inline constexpr int kBodyIdleTimeoutMs = 30'000;
inline constexpr int kAnswerTimeoutMs = 60'000;
inline constexpr std::int64_t kMaxAnswerBytes = 4 << 20;

// The failure of an answer larger than the limit: a protocol violation, not retried.
NorvShareError oversizedAnswerError(std::int64_t limit);
// A request that got no (whole) answer: the user is told the network failed, the log says why.
NorvShareError networkError(const QString& why);

using TokenProvider = std::function<QCoro::Task<std::optional<QString>>()>;
using RefreshTokenProvider = std::function<QCoro::Task<std::optional<AuthTokens>>()>;
// Bytes of a request body sent so far, and the total.
using UploadProgress = std::function<void(std::int64_t sent, std::int64_t total)>;

struct NorvApiConfig {
    QString apiBase;
    TokenProvider tokenProvider;
    RefreshTokenProvider refreshTokenProvider;
    // Time limits: any stretch without upload progress and the wait for the response head; the longest
    // silence inside the answer's body; the whole body once the head has come.
    int requestTimeoutMs = kRequestTimeoutMs;
    int bodyIdleTimeoutMs = kBodyIdleTimeoutMs;
    int answerTimeoutMs = kAnswerTimeoutMs;
    // The service's answers are a few kilobytes: a body above this is a protocol violation.
    std::int64_t maxAnswerBytes = kMaxAnswerBytes;
    // Transport; a private one is made when none is given.
    QNetworkAccessManager* network = nullptr;
};

// A document to upload: its name, type and content (streamed, never held whole).
struct DocFile {
    QString name;
    QString mime;
    UploadSourcePtr data;
};

// The metadata part of a document upload; fields are sent only when present, in this order.
struct DocMetadata {
    std::optional<QString> comment;
    std::optional<std::int64_t> expDays;
    std::optional<QString> password;
    bool isEmpty() const { return !comment && !expDays && !password; }
    QJsonObject toJson() const;
};

struct DocCreated {
    QJsonObject doc; // validated DocShare
    std::optional<QString> claimToken;
};

struct LinkCreated {
    QJsonObject link; // validated LinkRecord
    std::optional<QString> claimToken;
};

struct LinkInput {
    QString url;
    std::optional<std::int64_t> keepDays;
    std::optional<QString> password;
};

struct BindItem {
    QString kind; // "doc" or "link"
    QString slug;
    QString claimToken;
};
struct BoundItem {
    QString kind;
    QString slug;
    QString shortUrl;
};
struct FailedItem {
    QString kind;
    QString slug;
    QString error;
};
struct BindResult {
    QList<BoundItem> bound;
    QList<FailedItem> failed;
};

struct PlanLimits {
    std::optional<std::int64_t> slugMinLength;
    std::optional<std::int64_t> bulkBatchSize;
    std::optional<std::int64_t> docFileSizeMB;
    std::optional<std::int64_t> docMaxExpDays;
    std::optional<std::int64_t> linkMaxExpirationDays;
    std::optional<std::int64_t> linkMaxKeepDays;
};
struct PlanUsage {
    std::int64_t used = 0;
    std::optional<std::int64_t> limit; // absent: unlimited
};
struct MeResponse {
    QString plan;
    std::optional<QString> planName;
    PlanLimits planLimits;
    QMap<QString, PlanUsage> usage;
    QJsonObject raw; // the validated answer, with fields the client does not model (e.g. role)
};

struct PairStartResult {
    QString code;
    std::int64_t expiresAt = 0; // Unix milliseconds
};

struct DeviceInfo {
    QString id;
    QString name;
    QString platform;
    QStringList capabilities;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> lastSeenAt;
};

struct PairClaimResult {
    DeviceInfo device;
    QString deviceToken;
    QString uid;
};

struct HealthResult {
    QString service;
    std::int64_t v = 0;
};

// A response as it came: status, headers that matter and the body text.
struct ApiResponse {
    int status = 0;
    QByteArray body;
    QString retryAfter;
    // The connection ended before the whole body came (reset, or closed short of its length); the
    // partial body is dropped.
    bool bodyCut = false;
};

class NorvApi {
public:
    explicit NorvApi(NorvApiConfig config);
    ~NorvApi();
    NorvApi(const NorvApi&) = delete;
    NorvApi& operator=(const NorvApi&) = delete;

    const QString& apiBase() const { return m_apiBase; }

    QCoro::Task<DocCreated> createDoc(DocFile file, DocMetadata metadata, CancelToken cancel = {},
                                      UploadProgress onProgress = {});
    QCoro::Task<DocCreated> createAnonDoc(DocFile file, DocMetadata metadata, CancelToken cancel = {},
                                          UploadProgress onProgress = {});
    QCoro::Task<LinkCreated> createLink(LinkInput input, CancelToken cancel = {});
    QCoro::Task<LinkCreated> createAnonLink(QString url, CancelToken cancel = {});
    QCoro::Task<BindResult> bindAnon(QList<BindItem> items, CancelToken cancel = {});
    QCoro::Task<MeResponse> getMe(CancelToken cancel = {});
    QCoro::Task<PairStartResult> pairStart(std::optional<QString> name, std::optional<QString> platform,
                                           CancelToken cancel = {});
    QCoro::Task<PairClaimResult> pairClaim(QString code, QString name, QString platform, QStringList capabilities,
                                           CancelToken cancel = {});
    QCoro::Task<QList<DeviceInfo>> listDevices(CancelToken cancel = {});
    QCoro::Task<> revokeDevice(QString id, CancelToken cancel = {});
    QCoro::Task<HealthResult> health(CancelToken cancel = {});

    enum class Auth { User, None };
    struct Body {
        // JSON text, or a streamed body with its content type (multipart form).
        std::optional<QJsonValue> json;
        UploadSourcePtr stream;
        QString contentType;
    };
    // One request: token, headers, time limit, cancellation, one refresh after a 401.
    // Returns the parsed JSON body (undefined for 204 or an empty body); raises NorvShareError.
    QCoro::Task<QJsonValue> request(QString method, QString path, Auth auth = Auth::User, Body body = {},
                                    QList<QPair<QByteArray, QByteArray>> headers = {}, CancelToken cancel = {},
                                    UploadProgress onProgress = {});

private:
    QCoro::Task<ApiResponse> send(const QString& method, const QString& url, const std::optional<QString>& token,
                                  const Body& body, const QList<QPair<QByteArray, QByteArray>>& headers,
                                  const CancelToken& cancel, const UploadProgress& onProgress);
    QCoro::Task<DocCreated> uploadDoc(QString path, QString label, bool anonymous, DocFile file,
                                      DocMetadata metadata, CancelToken cancel, UploadProgress onProgress);

    NorvApiConfig m_config;
    QString m_apiBase;
    // The access token a renewal gave, and the one it replaced: used in place of the provider's token
    // only while the provider still gives the replaced one (a provider that does not keep renewals).
    // Once the provider gives anything else (a sign-out, another account) it is dropped.
    struct Renewed {
        std::optional<QString> replaced;
        QString token;
    };
    std::optional<Renewed> m_renewed;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    QNetworkAccessManager* m_network = nullptr;
};

// The multipart form of a document upload, encoded as browsers submit forms; the file is streamed.
struct MultipartBody {
    UploadSourcePtr body;
    QString contentType;
};
MultipartBody buildDocForm(const DocFile& file, const DocMetadata& metadata, const QString& boundary = QString());
// Escapes a form field's file name as browsers do: " CR LF become %22 %0D %0A.
QString escapeFormFileName(const QString& name);

// Raises the error of an error response.
NorvShareError errorFromResponse(const ApiResponse& response);

} // namespace norv::core
