#include "core/api.h"

#include "core/http_stream.h"
#include "core/ids.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/records.h"

#include <QCoro/QCoroNetworkReply>
#include <QElapsedTimer>
#include <QIODevice>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace norv::core {

namespace {

constexpr std::int64_t kUploadChunk = 1 << 20; // bytes read from a source at a time

// Feeds a request body to the network stack from an upload source, a chunk at a time,
// so that a file of any size is never held in memory.
class SourceDevice final : public QIODevice {
public:
    explicit SourceDevice(UploadSourcePtr source) : m_source(std::move(source)), m_total(m_source->size()) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        fetch();
    }

    bool isSequential() const override { return true; }
    qint64 size() const override { return m_total; }
    qint64 bytesAvailable() const override { return m_buffer.size() - m_offset; }
    bool atEnd() const override { return m_consumed >= m_total; }
    const std::optional<NorvShareError>& failure() const { return m_failure; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (m_failure) return -1;
        const qint64 n = std::min<qint64>(maxSize, m_buffer.size() - m_offset);
        if (n > 0) {
            std::memcpy(data, m_buffer.constData() + m_offset, static_cast<size_t>(n));
            m_offset += n;
            m_consumed += n;
            if (m_offset == m_buffer.size()) {
                m_buffer.clear();
                m_offset = 0;
            }
        }
        if (m_buffer.size() - m_offset < kUploadChunk) fetch();
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    void fetch() {
        if (m_fetching || m_failure || m_fetched >= m_total) return;
        m_fetching = true;
        run();
    }

    QCoro::Task<> run() {
        const std::int64_t start = m_fetched;
        const std::int64_t end = std::min(m_total, start + kUploadChunk);
        QPointer<SourceDevice> self(this);
        UploadSourcePtr source = m_source;
        try {
            auto bytesTask = source->read(start, end);
            QByteArray bytes = co_await bytesTask;
            if (!self) co_return;
            if (bytes.size() != end - start)
                throw sizeChangedError(source->name(), QStringLiteral("the file changed while it was sent"));
            m_fetched = end;
            if (m_offset > 0) {
                m_buffer.remove(0, m_offset);
                m_offset = 0;
            }
            m_buffer.append(bytes);
        } catch (const NorvShareError& e) {
            if (!self) co_return;
            m_failure = e;
        } catch (const std::exception& e) {
            if (!self) co_return;
            m_failure = reasonedError(
                QStringLiteral("invalid_request"), reason::fileReadFailed, QString::fromUtf8(e.what()),
                {{QStringLiteral("path"), source->name()}, {QStringLiteral("cause"), cause::other}});
        }
        m_fetching = false;
        Q_EMIT readyRead();
        if (!m_failure && m_buffer.size() - m_offset < kUploadChunk) fetch();
    }

    UploadSourcePtr m_source;
    std::int64_t m_total;
    std::int64_t m_fetched = 0;
    std::int64_t m_consumed = 0;
    QByteArray m_buffer;
    qint64 m_offset = 0;
    bool m_fetching = false;
    std::optional<NorvShareError> m_failure;
};

// Any JSON text, scalars included.
std::optional<QJsonValue> parseJson(const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

QJsonValue validated(const QString& label, const records::Rule& rule, const QJsonValue& value) {
    const records::Outcome outcome = records::validate(rule, value);
    if (!outcome.ok()) {
        qCWarning(lcApi).noquote() << "the answer to" << label
                                   << "does not follow the protocol:" << logText(outcome.violations.first());
        NorvShareError error(QStringLiteral("internal"),
                             QStringLiteral("the answer to %1 does not follow the protocol").arg(label), 0,
                             false, std::nullopt,
                             Details{{QStringLiteral("issues"), QString::number(outcome.violations.size())},
                                     {QStringLiteral("path"), outcome.violations.first()},
                                     {QStringLiteral("label"), label}});
        error.setReason(reason::answerMismatch);
        throw error;
    }
    return outcome.value;
}

// Members of validated answers: present with the right type, or absent.
std::optional<QString> optionalString(const QJsonObject& o, const QString& key) {
    return stringOf(o.value(key));
}
std::optional<std::int64_t> optionalInt(const QJsonObject& o, const QString& key) {
    return intOf(o.value(key));
}

DeviceInfo deviceFromJson(const QJsonObject& o) {
    DeviceInfo d;
    d.id = o.value("id").toString();
    d.name = o.value("name").toString();
    d.platform = o.value("platform").toString();
    for (const QJsonValue& c : o.value("capabilities").toArray())
        d.capabilities.append(c.toString());
    d.createdAt = static_cast<std::int64_t>(o.value("created_at").toDouble());
    d.lastSeenAt = optionalInt(o, "last_seen_at");
    return d;
}

} // namespace

NorvShareError networkError(const QString& why) {
    qCInfo(lcApi).noquote() << "request failed:" << logText(why);
    NorvShareError error(QStringLiteral("unavailable"), QStringLiteral("network request failed"), 0, true,
                         std::nullopt, std::nullopt,
                         std::make_exception_ptr(std::runtime_error(why.toStdString())));
    error.setReason(reason::network);
    return error;
}

NorvShareError oversizedAnswerError(std::int64_t limit) {
    return reasonedError(QStringLiteral("internal"), reason::answerTooLarge,
                         QStringLiteral("the service's answer is larger than %1 bytes").arg(limit),
                         {{QStringLiteral("limit"), QString::number(limit)}});
}

QJsonObject DocMetadata::toJson() const {
    QJsonObject o;
    if (comment) o.insert("comment", *comment);
    if (expDays) o.insert("exp_days", static_cast<double>(*expDays));
    if (password) o.insert("password", *password);
    return o;
}

QString escapeFormFileName(const QString& name) {
    QString out = name;
    out.replace(QLatin1Char('"'), QStringLiteral("%22"));
    out.replace(QLatin1Char('\r'), QStringLiteral("%0D"));
    out.replace(QLatin1Char('\n'), QStringLiteral("%0A"));
    return out;
}

MultipartBody buildDocForm(const DocFile& file, const DocMetadata& metadata, const QString& boundaryGiven) {
    const QString boundary =
        boundaryGiven.isEmpty() ? QStringLiteral("----NorvShareFormBoundary") + randomId(24) : boundaryGiven;
    const QByteArray b = boundary.toLatin1();
    // A type with line breaks would forge part headers: keep it on one line.
    QString mime = file.mime;
    mime.remove(QLatin1Char('\r'));
    mime.remove(QLatin1Char('\n'));
    QByteArray head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                      escapeFormFileName(file.name).toUtf8() + "\"\r\nContent-Type: " + mime.toUtf8() +
                      "\r\n\r\n";
    QByteArray tail = "\r\n";
    if (!metadata.isEmpty()) {
        tail += "--" + b + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                QJsonDocument(metadata.toJson()).toJson(QJsonDocument::Compact) + "\r\n";
    }
    tail += "--" + b + "--\r\n";
    std::vector<UploadSourcePtr> parts{std::make_shared<BufferSource>(head, QString(), QString()), file.data,
                                       std::make_shared<BufferSource>(tail, QString(), QString())};
    return {std::make_shared<ConcatSource>(std::move(parts), QString(), file.name),
            QStringLiteral("multipart/form-data; boundary=") + boundary};
}

NorvShareError errorFromResponse(const ApiResponse& response) {
    const QString text = QString::fromUtf8(response.body);
    std::optional<QJsonValue> body;
    if (!text.isEmpty()) body = parseJson(response.body);
    const QJsonObject object = body && body->isObject() ? body->toObject() : QJsonObject();
    std::optional<QString> serverCode;
    // A code is 1 to 64 characters; anything else (an empty "error", a page of text) is no code at all,
    // and the status names the failure instead.
    if (body && body->isObject() && object.value("error").isString()) {
        const QString given = object.value("error").toString();
        if (!given.isEmpty() && given.size() <= 64) serverCode = given;
    }
    QString message;
    if (object.value("message").isString() && !object.value("message").toString().isEmpty())
        message = object.value("message").toString();
    else if (!text.isEmpty())
        message = text.left(300);
    else
        message = QStringLiteral("HTTP ") + QString::number(response.status);
    const QString code = serverCode ? *serverCode : codeForStatus(response.status);
    std::optional<Details> details;
    if (body && body->isObject()) details = normalizeParams(object.value("params"));
    if (!details && !response.retryAfter.isNull())
        details = Details{{QStringLiteral("retryAfter"), response.retryAfter}};
    const bool retryable = isRetryableCode(code) || response.status == 429 || response.status >= 500;
    // The service's own words are for the log: the user reads the catalog's text of the code.
    qCInfo(lcApi).noquote() << "the service refused with" << response.status << code << "-"
                            << logText(message);
    return NorvShareError(code, message, response.status, retryable, serverCode, details);
}

NorvApi::NorvApi(NorvApiConfig config) : m_config(std::move(config)) {
    m_apiBase = m_config.apiBase;
    while (m_apiBase.endsWith(QLatin1Char('/')))
        m_apiBase.chop(1);
    if (m_config.network)
        m_network = m_config.network;
    else {
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
        m_network = m_ownNetwork.get();
    }
}

NorvApi::~NorvApi() = default;

QCoro::Task<ApiResponse> NorvApi::send(const QString& method, const QString& url,
                                       const std::optional<QString>& token, const Body& body,
                                       const QList<QPair<QByteArray, QByteArray>>& headers,
                                       const CancelToken& cancel, const UploadProgress& onProgress) {
    throwIfCancelled(cancel);
    // Streamed bodies go straight on a socket when no proxy is in the way: the network access
    // manager pulls a device body through its own thread 16 KiB at a time, which caps large uploads.
    // So does every request that changes something: Qt's transport sends a request once more on its
    // own when the connection is reset while it waits for the answer, which publishes twice (or spends a
    // refresh token twice) when the service had already acted. Our own transport sends it once.
    const bool changes = method != QLatin1String("GET") && method != QLatin1String("HEAD");
    if ((body.stream || changes) && canStreamDirectly(QUrl(url), m_network)) {
        UploadSourcePtr stream = body.stream;
        QString contentType = body.contentType;
        if (!stream && body.json) {
            const QByteArray data = body.json->isObject()
                                        ? QJsonDocument(body.json->toObject()).toJson(QJsonDocument::Compact)
                                        : QJsonDocument(body.json->toArray()).toJson(QJsonDocument::Compact);
            stream = std::make_shared<BufferSource>(data, QStringLiteral("application/json"), QString());
            contentType = QStringLiteral("application/json");
        }
        // The headers as the request below would carry them, a later one of a name replacing an earlier.
        HttpHeaders sent;
        const auto set = [&sent](const QByteArray& name, const QByteArray& value) {
            for (auto& header : sent)
                if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
                    header.second = value;
                    return;
                }
            sent.append({name, value});
        };
        set("Accept", "application/json");
        for (const auto& [name, value] : headers)
            set(name, value);
        if (token) set("Authorization", "Bearer " + token->toUtf8());
        if (stream) set("Content-Type", contentType.toUtf8());
        HttpStreamRequest streamed;
        streamed.method = method.toLatin1();
        streamed.url = QUrl(url);
        streamed.headers = sent;
        streamed.body = stream;
        streamed.timeoutMs = m_config.requestTimeoutMs;
        streamed.idleTimeoutMs = m_config.bodyIdleTimeoutMs;
        streamed.answerTimeoutMs = m_config.answerTimeoutMs;
        streamed.maxBodyBytes = m_config.maxAnswerBytes;
        streamed.cancel = cancel;
        streamed.onProgress = onProgress;
        auto pending = sendStreamed(std::move(streamed));
        const HttpStreamResponse answer = co_await pending;
        ApiResponse response;
        response.status = answer.status;
        response.body = answer.body;
        const QByteArray retryAfter = answer.header("Retry-After");
        if (!retryAfter.isNull()) response.retryAfter = QString::fromLatin1(retryAfter);
        co_return response;
    }

    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    // Answers are a few kilobytes. Qt unpacks a compressed answer on its own and then hides a body cut
    // short (the partial stream unpacks without an error, and the announced length is dropped): asking
    // for the body as it is keeps a cut answer detectable, as on the streamed transport.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    if (token) request.setRawHeader("Authorization", "Bearer " + token->toUtf8());

    std::unique_ptr<SourceDevice> device;
    QNetworkReply* reply = nullptr;
    const QByteArray verb = method.toLatin1();
    if (body.stream) {
        device = std::make_unique<SourceDevice>(body.stream);
        request.setHeader(QNetworkRequest::ContentTypeHeader, body.contentType);
        request.setHeader(QNetworkRequest::ContentLengthHeader,
                          QVariant::fromValue<qint64>(body.stream->size()));
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        reply = m_network->sendCustomRequest(request, verb, device.get());
    } else if (body.json) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const QByteArray data = body.json->isObject()
                                    ? QJsonDocument(body.json->toObject()).toJson(QJsonDocument::Compact)
                                    : QJsonDocument(body.json->toArray()).toJson(QJsonDocument::Compact);
        reply = m_network->sendCustomRequest(request, verb, data);
    } else {
        reply = m_network->sendCustomRequest(request, verb);
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply, [](QNetworkReply* r) { r->deleteLater(); });

    // The head limit covers any stretch without upload progress and the wait for the response head;
    // an upload that keeps moving runs to its end. Once the head is in, the body must keep coming
    // (idle limit), end within the answer deadline and stay under the size limit.
    bool timedOut = false;
    bool cancelled = false;
    bool oversized = false;
    const std::int64_t maxBytes = m_config.maxAnswerBytes;
    QTimer timer;
    timer.setSingleShot(true);
    QTimer idle;
    idle.setSingleShot(true);
    QTimer deadline;
    deadline.setSingleShot(true);
    for (QTimer* limit : {&timer, &idle, &deadline})
        QObject::connect(limit, &QTimer::timeout, reply, [&timedOut, reply] {
            timedOut = true;
            reply->abort();
        });
    timer.start(m_config.requestTimeoutMs);
    qint64 lastSent = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [&timer, &lastSent, &sinceReport, &onProgress, this](qint64 sent, qint64 total) {
                         if (sent > lastSent) {
                             lastSent = sent;
                             if (timer.isActive()) timer.start(m_config.requestTimeoutMs);
                             if (onProgress && total > 0 && (sinceReport.elapsed() >= 250 || sent == total)) {
                                 sinceReport.restart();
                                 onProgress(sent, total);
                             }
                         }
                     });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [&timer, &idle, &deadline, &oversized, maxBytes, reply, this] {
                         if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
                         timer.stop();
                         if (!deadline.isActive()) deadline.start(m_config.answerTimeoutMs);
                         idle.start(m_config.bodyIdleTimeoutMs);
                         const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                         if (length.isValid() && length.toLongLong() > maxBytes) {
                             oversized = true;
                             reply->abort();
                         }
                     });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&idle, &oversized, maxBytes, reply, this](qint64 received, qint64) {
                         if (idle.isActive()) idle.start(m_config.bodyIdleTimeoutMs);
                         if (received > maxBytes) {
                             oversized = true;
                             reply->abort();
                         }
                     });
    if (cancel)
        QObject::connect(cancel.get(), &CancelState::cancelled, reply, [&cancelled, reply] {
            cancelled = true;
            reply->abort();
        });

    if (!reply->isFinished()) co_await reply;
    timer.stop();
    idle.stop();
    deadline.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (oversized) throw oversizedAnswerError(maxBytes);
    if (cancelled || timedOut || (cancel && cancel->isCancelled())) {
        NorvShareError error = cancelledOrTimedOutError();
        error.setAborted(!timedOut);
        throw error;
    }
    if (device && device->failure()) throw *device->failure();
    if (!status.isValid()) throw networkError(reply->errorString());
    ApiResponse response;
    response.status = status.toInt();
    // A body that did not come whole is no answer: a cut success would pass for a damaged one (and
    // "invalid JSON" is no reason to give up on a retry). Qt does not always report a connection closed
    // short of the announced length, so the length decides too.
    const QNetworkReply::NetworkError failure = reply->error();
    response.bodyCut = failure != QNetworkReply::NoError && failure < QNetworkReply::ContentAccessDenied &&
                       failure != QNetworkReply::OperationCanceledError;
    if (!response.bodyCut) response.body = reply->readAll();
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!response.bodyCut && announced.isValid() && response.body.size() < announced.toLongLong()) {
        response.bodyCut = true;
        response.body.clear();
    }
    if (reply->hasRawHeader("Retry-After"))
        response.retryAfter = QString::fromLatin1(reply->rawHeader("Retry-After"));
    co_return response;
}

QCoro::Task<QJsonValue> NorvApi::request(QString method, QString path, Auth auth, Body body,
                                         QList<QPair<QByteArray, QByteArray>> headers, CancelToken cancel,
                                         UploadProgress onProgress) {
    std::optional<QString> token;
    if (auth == Auth::User) {
        if (m_config.tokenProvider) {
            // A provider that fails (a stored sign-in that cannot be read) fails the request: sending it
            // without a token would act as someone else than the user is.
            auto pending = m_config.tokenProvider();
            token = co_await pending;
        }
        if (m_renewed && m_renewed->replaced == token)
            token = m_renewed->token;
        else
            m_renewed.reset();
    }
    const QString url = path.startsWith(QLatin1String("http")) ? path : m_apiBase + path;
    auto responseTask = send(method, url, token, body, headers, cancel, onProgress);
    ApiResponse response = co_await responseTask;

    if (response.status == 401 && auth == Auth::User && m_config.refreshTokenProvider) {
        std::optional<AuthTokens> tokens;
        try {
            auto pending = m_config.refreshTokenProvider();
            tokens = co_await pending;
        } catch (...) {
            // The 401 stands: the caller is told to sign in again.
            qCInfo(lcApi).noquote() << "token renewal failed:"
                                    << logText(toError(std::current_exception()).message());
            tokens.reset();
        }
        if (tokens && !tokens->accessToken.isEmpty()) {
            const std::optional<QString> renewed = tokens->accessToken;
            auto retryTask = send(method, url, renewed, body, headers, cancel, onProgress);
            response = co_await retryTask;
            // Held only for the sign-in it renewed; see m_renewed. The provider's token is read again,
            // as a sign-out during the renewal must not be undone by it.
            if (m_config.tokenProvider) {
                auto pending = m_config.tokenProvider();
                const std::optional<QString> current = co_await pending;
                if (current == token) m_renewed = Renewed{token, tokens->accessToken};
            } else {
                m_renewed = Renewed{token, tokens->accessToken};
            }
        }
    }

    if (response.status == 204) co_return QJsonValue(QJsonValue::Undefined);
    if (response.status < 200 || response.status > 299) throw errorFromResponse(response);
    if (response.bodyCut) throw networkError(QStringLiteral("the connection ended inside the answer"));
    if (response.body.isEmpty()) co_return QJsonValue(QJsonValue::Undefined);
    const std::optional<QJsonValue> parsed = parseJson(response.body);
    if (!parsed) {
        qCWarning(lcApi).noquote() << "the answer to" << method << path << "is not JSON";
        throw reasonedError(QStringLiteral("internal"), reason::answerInvalid,
                            QStringLiteral("the service's answer is not valid JSON"));
    }
    co_return *parsed;
}

QCoro::Task<DocCreated> NorvApi::uploadDoc(QString path, QString label, bool anonymous, DocFile file,
                                           DocMetadata metadata, CancelToken cancel,
                                           UploadProgress onProgress) {
    const MultipartBody form = buildDocForm(file, metadata);
    Body body;
    body.stream = form.body;
    body.contentType = form.contentType;
    auto answerTask = request(QStringLiteral("POST"), path, anonymous ? Auth::None : Auth::User, body, {},
                            cancel, onProgress);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(label, records::docCreateResponse(anonymous), value).toObject().value("result").toObject();
    co_return DocCreated{result.value("doc").toObject(), optionalString(result, "claim_token")};
}

QCoro::Task<DocCreated> NorvApi::createDoc(DocFile file, DocMetadata metadata, CancelToken cancel,
                                           UploadProgress onProgress) {
    auto documentTask = uploadDoc(QStringLiteral("/docs"), QStringLiteral("POST /docs"), false, std::move(file),
                              std::move(metadata), std::move(cancel), std::move(onProgress));
    co_return co_await documentTask;
}

QCoro::Task<DocCreated> NorvApi::createAnonDoc(DocFile file, DocMetadata metadata, CancelToken cancel,
                                               UploadProgress onProgress) {
    auto documentTask = uploadDoc(QStringLiteral("/anon/docs"), QStringLiteral("POST /anon/docs"), true,
                              std::move(file), std::move(metadata), std::move(cancel), std::move(onProgress));
    co_return co_await documentTask;
}

QCoro::Task<LinkCreated> NorvApi::createLink(LinkInput input, CancelToken cancel) {
    QJsonObject json{{"url", input.url}};
    if (input.keepDays) json.insert("keep_days", static_cast<double>(*input.keepDays));
    if (input.password) json.insert("password", *input.password);
    Body body;
    body.json = json;
    auto answerTask = request(QStringLiteral("POST"), QStringLiteral("/links"), Auth::User, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject out =
        validated(QStringLiteral("POST /links"), records::linkCreateResponse(false), value).toObject();
    co_return LinkCreated{out.value("link").toObject(), optionalString(out, "claim_token")};
}

QCoro::Task<LinkCreated> NorvApi::createAnonLink(QString url, CancelToken cancel) {
    Body body;
    body.json = QJsonObject{{"url", url}};
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/anon/links"), Auth::None, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject out =
        validated(QStringLiteral("POST /anon/links"), records::linkCreateResponse(true), value).toObject();
    co_return LinkCreated{out.value("link").toObject(), optionalString(out, "claim_token")};
}

QCoro::Task<BindResult> NorvApi::bindAnon(QList<BindItem> items, CancelToken cancel) {
    QJsonArray list;
    for (const BindItem& item : items)
        list.append(QJsonObject{{"kind", item.kind}, {"slug", item.slug}, {"claim_token", item.claimToken}});
    Body body;
    body.json = QJsonObject{{"items", list}};
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/anon/bind"), Auth::User, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result = validated(QStringLiteral("POST /anon/bind"), records::bindResponse(), value)
                                   .toObject()
                                   .value("result")
                                   .toObject();
    BindResult out;
    for (const QJsonValue& v : result.value("bound").toArray()) {
        const QJsonObject o = v.toObject();
        out.bound.append(
            {o.value("kind").toString(), o.value("slug").toString(), o.value("short_url").toString()});
    }
    for (const QJsonValue& v : result.value("failed").toArray()) {
        const QJsonObject o = v.toObject();
        out.failed.append(
            {o.value("kind").toString(), o.value("slug").toString(), o.value("error").toString()});
    }
    co_return out;
}

QCoro::Task<MeResponse> NorvApi::getMe(CancelToken cancel) {
    auto answerTask = request(QStringLiteral("GET"), QStringLiteral("/me"), Auth::User, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    // The service writes "unlimited" as null where the protocol leaves the field out.
    const QJsonObject o =
        validated(QStringLiteral("GET /me"), records::meResponseRule(), records::dropNulls(value)).toObject();
    MeResponse me;
    me.plan = o.value("plan").toString();
    me.planName = optionalString(o, "planName");
    const QJsonObject limits = o.value("planLimits").toObject();
    me.planLimits.slugMinLength = optionalInt(limits, "slugMinLength");
    me.planLimits.bulkBatchSize = optionalInt(limits, "bulkBatchSize");
    me.planLimits.docFileSizeMB = optionalInt(limits, "docFileSizeMB");
    me.planLimits.docMaxExpDays = optionalInt(limits, "docMaxExpDays");
    me.planLimits.linkMaxExpirationDays = optionalInt(limits, "linkMaxExpirationDays");
    me.planLimits.linkMaxKeepDays = optionalInt(limits, "linkMaxKeepDays");
    const QJsonObject usage = o.value("usage").toObject();
    for (auto it = usage.begin(); it != usage.end(); ++it) {
        const QJsonObject u = it.value().toObject();
        me.usage.insert(it.key(), PlanUsage{static_cast<std::int64_t>(u.value("used").toDouble()),
                                            optionalInt(u, "limit")});
    }
    QJsonObject raw = records::dropNulls(value).toObject();
    me.raw = raw;
    co_return me;
}

QCoro::Task<PairStartResult> NorvApi::pairStart(std::optional<QString> name, std::optional<QString> platform,
                                                CancelToken cancel) {
    QJsonObject json;
    if (name) json.insert("name", *name);
    if (platform) json.insert("platform", *platform);
    Body body;
    body.json = json;
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/devices/pair/start"), Auth::User, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(QStringLiteral("POST /devices/pair/start"), records::pairStartResponse(), value)
            .toObject()
            .value("result")
            .toObject();
    co_return PairStartResult{result.value("code").toString(),
                              static_cast<std::int64_t>(result.value("expires_at").toDouble())};
}

QCoro::Task<PairClaimResult> NorvApi::pairClaim(QString code, QString name, QString platform,
                                                QStringList capabilities, CancelToken cancel) {
    QJsonObject json{{"code", code}, {"name", name}, {"platform", platform}};
    if (!capabilities.isEmpty()) json.insert("capabilities", QJsonArray::fromStringList(capabilities));
    Body body;
    body.json = json;
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/devices/pair/claim"), Auth::None, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(QStringLiteral("POST /devices/pair/claim"), records::pairClaimResponse(), value)
            .toObject()
            .value("result")
            .toObject();
    co_return PairClaimResult{deviceFromJson(result.value("device").toObject()),
                              result.value("device_token").toString(), result.value("uid").toString()};
}

QCoro::Task<QList<DeviceInfo>> NorvApi::listDevices(CancelToken cancel) {
    auto answerTask = request(QStringLiteral("GET"), QStringLiteral("/devices"), Auth::User, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(QStringLiteral("GET /devices"), records::listDevicesResponse(), value)
            .toObject()
            .value("result")
            .toObject();
    QList<DeviceInfo> devices;
    for (const QJsonValue& v : result.value("devices").toArray())
        devices.append(deviceFromJson(v.toObject()));
    co_return devices;
}

QCoro::Task<> NorvApi::revokeDevice(QString id, CancelToken cancel) {
    const QString path = QStringLiteral("/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
    auto answerTask = request(QStringLiteral("DELETE"), path, Auth::User, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    if (!value.isUndefined()) validated(QStringLiteral("DELETE /devices/:id"), records::successOnly(), value);
}

QCoro::Task<HealthResult> NorvApi::health(CancelToken cancel) {
    auto answerTask = request(QStringLiteral("GET"), QStringLiteral("/health"), Auth::None, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject o =
        validated(QStringLiteral("GET /health"), records::healthResponse(), value).toObject();
    co_return HealthResult{o.value("service").toString(), static_cast<std::int64_t>(o.value("v").toDouble())};
}

} // namespace norv::core
