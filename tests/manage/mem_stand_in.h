/*
 * Runs one share server inside the test process, with the memory service switched on and a
 * temporary directory for its data, and makes access tokens and API clients for it. A test builds
 * the object, asks token for an access token by email, and passes that string to mem or links,
 * which both start from options. The listeners get their ports when the server starts, so the
 * clients read both base addresses from the running server. The destructor stops the server.
 */
#pragma once
// The stand-in in this process with its memory listener, each on a free loopback port; accounts and
// clients for tests of the memory client and the memory views.
#include "manage/links_api.h"
#include "manage/mem_api.h"
#include "server/share_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace norv::test {

class MemStandIn {
public:
    // Without an administrator key the share service cannot act towards the memory service.
    explicit MemStandIn(bool withAdminKey = true) {
        EXPECT_TRUE(dir.isValid());
        server::ServerOptions options;
        options.service.dataDir = dir.path().toStdString();
        options.port = 0;
        options.threads = 8;
        options.sweepInterval = std::chrono::hours(1);
        options.mem.enabled = true;
        options.mem.port = 0;
        options.mem.threads = 4;
        options.mem.adminKey = withAdminKey ? std::string("mem-test-admin-key") : std::string();
        server = std::make_unique<server::ShareServer>(options);
        server->start();
    }
    ~MemStandIn() { server->stop(); }

    // Asking again for the same email stores its uid again under the same key, so a test can look
    // up the uid by email.
    QString token(const std::string& email, bool admin = false, const std::string& plan = "pro") {
        server::ShareService& service = server->service();
        const server::Account account = service.store().ensureAccount(email, plan, false, service.nowSeconds());
        uids[email] = QString::fromStdString(account.uid);
        return QString::fromStdString(service.issueTokens(account, admin).accessToken);
    }
    manage::ManageClientOptions options(const QString& accessToken) {
        manage::ManageClientOptions out;
        out.apiBase = QString::fromStdString(server->memApiBase());
        out.adminBase = QString::fromStdString(server->apiBase());
        out.tokenProvider = [accessToken]() -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> t = accessToken;
            co_return t;
        };
        return out;
    }
    std::shared_ptr<manage::MemApi> mem(const QString& accessToken) {
        return std::make_shared<manage::MemApi>(options(accessToken));
    }
    std::shared_ptr<manage::LinksApi> links(const QString& accessToken) {
        // The memory client options already carry the token; only the base address is changed to
        // the share service.
        manage::ManageClientOptions o = options(accessToken);
        o.apiBase = QString::fromStdString(server->apiBase());
        return std::make_shared<manage::LinksApi>(o);
    }

    // Members are destroyed in reverse order, so the directory outlives the server that keeps its
    // data there.
    QTemporaryDir dir;
    std::unique_ptr<server::ShareServer> server;
    std::map<std::string, QString> uids;
};

} // namespace norv::test
