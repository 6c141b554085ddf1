// Connection handling for the service's listeners, in front of the HTTP library: limits on request heads,
// deadlines, per-address caps, pipelining and a graceful stop. Any listener gets them by using
// GuardedServer instead of httplib::Server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace norv::server {

struct ConnectionLimits {
    using ms = std::chrono::milliseconds;
    ms idleTimeout{2000};           // wait for the next request on an open connection
    ms headTimeout{10000};          // first byte of a request to the end of its head
    // First byte of a request to the end of its body, extended by one second for every minBodyRate bytes
    // of the request received: a body that trickles is cut off, whatever the pace of its bytes.
    ms bodyTimeout{10000};
    size_t minBodyRate = 4 * 1024;
    ms answerTimeout{60000};          // first byte of an answer to its last, extended by minAnswerRate
    size_t minAnswerRate = 16 * 1024; // every this many bytes sent buy one more second
    ms ioTimeout{15000};              // longest wait for a single read or write
    size_t maxHeadBytes = 64 * 1024;  // request line and header fields together
    size_t maxHeaderCount = 100;
    // Bodies up to this size arrive whole, read by the poll thread, before a worker takes the request: a
    // slow small body holds no worker.
    size_t maxPolledBody = 256 * 1024;
    size_t maxRequestsPerConnection = 100;
    size_t maxConnectionsPerAddress = 64;
    size_t maxConnections = 512;
    size_t workers = 64; // requests served at the same time
    // Requests of one address served at the same time (0: half the workers); its further complete
    // requests wait their turn, so that one address always leaves workers for others.
    size_t maxServedPerAddress = 0;
    ms stopGrace{5000};  // how long a stop waits for requests in progress
    // Whether a request may come without Content-Length or chunked encoding (its body is then empty).
    // Others are refused with 411. Default: DELETE only.
    std::function<bool(const std::string& method, const std::string& path)> bodyOptional;
    // The body of a refusal made before the request reaches the routes (JSON {error, message, params}
    // unless replaced).
    std::function<std::string(int status, const std::string& message)> errorBody;
    // Told about each such refusal (for the access log); `method` and `path` may be empty.
    std::function<void(const std::string& method, const std::string& path, int status)> refusalLog;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

// An httplib::Server whose connections are handled here. The library processes one socket per pool thread
// from the first byte to the last, so a client that sends slowly holds a thread for as long as it likes,
// data read ahead of a request is lost (pipelining), and a stop waits for every connection. Instead:
//  * accepted sockets go to one poll thread, which reads request heads as they trickle in, with a head size
//    and field count cap (431), a head deadline (408) and per-address and total connection caps (503);
//  * a small body is read there too; only a complete request (or the complete head of a large body) goes to
//    a worker, which hands the library a stream over the connection's buffer (so pipelined requests are
//    kept) that enforces the body deadline while the rest of a large body is read;
//  * one address gets at most its share of the workers at a time; its other complete requests wait;
//  * between requests the connection goes back to the poll thread, so idle connections hold no thread;
//  * stopGracefully() closes idle connections at once and cuts off the rest after the grace period.
// Bind with the base class, call widenBacklog(), run listen_after_bind() on a thread, and stop with
// stopGracefully() (not stop()).
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);
    ~GuardedServer() override;

    // The library listens with a backlog of 5: a burst of clients connecting at once would see some of
    // their connections reset. Listening again on the bound socket widens the queue.
    void widenBacklog();
    // Binds to host and port (0: a free port, which is returned) with the wide backlog; throws
    // std::runtime_error when the address cannot be bound.
    int bindListening(const std::string& host, int port);
    // Runs the accept loop on a new thread and returns it once the loop runs: a stop that came before
    // the loop started would not reach it, and joining the thread would then wait forever.
    std::thread serveInBackground();
    // Stops accepting, ends idle connections, lets requests in progress finish within the grace period and
    // then cuts off whatever is left. Returns once no connection is left. Safe to call twice.
    void stopGracefully();

    // For the request being handled on this thread: end the connection after its response. False when the
    // calling thread is serving no request of a GuardedServer.
    static bool closeCurrentConnection();
    // Whether the request being handled on this thread came without a length (its body was taken as empty).
    static bool currentRequestHadNoLength();

    struct Connection;

private:
    bool process_and_close_socket(socket_t sock) override;

    void pollLoop();
    // Reads what has arrived; gives false when the connection is finished with.
    bool readHead(const std::shared_ptr<Connection>& conn);
    // Looks at the buffer: dispatches a complete head, refuses a bad one. False when the connection ended.
    bool examineHead(const std::shared_ptr<Connection>& conn);
    // Looks at a body on its way: dispatches the request once the body is whole. False when dispatched.
    bool examineBody(const std::shared_ptr<Connection>& conn);
    // Hands a complete request to a worker, or parks it while its address has its share of the workers.
    void dispatch(std::shared_ptr<Connection> conn);
    // A worker is done with a request of this address: the next parked one of the address takes its place.
    void served(const std::string& address);
    void serve(const std::shared_ptr<Connection>& conn);
    void refuse(const std::shared_ptr<Connection>& conn, int status, const std::string& message,
                const std::string& method = {}, const std::string& path = {});
    void toPoller(std::shared_ptr<Connection> conn);
    void forget(Connection* conn);
    void wake();

    ConnectionLimits limits_;
    std::unique_ptr<httplib::ThreadPool> workers_;

    std::mutex mutex_;
    std::condition_variable drained_;
    std::set<Connection*> open_;
    std::map<std::string, size_t> perAddress_;
    size_t maxServedPerAddress_ = 1;
    std::map<std::string, size_t> servedPerAddress_;
    std::map<std::string, std::deque<std::shared_ptr<Connection>>> parked_;
    std::deque<std::shared_ptr<Connection>> incoming_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point graceEnd_;
    int wakeFds_[2] = {-1, -1};
    std::thread poller_;

    friend struct Connection;
    friend class GuardedStream;
};

} // namespace norv::server
