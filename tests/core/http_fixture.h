/*
 * Answers HTTP requests inside the test process and keeps a copy of each one it handles, so a test
 * can check afterwards what a client really sent. The constructor returns once the server is
 * running, so port() and base() can be used at once. Requests are handled on httplib's threads
 * while the test reads the list from its own, so one mutex guards the list and requests() hands
 * out a copy.
 */
#pragma once
// A real HTTP server on a free loopback port, run on its own thread, that records what it receives.
#include <httplib.h>

#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norv::test {

struct ReceivedRequest {
    std::string method;
    std::string path;   // decoded
    std::string target; // as sent
    httplib::Headers headers;
    std::string body;
    httplib::MultipartFormDataMap files;
    bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    // A missing header and an empty one both come back as an empty string; hasHeader() tells them
    // apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class HttpFixture {
public:
    using Handler = std::function<void(const ReceivedRequest&, httplib::Response&)>;

    explicit HttpFixture(Handler handler) : m_handler(std::move(handler)) {
        auto any = [this](const httplib::Request& req, httplib::Response& res) {
            ReceivedRequest r{req.method, req.path, req.target, req.headers, req.body, req.files};
            {
                // Recorded before the handler runs, so a client that has its answer finds its
                // request listed. The lock ends first, so a slow handler doesn't hold up
                // requests().
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(r);
            }
            m_handler(r, res);
        };
        for (const char* pattern : {".*"}) {
            m_server.Get(pattern, any);
            m_server.Post(pattern, any);
            m_server.Delete(pattern, any);
            m_server.Put(pattern, any);
            m_server.Patch(pattern, any);
        }
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpFixture() {
        // Makes listen_after_bind() return; without it the join would not end.
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/api/v1").arg(m_port); }
    std::vector<ReceivedRequest> requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    httplib::Server& server() { return m_server; }

private:
    Handler m_handler;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;
};

} // namespace norv::test
