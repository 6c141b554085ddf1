#pragma once
// One HTTP exchange with a service, the way every client of ours makes it: the API client, the token
// renewal and the consoles' transport build their request and read what came back; what happens in
// between is decided here once:
// - a request that changes something goes out once (see exchange());
// - the time limits: sending and the wait for the head, silence inside the body, the whole body, and
//   optionally the whole exchange;
// - the answer's size, counted while it is read, so a hostile service cannot fill the memory;
// - a body cut short is told from a whole one;
// - redirects are answers, never followed (a token must not travel to whatever host one names).
#include "core/api.h"
#include "core/http_stream.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

namespace norv::core {

struct HttpExchangeRequest {
    QByteArray method;
    QUrl url;
    // The caller's headers, in order; a later one of a name replaces an earlier one. Host, length and
    // connection headers are the transport's.
    HttpHeaders headers;
    // Streamed, never held whole; null sends no body (a write still says its length is 0).
    UploadSourcePtr body;
    int headMs = kRequestTimeoutMs; // any stretch without upload progress, and the wait for the head
    int idleMs = kBodyIdleTimeoutMs;
    int answerMs = kAnswerTimeoutMs;
    int wholeMs = 0; // the whole exchange, when the caller wants one limit over everything; 0: none
    std::int64_t maxAnswerBytes = kMaxAnswerBytes;
    CancelToken cancel;
    UploadProgress onProgress;
    // Qt's network stack, for what does not go on a connection of its own (reads, and anything that
    // must pass a proxy). Required.
    QNetworkAccessManager* network = nullptr;
};

enum class HttpFailure {
    None,
    Network,   // no answer, or the connection ended inside it on our own connection
    TimedOut,  // one of the limits ran out
    Cancelled, // the caller's token
    Oversized, // the answer is larger than the cap (announced or counted)
    Body,      // the request body's source failed (a file that changed or cannot be read)
};

struct HttpExchangeResult {
    int status = 0;
    QByteArray body;
    QByteArray retryAfter; // null when the answer has none
    // The head came but the connection ended inside the body: the partial body is dropped, and the
    // caller decides (a cut error answer is still an error of that status; a cut success is nothing).
    bool bodyCut = false;

    HttpFailure failure = HttpFailure::None;
    int expiredLimitMs = 0; // TimedOut: the limit that ran out, in milliseconds
    QString why;            // Network: what the transport said, for the log
    // The failure in the share core's words (network request failed, cancelled or timed out, answer
    // too large, or the body source's own error); set whenever failure is not None.
    std::optional<NorvShareError> error;

    bool answered() const { return failure == HttpFailure::None; }
};

// True for a method that changes something at the service (anything but GET and HEAD).
bool changesState(const QByteArray& method);

// Makes the exchange and reports how it ended; never raises.
//
// A request that changes something, and any request with a body, goes on a connection of its own
// when no proxy is in the way: Qt's stack sends a request once more on its own when the connection is
// reset while it waits for the answer, which publishes twice, or spends a refresh token twice (a
// rotating service reads that as theft), when the service had already acted. Where a proxy must carry
// it, it goes through Qt's stack with a body Qt cannot rewind, so that a reset fails the request
// instead of repeating it. Reads go through Qt's stack, which keeps connections alive.
QCoro::Task<HttpExchangeResult> exchange(HttpExchangeRequest request);

} // namespace norv::core
