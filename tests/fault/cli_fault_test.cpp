// norv-share-cli as a real process, publishing through the fault proxy in front of the in-process
// stand-in: a text (a Markdown document on the streamed transport) and a link (a JSON request on Qt's
// network stack), signed out, with --queue-on-failure. A fault ends the command with exit 1 and a
// clear error, no local record, and the draft in the offline queue; a slow answer still publishes.
//
// The stalls are left out here: the CLI keeps the share core's time limits (a minute), which nothing
// outside the process can shorten, and the same client meets them in the publish table with short ones.
#include "tests/app/app_fixture.h"
#include "tests/e2e/cli_english.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fault/fault_table.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

enum class ShareKind { Text, Link };

struct CliCell {
    Fault fault;
    ShareKind kind;
};

std::string cellName(const ::testing::TestParamInfo<CliCell>& info) {
    return std::string(faultName(info.param.fault)) + (info.param.kind == ShareKind::Text ? "_Text" : "_Link");
}

std::vector<CliCell> cells() {
    std::vector<CliCell> out;
    for (Fault fault : allFaults())
        if (!isStall(fault))
            for (ShareKind kind : {ShareKind::Text, ShareKind::Link})
                out.push_back({fault, kind});
    return out;
}

class CliSendFault : public ::testing::TestWithParam<CliCell> {};

TEST_P(CliSendFault, ExitsWithAClearErrorAndQueuesTheDraft) {
    const auto [fault, kind] = GetParam();
    InProcessService service;
    const std::string path = kind == ShareKind::Text ? "/api/v1/anon/docs" : "/api/v1/anon/links";
    FaultProxy proxy(service.port(), fault, path);
    CliMachine machine;

    QStringList args{QStringLiteral("send"), QStringLiteral("--api-base"), proxy.apiBase(), QStringLiteral("--json"),
                     QStringLiteral("--queue-on-failure")};
    const QString shared = kind == ShareKind::Text ? QStringLiteral("A note sent from a script")
                                                   : QStringLiteral("https://example.com/from-a-script");
    args << (kind == ShareKind::Text ? QStringLiteral("--text") : QStringLiteral("--url")) << shared;
    const ProcessResult sent = machine.run(args);
    const QJsonObject answer = sent.json();
    const QJsonArray records = machine.records().value("records").toArray();
    const ProcessResult listed = machine.run({QStringLiteral("queue"), QStringLiteral("list"), QStringLiteral("--json")});
    const QJsonArray queued = listed.json().value("entries").toArray();

    if (fault == Fault::SlowDrip) {
        ASSERT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
        EXPECT_TRUE(answer.value("shortUrl").toString().startsWith(proxy.origin() + QLatin1Char('/')));
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.first().toObject().value("slug"), answer.value("slug"));
        EXPECT_TRUE(queued.isEmpty());
        return;
    }

    EXPECT_EQ(sent.exitCode, 1) << sent.describe().toStdString();
    const QJsonObject error = answer.value("error").toObject();
    ASSERT_FALSE(error.isEmpty()) << sent.describe().toStdString();
    // The CLI prints what the user reads, in its language (English here).
    const core::NorvShareError reported(error.value("code").toString(), error.value("message").toString(),
                                        error.value("status").toInt(), error.value("retryable").toBool());
    expectFaultError(reported, fault, ClientFamily::Share, limitsFor(fault), Wording::User);
    // Standard error shows the message on one line (line breaks of a service's page escaped).
    EXPECT_TRUE(sent.errText().contains(reported.message().section(QLatin1Char('\n'), 0, 0)))
        << sent.describe().toStdString();
    EXPECT_TRUE(records.isEmpty()) << "a local record without a publication the CLI saw";

    // The draft waits in the offline queue, with what failed.
    ASSERT_EQ(queued.size(), 1) << listed.describe().toStdString();
    const QJsonObject entry = queued.first().toObject();
    EXPECT_EQ(entry.value("clientShareId"), answer.value("queued").toObject().value("clientShareId"));
    EXPECT_EQ(entry.value(kind == ShareKind::Text ? "text" : "url").toString(), shared);
    EXPECT_EQ(entry.value("lastError").toString(), reported.message());

    if (fault == Fault::Refused)
        EXPECT_EQ(proxy.requests(), 0);
    else
        EXPECT_EQ(proxy.faulted(), proxy.requestsTo(path));
}

INSTANTIATE_TEST_SUITE_P(Table, CliSendFault, ::testing::ValuesIn(cells()), cellName);

} // namespace
