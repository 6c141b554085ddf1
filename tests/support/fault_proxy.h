#pragma once
// A loopback proxy in front of a real service that breaks the exchange in one chosen way: nothing
// listening, a reset before or during the answer, a head or a body that never comes, a body shorter
// than announced, an answer dripped a few bytes at a time, a 5xx with or without JSON, or a 200 that is
// an HTML page. The fault hits only requests whose path starts with a prefix (so a publish can fail
// while GET /me goes through), and every request is counted.
//
// It works on raw sockets: an HTTP library would repair most of these faults before a client saw them.
// Each connection carries one request (the answer says "Connection: close"). Everything runs on threads
// of its own; stalls end when the client gives up, on release() or when the proxy is destroyed.
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norv::test {

enum class Fault {
    None,             // every request goes through unchanged
    Refused,          // nothing listens on the port: connections are refused
    ResetBeforeHead,  // the request is read, never forwarded, and the connection is reset
    ResetDuringBody,  // the service answers; the head and part of the body come, then a reset
    StalledHead,      // the request is read and nothing ever comes back
    StalledBody,      // the service answers; the head and part of the body come, then silence
    TruncatedBody,    // the service answers; part of the body under the full Content-Length, then a close
    SlowDrip,         // the service's answer, a few bytes at a time (well within the clients' limits)
    ServerErrorJson,  // 503 with a JSON error body, instead of the service
    ServerErrorHtml,  // 502 with an HTML page, instead of the service
    WrongContentType, // 200 with text/html (a captive portal's page), instead of the service
    EndlessDrip,      // the service's head with a far longer length, then a byte now and then, forever
};

inline const char* faultName(Fault fault) {
    switch (fault) {
    case Fault::None: return "None";
    case Fault::Refused: return "Refused";
    case Fault::ResetBeforeHead: return "ResetBeforeHead";
    case Fault::ResetDuringBody: return "ResetDuringBody";
    case Fault::StalledHead: return "StalledHead";
    case Fault::StalledBody: return "StalledBody";
    case Fault::TruncatedBody: return "TruncatedBody";
    case Fault::SlowDrip: return "SlowDrip";
    case Fault::ServerErrorJson: return "ServerErrorJson";
    case Fault::ServerErrorHtml: return "ServerErrorHtml";
    case Fault::WrongContentType: return "WrongContentType";
    case Fault::EndlessDrip: return "EndlessDrip";
    }
    return "?";
}

// Every fault but None and EndlessDrip, in table order. An endless drip only ends at a client's limit
// on the whole answer, which the tables of clients that have one add on their own.
inline std::vector<Fault> allFaults() {
    return {Fault::Refused,       Fault::ResetBeforeHead, Fault::ResetDuringBody, Fault::StalledHead,
            Fault::StalledBody,   Fault::TruncatedBody,   Fault::SlowDrip,        Fault::ServerErrorJson,
            Fault::ServerErrorHtml, Fault::WrongContentType};
}

// Faults after which the service has done the work although the client never saw the answer whole.
inline bool serviceActed(Fault fault) {
    return fault == Fault::ResetDuringBody || fault == Fault::StalledBody || fault == Fault::TruncatedBody ||
           fault == Fault::SlowDrip || fault == Fault::EndlessDrip;
}

// Faults whose end the client can only learn from its own time limit.
inline bool isStall(Fault fault) {
    return fault == Fault::StalledHead || fault == Fault::StalledBody || fault == Fault::EndlessDrip;
}

class FaultProxy {
public:
    // The canned answers, exposed so that tests can name what the client must report.
    static constexpr const char* kErrorJsonCode = "MAINTENANCE";
    static constexpr const char* kErrorJsonMessage = "Down for maintenance, back in a minute";
    static constexpr int kErrorJsonStatus = 503;
    static constexpr int kErrorHtmlStatus = 502;

    explicit FaultProxy(int upstreamPort, Fault fault = Fault::None, std::string pathPrefix = "/")
        : m_upstreamPort(upstreamPort) {
        openListener(0);
        m_acceptor = std::thread([this] { acceptLoop(); });
        setFault(fault, std::move(pathPrefix));
    }

    ~FaultProxy() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_acceptor.join();
        for (std::thread& t : m_connections)
            t.join();
        ::close(m_listener);
    }

    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return m_port; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString apiBase() const { return origin() + QStringLiteral("/api/v1"); }

    // The fault for requests from now on, for paths that start with the prefix ("/api/v1/docs").
    void setFault(Fault fault, std::string pathPrefix = "/") {
        std::lock_guard<std::mutex> listenerLock(m_listenerMutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fault = fault;
            m_prefix = std::move(pathPrefix);
            m_released = false;
        }
        // Refusal: a socket bound to the port but not listening answers every connection with a reset,
        // and keeps the port from being taken meanwhile.
        if (fault == Fault::Refused && m_listening) {
            ::close(m_listener);
            openListener(m_port, false);
        } else if (fault != Fault::Refused && !m_listening) {
            if (::listen(m_listener, 64) != 0) throw std::runtime_error("cannot listen again");
            m_listening = true;
        }
    }

    // Ends every stall now: the connections held open are reset.
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_wake.notify_all();
    }

    // Requests read (whatever became of them), those the fault hit, and the request targets in order.
    int requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_targets.size());
    }
    int faulted() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_faulted;
    }
    // Requests whose path starts with the prefix.
    int requestsTo(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count_if(m_targets.begin(), m_targets.end(),
                                              [&prefix](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::string> targets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_targets;
    }

private:
    struct Message {
        std::string head; // start line and headers, without the blank line
        std::string body;
        bool complete = false;
    };

    static std::string lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }
    static std::string headerValue(const std::string& head, const std::string& name) {
        const std::string lowerHead = lower(head);
        const std::string key = "\r\n" + lower(name) + ":";
        const auto at = lowerHead.find(key);
        if (at == std::string::npos) return std::string();
        const auto start = at + key.size();
        const auto end = head.find("\r\n", start);
        std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        return value;
    }
    // The head without the named headers.
    static std::string withoutHeaders(const std::string& head, const std::vector<std::string>& names) {
        std::string out;
        std::size_t at = 0;
        bool first = true;
        while (at <= head.size()) {
            const auto end = head.find("\r\n", at);
            const std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
            bool drop = false;
            if (!first)
                for (const std::string& name : names)
                    if (lower(line).rfind(lower(name) + ":", 0) == 0) drop = true;
            if (!drop) out += (out.empty() ? "" : "\r\n") + line;
            first = false;
            if (end == std::string::npos) break;
            at = end + 2;
        }
        return out;
    }

    void openListener(int port, bool listening = true) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind on loopback");
        if (listening && ::listen(m_listener, 64) != 0) throw std::runtime_error("cannot listen on loopback");
        m_listening = listening;
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping;
    }
    // Waits; false when the proxy is being destroyed or released.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping || m_released; });
    }

    void acceptLoop() {
        while (!stopping()) {
            int fd = -1;
            {
                std::lock_guard<std::mutex> listenerLock(m_listenerMutex);
                if (m_listening) {
                    pollfd p{m_listener, POLLIN, 0};
                    if (::poll(&p, 1, 20) > 0) fd = ::accept(m_listener, nullptr, nullptr);
                }
            }
            if (fd < 0) {
                if (!m_listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool sendAll(int fd, const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    static void reset(int fd) {
        // A zero linger time turns the close into a reset.
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    // Holds the connection without a word until the peer leaves, release() or destruction.
    void stall(int fd) {
        while (pause(20)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char buffer[4096];
                if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return;
            }
        }
    }

    // Reads one message: the head, then a body of its Content-Length, chunked, or (for answers) up to
    // the close. Bounded in size and in silence.
    Message readMessage(int fd, bool isAnswer) {
        Message message;
        std::string in;
        char buffer[65536];
        std::size_t headEnd = std::string::npos;
        enum class Mode { Length, Chunked, UntilClose } mode = Mode::Length;
        std::size_t length = 0;
        bool closed = false;
        const auto bodyDone = [&]() -> bool {
            if (headEnd == std::string::npos) return false;
            const std::string body = in.substr(headEnd + 4);
            if (mode == Mode::Length) return body.size() >= length;
            if (mode == Mode::Chunked) return body.find("\r\n0\r\n\r\n") != std::string::npos || body.rfind("0\r\n\r\n", 0) == 0;
            return closed;
        };
        for (int idle = 0; idle < 500 && !stopping();) {
            if (bodyDone()) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                ++idle;
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            idle = 0;
            in.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = in.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                message.head = in.substr(0, headEnd);
                const std::string contentLength = headerValue(message.head, "Content-Length");
                if (lower(headerValue(message.head, "Transfer-Encoding")).find("chunked") != std::string::npos)
                    mode = Mode::Chunked;
                else if (!contentLength.empty())
                    length = std::stoull(contentLength);
                else if (isAnswer)
                    mode = Mode::UntilClose;
                const int status = isAnswer ? std::atoi(message.head.c_str() + message.head.find(' ') + 1) : 0;
                if (isAnswer && (status == 204 || status == 304)) {
                    mode = Mode::Length;
                    length = 0;
                }
            }
            if (in.size() > (64u << 20)) break;
        }
        if (headEnd == std::string::npos) return message;
        std::string body = in.substr(headEnd + 4);
        if (mode == Mode::Chunked) {
            std::string plain;
            std::size_t at = 0;
            while (true) {
                const auto lineEnd = body.find("\r\n", at);
                if (lineEnd == std::string::npos) return message;
                const std::size_t size = std::stoull(body.substr(at, lineEnd - at), nullptr, 16);
                if (size == 0) break;
                plain += body.substr(lineEnd + 2, size);
                at = lineEnd + 2 + size + 2;
            }
            body = plain;
        } else if (mode == Mode::Length) {
            if (body.size() < length) return message;
            body.resize(length);
        } else if (!closed) {
            return message;
        }
        message.body = body;
        message.complete = true;
        return message;
    }

    // The request to the service, its answer read whole; nothing when the service does not answer.
    std::optional<Message> forward(const Message& request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_upstreamPort));
        std::optional<Message> answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string head = withoutHeaders(request.head, {"Connection", "Keep-Alive"}) +
                                     "\r\nConnection: close\r\n\r\n";
            if (sendAll(fd, head + request.body)) {
                Message m = readMessage(fd, true);
                if (m.complete) answer = std::move(m);
            }
        }
        ::close(fd);
        return answer;
    }

    // The answer as one piece with its true length, for the client's connection.
    static std::string serialize(const Message& answer, std::size_t announcedLength) {
        return withoutHeaders(answer.head, {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"}) +
               "\r\nContent-Length: " + std::to_string(announcedLength) + "\r\nConnection: close\r\n\r\n";
    }
    static std::string canned(int status, const char* reason, const char* type, const std::string& body,
                              const std::string& extra = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
               "Connection: close\r\n\r\n" + body;
    }

    void serve(int fd) {
        const Message request = readMessage(fd, false);
        if (!request.complete) {
            ::close(fd);
            return;
        }
        const auto space = request.head.find(' ');
        const std::string target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        Fault fault;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_targets.push_back(target);
            fault = target.rfind(m_prefix, 0) == 0 ? m_fault : Fault::None;
            if (fault != Fault::None) ++m_faulted;
        }

        switch (fault) {
        case Fault::ResetBeforeHead:
            reset(fd);
            return;
        case Fault::StalledHead:
            stall(fd);
            reset(fd);
            return;
        case Fault::ServerErrorJson:
            sendAll(fd, canned(kErrorJsonStatus, "Service Unavailable", "application/json",
                               std::string("{\"error\":\"") + kErrorJsonCode + "\",\"message\":\"" +
                                   kErrorJsonMessage + "\"}",
                               "Retry-After: 60\r\n"));
            ::close(fd);
            return;
        case Fault::ServerErrorHtml:
            sendAll(fd, canned(kErrorHtmlStatus, "Bad Gateway", "text/html",
                               "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
                               "<body><h1>Bad Gateway</h1><p>The upstream server is not answering.</p></body></html>\n"));
            ::close(fd);
            return;
        case Fault::WrongContentType:
            sendAll(fd, canned(200, "OK", "text/html; charset=utf-8",
                               "<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head>"
                               "<body><form action=\"/portal/login\" method=\"post\">Accept the terms to go on"
                               "</form></body></html>\n"));
            ::close(fd);
            return;
        default:
            break;
        }

        const std::optional<Message> answer = forward(request);
        if (!answer) {
            reset(fd);
            return;
        }
        const std::string& body = answer->body;
        // The part of the body that does come: about half, at least one byte short of the whole.
        const std::size_t part = body.size() / 2;
        switch (fault) {
        case Fault::ResetDuringBody:
            sendAll(fd, serialize(*answer, body.size()) + body.substr(0, part));
            pause(50); // let the client read the head before the reset can discard it
            reset(fd);
            return;
        case Fault::StalledBody:
            sendAll(fd, serialize(*answer, body.size()) + body.substr(0, part));
            stall(fd);
            reset(fd);
            return;
        case Fault::TruncatedBody:
            // An empty body cannot be cut: announce more than there is.
            sendAll(fd, serialize(*answer, std::max<std::size_t>(body.size(), 16)) + body.substr(0, part));
            ::shutdown(fd, SHUT_WR);
            pause(50);
            ::close(fd);
            return;
        case Fault::EndlessDrip: {
            // Never idle for long, never done: only a limit on the whole answer ends it.
            bool open = sendAll(fd, serialize(*answer, body.size() + (1u << 20)));
            for (std::size_t at = 0; open && pause(kTrickleGapMs); ++at)
                open = sendAll(fd, std::string(1, at < body.size() ? body[at] : ' '));
            reset(fd);
            return;
        }
        case Fault::SlowDrip: {
            const std::string whole = serialize(*answer, body.size()) + body;
            for (std::size_t at = 0; at < whole.size(); at += kDripBytes)
                if (!sendAll(fd, whole.substr(at, kDripBytes)) || !pause(kDripGapMs)) break;
            ::shutdown(fd, SHUT_WR);
            pause(50);
            ::close(fd);
            return;
        }
        default:
            sendAll(fd, serialize(*answer, body.size()) + body);
            ::shutdown(fd, SHUT_WR);
            pause(50);
            ::close(fd);
            return;
        }
    }

    static constexpr std::size_t kDripBytes = 24;
    static constexpr int kDripGapMs = 4;
    static constexpr int kTrickleGapMs = 50;

    int m_upstreamPort;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_listening{false};
    std::mutex m_listenerMutex; // the listening socket, replaced while connections are refused
    std::thread m_acceptor;
    std::vector<std::thread> m_connections; // touched by the acceptor only, joined after it ends
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_released = false;
    Fault m_fault = Fault::None;
    std::string m_prefix = "/";
    int m_faulted = 0;
    std::vector<std::string> m_targets;
};

} // namespace norv::test
