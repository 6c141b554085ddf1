/*
 * Sends one HTTP/1.1 request over a socket opened for it and parses the answer by hand, streaming
 * the body in chunks instead of loading it whole. exchangeStreamed() owns an Exchange for the
 * length of the call, starts it and waits for its finished signal. Once connected, the head is
 * written, and pump() and fetch() take turns reading the source and filling the socket, while
 * arriving bytes collect in one buffer that parse() consumes. Success, time limits, cancellation
 * and errors all end in finish(), where the first outcome wins. sendStreamed() turns a failed
 * outcome into an exception.
 */
#include "core/http_stream.h"

#include "core/api.h"
#include "core/cancel.h"
#include "core/error.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <optional>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#endif

namespace norv::core {

namespace {

// Bytes read from the source at a time. Each chunk goes to the socket whole; the next one is read
// while the socket holds at most two, so no more than four are ever in memory (16 MiB), and the
// socket never runs dry while a read is under way.
constexpr std::int64_t kChunk = 4 << 20;
// Serves both as the beat of m_wireBeat and as the shortest gap between two ordinary progress
// reports.
constexpr int kProgressIntervalMs = 250;
// Bounds what may pile up in m_in while a terminator is still awaited: the blank line after the
// head, or the line end of a chunk size or trailer.
constexpr int kMaxHeadBytes = 64 * 1024;

// Cancellation and an expired limit share one error; the aborted flag tells them apart, true for
// the caller's token and false for a timer.
NorvShareError stopped(bool aborted) {
    NorvShareError error = cancelledOrTimedOutError();
    error.setAborted(aborted);
    return error;
}

// Header names compare without regard to case, so "content-length" from a server matches
// "Content-Length" here.
bool sameName(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Reads [start, end) of a source as its own pieces: the parts of a concatenation (a form's head,
// the file, its tail) are not joined, which saves copying every chunk once more.
QCoro::Task<QList<QByteArray>> readPieces(UploadSourcePtr source, std::int64_t start, std::int64_t end) {
    // A source that is no concatenation gives one piece, possibly shorter than asked; fetch()
    // checks the total. Parts that are concatenations themselves are handled by the recursion
    // below.
    QList<QByteArray> pieces;
    const auto* concat = dynamic_cast<const ConcatSource*>(source.get());
    if (!concat) {
        auto pending = source->read(start, end);
        QByteArray bytes = co_await pending;
        pieces.append(std::move(bytes));
        co_return pieces;
    }
    // The range is cut against each part and shifted to that part's own offsets. With parts of
    // 100, 1000 and 50 bytes, [90, 1110) becomes [90, 100) of the first, [0, 1000) of the second
    // and [0, 10) of the third.
    std::int64_t partStart = 0;
    for (const UploadSourcePtr& part : concat->parts()) {
        const std::int64_t partEnd = partStart + part->size();
        const std::int64_t from = std::max(start, partStart);
        const std::int64_t to = std::min(end, partEnd);
        if (to > from) {
            auto pending = readPieces(part, from - partStart, to - partStart);
            const QList<QByteArray> inner = co_await pending;
            std::int64_t got = 0;
            for (const QByteArray& piece : inner)
                got += piece.size();
            // A part that yields too few or too many bytes would shift everything after it, so the
            // mismatch is caught here, where the part at fault can still be named.
            if (got != to - from)
                throw reasonedError(
                    QStringLiteral("invalid_request"), reason::fileReadFailed,
                    QStringLiteral("cannot read %1: its size changed").arg(part->name()),
                    {{QStringLiteral("path"), part->name()}, {QStringLiteral("cause"), cause::changed}});
            pieces.append(inner);
        }
        partStart = partEnd;
        if (partStart >= end) break;
    }
    co_return pieces;
}

// One request and its answer on a connection of its own.
class Exchange final : public QObject {
    Q_OBJECT
public:
    // The total is fixed here and becomes the Content-Length, so each later read is held to it.
    // The initialiser reads m_request because the parameter has already been moved from; m_request
    // must stay declared before m_total.
    explicit Exchange(HttpStreamRequest request)
        : m_request(std::move(request)), m_total(m_request.body ? m_request.body->size() : 0) {}

    void start();
    // True only after the queued notification has run. An exchange that ends inside start() is
    // therefore still awaited, and its signal is not missed.
    bool isDone() const { return m_done && m_notified; }
    const std::optional<NorvShareError>& failure() const { return m_failure; }
    int expiredLimitMs() const { return m_expiredLimitMs; }
    HttpStreamResponse takeResponse() { return std::move(m_response); }

Q_SIGNALS:
    void finished();

private:
    enum class Phase { Head, Body };
    // How the end of the body is recognised: there is none, a byte count was announced, the chunks
    // say so, or the connection closes.
    enum class BodyMode { None, Length, Chunked, UntilClose };
    // What parseChunked() expects next. For "5\r\nhello\r\n0\r\n\r\n" it goes Size (5), Data,
    // DataEnd, Size (0), Trailers, and the empty line ends the body.
    enum class ChunkState { Size, Data, DataEnd, Trailers };

    void onConnected();
    void onBytesWritten(qint64 n);
    void onReadyRead();
    void onSocketError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void pump();
    QCoro::Task<> fetch(std::int64_t start, std::int64_t end);
    qint64 buffered() const;
    void drainKernel();
    // Parses what has arrived; true when the response is complete.
    bool parse();
    bool parseHead(const QByteArray& head);
    bool parseChunked();
    bool overlongLine();
    void complete();
    void finish(std::optional<NorvShareError> error);

    HttpStreamRequest m_request;
    std::int64_t m_total;
    QTcpSocket* m_socket = nullptr;
    // The same object as m_socket for https and null for http, so it also serves as the test for
    // TLS.
    QSslSocket* m_ssl = nullptr;
    QTimer m_timer;
    QTimer m_idle;     // silence inside the answer's body
    QTimer m_deadline; // the whole body
    QElapsedTimer m_sinceReport;
    bool m_reported = false;
    // While the kernel still holds sent bytes, progress is read again on this beat.
    QTimer m_wireBeat;
    std::int64_t m_lastOnWire = 0;
    std::int64_t kernelQueued() const;
    void reportProgress();

    // Upload.
    qint64 m_headSize = 0;
    // Counts the request head too, so m_headSize is subtracted wherever body bytes are meant.
    qint64 m_written = 0;
    // Offset in the body up to which the source has been read and handed over; the next fetch
    // starts here.
    std::int64_t m_fetched = 0;
    std::int64_t m_lastSent = 0;
    bool m_connected = false;
    bool m_fetching = false;
    // Set when the final answer's head has arrived: pump() then reads no more, and a fetch still
    // under way drops its pieces.
    bool m_stopSending = false;

    // Response.
    QByteArray m_in;
    Phase m_phase = Phase::Head;
    BodyMode m_mode = BodyMode::None;
    ChunkState m_chunkState = ChunkState::Size;
    // Bytes still to come: of the whole body in Length mode, of the current chunk in Chunked mode.
    std::int64_t m_remaining = 0;
    HttpStreamResponse m_response;

    bool m_done = false;
    bool m_notified = false;
    std::optional<NorvShareError> m_failure;
    int m_expiredLimitMs = 0;
};

// Arms the limits and opens the connection; the rest happens in the socket's signals. A token
// cancelled beforehand ends the exchange before any socket exists, which is why finish() checks
// m_socket for null.
void Exchange::start() {
    if (m_request.cancel) {
        if (m_request.cancel->isCancelled()) {
            finish(stopped(true));
            return;
        }
        connect(m_request.cancel.get(), &CancelState::cancelled, this, [this] { finish(stopped(true)); });
    }
    const std::pair<QTimer*, int> limits[] = {{&m_timer, m_request.timeoutMs},
                                              {&m_idle, m_request.idleTimeoutMs},
                                              {&m_deadline, m_request.answerTimeoutMs}};
    for (const auto& [limit, ms] : limits) {
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, this, [this, ms = ms] {
            // Without this check a limit expiring after the end would record itself next to an
            // outcome that is not a timeout.
            if (m_done) return;
            m_expiredLimitMs = ms;
            finish(stopped(false));
        });
    }
    // Only this limit runs from the start, covering connecting, the TLS handshake, a stalled
    // upload and the wait for the head. parse() starts the other two when the body begins.
    m_timer.start(m_request.timeoutMs);
    m_sinceReport.start();
    m_wireBeat.setInterval(kProgressIntervalMs);
    connect(&m_wireBeat, &QTimer::timeout, this, [this] { reportProgress(); });

    const QUrl& url = m_request.url;
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (https) {
        m_ssl = new QSslSocket(this);
        m_socket = m_ssl;
        // The request waits for the encrypted signal, not for the TCP connection, so nothing is
        // written before the handshake is done.
        connect(m_ssl, &QSslSocket::encrypted, this, &Exchange::onConnected);
        // buffered() also counts encrypted bytes, so a drop in those alone can make room for the
        // next chunk and must wake pump() too.
        connect(m_ssl, &QSslSocket::encryptedBytesWritten, this, [this](qint64) { pump(); });
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &Exchange::onConnected);
    }
    // The caller checked that no proxy applies to this URL.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QAbstractSocket::bytesWritten, this, &Exchange::onBytesWritten);
    connect(m_socket, &QAbstractSocket::readyRead, this, &Exchange::onReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Exchange::onSocketError);
    connect(m_socket, &QAbstractSocket::disconnected, this, &Exchange::onDisconnected);
    const quint16 port = static_cast<quint16>(url.port(https ? 443 : 80));
    if (m_ssl)
        m_ssl->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

// Writes the request head by hand, then lets pump() start on the body. m_connected has to be set
// first, as pump() does nothing without it.
void Exchange::onConnected() {
    if (m_done) return;
    m_connected = true;
    const QUrl& url = m_request.url;
    const bool https = m_ssl != nullptr;
    // The request target as browsers send it: path and query, percent-encoded.
    QUrl target = url;
    QUrl::FormattingOptions format =
        QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::FullyEncoded;
    if (target.path().isEmpty())
        target.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // An IPv6 literal needs brackets, or its colons could not be told from the one before the
    // port.
    if (host.contains(':')) host = '[' + host + ']';
    const int port = url.port(-1);
    // The port is named only when it differs from the scheme's default: 8443 over https is
    // appended, 443 is not.
    if (port != -1 && port != (https ? 443 : 80)) host += ':' + QByteArray::number(port);

    QByteArray head =
        m_request.method + ' ' + target.toEncoded(format) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    // The same User-Agent that Qt's transport puts on every other request of ours, so that the
    // service sees one client (its anonymous quota is kept per address and user agent).
    bool hasAgent = false;
    for (const auto& header : m_request.headers) hasAgent = hasAgent || sameName(header.first, "User-Agent");
    if (!hasAgent) head += "User-Agent: Mozilla/5.0\r\n";
    for (const auto& [name, value] : m_request.headers) {
        // These describe the connection and the framing, which are decided here. A caller's copy
        // could contradict the length written below and leave the server misjudging where the body
        // ends.
        if (sameName(name, "Host") || sameName(name, "Content-Length") || sameName(name, "Connection") ||
            sameName(name, "Transfer-Encoding"))
            continue;
        head += name + ": " + value + "\r\n";
    }
    // The length is written even when it is 0. The connection serves a single exchange, so the
    // server is asked to close it after the answer.
    head += "Content-Length: " + QByteArray::number(static_cast<qint64>(m_total)) +
            "\r\nConnection: close\r\n\r\n";
    m_headSize = head.size();
    m_socket->write(head);
    pump();
}

// Bytes accepted but not yet passed to the system; under TLS they wait in two places, as plain
// text and encrypted.
qint64 Exchange::buffered() const {
    return m_socket->bytesToWrite() + (m_ssl ? m_ssl->encryptedBytesToWrite() : 0);
}

// Starts the next read if one is due, and is harmless to call at any time. A 10 MiB body is read
// as [0, 4), [4, 8) and [8, 10) MiB, one read after another, so the pieces reach the socket in
// order.
void Exchange::pump() {
    if (m_done || !m_connected || m_stopSending || m_fetching || m_fetched >= m_total) return;
    if (buffered() > 2 * kChunk) return;
    // Set before fetch() is called: the coroutine starts at once, and if its source answers
    // without suspending, it has already cleared the flag and called pump() again when the call
    // returns.
    m_fetching = true;
    const std::int64_t start = m_fetched;
    fetch(start, std::min(m_total, start + kChunk));
}

QCoro::Task<> Exchange::fetch(std::int64_t start, std::int64_t end) {
    // The exchange may be deleted while the read is suspended. The guarded pointer tells
    // afterwards, and the local copy of the source keeps it alive for as long as the read needs
    // it.
    QPointer<Exchange> self(this);
    UploadSourcePtr source = m_request.body;
    std::optional<NorvShareError> failure;
    QList<QByteArray> pieces;
    try {
        auto pending = readPieces(source, start, end);
        pieces = co_await pending;
        std::int64_t got = 0;
        for (const QByteArray& piece : pieces)
            got += piece.size();
        // The length has already been promised in the head, so a short or long read cannot be made
        // good and ends the exchange.
        if (got != end - start)
            failure = reasonedError(
                QStringLiteral("invalid_request"), reason::fileReadFailed,
                QStringLiteral("cannot read %1: it changed while it was sent").arg(source->name()),
                {{QStringLiteral("path"), source->name()}, {QStringLiteral("cause"), cause::changed}});
    } catch (const NorvShareError& e) {
        failure = e;
    } catch (const std::exception& e) {
        // Failures of other kinds are wrapped as a read failure too. Nobody awaits this coroutine,
        // so an exception leaving it would reach no one.
        failure = reasonedError(
            QStringLiteral("invalid_request"), reason::fileReadFailed, QString::fromUtf8(e.what()),
            {{QStringLiteral("path"), source->name()}, {QStringLiteral("cause"), cause::other}});
    }
    // The members may be touched only after this check. When the exchange has already ended, its
    // outcome stands and the bytes are dropped.
    if (!self || self->m_done) co_return;
    if (failure) {
        self->finish(*failure);
        co_return;
    }
    self->m_fetching = false;
    self->m_fetched = end;
    if (!self->m_stopSending)
        for (const QByteArray& piece : pieces)
            if (!piece.isEmpty()) self->m_socket->write(piece);
    // Released before pump() is called, since that can run the next read inside this frame and
    // would otherwise keep this chunk's list alive meanwhile.
    pieces.clear();
    self->pump();
}

void Exchange::onBytesWritten(qint64 n) {
    if (m_done) return;
    m_written += n;
    // With a head of 200 bytes, 1200 written bytes mean 1000 of the body; while the head itself is
    // going out, the clamp keeps this at 0.
    const std::int64_t sent = std::clamp<std::int64_t>(m_written - m_headSize, 0, m_total);
    if (sent > m_lastSent) {
        m_lastSent = sent;
        // Progress on the body renews the limit, so a slow upload that keeps moving does not
        // expire. Once the head of the answer has stopped the timer, late writes must not revive
        // it.
        if (m_timer.isActive()) m_timer.start(m_request.timeoutMs);
        reportProgress();
        if (m_request.onProgress && m_total > 0 && !m_wireBeat.isActive()) m_wireBeat.start();
    }
    pump();
}

std::int64_t Exchange::kernelQueued() const {
#ifdef Q_OS_LINUX
    // Written to the socket is not sent: the kernel's send queue can hold megabytes on a fast link to a
    // slow path, and counting them as sent stood the bar at 100 % for half the upload.
    if (m_socket && m_socket->socketDescriptor() >= 0) {
        // A failed query falls through to 0, which makes progress fall back to counting the bytes
        // written to the socket.
        int queued = 0;
        if (::ioctl(static_cast<int>(m_socket->socketDescriptor()), SIOCOUTQ, &queued) == 0 && queued > 0)
            return queued;
    }
#endif
    return 0;
}

void Exchange::reportProgress() {
    if (m_done || !m_request.onProgress || m_total <= 0) return;
    const std::int64_t written = std::clamp<std::int64_t>(m_written - m_headSize, 0, m_total);
    // With 5,000,000 body bytes written and 2,000,000 still queued, 3,000,000 are reported. The
    // queue may also hold head bytes and so exceed the body bytes written, hence the clamp at 0.
    const std::int64_t onWire = std::clamp<std::int64_t>(written - kernelQueued(), 0, written);
    // Comes before the early returns below, so that the beat ends even when there is nothing new
    // to report.
    if (onWire >= m_total) m_wireBeat.stop();
    // The first report comes at once (the bar leaves zero as soon as the upload moves), then at most
    // one an interval, and the end.
    if (m_reported && onWire <= m_lastOnWire) return;
    if (m_reported && onWire < m_total && m_sinceReport.elapsed() < kProgressIntervalMs) return;
    m_reported = true;
    m_lastOnWire = onWire;
    m_sinceReport.restart();
    m_request.onProgress(onWire, m_total);
}

void Exchange::onReadyRead() {
    if (m_done) return;
    m_in += m_socket->readAll();
    // Any arriving bytes renew the silence limit, but not m_deadline, so a server that trickles
    // its body is still cut off in the end.
    if (m_phase == Phase::Body) m_idle.start(m_request.idleTimeoutMs);
    if (parse()) complete();
}

void Exchange::drainKernel() {
    // A server that answers early and closes while the body is still coming resets the
    // connection; its answer may still wait unread in the kernel when the write fails.
    m_in += m_socket->readAll();
#ifdef Q_OS_UNIX
    // Under TLS the raw bytes are encrypted records that belong to the SSL socket; read here, they
    // would be useless to the parser.
    if (!m_ssl && m_socket->socketDescriptor() >= 0) {
        const int fd = static_cast<int>(m_socket->socketDescriptor());
        char buffer[16384];
        for (;;) {
            // Takes what is there without waiting; the loop ends on an empty queue, a closed
            // connection or an error. It must follow readAll(), whose bytes arrived earlier.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            m_in.append(buffer, static_cast<qsizetype>(n));
        }
    }
#endif
}

// A socket error does not yet mean failure: whatever has arrived is parsed first, and a complete
// answer still counts.
void Exchange::onSocketError(QAbstractSocket::SocketError error) {
    if (m_done) return;
    drainKernel();
    if (parse()) {
        complete();
        return;
    }
    // parse() may have ended the exchange with a more exact error, such as an oversized answer,
    // which is kept.
    if (m_done) return;
    if (error == QAbstractSocket::RemoteHostClosedError && m_phase == Phase::Body &&
        m_mode == BodyMode::UntilClose) {
        complete();
        return;
    }
    finish(networkError(m_socket->errorString()));
}

// Closing is the regular end of an UntilClose body. For a counted or chunked one it is an error
// unless the bytes drained here complete it.
void Exchange::onDisconnected() {
    if (m_done) return;
    drainKernel();
    if (parse() || (m_phase == Phase::Body && m_mode == BodyMode::UntilClose)) {
        if (!m_done) complete();
        return;
    }
    if (!m_done) finish(networkError(QStringLiteral("the connection closed before the full response")));
}

// Receives the head without its closing blank line. Splitting at the line feed leaves a carriage
// return on each line, which trimmed() removes.
bool Exchange::parseHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    // HTTP/1.x SP 3DIGIT [SP reason]
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    const int status = parts.size() >= 2 ? parts[1].toInt(&ok) : 0;
    if (!statusLine.startsWith("HTTP/1.") || !ok || status < 100 || status > 999) {
        finish(networkError(QStringLiteral("malformed response status line")));
        return false;
    }
    // Starts afresh for each head, so headers of an interim answer do not leak into the final one.
    m_response = HttpStreamResponse();
    m_response.status = status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            finish(networkError(QStringLiteral("malformed response header")));
            return false;
        }
        QByteArray value = line.mid(colon + 1).trimmed();
        // Keeps an empty value distinct from null, which header() returns for a missing name. An
        // empty Content-Length is thus refused as malformed instead of being taken for absent.
        if (value.isNull()) value = QByteArray("");
        m_response.headers.append({line.left(colon).trimmed(), value});
    }
    return true;
}

// Consumes m_in from the front and can be called again whenever more arrives, as the state lives
// in members. False means either that more bytes are needed or that the exchange has failed;
// m_done tells which.
bool Exchange::parse() {
    for (;;) {
        if (m_done) return false;
        if (m_phase == Phase::Head) {
            const qsizetype end = m_in.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_in.size() > kMaxHeadBytes)
                    finish(networkError(QStringLiteral("response head too large")));
                return false;
            }
            const QByteArray head = m_in.left(end);
            m_in.remove(0, end + 4);
            if (!parseHead(head)) return false;
            const int status = m_response.status;
            // An interim answer such as 100 is dropped and the loop looks for the next head,
            // perhaps already in the buffer. 101 counts as final and, being below 200, gets no
            // body.
            if (status >= 100 && status < 200 && status != 101) continue; // interim answer
            // The answer has begun: the time limit ends here, and a body the server no longer
            // waits for is not sent further.
            m_timer.stop();
            m_stopSending = true;
            m_phase = Phase::Body;
            m_idle.start(m_request.idleTimeoutMs);
            m_deadline.start(m_request.answerTimeoutMs);
            const QByteArray encoding = m_response.header("Transfer-Encoding");
            const QByteArray length = m_response.header("Content-Length");
            // These answers end with their head whatever their headers say: a reply to HEAD may
            // announce the length of a body that is not sent. So this test comes before the header
            // checks, and chunked comes before Content-Length, which it overrides.
            if (sameName(m_request.method, "HEAD") || status == 204 || status == 304 || status < 200) {
                m_mode = BodyMode::None;
            } else if (encoding.toLower().contains("chunked")) {
                m_mode = BodyMode::Chunked;
            } else if (!length.isNull()) {
                bool ok = false;
                m_remaining = length.toLongLong(&ok);
                if (!ok || m_remaining < 0) {
                    finish(networkError(QStringLiteral("malformed Content-Length")));
                    return false;
                }
                // An announced length over the cap is refused before any of the body is kept.
                if (m_remaining > m_request.maxBodyBytes) {
                    finish(oversizedAnswerError(m_request.maxBodyBytes));
                    return false;
                }
                m_mode = BodyMode::Length;
            } else {
                m_mode = BodyMode::UntilClose;
            }
        }
        switch (m_mode) {
        case BodyMode::None:
            return true;
        case BodyMode::Length: {
            // Takes no more than was announced. With 10 bytes due and 4 in the buffer, 6 remain
            // for the next call; a length of 0 is complete at once.
            const qsizetype n = static_cast<qsizetype>(std::min<std::int64_t>(m_remaining, m_in.size()));
            m_response.body.append(m_in.constData(), n);
            m_in.remove(0, n);
            m_remaining -= n;
            return m_remaining == 0;
        }
        case BodyMode::UntilClose:
            m_response.body += m_in;
            m_in.clear();
            if (m_response.body.size() > m_request.maxBodyBytes) finish(oversizedAnswerError(m_request.maxBodyBytes));
            // This body cannot be seen to end from its bytes; onDisconnected() or onSocketError()
            // completes it.
            return false;
        case BodyMode::Chunked:
            return parseChunked();
        }
        return false;
    }
}

bool Exchange::overlongLine() {
    // A chunk size or trailer line never needs this much: a peer that never ends one is refused.
    if (m_in.size() <= kMaxHeadBytes) return false;
    finish(networkError(QStringLiteral("malformed chunked body")));
    return true;
}

// Runs through as many states as the buffered bytes allow and returns when one lacks input, so a
// chunk may be split at any byte between two reads.
bool Exchange::parseChunked() {
    for (;;) {
        switch (m_chunkState) {
        case ChunkState::Size: {
            const qsizetype end = m_in.indexOf("\r\n");
            if (end < 0) {
                overlongLine();
                return false;
            }
            QByteArray line = m_in.left(end);
            const qsizetype semicolon = line.indexOf(';');
            // Extensions after the semicolon are ignored, and the size is hexadecimal: "1a;x=1"
            // gives 26.
            if (semicolon >= 0) line.truncate(semicolon);
            bool ok = false;
            const std::int64_t size = line.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                finish(networkError(QStringLiteral("malformed chunk size")));
                return false;
            }
            m_in.remove(0, end + 2);
            // Compared by subtraction because adding a huge announced size to the body's length
            // could overflow. With a cap of 100 and 90 bytes held, a chunk of 11 is refused.
            if (size > m_request.maxBodyBytes - m_response.body.size()) {
                finish(oversizedAnswerError(m_request.maxBodyBytes));
                return false;
            }
            m_remaining = size;
            m_chunkState = size == 0 ? ChunkState::Trailers : ChunkState::Data;
            break;
        }
        case ChunkState::Data: {
            const qsizetype n = static_cast<qsizetype>(std::min<std::int64_t>(m_remaining, m_in.size()));
            m_response.body.append(m_in.constData(), n);
            m_in.remove(0, n);
            m_remaining -= n;
            if (m_remaining > 0) return false;
            m_chunkState = ChunkState::DataEnd;
            break;
        }
        case ChunkState::DataEnd:
            if (m_in.size() < 2) return false;
            if (!m_in.startsWith("\r\n")) {
                finish(networkError(QStringLiteral("malformed chunk end")));
                return false;
            }
            m_in.remove(0, 2);
            m_chunkState = ChunkState::Size;
            break;
        case ChunkState::Trailers: {
            const qsizetype end = m_in.indexOf("\r\n");
            if (end < 0) {
                overlongLine();
                return false;
            }
            m_in.remove(0, end + 2);
            // An empty line ends the trailers and the body; trailer lines before it are discarded.
            if (end == 0) return true;
            break;
        }
        }
    }
}

// Reached once the answer is whole, yet a token cancelled by then still wins over it.
void Exchange::complete() {
    if (m_request.cancel && m_request.cancel->isCancelled()) {
        finish(stopped(true));
        return;
    }
    // A whole answer after the whole body: the service has every byte, whatever the last beat read.
    if (m_request.onProgress && m_total > 0 && m_lastOnWire < m_total && m_written - m_headSize >= m_total) {
        // An answer that came before the whole body was written skips this, so the bar does not
        // claim bytes that were not sent.
        m_lastOnWire = m_total;
        m_request.onProgress(m_total, m_total);
    }
    finish(std::nullopt);
}

void Exchange::finish(std::optional<NorvShareError> error) {
    // Several signals can report the same end, and the first outcome stands; later calls change
    // nothing.
    if (m_done) return;
    m_done = true;
    m_failure = std::move(error);
    m_wireBeat.stop();
    m_timer.stop();
    m_idle.stop();
    m_deadline.stop();
    if (m_socket) {
        // Detached before abort(), which can emit signals of its own that would call back into
        // this object.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Told from the event loop: the caller may delete this object when it hears of it, which must
    // not happen inside the socket's own signals.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Set before the signal, so that isDone() already holds for whoever it wakes.
            m_notified = true;
            Q_EMIT finished();
        },
        Qt::QueuedConnection);
}

} // namespace

// Gives the first header of that name, or a null array when there is none.
QByteArray HttpStreamResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return QByteArray();
}

// False for other schemes, an empty host, https without TLS support, or a URL that a proxy must
// carry. The access manager's own proxy setting goes first, then its factory, then the
// application's; a null manager leaves the last.
bool canStreamDirectly(const QUrl& url, const QNetworkAccessManager* network) {
    const QString scheme = url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return false;
    if (scheme == QLatin1String("https") && !QSslSocket::supportsSsl()) return false;
    const QNetworkProxyQuery query(url);
    QList<QNetworkProxy> proxies;
    if (network && network->proxy().type() != QNetworkProxy::DefaultProxy)
        proxies = {network->proxy()};
    else if (network && network->proxyFactory())
        proxies = network->proxyFactory()->queryProxy(query);
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    // Only the first entry counts, being the preferred one: a proxy followed by a direct
    // connection still gives false.
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
}

QCoro::Task<HttpStreamOutcome> exchangeStreamed(HttpStreamRequest request) {
    // Owned by this coroutine and destroyed when it ends, so everything the caller needs is taken
    // out before the return.
    auto exchange = std::make_unique<Exchange>(std::move(request));
    exchange->start();
    if (!exchange->isDone()) {
        auto finished = qCoro(exchange.get(), &Exchange::finished);
        co_await finished;
    }
    HttpStreamOutcome outcome;
    outcome.failure = exchange->failure();
    outcome.expiredLimitMs = exchange->expiredLimitMs();
    // After a failure the response stays empty, so a partial body is not mistaken for an answer.
    if (!outcome.failure) outcome.response = exchange->takeResponse();
    co_return outcome;
}

// For callers that prefer an exception. Only failures of the exchange throw; an answer with an
// error status is returned like any other.
QCoro::Task<HttpStreamResponse> sendStreamed(HttpStreamRequest request) {
    auto exchangeTask = exchangeStreamed(std::move(request));
    HttpStreamOutcome outcome = co_await exchangeTask;
    if (outcome.failure) {
        const NorvShareError error = *outcome.failure;
        throw error;
    }
    HttpStreamResponse response = std::move(outcome.response);
    co_return response;
}

} // namespace norv::core

#include "http_stream.moc"
