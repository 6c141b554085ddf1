// The consoles' clients through the fault proxy: short links (share service) and memories (memory
// service), one read and one write each, against the in-process stand-in with its memory listener. A
// fault ends in a clear error within the transport's limits; a write the service never saw left
// nothing behind, one it did is whole; a slow answer still reads.
#include "manage/links_api.h"
#include "manage/mem_api.h"
#include "tests/app/app_fixture.h"
#include "tests/fault/fault_table.h"
#include "tests/support/run_task.h"

#include <QUrl>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

// The operation picks the service behind the proxy, the path that gets the fault, and whether the
// cell also checks what was stored.
enum class Op { LinksRead, LinksWrite, MemRead, MemWrite };

// The text becomes part of a gtest parameter name, which may hold only letters, digits and
// underscores. The switch covers every Op, so a new operation needs a case here or its cells would
// be named with "?".
const char* opName(Op op) {
    switch (op) {
    case Op::LinksRead: return "LinksRead";
    case Op::LinksWrite: return "LinksWrite";
    case Op::MemRead: return "MemRead";
    case Op::MemWrite: return "MemWrite";
    }
    return "?";
}

struct ManageCell {
    Fault fault;
    Op op;
};

// gtest needs a distinct name for each cell, so both halves are joined: StalledHead with MemRead
// gives "StalledHead_MemRead".
std::string cellName(const ::testing::TestParamInfo<ManageCell>& info) {
    return std::string(faultName(info.param.fault)) + "_" + opName(info.param.op);
}

std::vector<ManageCell> cells() {
    std::vector<ManageCell> out;
    std::vector<Fault> faults = allFaults();
    // This fault runs into the limit on the whole answer, 900 ms in its cell, which the console
    // clients take as answerTimeoutMs.
    faults.push_back(Fault::EndlessDrip);
    for (Fault fault : faults)
        for (Op op : {Op::LinksRead, Op::LinksWrite, Op::MemRead, Op::MemWrite})
            out.push_back({fault, op});
    return out;
}

// Maps a cell's three limits onto the transport's options. In a StalledBody cell they are 20000,
// 600 and 30000 ms, so the silence limit is the one that should end the request.
manage::ManageClientOptions optionsFor(const QString& base, const QString& token, const CellLimits& limits) {
    manage::ManageClientOptions options;
    options.apiBase = base;
    // The token is captured by value because the provider is called long after the reference
    // parameter may be gone.
    options.tokenProvider = [token]() -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> t = token;
        co_return t;
    };
    options.timeoutMs = limits.headMs;
    options.bodyIdleTimeoutMs = limits.idleMs;
    options.answerTimeoutMs = limits.answerMs;
    return options;
}

class ManageFault : public ::testing::TestWithParam<ManageCell> {};

TEST_P(ManageFault, EndsInAClearErrorAndLeavesNothingHalfDone) {
    const auto [fault, op] = GetParam();
    const CellLimits limits = limitsFor(fault);
    InProcessService service(InProcessService::WithMemory{});
    const QString token = service.account("fault-console@example.com", "pro").access;
    const bool onLinks = op == Op::LinksRead || op == Op::LinksWrite;
    // The memory service listens on a port of its own, known only through its base URL. A proxy
    // has one upstream, so it must be the service this operation talks to.
    const int upstream = onLinks ? service.port() : QUrl(service.memApiBase()).port();
    const std::string path = onLinks ? "/api/v1/links" : "/api/v1/memories";
    FaultProxy proxy(upstream, fault, path);
    const QString proxiedBase = proxy.apiBase();

    // Straight to the stand-in: what is there before and after.
    const CellLimits generous = limitsFor(Fault::None);
    // These clients bypass the proxy, so seeding and checking meet no fault and do not add to the
    // proxy's request counts asserted at the end.
    manage::LinksApi directLinks(optionsFor(service.apiBase(), token, generous));
    manage::MemApi directMem(optionsFor(service.memApiBase(), token, generous));
    manage::CreateLinkInput seedLink;
    seedLink.url = QStringLiteral("https://example.com/seed");
    seedLink.slug = QStringLiteral("seed-link");
    runTask(directLinks.createLink(seedLink));
    manage::MemoryInput seedMemory;
    seedMemory.content = QStringLiteral("The seed memory of the fault table");
    seedMemory.memoryType = QStringLiteral("semantic");
    seedMemory.ttlLevel = QStringLiteral("permanent");
    runTask(directMem.createMemory(seedMemory));

    // Both clients get the proxy's address, but it forwards to one service only; the switch below
    // uses just the client that matches op.
    manage::LinksApi links(optionsFor(proxiedBase, token, limits));
    manage::MemApi mem(optionsFor(proxiedBase, token, limits));
    const auto letGo = [&proxy] { proxy.release(); };
    const int guard = hangGuardMs(fault);

    std::optional<core::NorvShareError> error;
    bool hung = false;
    std::string other;
    // Copies the failure details out of outcomes whose value types differ, and tells whether there
    // is a value to check. hung is copied even beside a value, because a client freed by the guard
    // may still finish normally.
    const auto take = [&](const auto& outcome) {
        if (outcome.error) error = outcome.error;
        hung = outcome.hung;
        other = outcome.otherFailure;
        return outcome.ok();
    };

    switch (op) {
    case Op::LinksRead: {
        const auto outcome = runBounded(links.listLinks(), guard, letGo);
        if (take(outcome)) {
            ASSERT_EQ(outcome.value->links.size(), 1);
            EXPECT_EQ(outcome.value->links.first().value("slug").toString(), QStringLiteral("seed-link"));
        }
        break;
    }
    case Op::LinksWrite: {
        manage::CreateLinkInput input;
        input.url = QStringLiteral("https://example.com/written-through-the-proxy");
        input.slug = QStringLiteral("proxied-link");
        input.keepDays = 7;
        const auto outcome = runBounded(links.createLink(input), guard, letGo);
        if (take(outcome)) {
            EXPECT_EQ(outcome.value->value("slug").toString(), QStringLiteral("proxied-link"));
        }
        // Read directly after the proxied call has ended, whatever its outcome, since a client can
        // see an error although the service stored the link.
        const QList<QJsonObject> stored = runTask(directLinks.listLinks()).links;
        const bool written = std::any_of(stored.begin(), stored.end(), [](const QJsonObject& l) {
            return l.value("slug").toString() == QLatin1String("proxied-link");
        });
        // The service either never saw the write or holds it whole.
        EXPECT_EQ(written, serviceActed(fault));
        if (written) {
            // Fetched again by slug to compare the fields: the 7 sent as keepDays must come back
            // as exp_days 7.
            const QJsonObject link = runTask(directLinks.getLink(QStringLiteral("proxied-link")));
            EXPECT_EQ(link.value("url").toString(), input.url);
            EXPECT_EQ(link.value("exp_days").toInt(), 7);
        }
        break;
    }
    case Op::MemRead: {
        const auto outcome = runBounded(mem.listMemories(), guard, letGo);
        if (take(outcome)) {
            ASSERT_EQ(outcome.value->results.size(), 1);
            EXPECT_EQ(outcome.value->results.first().value("content").toString(), seedMemory.content);
        }
        break;
    }
    case Op::MemWrite: {
        manage::MemoryInput input;
        input.content = QStringLiteral("Written through the fault proxy");
        input.memoryType = QStringLiteral("episodic");
        input.ttlLevel = QStringLiteral("permanent");
        const auto outcome = runBounded(mem.createMemory(input), guard, letGo);
        if (take(outcome)) {
            EXPECT_EQ(outcome.value->value("content").toString(), input.content);
        }
        const QList<QJsonObject> stored = runTask(directMem.listMemories()).results;
        // A memory is sent without a key chosen by the test, so its content, which differs from
        // the seed's, identifies it.
        const auto found = std::find_if(stored.begin(), stored.end(), [&input](const QJsonObject& m) {
            return m.value("content").toString() == input.content;
        });
        EXPECT_EQ(found != stored.end(), serviceActed(fault));
        if (found != stored.end()) {
            EXPECT_EQ(found->value("memory_type").toString(), QStringLiteral("episodic"));
        }
        break;
    }
    }

    EXPECT_FALSE(hung) << "the client did not give up on its own";
    EXPECT_TRUE(other.empty()) << other;
    if (fault == Fault::SlowDrip) {
        // The streamed text is evaluated only when the expectation fails, which is exactly when
        // error holds a value to read.
        EXPECT_FALSE(error.has_value()) << error->code().toStdString() << ": " << error->message().toStdString();
    } else {
        // Must be an ASSERT, as the next step dereferences error.
        ASSERT_TRUE(error.has_value()) << "the fault passed for a success";
        // Needs the same limits the client got, since this family's timeout message quotes them: a
        // StalledHead cell expects "request timed out (600 ms)" with the code "timeout".
        expectFaultError(*error, fault, ClientFamily::Manage, limits);
    }
    if (fault == Fault::Refused) {
        EXPECT_EQ(proxy.requests(), 0);
    } else {
        // A write goes out once: sent again behind the caller's back it would be made twice. (Qt may
        // send a read again; that is harmless.)
        const bool write = op == Op::LinksWrite || op == Op::MemWrite;
        if (write) {
            // Holds for SlowDrip too: a slow answer that succeeds must also come from a single
            // request.
            EXPECT_EQ(proxy.faulted(), 1) << "the write went out more than once";
        } else {
            EXPECT_GE(proxy.faulted(), 1);
        }
    }
    // Pending events run here while the clients, the proxy and the service still exist; they are
    // destroyed when the test body returns.
    drainEvents(20);
}

INSTANTIATE_TEST_SUITE_P(Table, ManageFault, ::testing::ValuesIn(cells()), cellName);

} // namespace
