// The exchange's one policy for writes, seen from the share core's two callers and from the exchange
// itself: a service that takes a write and closes the connection without a word (it may have acted)
// must see the write once, whether the client reaches it directly or through a proxy. Qt's stack would
// send it again on a fresh connection. Reads keep Qt's stack, and its ways, and keep the connection alive.
#include "core/api.h"
#include "core/auth.h"
#include "core/http_exchange.h"
#include "core/queue_storage.h"
#include "tests/support/hostile_server.h"
#include "tests/support/run_task.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using namespace norv::core;
using norv::test::HostileServer;
using norv::test::runTask;

namespace {

enum class Route { Direct, ThroughAProxy };

struct Caller {
    const char* name;
    // Makes the write through the network given; true when it came back as a success.
    std::function<bool(const HostileServer&, QNetworkAccessManager*)> write;
};

std::vector<Caller> callers() {
    return {
        {"API client, POST /links",
         [](const HostileServer& server, QNetworkAccessManager* network) {
             NorvApiConfig config;
             config.apiBase = server.base();
             config.network = network;
             NorvApi api(config);
             const auto error = norv::test::failureOf<NorvShareError>([&] {
                 runTask(api.createLink(LinkInput{QStringLiteral("https://example.com/a"), 7, std::nullopt}));
             });
             if (error) {
                 EXPECT_EQ(error->code(), "unavailable");
                 EXPECT_EQ(error->reason(), reason::network);
             }
             return !error.has_value();
         }},
        {"token renewal, POST /refresh",
         [](const HostileServer& server, QNetworkAccessManager* network) {
             NorvAuthOptions options;
             options.storage = std::make_shared<MemoryQueueStorage>();
             options.refreshUrl = server.origin() + QStringLiteral("/api/v1/refresh");
             options.network = network;
             NorvAuth auth(options);
             runTask(auth.setTokens(AuthTokens{"a1", QStringLiteral("r1"), std::nullopt}));
             return runTask(auth.refresh()).has_value();
         }},
        {"exchange, DELETE without a body",
         [](const HostileServer& server, QNetworkAccessManager* network) {
             HttpExchangeRequest request;
             request.method = "DELETE";
             request.url = QUrl(server.base() + QStringLiteral("/links/abc"));
             request.network = network;
             const HttpExchangeResult result = runTask(exchange(request));
             if (!result.answered()) {
                 EXPECT_EQ(result.failure, HttpFailure::Network);
             }
             return result.answered();
         }},
    };
}

} // namespace

TEST(HttpExchange, AWriteGoesOutOnceDirectlyAndThroughAProxy) {
    for (const Route route : {Route::Direct, Route::ThroughAProxy}) {
        for (const Caller& caller : callers()) {
            const std::string label =
                std::string(caller.name) + (route == Route::Direct ? ", direct" : ", proxy");
            SCOPED_TRACE(label);
            // The first connection takes the whole request and closes; any later one is answered, so a
            // client that sends the write again comes back with a success.
            std::atomic<int> connections{0};
            HostileServer server([&connections](HostileServer::Connection& c) {
                if (connections++ == 0) return;
                c.send(HostileServer::answer(200, R"({"token":"a2"})"));
            });
            QNetworkAccessManager network;
            if (route == Route::ThroughAProxy) // the server answers proxied requests as well
                network.setProxy(
                    QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(server.port())));

            EXPECT_FALSE(caller.write(server, &network)) << "a write without an answer passed for a success";
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 1u) << "the write went out more than once";
            EXPECT_TRUE(requests.front().bodyComplete);
            if (route == Route::ThroughAProxy)
                EXPECT_EQ(requests.front().target.rfind("http://127.0.0.1:", 0), 0u)
                    << requests.front().target;
            else
                EXPECT_EQ(requests.front().target.rfind("/api/v1/", 0), 0u) << requests.front().target;
        }
    }
}

TEST(HttpExchange, ReadsKeepQtsStackAndItsConnection) {
    HostileServer server([](HostileServer::Connection& c) {
        c.send(HostileServer::answer(200, R"({"ok":true,"service":"norv","v":1})"));
    });
    QNetworkAccessManager network;
    HttpExchangeRequest request;
    request.method = "GET";
    request.url = QUrl(server.base() + QStringLiteral("/health"));
    request.headers = {{"Accept", "application/json"}, {"Accept", "text/plain"}};
    request.network = &network;
    const HttpExchangeResult result = runTask(exchange(request));
    ASSERT_TRUE(result.answered()) << (result.error ? result.error->message().toStdString() : "");
    EXPECT_EQ(result.status, 200);
    EXPECT_FALSE(result.bodyCut);
    EXPECT_EQ(result.body, R"({"ok":true,"service":"norv","v":1})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Qt's stack asks to keep the connection; our own transport would close it.
    EXPECT_NE(requests.front().header("Connection"), "close");
    // A later header of a name replaces an earlier one, and the body comes unencoded, so that a cut
    // answer shows.
    EXPECT_EQ(requests.front().header("Accept"), "text/plain");
    EXPECT_EQ(requests.front().header("Accept-Encoding"), "identity");
}
