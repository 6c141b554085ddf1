#include "server/connection_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace norv::server {

using Clock = std::chrono::steady_clock;

struct GuardedServer::Connection {
    enum class State { Idle, Head, Body, Draining };

    GuardedServer* owner = nullptr;
    int fd = -1;
    std::string remoteIp, localIp;
    int remotePort = 0, localPort = 0;
    // Bytes received and not yet consumed: buffer[pos..].
    std::string buffer;
    size_t pos = 0;
    State state = State::Idle;
    Clock::time_point deadline;     // while with the poll thread
    Clock::time_point requestStart; // first byte of the current request
    size_t requests = 0;
    size_t requestBytes = 0; // State::Body: the length of the whole request (head and body) in the buffer
    size_t drained = 0;
    bool noLength = false;
    // The query of a request line too long for the HTTP library, taken out of the line (see examineHead).
    std::optional<std::string> setAsideQuery;
    bool closeRequested = false;
    bool broken = false;   // read or write failed or ran out of time: nothing more is sent
    bool peerDone = false; // the peer has closed its sending side

    size_t unread() const { return buffer.size() - pos; }
    std::string_view view() const { return std::string_view(buffer).substr(pos); }
    void consume(size_t n) {
        pos += n;
        if (pos == buffer.size()) {
            buffer.clear();
            pos = 0;
        } else if (pos > 65536 && pos * 2 > buffer.size()) {
            buffer.erase(0, pos);
            pos = 0;
        }
    }
    ~Connection() {
        if (owner) owner->forget(this);
    }
};

namespace {

thread_local GuardedServer::Connection* tlsConnection = nullptr;

// The longest request line the HTTP library takes (its CPPHTTPLIB_REQUEST_URI_MAX_LENGTH, line end included),
// with a margin.
constexpr size_t kLibraryLineMax = 8000;

// The listening thread hands each socket over at once instead of queueing it for a pool.
class HandOverQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

const char* reason(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

std::string defaultErrorBody(int status, const std::string& message) {
    const char* code = status == 408   ? "request_timeout"
                       : status == 431 ? "headers_too_large"
                       : status == 503 ? "unavailable"
                                       : "invalid_request";
    return std::string("{\"error\":\"") + code + "\",\"message\":\"" + message + "\",\"params\":{}}";
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

void addressOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        ip = host;
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

int waitFor(int fd, short events, Clock::duration timeout) {
    pollfd p{fd, events, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
    }
}

} // namespace

bool isLoopbackHost(const std::string& host) {
    if (lower(host) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// What the HTTP library reads a request from and writes its answer to: the connection's buffer first,
// then the socket, within the request's deadline. A peer that has only closed its sending side still gets
// its answer.
class GuardedStream : public httplib::Stream {
public:
    // What the poll thread already read of the request counts as received.
    GuardedStream(const ConnectionLimits& limits, GuardedServer::Connection& conn)
        : limits_(limits), c_(conn), received_(conn.unread()) {}

    bool is_readable() const override {
        return c_.unread() > 0 || (!c_.broken && waitFor(c_.fd, POLLIN, limits_.ioTimeout) > 0);
    }
    bool is_writable() const override { return !c_.broken && waitFor(c_.fd, POLLOUT, limits_.ioTimeout) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (c_.unread() == 0 && !fill()) return c_.broken ? -1 : 0;
        const size_t n = std::min(size, c_.unread());
        std::memcpy(ptr, c_.buffer.data() + c_.pos, n);
        c_.consume(n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (c_.broken) return -1;
        if (sent_ == 0 && firstWrite_ == Clock::time_point()) firstWrite_ = Clock::now();
        for (;;) {
            const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) {
                sent_ += static_cast<size_t>(n);
                return n;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (!waitWithin(firstWrite_, limits_.answerTimeout, sent_, limits_.minAnswerRate, POLLOUT)) break;
        }
        c_.broken = true;
        return -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.remoteIp;
        port = c_.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.localIp;
        port = c_.localPort;
    }
    socket_t socket() const override { return c_.fd; }

private:
    // Reads whatever has arrived into the buffer; false at the end of the stream or on a failure.
    bool fill() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                c_.buffer.append(chunk, static_cast<size_t>(n));
                received_ += static_cast<size_t>(n);
                return true;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (!waitWithin(c_.requestStart, limits_.bodyTimeout, received_, limits_.minBodyRate, POLLIN)) break;
        }
        c_.broken = true;
        return false;
    }

    // Waits for the socket within the deadline: the time limit from `start`, extended by one second for each
    // `rate` bytes moved so far, and at most ioTimeout at a stretch.
    bool waitWithin(Clock::time_point start, std::chrono::milliseconds limit, size_t moved, size_t rate,
                    short events) const {
        const auto earned = std::chrono::seconds(moved / std::max<size_t>(rate, 1));
        const auto deadline = start + limit + earned;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto wait = std::min<Clock::duration>(deadline - now, limits_.ioTimeout);
        return waitFor(c_.fd, events, wait) > 0;
    }

    const ConnectionLimits& limits_;
    GuardedServer::Connection& c_;
    size_t received_ = 0;
    Clock::time_point firstWrite_{};
    size_t sent_ = 0;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(std::move(limits)) {
    if (!limits_.bodyOptional)
        limits_.bodyOptional = [](const std::string& method, const std::string&) {
            return method == "DELETE";
        };
    if (!limits_.errorBody) limits_.errorBody = defaultErrorBody;
    const size_t workers = std::max<size_t>(limits_.workers, 1);
    maxServedPerAddress_ = limits_.maxServedPerAddress > 0 ? std::min(limits_.maxServedPerAddress, workers)
                                                           : std::max<size_t>(workers / 2, 1);
    new_task_queue = [] { return new HandOverQueue; };
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create a pipe");
    workers_ = std::make_unique<httplib::ThreadPool>(std::max<size_t>(limits_.workers, 1));
    poller_ = std::thread([this] { pollLoop(); });
}

GuardedServer::~GuardedServer() {
    stopGracefully();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void GuardedServer::widenBacklog() {
    ::listen(svr_sock_, SOMAXCONN);
}

int GuardedServer::bindListening(const std::string& host, int port) {
    if (port == 0) {
        port = bind_to_any_port(host);
        if (port <= 0) throw std::runtime_error("cannot listen on " + host);
    } else if (!bind_to_port(host, port)) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    widenBacklog();
    return port;
}

std::thread GuardedServer::serveInBackground() {
    std::thread listener([this] { listen_after_bind(); });
    for (int i = 0; i < 10000 && !is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return listener;
}

bool GuardedServer::closeCurrentConnection() {
    if (!tlsConnection) return false;
    tlsConnection->closeRequested = true;
    return true;
}

bool GuardedServer::currentRequestHadNoLength() {
    return tlsConnection && tlsConnection->noLength;
}

void GuardedServer::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &byte, 1);
}

void GuardedServer::forget(Connection* conn) {
    std::lock_guard lock(mutex_);
    open_.erase(conn);
    if (auto it = perAddress_.find(conn->remoteIp); it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
    // Under the lock: the cut-off at the end of a stop never meets a descriptor number that was reused.
    ::shutdown(conn->fd, SHUT_RDWR);
    ::close(conn->fd);
    if (open_.empty()) drained_.notify_all();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    auto conn = std::make_shared<Connection>();
    conn->fd = sock;
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        addressOf(addr, len, conn->remoteIp, conn->remotePort);
    len = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        addressOf(addr, len, conn->localIp, conn->localPort);

    bool over = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(sock);
            return true;
        }
        size_t& fromHere = perAddress_[conn->remoteIp];
        over = open_.size() >= limits_.maxConnections || fromHere >= limits_.maxConnectionsPerAddress;
        ++fromHere;
        open_.insert(conn.get());
        conn->owner = this;
    }
    if (over) refuse(conn, 503, "Too many connections");
    toPoller(std::move(conn));
    return true;
}

void GuardedServer::toPoller(std::shared_ptr<Connection> conn) {
    std::shared_ptr<Connection> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || (stopping_ && conn->state != Connection::State::Draining)) {
            dropped = std::move(conn); // released after the lock: its destructor takes the lock
        } else {
            incoming_.push_back(std::move(conn));
        }
    }
    if (!dropped) wake();
}

void GuardedServer::refuse(const std::shared_ptr<Connection>& conn, int status, const std::string& message,
                           const std::string& method, const std::string& path) {
    const std::string body = limits_.errorBody(status, message);
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    // Best effort: a small answer fits the socket's send buffer; a peer that does not read it loses it.
    [[maybe_unused]] const ssize_t n = ::send(conn->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Closing with unread input would reset the connection and could destroy the answer on its way: end the
    // sending side and read what still comes for a moment (see pollLoop).
    ::shutdown(conn->fd, SHUT_WR);
    conn->state = Connection::State::Draining;
    conn->deadline = Clock::now() + std::chrono::seconds(2);
    conn->buffer.clear();
    conn->pos = 0;
    if (limits_.refusalLog) limits_.refusalLog(method, path, status);
}

bool GuardedServer::readHead(const std::shared_ptr<Connection>& conn) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            if (conn->state == Connection::State::Draining) {
                conn->drained += static_cast<size_t>(n);
                if (conn->drained > (size_t(4) << 20)) return false;
                continue;
            }
            if (conn->state == Connection::State::Idle) {
                conn->state = Connection::State::Head;
                conn->requestStart = Clock::now();
                conn->deadline = conn->requestStart + limits_.headTimeout;
            }
            conn->buffer.append(chunk, static_cast<size_t>(n));
            // Enough to see whether the head fits, or the whole body; the rest waits in the socket.
            if (conn->state == Connection::State::Body ? conn->unread() >= conn->requestBytes
                                                       : conn->unread() > limits_.maxHeadBytes)
                return true;
            continue;
        }
        if (n == 0) {
            // A client may send its request and close its side at once: it still gets its answer.
            conn->peerDone = true;
            return conn->state == Connection::State::Head || conn->state == Connection::State::Body;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool GuardedServer::examineHead(const std::shared_ptr<Connection>& conn) {
    // An empty line before a request is allowed (some clients send one after a body).
    while (conn->view().substr(0, 2) == "\r\n")
        conn->consume(2);
    if (conn->unread() == 0) {
        if (conn->state == Connection::State::Head) {
            conn->state = Connection::State::Idle;
            conn->deadline = Clock::now() + limits_.idleTimeout;
        }
        return true;
    }
    const std::string_view data = conn->view();
    size_t end = data.find("\r\n\r\n");
    const size_t lineEnd = data.find("\r\n");
    const std::string_view requestLine = data.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const std::string method(requestLine.substr(0, sp1));
    const std::string_view target =
        sp1 == std::string_view::npos ? std::string_view() : requestLine.substr(sp1 + 1);
    const std::string path(target.substr(0, std::min(target.find(' '), target.find('?'))));
    if (end == std::string_view::npos || end + 4 > limits_.maxHeadBytes) {
        if (data.size() > limits_.maxHeadBytes)
            refuse(conn, 431, "The request head is too large", lineEnd == data.npos ? "" : method,
                   lineEnd == data.npos ? "" : path);
        return true;
    }
    const std::string_view head = data.substr(0, end + 2);

    size_t fields = 0;
    bool expectsContinue = false;
    std::vector<std::string_view> lengths, codings;
    for (size_t at = lineEnd + 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string_view line = head.substr(at, next - at);
        at = next + 2;
        ++fields;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue; // the library refuses it
        const std::string name = lower(line.substr(0, colon));
        if (name == "content-length") lengths.push_back(trim(line.substr(colon + 1)));
        if (name == "transfer-encoding") codings.push_back(trim(line.substr(colon + 1)));
        if (name == "expect") expectsContinue = true;
    }
    if (fields > limits_.maxHeaderCount) {
        refuse(conn, 431, "The request has too many header fields", method, path);
        return true;
    }
    for (std::string_view length : lengths) {
        if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != length.npos ||
            length != lengths.front()) {
            refuse(conn, 400, "The Content-Length is not valid", method, path);
            return true;
        }
    }
    if (!codings.empty()) {
        // Only chunked is understood; with a Content-Length as well the length of the body is ambiguous.
        if (codings.size() > 1 || lower(codings.front()) != "chunked" || !lengths.empty()) {
            refuse(conn, codings.size() == 1 && lengths.empty() ? 501 : 400,
                   "Only chunked transfer coding without a Content-Length is accepted", method, path);
            return true;
        }
    }
    const size_t bodyLength = lengths.empty() ? 0 : std::stoull(std::string(lengths.front()));
    // The HTTP library refuses a request line longer than 8 KiB (414), yet a search of 1,000 CJK characters
    // takes 9 KB once percent-encoded. A long line within the head limit gives its query to the request
    // after the library has read the line (serve), so the routes see the same parameters either way.
    conn->setAsideQuery.reset();
    if (lineEnd + 2 > kLibraryLineMax) {
        const size_t sp2 = target.find(' ');
        const size_t mark = target.substr(0, sp2).find('?');
        if (mark != std::string_view::npos) {
            const size_t queryEnd = sp2 == std::string_view::npos ? target.size() : sp2;
            conn->setAsideQuery = std::string(target.substr(mark + 1, queryEnd - mark - 1));
            const size_t at = static_cast<size_t>(target.data() - data.data()) + mark;
            conn->buffer.erase(conn->pos + at, queryEnd - mark);
            end -= queryEnd - mark;
        }
    }
    // The library would read a body without a length until the client closes the connection, into memory.
    const bool mayHaveBody = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    conn->noLength = false;
    if (mayHaveBody && lengths.empty() && codings.empty()) {
        if (!limits_.bodyOptional(method, path)) {
            refuse(conn, 411, "A Content-Length is required", method, path);
            return true;
        }
        conn->buffer.insert(conn->pos + end + 2, "Content-Length: 0\r\n");
        conn->noLength = true;
    }
    // A small body is waited for here, where waiting costs no worker. (A client that asks to be told to go
    // on first gets that answer from the library, so its request goes on at once.)
    if (bodyLength > 0 && bodyLength <= limits_.maxPolledBody && !expectsContinue) {
        conn->state = Connection::State::Body;
        conn->requestBytes = end + 4 + bodyLength;
        return examineBody(conn);
    }
    dispatch(conn);
    return false;
}

bool GuardedServer::examineBody(const std::shared_ptr<Connection>& conn) {
    if (conn->unread() >= conn->requestBytes) {
        dispatch(conn);
        return false;
    }
    // The same deadline as a worker reading the body would keep: a trickle never stretches it.
    conn->deadline = conn->requestStart + limits_.bodyTimeout +
                     std::chrono::seconds(conn->unread() / std::max<size_t>(limits_.minBodyRate, 1));
    return true;
}

void GuardedServer::dispatch(std::shared_ptr<Connection> conn) {
    {
        std::lock_guard lock(mutex_);
        size_t& served = servedPerAddress_[conn->remoteIp];
        if (served >= maxServedPerAddress_) {
            parked_[conn->remoteIp].push_back(std::move(conn));
            return;
        }
        ++served;
    }
    workers_->enqueue([this, conn] { serve(conn); });
}

void GuardedServer::served(const std::string& address) {
    std::shared_ptr<Connection> next, dropped;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = parked_.find(address); it != parked_.end()) {
            (stopped_ ? dropped : next) = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) parked_.erase(it);
        }
        if (!next) {
            if (const auto it = servedPerAddress_.find(address); it != servedPerAddress_.end() && --it->second == 0)
                servedPerAddress_.erase(it);
        }
    }
    // The worker's place goes to the address's next request (released outside the lock: a dropped
    // connection's destructor takes it).
    if (next) workers_->enqueue([this, next] { serve(next); });
}

void GuardedServer::serve(const std::shared_ptr<Connection>& conn) {
    struct Done {
        GuardedServer* server;
        std::string address;
        ~Done() { server->served(address); }
    } done{this, conn->remoteIp};
    bool closeConnection = ++conn->requests >= limits_.maxRequestsPerConnection;
    {
        std::lock_guard lock(mutex_);
        closeConnection = closeConnection || stopping_;
    }
    GuardedStream stream(limits_, *conn);
    bool connectionClosed = false;
    tlsConnection = conn.get();
    const bool ok = process_request(stream, closeConnection, connectionClosed, [&conn](httplib::Request& req) {
        if (conn->setAsideQuery) {
            httplib::detail::parse_query_text(*conn->setAsideQuery, req.params);
            req.target += '?' + *conn->setAsideQuery;
        }
    });
    conn->setAsideQuery.reset();
    tlsConnection = nullptr;
    conn->noLength = false;
    if (conn->broken) return; // dropped: the destructor closes it
    if (!ok || connectionClosed || closeConnection || conn->closeRequested) {
        ::shutdown(conn->fd, SHUT_WR);
        conn->state = Connection::State::Draining;
        conn->deadline = Clock::now() + std::chrono::seconds(2);
        conn->buffer.clear();
        conn->pos = 0;
    } else {
        conn->state = Connection::State::Idle;
    }
    toPoller(conn);
}

void GuardedServer::pollLoop() {
    std::vector<std::shared_ptr<Connection>> waiting;
    std::vector<pollfd> fds;
    for (;;) {
        std::deque<std::shared_ptr<Connection>> fresh;
        bool stopping = false;
        Clock::time_point graceEnd;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) break;
            fresh.swap(incoming_);
            stopping = stopping_;
            graceEnd = graceEnd_;
        }
        auto now = Clock::now();
        for (auto& conn : fresh) {
            if (conn->state != Connection::State::Draining) {
                if (conn->unread() > 0) {
                    conn->state = Connection::State::Head;
                    conn->requestStart = now;
                    conn->deadline = now + limits_.headTimeout;
                } else {
                    conn->state = Connection::State::Idle;
                    conn->deadline = now + limits_.idleTimeout;
                }
                // A pipelined request may already be complete.
                if (!examineHead(conn)) continue;
            }
            waiting.push_back(std::move(conn));
        }
        if (stopping) {
            // Idle and finished connections end now; a request on its way gets until the end of the grace
            // period.
            std::erase_if(waiting, [&](const std::shared_ptr<Connection>& c) {
                return c->state != Connection::State::Head && c->state != Connection::State::Body;
            });
            for (auto& c : waiting)
                c->deadline = std::min(c->deadline, graceEnd);
        }

        fds.assign(1, pollfd{wakeFds_[0], POLLIN, 0});
        Clock::time_point next = now + std::chrono::seconds(1);
        for (const auto& c : waiting) {
            fds.push_back(pollfd{c->fd, POLLIN, 0});
            next = std::min(next, c->deadline);
        }
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout, 0) + 1)) < 0 &&
            errno != EINTR)
            continue;
        if (fds[0].revents) {
            char drain[256];
            while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
        }
        now = Clock::now();
        std::vector<std::shared_ptr<Connection>> still;
        still.reserve(waiting.size());
        for (size_t i = 0; i < waiting.size(); ++i) {
            auto& conn = waiting[i];
            if (fds[i + 1].revents) {
                if (!readHead(conn)) continue; // ended by the peer, or drained enough
                if (conn->state == Connection::State::Body ? !examineBody(conn)
                    : conn->state != Connection::State::Draining && !examineHead(conn))
                    continue;
                if (conn->peerDone) continue; // nothing more will come
            }
            if (now >= conn->deadline) {
                if (conn->state == Connection::State::Head || conn->state == Connection::State::Body) {
                    refuse(conn, 408,
                           conn->state == Connection::State::Head ? "The request head did not arrive in time"
                                                                  : "The request body did not arrive in time");
                    still.push_back(std::move(conn));
                }
                continue;
            }
            still.push_back(std::move(conn));
        }
        waiting.swap(still);
    }
}

void GuardedServer::stopGracefully() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (!stopping_) {
            stopping_ = true;
            graceEnd_ = Clock::now() + limits_.stopGrace;
        }
    }
    stop(); // no more connections
    wake();
    {
        std::unique_lock lock(mutex_);
        drained_.wait_until(lock, graceEnd_, [this] { return open_.empty(); });
        // Whatever is left is cut off: reads and writes on it fail, and its worker lets go of it.
        for (Connection* conn : open_)
            ::shutdown(conn->fd, SHUT_RDWR);
        stopped_ = true;
    }
    std::map<std::string, std::deque<std::shared_ptr<Connection>>> unserved;
    {
        std::lock_guard lock(mutex_);
        unserved.swap(parked_);
    }
    unserved.clear();
    wake();
    if (poller_.joinable()) poller_.join();
    workers_->shutdown();
    std::deque<std::shared_ptr<Connection>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(incoming_);
    }
}

} // namespace norv::server
