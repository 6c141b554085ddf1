/*
 * Clients connect to a free loopback port, and the acceptor thread pairs each accepted connection
 * with a new one to the upstream port. Each pair gets a pump thread that copies bytes both ways
 * without parsing them. Slowing the upload relies on TCP itself: bytes left unread fill the socket
 * buffers until the client has to wait. The threads share one atomic stop flag, and destruction
 * blocks until they have ended.
 */
#pragma once
// A loopback TCP relay in front of a service that passes what clients send at a bounded rate (answers
// go back at full speed), so that an upload lasts long enough for a test to act while it runs, however
// fast the machine is.
#include <QString>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norv::test {

class ThrottledRelay {
public:
    ThrottledRelay(int upstreamPort, std::size_t bytesPerSecond) : m_upstreamPort(upstreamPort), m_rate(bytesPerSecond) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        // Binding to port 0 let the kernel choose a free port, so the real number is known only
        // after getsockname.
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~ThrottledRelay() {
        m_stopping = true;
        // The acceptor is joined first because it alone appends to m_pumps; after that the vector
        // can be walked without a lock.
        m_acceptor.join();
        for (std::thread& t : m_pumps)
            t.join();
        ::close(m_listener);
    }
    ThrottledRelay(const ThrottledRelay&) = delete;
    ThrottledRelay& operator=(const ThrottledRelay&) = delete;

    QString apiBase() const { return QStringLiteral("http://127.0.0.1:%1/api/v1").arg(m_port); }

private:
    void acceptLoop() {
        while (!m_stopping) {
            pollfd p{m_listener, POLLIN, 0};
            // The timeout bounds how long a stop request goes unnoticed while no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(m_upstreamPort));
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(upstream);
                ::close(client);
                continue;
            }
            m_pumps.emplace_back([this, client, upstream] { relay(client, upstream); });
        }
    }
    // Both directions on one thread: the client's bytes in small slices at the set rate, the answer as
    // it comes. Ends when either side closes.
    void relay(int client, int upstream) {
        constexpr std::size_t kSlice = 64 * 1024;
        // The rate must be above zero, as it divides here. At 16 MiB/s (16777216) a slice of 65536
        // bytes gives a pause of 3906 microseconds.
        const auto slicePause = std::chrono::microseconds(1'000'000 * kSlice / m_rate);
        std::vector<char> buffer(64 * 1024);
        auto nextSend = std::chrono::steady_clock::now();
        bool open = true;
        while (open && !m_stopping) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            int wait = 5;
            if (const auto now = std::chrono::steady_clock::now(); now < nextSend) {
                fds[0].events = 0;
                // Rounding up turns 3906 microseconds into 4 ms; rounding down would make the last
                // fraction a wait of 0 and spin the loop.
                wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextSend - now).count());
            }
            if (::poll(fds, 2, wait) < 0) break;
            // A hang-up or error must also lead to recv, whose result of 0 or less ends the loop.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(upstream, buffer.data(), buffer.size(), 0);
                if (n <= 0 || !sendAll(client, buffer.data(), static_cast<std::size_t>(n))) open = false;
            }
            if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(client, buffer.data(), kSlice, 0);
                if (n <= 0 || !sendAll(upstream, buffer.data(), static_cast<std::size_t>(n))) open = false;
                // The pause counts from the end of the send and is the same after a short read, so
                // the rate is a ceiling rather than an average.
                nextSend = std::chrono::steady_clock::now() + slicePause;
            }
        }
        ::close(client);
        ::close(upstream);
    }
    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // send may take only part of the data, hence the loop; MSG_NOSIGNAL makes a closed
            // peer an error return instead of a SIGPIPE that would end the process.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_upstreamPort;
    std::size_t m_rate;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_pumps;
};

} // namespace norv::test
