#pragma once
// A streamed HTTP/1.1 upload straight on a socket: the body is read from an upload source in
// large chunks and written into the connection with bounded buffering, on the calling thread.
// The exchange (core/http_exchange.h) sends every write and every request body this way when no
// proxy is in the way: it sends a request exactly once, where Qt's stack may send it again after a
// reset, and it is not capped by the network access manager's per-16 KiB cross-thread pulls of a
// QIODevice body.
#include "core/cancel.h"
#include "core/content.h"
#include "core/error.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace norv::core {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpStreamRequest {
    QByteArray method;
    QUrl url; // http or https
    // Sent in this order; Host, Content-Length and Connection are added by the transport.
    HttpHeaders headers;
    UploadSourcePtr body; // may be null for an empty body
    // Covers any stretch without upload progress and the wait for the response head.
    int timeoutMs = 60000;
    // Once the head is in: the longest silence inside the body, and the time the whole body may take.
    int idleTimeoutMs = 30000;
    int answerTimeoutMs = 60000;
    // A larger body (announced or received) fails the request as a protocol violation.
    std::int64_t maxBodyBytes = 4 << 20;
    CancelToken cancel;
    // Body bytes sent so far and the total, at most about four times a second, plus the last.
    std::function<void(std::int64_t sent, std::int64_t total)> onProgress;
};

struct HttpStreamResponse {
    int status = 0;
    HttpHeaders headers; // as received
    QByteArray body;     // de-chunked
    // The value of the first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray& name) const;
};

// True when a request to this URL may go straight on a socket: http or https without a proxy
// (neither the manager's own nor the application's or system's).
bool canStreamDirectly(const QUrl& url, const QNetworkAccessManager* network = nullptr);

// How an exchange on its own connection ended: the answer, or the failure and, when one of the
// request's time limits ended it, that limit (head, idle or answer) in milliseconds.
struct HttpStreamOutcome {
    HttpStreamResponse response;
    std::optional<NorvShareError> failure;
    int expiredLimitMs = 0;
};

// One request with `Connection: close`. Failures are NorvShareError: cancelled or timed out
// (unavailable, retryable, reason cancelledOrTimedOut; aborted when cancelled), a network failure
// (unavailable, retryable, reason network, with the cause), an oversized answer ("internal", not
// retryable), or the body source's own error. Any received status is a result, an early answer (before
// the body was sent in full) included.
QCoro::Task<HttpStreamResponse> sendStreamed(HttpStreamRequest request);
// The same, with the failure handed back instead of raised.
QCoro::Task<HttpStreamOutcome> exchangeStreamed(HttpStreamRequest request);

} // namespace norv::core
