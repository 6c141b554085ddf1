#pragma once
// A loopback HTTP service that misbehaves on purpose, on raw sockets: each connection's request is read
// (head, then a body of its Content-Length) and handed to a script that answers as it likes: redirects,
// a head and then silence, a body dripped a byte at a time, oversized or malformed answers. HTTP
// libraries would tidy most of that away, so the script writes the bytes itself.
//
// Everything runs on threads of its own; pauses end early when the server is destroyed, so a test that
// gives up never waits for a script.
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
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norv::test {

class HostileServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string head; // request line and headers
        std::string body;
        bool bodyComplete = false; // the whole Content-Length arrived
        std::string header(const std::string& name) const {
            std::string lowerHead = lower(head);
            const std::string key = "\r\n" + lower(name) + ":";
            const auto at = lowerHead.find(key);
            if (at == std::string::npos) return std::string();
            const auto start = at + key.size();
            const auto end = head.find("\r\n", start);
            std::string value = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    };

    class Connection {
    public:
        Connection(int fd, HostileServer* server) : m_fd(fd), m_server(server) {}
        const Request& request() const { return m_request; }
        // False once the peer is gone.
        bool send(const std::string& bytes) {
            std::size_t at = 0;
            while (at < bytes.size()) {
                const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return false;
                at += static_cast<std::size_t>(n);
            }
            return true;
        }
        // Waits; false when the server is being destroyed.
        bool pause(int ms) { return m_server->pause(ms); }
        // Sends the bytes one at a time, `ms` apart; false when stopped or the peer left.
        bool drip(const std::string& bytes, int ms) {
            for (char c : bytes)
                if (!send(std::string(1, c)) || !pause(ms)) return false;
            return true;
        }
        // Holds the connection open without a word until the peer leaves or the server stops.
        void stall() {
            while (pause(20)) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    char buffer[4096];
                    if (::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return;
                }
            }
        }

    private:
        friend class HostileServer;
        int m_fd;
        HostileServer* m_server;
        Request m_request;
    };

    using Script = std::function<void(Connection&)>;

    explicit HostileServer(Script script) : m_script(std::move(script)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~HostileServer() {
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

    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    int port() const { return m_port; }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString base() const { return origin() + QStringLiteral("/api/v1"); }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    // A complete answer with a JSON body.
    static std::string answer(int status, const std::string& body, const std::string& extraHeaders = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
    }

private:
    static std::string lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
    }
    bool stopping() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping;
    }

    void acceptLoop() {
        while (!stopping()) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) continue;
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads until the head is complete and then the body of its Content-Length (bounded in size and
    // in time), so that an upload that is cut off shows as an incomplete body.
    bool readRequest(int fd, Request& request) {
        std::string in;
        char buffer[65536];
        std::size_t headEnd = std::string::npos;
        std::size_t length = 0;
        for (int idle = 0; idle < 250 && !stopping();) {
            if (headEnd != std::string::npos && in.size() - headEnd - 4 >= length) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                ++idle;
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            idle = 0;
            in.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = in.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                request.head = in.substr(0, headEnd);
                const std::string value = request.header("Content-Length");
                length = value.empty() ? 0 : std::stoull(value);
                const auto space = request.head.find(' ');
                request.method = request.head.substr(0, space);
                request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
            }
            if (in.size() > (256u << 20)) break;
        }
        if (headEnd == std::string::npos) return false;
        request.body = in.substr(headEnd + 4);
        request.bodyComplete = request.body.size() >= length;
        return true;
    }

    void serve(int fd) {
        Connection connection(fd, this);
        if (readRequest(fd, connection.m_request)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(connection.m_request);
            }
            m_script(connection);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Script m_script;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections; // touched by the acceptor only, joined after it ends
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<Request> m_requests;
};

} // namespace norv::test
