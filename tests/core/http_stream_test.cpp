// Streamed uploads straight on a socket, against real loopback servers: the body as received,
// response framings, early answers, time limit, cancellation, transport failures, and how
// NorvApi picks this path or the network access manager.
#include "core/api.h"
#include "core/http_stream.h"
#include "tests/core/http_fixture.h"
#include "tests/support/run_task.h"

#include <httplib.h>

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace norv::core;
using norv::test::runTask;

namespace {

// An httplib server set up by the test (handlers that read the body themselves included).
class Server {
public:
    // The routes are set before the thread starts, so they don't change while requests are served.
    // The wait for is_running() means that stop() in the destructor finds a running loop to end,
    // even when a test destroys the server at once.
    explicit Server(const std::function<void(httplib::Server&)>& setup) {
        setup(m_server);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        m_server.stop();
        m_thread.join();
    }
    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Holds a server handler until the test lets go, at most a few seconds.
void holdUntil(const std::atomic<bool>& release) {
    // 500 waits of 10 ms, about 5 s in all. The bound lets the server thread be joined even when a
    // test ends early and the flag is not set.
    for (int i = 0; i < 500 && !release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A loopback server on this thread that reads one request and answers with the given bytes, then closes.
class RawServer {
public:
    explicit RawServer(QByteArray answer) : m_answer(std::move(answer)) {
        m_server.listen(QHostAddress::LocalHost);
        // The signals arrive through this thread's event loop, so the server answers while the
        // client's task is waiting, without a thread of its own.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            // A request may come in several pieces. The buffer belongs to this one connection and
            // lives as long as the lambda that holds it.
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                *received += socket->readAll();
                const qsizetype end = received->indexOf("\r\n\r\n");
                if (end < 0) return;
                // The name with its colon is 15 characters long, so the value runs from at + 15 to
                // the next CR. With the body "x" the length is 1, and the request is whole once
                // end + 4 + 1 bytes are there, 4 being the blank line's CR LF CR LF. The client
                // has to send a Content-Length for this to work.
                const qsizetype at = received->toLower().indexOf("content-length:");
                const qsizetype length =
                    received->mid(at + 15, received->indexOf('\r', at) - at - 15).trimmed().toLongLong();
                if (received->size() < end + 4 + length) return;
                // Written after the whole request has been read: closing a socket with unread
                // input can reset the connection and lose the answer. disconnectFromHost() still
                // sends what is waiting to be written.
                socket->write(m_answer);
                socket->disconnectFromHost();
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/raw").arg(m_server.serverPort())); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
};

// Byte i is the low eight bits of i * 7919 shifted right by 5, so the data starts 0x00, 0xF7,
// 0xEE, 0xE6. It depends on nothing but the position, so a test can build it again or compare
// digests.
QByteArray pattern(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7919) >> 5);
    return data;
}

QByteArray sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The 5 s default turns an exchange that hangs into an error the test can report. Tests that need
// a tighter limit pass their own.
HttpStreamRequest post(const QUrl& url, UploadSourcePtr body, int timeoutMs = 5000) {
    HttpStreamRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/octet-stream"}};
    r.body = std::move(body);
    r.timeoutMs = timeoutMs;
    return r;
}

UploadSourcePtr buffer(const QByteArray& data) {
    return std::make_shared<BufferSource>(data, QString(), "b.bin");
}

// A source that hands out zeros slowly, one read per delay; it fails a read on request.
class SlowSource final : public UploadSource {
public:
    // failAtRead counts from 1, as reads is raised before the comparison. The default of -1
    // matches no read.
    SlowSource(std::int64_t size, int delayMs, int failAtRead = -1)
        : m_size(size), m_delayMs(delayMs), m_failAtRead(failAtRead) {}
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return QString(); }
    QString name() const override { return "slow.bin"; }
    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(m_delayMs);
        co_await &timer;
        // Counted after the delay, so a read still waiting isn't in the number. This touches the
        // object once the wait is over, so the source has to outlive a read in flight; that is why
        // tests drain events after breaking off an upload.
        if (++reads == m_failAtRead)
            throw NorvShareError("invalid_request", "reading slow.bin failed: disk gone", 0, false);
        co_return QByteArray(static_cast<qsizetype>(end - start), '\0');
    }
    int reads = 0;

private:
    std::int64_t m_size;
    int m_delayMs;
    int m_failAtRead;
};

// Runs the request and returns the error it must end with. A success throws, as there would be
// nothing to return, and the test fails there. The request is taken by value, but its copies share
// the body source and the cancel token.
NorvShareError errorOf(HttpStreamRequest request) {
    auto e = norv::test::failureOf<NorvShareError>([&] { runTask(sendStreamed(std::move(request))); });
    if (!e) throw std::runtime_error("expected a NorvShareError");
    return *e;
}

} // namespace

TEST(HttpStream, LargeBodyArrivesIntactWithItsHeadersAndProgress) {
    // Filled on the server's thread without a lock. The test reads both after the answer has come
    // back, when the handler is done with them.
    std::string got;
    httplib::Headers headers;
    Server server([&](httplib::Server& s) {
        s.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
            got = req.body;
            headers = req.headers;
            res.status = 201;
            res.set_content(R"({"ok":true})", "application/json");
        });
        // 64 MiB, well above the 9449529 bytes sent below. httplib refuses a body over its limit
        // before the handler sees it.
        s.set_payload_max_length(64 << 20);
    });
    const QByteArray data = pattern(9 * (1 << 20) + 12345); // several chunks and a partial one
    HttpStreamRequest request = post(server.url("/up?a=1%2F2"), buffer(data));
    request.headers.append(qMakePair(QByteArray("X-Extra"), QByteArray("yes")));
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    request.onProgress = [&progress](std::int64_t sent, std::int64_t total) {
        progress.push_back({sent, total});
    };
    const HttpStreamResponse response = runTask(sendStreamed(request));

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // Asked for in lower case although httplib writes Content-Type: the lookup must ignore case.
    EXPECT_EQ(response.header("content-type"), "application/json");
    ASSERT_EQ(got.size(), static_cast<std::size_t>(data.size()));
    EXPECT_EQ(sha256(QByteArray::fromStdString(got)), sha256(data));
    const auto header = [&headers](const char* name) {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(header("Connection"), "close");
    EXPECT_EQ(header("X-Extra"), "yes");
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("Content-Type"), "application/octet-stream");
    // Stops the test here when nothing was reported, since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, data.size());
    EXPECT_EQ(progress.back().second, data.size());
    // Strictly rising: a report that repeats the last value fails as well as one that goes back.
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i].first, progress[i - 1].first);
}

TEST(HttpStream, ResponseFramingsFromHttplib) {
    // 307200 bytes become 409600 characters of Base64, which can be compared and printed as text.
    const std::string big = pattern(300 * 1024).toBase64().toStdString(); // spans many socket reads
    Server server([&big](httplib::Server& s) {
        s.Post("/length", [&big](const httplib::Request&, httplib::Response& res) {
            res.set_content(big, "text/plain");
        });
        s.Post("/chunked", [&big](const httplib::Request&, httplib::Response& res) {
            // httplib calls the provider again with the offset moved on by what was written, until
            // done(). Pieces of 7000 give 58 full chunks and a last one of 3600, which is what the
            // min() is for.
            res.set_chunked_content_provider("text/plain", [&big](size_t offset, httplib::DataSink& sink) {
                if (offset < big.size())
                    sink.write(big.data() + offset, std::min<size_t>(7000, big.size() - offset));
                else
                    sink.done();
                return true;
            });
        });
        s.Post("/close", [&big](const httplib::Request&, httplib::Response& res) {
            // With no length given and no chunks, the body can only end with the connection, so
            // the client has to read until the close.
            res.set_content_provider("text/plain", [&big](size_t offset, httplib::DataSink& sink) {
                if (offset < big.size())
                    sink.write(big.data() + offset, std::min<size_t>(9000, big.size() - offset));
                else
                    sink.done();
                return true;
            });
        });
    });
    for (const char* path : {"/length", "/chunked", "/close"}) {
        SCOPED_TRACE(path);
        const HttpStreamResponse response = runTask(sendStreamed(post(server.url(path), buffer("hello"))));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body.toStdString(), big);
    }
}

TEST(HttpStream, ResponseEdgeCasesAndBrokenAnswers) {
    struct Case {
        const char* name;
        QByteArray answer;
        int status; // 0: a transport failure
        QByteArray body;
    };
    // In the chunked case, size 3 is followed by an extension to skip, and size A is hexadecimal
    // for 10, so the body is 13 bytes long; size 0 ends it and the trailer stays out. The two cut
    // cases stop at 3 of 10 and 2 of 5 bytes and must fail rather than return a short body. A
    // plain close counts as the end just where neither a length nor chunks were announced.
    const std::vector<Case> cases = {
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 429 Too Many\r\nContent-Length: 5\r\nRetry-After: "
         "7\r\n\r\nslow!",
         429, "slow!"},
        {"chunk extensions and trailers",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3;x=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: "
         "1\r\n\r\n",
         200, "abc0123456789"},
        {"bytes past the length are ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 200,
         "ok"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, ""},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, ""},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0, ""},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, ""},
        {"closed without answer", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.answer);
        if (c.status == 0) {
            const NorvShareError e = errorOf(post(server.url(), buffer("x")));
            EXPECT_EQ(e.reason(), reason::network);
            EXPECT_EQ(e.code(), "unavailable");
            EXPECT_TRUE(e.cause());
        } else {
            const HttpStreamResponse response = runTask(sendStreamed(post(server.url(), buffer("x"))));
            EXPECT_EQ(response.status, c.status);
            EXPECT_EQ(response.body, c.body);
        }
    }
    // A 503 is still an answer: the call returns it with its headers instead of throwing, and
    // leaves it to the caller to act on Retry-After.
    RawServer server("HTTP/1.1 503 Busy\r\nRetry-After: 7\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(runTask(sendStreamed(post(server.url(), buffer("x")))).header("RETRY-AFTER"), "7");
}

TEST(HttpStream, EarlyAnswerBeforeTheBodyIsSentIsTheResult) {
    std::atomic<bool> answered{false};
    Server server([&answered](httplib::Server& s) {
        // Refuses at once, without reading the body.
        s.Post("/early",
               [&answered](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
                   // The ContentReader parameter selects the kind of httplib handler that runs
                   // before the body is read, so this answer goes out while the client is still
                   // sending.
                   res.status = 413;
                   res.set_content(R"({"error":"TOO_LARGE","message":"file too large"})", "application/json");
                   answered = true;
               });
    });
    // SlowSource makes each range when asked, so the 256 MiB are not built up front. In reads of 4
    // MiB the whole body would take 64 of them, so a count below 64 shows that the upload was
    // broken off.
    auto source = std::make_shared<SlowSource>(256 * (1 << 20), 1);
    const HttpStreamResponse response = runTask(sendStreamed(post(server.url("/early"), source)));
    EXPECT_TRUE(answered);
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body, R"({"error":"TOO_LARGE","message":"file too large"})");
    EXPECT_LT(source->reads, 64); // stopped sending long before the end
    norv::test::drainEvents(300); // the read that was in flight finishes into nothing
}

TEST(HttpStream, TimeLimitCoversStallsButNotSteadyProgress) {
    std::atomic<std::int64_t> steadyReceived{0};
    std::atomic<bool> release{false};
    Server server([&steadyReceived, &release](httplib::Server& s) {
        // Lifts httplib's size limit, so that no refusal for size gets in ahead of the handlers.
        s.set_payload_max_length(std::numeric_limits<size_t>::max());
        // Reads the whole body, then never answers in time.
        s.Post("/silent", [&release](const httplib::Request&, httplib::Response& res) {
            holdUntil(release);
            res.set_content("late", "text/plain");
        });
        // Reads one MiB, then stops reading.
        s.Post("/stuck", [&release](const httplib::Request&, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
            std::size_t total = 0;
            reader([&total, &release](const char*, size_t n) {
                total += n;
                // While this blocks, nobody empties the socket. Its buffers fill and the client
                // can't write on, so the stall comes during the upload; with /silent it comes
                // while waiting for the answer. Returning false afterwards ends the reading.
                if (total > (1u << 20)) holdUntil(release);
                return total <= (1u << 20);
            });
            res.set_content("late", "text/plain");
        });
        s.Post("/steady", [&steadyReceived](const httplib::Request& req, httplib::Response& res) {
            steadyReceived = static_cast<std::int64_t>(req.body.size());
            res.set_content("done", "text/plain");
        });
    });
    for (const char* path : {"/silent", "/stuck"}) {
        SCOPED_TRACE(path);
        // The limit of 300 ms is far below the 5 s the handlers may hold. The 64 MiB are meant to
        // exceed what the socket buffers take in, so that /stuck really leaves bytes unsent.
        const NorvShareError e =
            errorOf(post(server.url(path), buffer(QByteArray(64 * (1 << 20), 'z')), 300));
        // A time limit and a cancellation share this reason. aborted() tells them apart: false
        // here, true when a token was cancelled.
        EXPECT_EQ(e.reason(), reason::cancelledOrTimedOut);
        EXPECT_EQ(e.code(), "unavailable");
        EXPECT_TRUE(e.retryable());
        EXPECT_FALSE(e.aborted());
    }
    // Lets the held handlers finish now. Otherwise each would wait out its 5 s, and the server's
    // destructor with it.
    release = true;
    // Six reads of 4 MiB, 250 ms apart: 1.5 s in all, but never a second without progress.
    auto slow = std::make_shared<SlowSource>(24 * (1 << 20), 250);
    // The limit of 1000 ms runs from the last progress. Counted from the start of the call, it
    // would strike after about four of the six reads.
    const HttpStreamResponse done = runTask(sendStreamed(post(server.url("/steady"), slow, 1000)));
    EXPECT_EQ(done.body, "done");
    EXPECT_EQ(steadyReceived.load(), 24 * (1 << 20));
}

TEST(HttpStream, CancellationSourceFailureAndRefusedConnection) {
    // httplib calls this handler once the whole body is in, so a count of 0 at the end shows that
    // neither the cancelled nor the failed upload passed for a complete request.
    std::atomic<int> handled{0};
    Server server([&handled](httplib::Server& s) {
        s.Post("/up", [&handled](const httplib::Request&, httplib::Response& res) {
            ++handled;
            res.set_content("{}", "application/json");
        });
    });
    // Cancelled mid-upload: stops at once, and the server never sees a whole request.
    auto slow = std::make_shared<SlowSource>(64 * (1 << 20), 100);
    HttpStreamRequest request = post(server.url("/up"), slow);
    request.cancel = makeCancelToken();
    // Reads end after about 100, 200 and 300 ms, so the cancellation falls into the third. The
    // bound of 6 below leaves room for a slow machine, while the full 64 MiB would take 16 reads
    // of 4 MiB. The lambda holds the token, which is also the timer's context object, until the
    // timer fires.
    QTimer::singleShot(250, request.cancel.get(), [cancel = request.cancel] { cancel->cancel(); });
    // The request is copied here, so it can be sent a second time below with the same token, by
    // then cancelled.
    const NorvShareError cancelled = errorOf(request);
    EXPECT_EQ(cancelled.reason(), reason::cancelledOrTimedOut);
    EXPECT_TRUE(cancelled.aborted());
    EXPECT_TRUE(cancelled.retryable());
    EXPECT_LT(slow->reads, 6);
    // A token cancelled before the call connects nowhere.
    EXPECT_TRUE(errorOf(request).aborted());

    // The source's own failure comes through as it is.
    const NorvShareError failed =
        errorOf(post(server.url("/up"), std::make_shared<SlowSource>(64 * (1 << 20), 1, 2)));
    // Message and retryable flag are those thrown in SlowSource on its second read, with the
    // upload under way. Wrapped as a transport failure, the error would be retryable and invite a
    // useless second try.
    EXPECT_EQ(failed.message(), "reading slow.bin failed: disk gone");
    EXPECT_FALSE(failed.retryable());
    EXPECT_EQ(handled.load(), 0);

    // Nothing listening.
    QUrl gone;
    {
        // Gives a port that was free a moment ago: the server is stopped and joined at the end of
        // this block, so the connection below is refused.
        Server closed([](httplib::Server&) {});
        gone = closed.url("/up");
    }
    const NorvShareError refused = errorOf(post(gone, buffer("x")));
    EXPECT_EQ(refused.reason(), reason::network);
    EXPECT_EQ(refused.code(), "unavailable");
    EXPECT_TRUE(refused.retryable());
    EXPECT_FALSE(refused.aborted());
    EXPECT_TRUE(refused.cause());
    norv::test::drainEvents(300); // reads that were in flight finish into nothing
}

TEST(HttpStream, ProxiesKeepTheNetworkAccessManager) {
    // The test just asks about this URL; no request is sent to it.
    const QUrl remote("http://files.example.net/api/v1/docs");
    EXPECT_TRUE(canStreamDirectly(remote));
    EXPECT_FALSE(canStreamDirectly(QUrl("ftp://files.example.net/x")));
    EXPECT_FALSE(canStreamDirectly(QUrl("/relative")));
    QNetworkAccessManager viaProxy;
    viaProxy.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 3128));
    EXPECT_FALSE(canStreamDirectly(remote, &viaProxy));
    // Applies to the whole process, so it counts even when no manager is passed.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", 3128));
    EXPECT_FALSE(canStreamDirectly(remote));
    // Takes the proxy away again, or later tests in this process would run through it. The checks
    // before it are EXPECTs, so a failing one doesn't skip this step.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    EXPECT_TRUE(canStreamDirectly(remote));
}

TEST(HttpStream, NorvApiStreamsDocumentsDirectlyUnlessAProxyIsSet) {
    const char* answer =
        R"({"success":true,"result":{"doc":{"uid":"u1","id":"d1","slug":"abc","filename":"a.bin",
 "r2_key":"k","content_type":"application/octet-stream","size":3,"ctime":1,"mtime":1,"exp_days":7,"max_downloads":0,
 "download_count":0,"disable_download":false,"burn_after_reading":false,"view_count":0}}})";
    norv::test::HttpFixture server([answer](const norv::test::ReceivedRequest&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    });
    const QByteArray data = pattern(3 * (1 << 20) + 7);
    // The same upload for both routes; the manager passed in is the one thing that differs.
    const auto upload = [&](QNetworkAccessManager* network) {
        NorvApiConfig config;
        config.apiBase = server.base();
        config.network = network;
        config.tokenProvider = []() -> QCoro::Task<std::optional<QString>> {
            std::optional<QString> token = QStringLiteral("tok-1");
            co_return token;
        };
        NorvApi api(config);
        std::int64_t last = 0;
        const DocCreated made =
            runTask(api.createDoc(DocFile{"a.bin", "application/octet-stream", buffer(data)}, {}, {},
                                  [&last](std::int64_t sent, std::int64_t) { last = sent; }));
        EXPECT_EQ(made.doc.value("slug").toString(), "abc");
        EXPECT_GT(last, data.size()); // the whole form, file and boundaries
    };
    // Goes direct as long as no proxy is set for the whole process either.
    upload(nullptr);
    // An explicit proxy on the manager (here the server itself, which answers proxied requests too).
    QNetworkAccessManager viaProxy;
    viaProxy.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", static_cast<quint16>(server.port())));
    upload(&viaProxy);

    // Each upload has its answer before the next begins, so the first entry is the direct one and
    // the second the proxied one.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        // An ASSERT, because the next line dereferences what find() returns.
        ASSERT_EQ(r.files.count("file"), 1u);
        EXPECT_EQ(sha256(QByteArray::fromStdString(r.files.find("file")->second.content)), sha256(data));
    }
    // The route shows in the request itself: the direct path closes its connection and names just
    // the path, while a client that talks to a proxy puts the full URL in the request line.
    EXPECT_EQ(requests[0].header("Connection"), "close");
    EXPECT_EQ(requests[0].target, "/api/v1/docs");
    EXPECT_EQ(requests[1].target.rfind("http://127.0.0.1:", 0), 0u)
        << requests[1].target; // went through the proxy
}
