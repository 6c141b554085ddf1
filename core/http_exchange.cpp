#include "core/http_exchange.h"

#include "core/log.h"

#include <QCoro/QCoroNetworkReply>
#include <QElapsedTimer>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <cstring>
#include <memory>

namespace norv::core {

namespace {

constexpr std::int64_t kUploadChunk = 1 << 20; // bytes read from a source at a time
// What Qt's stack may hold of an answer before we have read it: the rest waits in the socket, so an
// answer is counted against the cap as it arrives, not once the whole of it sits in memory.
constexpr qint64 kReadBufferBytes = 256 * 1024;
constexpr int kProgressIntervalMs = 250;

// Feeds a request body to Qt's stack from an upload source, a chunk at a time, so that a file of any
// size is never held in memory. It is sequential and cannot be rewound: after a reset Qt cannot send
// the request again and fails it (ContentReSendError) instead.
class SourceDevice final : public QIODevice {
public:
    explicit SourceDevice(UploadSourcePtr source) : m_source(std::move(source)), m_total(m_source->size()) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        fetch();
    }

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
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

bool sameName(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The caller's headers with a later one of a name in place of an earlier one.
HttpHeaders merged(const HttpHeaders& given) {
    HttpHeaders out;
    for (const auto& [name, value] : given) {
        bool replaced = false;
        for (auto& header : out)
            if (sameName(header.first, name)) {
                header.second = value;
                replaced = true;
                break;
            }
        if (!replaced) out.append({name, value});
    }
    return out;
}

QString causeText(const NorvShareError& error) {
    if (error.cause()) {
        try {
            std::rethrow_exception(error.cause());
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
        }
    }
    return error.message();
}

HttpExchangeResult failed(HttpFailure failure, NorvShareError error) {
    HttpExchangeResult result;
    result.failure = failure;
    if (failure == HttpFailure::Network) result.why = causeText(error);
    result.error = std::move(error);
    return result;
}

HttpExchangeResult timedOut(int limitMs) {
    HttpExchangeResult result = failed(HttpFailure::TimedOut, cancelledOrTimedOutError());
    result.expiredLimitMs = limitMs;
    return result;
}

HttpExchangeResult cancelled() {
    NorvShareError error = cancelledOrTimedOutError();
    error.setAborted(true);
    return failed(HttpFailure::Cancelled, error);
}

// On a connection of its own (see http_stream.h).
QCoro::Task<HttpExchangeResult> onOwnConnection(const HttpExchangeRequest& request, CancelToken cancel) {
    HttpStreamRequest streamed;
    streamed.method = request.method;
    streamed.url = request.url;
    streamed.headers = merged(request.headers);
    streamed.body = request.body;
    streamed.timeoutMs = request.headMs;
    streamed.idleTimeoutMs = request.idleMs;
    streamed.answerTimeoutMs = request.answerMs;
    streamed.maxBodyBytes = request.maxAnswerBytes;
    streamed.cancel = std::move(cancel);
    streamed.onProgress = request.onProgress;
    auto exchangeTask = exchangeStreamed(std::move(streamed));
    const HttpStreamOutcome outcome = co_await exchangeTask;
    if (outcome.failure) {
        const NorvShareError& error = *outcome.failure;
        if (outcome.expiredLimitMs > 0) co_return timedOut(outcome.expiredLimitMs);
        if (error.aborted()) co_return cancelled();
        if (error.reason() == reason::answerTooLarge) co_return failed(HttpFailure::Oversized, error);
        if (error.reason() == reason::network) co_return failed(HttpFailure::Network, error);
        co_return failed(HttpFailure::Body, error);
    }
    HttpExchangeResult result;
    result.status = outcome.response.status;
    result.body = outcome.response.body;
    result.retryAfter = outcome.response.header("Retry-After");
    co_return result;
}

// Through Qt's network stack.
QCoro::Task<HttpExchangeResult> throughQt(const HttpExchangeRequest& request, CancelToken cancel) {
    QNetworkRequest built{request.url};
    built.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // In place of the compression Qt asks for on its own: Qt unpacks such an answer itself and then
    // hides a body cut short (the partial stream unpacks without an error, and the announced length is
    // dropped), so a cut answer would read as invalid JSON or, worse, as a shorter valid one.
    built.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : merged(request.headers))
        built.setRawHeader(name, value);

    // A write always hands Qt a body it cannot rewind, an empty one included.
    std::unique_ptr<SourceDevice> device;
    if (request.body)
        device = std::make_unique<SourceDevice>(request.body);
    else if (changesState(request.method))
        device = std::make_unique<SourceDevice>(
            std::make_shared<BufferSource>(QByteArray(), QString(), QString()));
    QNetworkReply* reply = nullptr;
    if (device) {
        built.setHeader(QNetworkRequest::ContentLengthHeader, QVariant::fromValue<qint64>(device->size()));
        built.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        reply = request.network->sendCustomRequest(built, request.method, device.get());
    } else {
        reply = request.network->sendCustomRequest(built, request.method);
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    reply->setReadBufferSize(kReadBufferBytes);

    // The head limit covers any stretch without upload progress and the wait for the head; an upload
    // that keeps moving runs to its end. Once the head is in, the body must keep coming (idle limit),
    // end within the answer limit and stay under the cap.
    int expiredLimitMs = 0;
    bool wasCancelled = false;
    bool oversized = false;
    QByteArray body;
    const std::int64_t maxBytes = request.maxAnswerBytes;
    QTimer head;
    QTimer idle;
    QTimer answer;
    const std::pair<QTimer*, int> limits[] = {
        {&head, request.headMs}, {&idle, request.idleMs}, {&answer, request.answerMs}};
    for (const auto& [limit, ms] : limits) {
        limit->setSingleShot(true);
        QObject::connect(limit, &QTimer::timeout, reply, [&expiredLimitMs, reply, ms = ms] {
            expiredLimitMs = ms;
            reply->abort();
        });
    }
    head.start(request.headMs);
    qint64 lastSent = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    const UploadProgress& onProgress = request.onProgress;
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [&head, &lastSent, &sinceReport, &onProgress, &request](qint64 sent, qint64 total) {
                         if (sent <= lastSent) return;
                         lastSent = sent;
                         if (head.isActive()) head.start(request.headMs);
                         if (onProgress && total > 0 &&
                             (sinceReport.elapsed() >= kProgressIntervalMs || sent == total)) {
                             sinceReport.restart();
                             onProgress(sent, total);
                         }
                     });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [&head, &idle, &answer, &oversized, &request, maxBytes, reply] {
                         if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
                         head.stop();
                         if (!answer.isActive()) answer.start(request.answerMs);
                         idle.start(request.idleMs);
                         const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                         if (length.isValid() && length.toLongLong() > maxBytes) {
                             oversized = true;
                             reply->abort();
                         }
                     });
    QObject::connect(reply, &QIODevice::readyRead, reply,
                     [&idle, &oversized, &body, &request, maxBytes, reply] {
                         if (oversized) return;
                         if (idle.isActive()) idle.start(request.idleMs);
                         const QByteArray part = reply->readAll();
                         if (body.size() + part.size() > maxBytes) {
                             oversized = true;
                             body.clear();
                             reply->abort();
                             return;
                         }
                         body += part;
                     });
    if (cancel)
        QObject::connect(cancel.get(), &CancelState::cancelled, reply, [&wasCancelled, reply] {
            wasCancelled = true;
            reply->abort();
        });

    if (!reply->isFinished()) co_await reply;
    head.stop();
    idle.stop();
    answer.stop();

    if (oversized) co_return failed(HttpFailure::Oversized, oversizedAnswerError(maxBytes));
    if (expiredLimitMs > 0) co_return timedOut(expiredLimitMs);
    if (wasCancelled || (cancel && cancel->isCancelled())) co_return cancelled();
    if (device && device->failure()) co_return failed(HttpFailure::Body, *device->failure());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) co_return failed(HttpFailure::Network, networkError(reply->errorString()));

    HttpExchangeResult result;
    result.status = status.toInt();
    // A body that did not come whole is no answer. Qt reports a reset or an early close as an error of
    // the network kinds (below ContentAccessDenied), but not always a close short of the announced
    // length: the length decides too (it counts encoded bytes, so only for a body that came unencoded).
    const QNetworkReply::NetworkError error = reply->error();
    result.bodyCut = error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied &&
                     error != QNetworkReply::OperationCanceledError;
    if (!result.bodyCut) {
        const QByteArray rest = reply->readAll();
        if (body.size() + rest.size() > maxBytes)
            co_return failed(HttpFailure::Oversized, oversizedAnswerError(maxBytes));
        body += rest;
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && !reply->hasRawHeader("Content-Encoding") &&
            body.size() < announced.toLongLong())
            result.bodyCut = true;
    }
    if (!result.bodyCut) result.body = std::move(body);
    if (reply->hasRawHeader("Retry-After")) result.retryAfter = reply->rawHeader("Retry-After");
    co_return result;
}

} // namespace

bool changesState(const QByteArray& method) {
    return !sameName(method, "GET") && !sameName(method, "HEAD");
}

QCoro::Task<HttpExchangeResult> exchange(HttpExchangeRequest request) {
    if (request.cancel && request.cancel->isCancelled()) co_return cancelled();
    // One token stops either transport: the caller's cancellation, or the limit over the whole exchange.
    const CancelToken stop = makeCancelToken();
    bool wholeExpired = false;
    QTimer whole;
    whole.setSingleShot(true);
    CancelState* stopping = stop.get();
    QObject::connect(&whole, &QTimer::timeout, stopping, [&wholeExpired, stopping] {
        wholeExpired = true;
        stopping->cancel();
    });
    if (request.wholeMs > 0) whole.start(request.wholeMs);
    if (request.cancel)
        QObject::connect(request.cancel.get(), &CancelState::cancelled, stopping,
                         [stopping] { stopping->cancel(); });

    const bool ownConnection =
        (request.body || changesState(request.method)) && canStreamDirectly(request.url, request.network);
    auto sendingTask = ownConnection ? onOwnConnection(request, stop) : throughQt(request, stop);
    const HttpExchangeResult result = co_await sendingTask;
    whole.stop();
    if (wholeExpired && result.failure == HttpFailure::Cancelled) {
        HttpExchangeResult expired = timedOut(request.wholeMs);
        co_return expired;
    }
    HttpExchangeResult answered = result;
    co_return answered;
}

} // namespace norv::core
