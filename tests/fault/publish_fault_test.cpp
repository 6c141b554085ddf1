// Publishing through the share client with the fault proxy in front of the in-process stand-in: each
// fault on the publish request alone (GET /me goes through), for a text (a Markdown document sent on the
// client's own streamed transport) and for a link (a JSON request on Qt's network stack). A fault ends
// in a clear error within the client's limits and leaves no local record; a slow answer still publishes.
#include "core/queue_storage.h"
#include "core/share_client.h"
#include "tests/app/app_fixture.h"
#include "tests/fault/fault_table.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

enum class ShareKind { Text, Link };

struct PublishCell {
    Fault fault;
    ShareKind kind;
};

std::string cellName(const ::testing::TestParamInfo<PublishCell>& info) {
    return std::string(faultName(info.param.fault)) + (info.param.kind == ShareKind::Text ? "_Text" : "_Link");
}

std::vector<PublishCell> cells() {
    std::vector<PublishCell> out;
    std::vector<Fault> faults = allFaults();
    faults.push_back(Fault::EndlessDrip);
    for (Fault fault : faults)
        for (ShareKind kind : {ShareKind::Text, ShareKind::Link})
            out.push_back({fault, kind});
    return out;
}

class PublishFault : public ::testing::TestWithParam<PublishCell> {};

TEST_P(PublishFault, EndsInAClearErrorAndWritesNoRecord) {
    const auto [fault, kind] = GetParam();
    const CellLimits limits = limitsFor(fault);
    InProcessService service;
    const InProcessService::Tokens account = service.account("fault-publish@example.com", "pro");
    const std::string publishPath = kind == ShareKind::Text ? "/api/v1/docs" : "/api/v1/links";
    FaultProxy proxy(service.port(), fault, publishPath);

    core::NorvShareConfig config;
    config.apiBase = proxy.apiBase();
    config.sharePageBase = proxy.origin();
    config.consoleBase = proxy.origin() + QStringLiteral("/console");
    config.platform = QStringLiteral("linux");
    const QString access = account.access;
    config.tokenProvider = [access]() -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> token = access;
        co_return token;
    };
    config.requestTimeoutMs = limits.headMs;
    config.bodyIdleTimeoutMs = limits.idleMs;
    config.answerTimeoutMs = limits.answerMs;
    core::NorvShareOptions options;
    options.recordStorage = std::make_shared<core::MemoryQueueStorage>();
    core::NorvShareClient client(config, options);

    core::ShareInput input;
    if (kind == ShareKind::Text)
        input.text = QStringLiteral("Notes from the fault table\n\nSecond paragraph, long enough to be cut in two.");
    else
        input.url = QStringLiteral("https://example.com/articles/fault-table?id=7");
    core::SendOptions send;
    send.queueOnFailure = false;

    const Outcome<core::PublishResult> outcome =
        runBounded(client.send(input, send), hangGuardMs(fault), [&proxy] { proxy.release(); });
    EXPECT_FALSE(outcome.hung) << "the client did not give up on its own";
    EXPECT_TRUE(outcome.otherFailure.empty()) << outcome.otherFailure;

    const QList<core::LocalShareRecord> records = runTask(client.records().list());
    if (fault == Fault::SlowDrip) {
        ASSERT_TRUE(outcome.ok()) << outcome.error->code().toStdString() << ": " << outcome.error->message().toStdString();
        EXPECT_TRUE(outcome.value->shortUrl.startsWith(proxy.origin() + QLatin1Char('/')));
        EXPECT_EQ(outcome.value->kind, kind == ShareKind::Text ? QStringLiteral("doc") : QStringLiteral("link"));
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.first().slug, outcome.value->slug);
    } else {
        ASSERT_TRUE(outcome.error.has_value()) << "the fault passed for a success";
        expectFaultError(*outcome.error, fault, ClientFamily::Share, limits);
        EXPECT_TRUE(records.isEmpty()) << "a local record without a publication the client saw";
    }

    if (fault == Fault::Refused) {
        EXPECT_EQ(proxy.requests(), 0);
    } else {
        // Only the publish request met the fault, and it went out once: a publication is never sent
        // again behind the caller's back. The plan was read through the same proxy.
        EXPECT_EQ(proxy.faulted(), 1);
        EXPECT_EQ(proxy.faulted(), proxy.requestsTo(publishPath));
        EXPECT_GE(proxy.requestsTo("/api/v1/me"), 1);
    }
    drainEvents(20);
}

INSTANTIATE_TEST_SUITE_P(Table, PublishFault, ::testing::ValuesIn(cells()), cellName);

} // namespace
