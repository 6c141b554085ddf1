// Accounts through norv-share-cli: the anonymous quota, the claim of anonymous shares after sign-in,
// and which records each account sees on a shared machine.
#include "tests/e2e/cli_english.h"
#include "tests/e2e/e2e_fixture.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace norv::test;

namespace {

// Keeps the order in which the command lists the records, which the tests rely on. A missing
// "records" key reads as an empty list.
QStringList slugsOf(const QJsonObject& records) {
    QStringList slugs;
    for (const QJsonValue& record : records.value(QStringLiteral("records")).toArray())
        slugs.append(record.toObject().value(QStringLiteral("slug")).toString());
    return slugs;
}

// Goes through QVariant because QJsonValue::toString() gives an empty string for a value that is
// not a string. This way false becomes "false" and can be compared as text.
QStringList fieldOf(const QJsonObject& records, const QString& field) {
    QStringList values;
    for (const QJsonValue& record : records.value(QStringLiteral("records")).toArray())
        values.append(record.toObject().value(field).toVariant().toString());
    return values;
}

// Each test runs the command line program on a CliMachine against the fixture's own server. Shares
// are made and claimed through the helpers, which expect success, and the results are read from
// the JSON output or from the machine's stored records.
class CliAccountTest : public ::testing::Test {
protected:
    // Takes the list by value so the option can be appended to a copy. Commands that must reach
    // the test's server go through here; records and logout are run without it.
    QStringList at(QStringList args) const {
        return args << QStringLiteral("--api-base") << server.apiBase();
    }

    // Returns the slug, which the tests use to recognise the share later. A failed command is
    // recorded as a failure but does not stop the test, and the slug is then normally empty.
    QString send(const CliMachine& machine, const QStringList& options) const {
        const ProcessResult sent =
            machine.run(at(QStringList{QStringLiteral("send"), QStringLiteral("--json")} + options));
        EXPECT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
        return sent.json().value(QStringLiteral("slug")).toString();
    }

    // Expects exit code 0, which also holds when there is nothing to claim. The signed-out case
    // ends with 1 and therefore runs the command directly.
    QJsonObject claim(const CliMachine& machine) const {
        const ProcessResult claimed = machine.run(at({QStringLiteral("claim"), QStringLiteral("--json")}));
        EXPECT_EQ(claimed.exitCode, 0) << claimed.describe().toStdString();
        return claimed.json();
    }

    // The quota is per address and client, so every test gets a service of its own.
    StandInServer server;
};

TEST_F(CliAccountTest, SixthAnonymousShareIsRefusedWithTheServiceQuotaError) {
    CliMachine machine;
    // Uses up the anonymous allowance of five, with a different link each time.
    for (int i = 1; i <= 5; ++i)
        EXPECT_FALSE(send(machine, {QStringLiteral("--url"), QStringLiteral("https://example.com/%1").arg(i)})
                         .isEmpty());

    // Run directly because send() would record the expected exit code 1 as a failure.
    const ProcessResult refused =
        machine.run(at({QStringLiteral("send"), QStringLiteral("--json"), QStringLiteral("--url"),
                        QStringLiteral("https://example.com/6")}));
    EXPECT_EQ(refused.exitCode, 1) << refused.describe().toStdString();
    // Worded by the service's code and figures, in the user's language (the service's own text is logged).
    EXPECT_EQ(
        refused.errWithoutKeyFileWarning(),
        QStringLiteral("Anonymous sharing allows at most 5 active shares at a time. Sign in to share more."));
    // With --json the error is also on standard output in structured form, beside the sentence on
    // standard error.
    const QJsonObject error = refused.json().value(QStringLiteral("error")).toObject();
    EXPECT_EQ(error.value("code").toString(), QStringLiteral("quota_exceeded"));
    EXPECT_EQ(error.value("status").toInt(), 429);
    // The details are strings, even for the flag and the number, so they are compared as text.
    EXPECT_EQ(error.value("details").toObject().value("loginRequired").toString(), QStringLiteral("true"));
    EXPECT_EQ(error.value("details").toObject().value("activeLimit").toString(), QStringLiteral("5"));
    // The refused share left no record behind.
    EXPECT_EQ(slugsOf(machine.records()).size(), 5);

    // The limit is the anonymous one: signed in, the same machine goes on sharing.
    machine.login(server.token(QStringLiteral("quota@example.org")));
    EXPECT_FALSE(send(machine, {QStringLiteral("--url"), QStringLiteral("https://example.com/7")}).isEmpty());
}

TEST_F(CliAccountTest, ClaimMovesAnonymousRecordsToTheAccountAndEachAccountSeesItsOwn) {
    CliMachine machine;
    // The text is sent before the link, which fixes the order expected below: link first, then
    // text.
    const QString text = send(machine, {QStringLiteral("--text"), QStringLiteral("made before signing in")});
    const QString link =
        send(machine, {QStringLiteral("--url"), QStringLiteral("https://example.com/claimed")});
    QJsonObject records = machine.records();
    EXPECT_TRUE(records.value("subject").isNull());
    EXPECT_EQ(slugsOf(records), (QStringList{link, text})); // newest first
    // Scope tells whose record it is and claimState whether it is tied to an account. Before
    // sign-in both records are "anon" and "unbound".
    EXPECT_EQ(fieldOf(records, "scope"), (QStringList{"anon", "anon"}));
    EXPECT_EQ(fieldOf(records, "claimState"), (QStringList{"unbound", "unbound"}));

    const Tokens alice = server.token(QStringLiteral("alice@example.org"));
    const Tokens bob = server.token(QStringLiteral("bob@example.org"));
    machine.login(alice);
    records = machine.records();
    // Kept to compare with the scope of the claimed records and, later, with Bob's subject.
    const QString aliceId = records.value("subject").toString();
    ASSERT_FALSE(aliceId.isEmpty());
    // Signing in alone changes nothing in the records; the claim below is what moves them.
    EXPECT_EQ(slugsOf(records), (QStringList{link, text}))
        << "anonymous records are visible to every account";

    const QJsonObject report = claim(machine);
    // The whole object is compared, so an extra or missing counter fails too. Two attempted and
    // two bound leaves none failed or skipped.
    EXPECT_EQ(report, (QJsonObject{{"attempted", 2}, {"bound", 2}, {"failed", 0}, {"skipped", 0}}));
    records = machine.records();
    // Claiming changes the owner in place: slugs and order stay the same.
    EXPECT_EQ(slugsOf(records), (QStringList{link, text}));
    EXPECT_EQ(fieldOf(records, "scope"), (QStringList{aliceId, aliceId}));
    EXPECT_EQ(fieldOf(records, "claimState"), (QStringList{"bound", "bound"}));
    for (const QJsonValue& record : records.value("records").toArray())
        EXPECT_TRUE(record.toObject().contains("boundAt"));

    // The service agrees: both shares count against Alice's plan now.
    const ProcessResult me = machine.run(at({QStringLiteral("me"), QStringLiteral("--json")}));
    ASSERT_EQ(me.exitCode, 0) << me.describe().toStdString();
    const QJsonObject usage = me.json().value("usage").toObject();
    // The text counts as a document and the URL as a link, so each kind shows one in use.
    EXPECT_EQ(usage.value("docs").toObject().value("used").toInt(), 1);
    EXPECT_EQ(usage.value("links").toObject().value("used").toInt(), 1);
    const ProcessResult plain = machine.run(at({QStringLiteral("me")}));
    EXPECT_TRUE(plain.outText().contains(QStringLiteral("plan: hobby"))) << plain.describe().toStdString();
    EXPECT_TRUE(plain.outText().contains(QStringLiteral("docs: 1 of 20"))) << plain.describe().toStdString();

    // Nothing is left to claim.
    EXPECT_EQ(claim(machine).value("reason").toString(), QStringLiteral("no_records"));

    // Bob on the same machine sees none of Alice's shares, then only his own.
    machine.login(bob);
    records = machine.records();
    const QString bobId = records.value("subject").toString();
    EXPECT_NE(bobId, aliceId);
    // Alice's records are bound to her by now. Had they stayed anonymous, Bob would see them as
    // well.
    EXPECT_TRUE(slugsOf(records).isEmpty());
    const QString bobs = send(machine, {QStringLiteral("--text"), QStringLiteral("Bob's note")});
    records = machine.records();
    EXPECT_EQ(slugsOf(records), QStringList{bobs});
    EXPECT_EQ(fieldOf(records, "scope"), QStringList{bobId});
    // A share made while signed in belongs to the account from the start and needs no claim.
    EXPECT_EQ(fieldOf(records, "anonymous"), QStringList{"false"});

    machine.login(alice);
    // Bob's session hid her records without removing them, and his own note does not appear here.
    EXPECT_EQ(slugsOf(machine.records()), (QStringList{link, text}));

    // Signed out, only anonymous records would show, and there are none left.
    const ProcessResult logout = machine.run({QStringLiteral("logout")});
    EXPECT_EQ(logout.exitCode, 0) << logout.describe().toStdString();
    // Records bound to an account are hidden once nobody is signed in, so this list is empty
    // although three shares were made.
    records = machine.records();
    EXPECT_TRUE(records.value("subject").isNull());
    EXPECT_TRUE(slugsOf(records).isEmpty());
}

TEST_F(CliAccountTest, PlainRecordsListOneLinePerRecord) {
    CliMachine machine;
    // The title holds a real tab, the character that separates the columns of the plain list.
    const QString first = send(machine, {QStringLiteral("--text"), QStringLiteral("one"),
                                         QStringLiteral("--title"), QStringLiteral("First\tnote")});
    const QString second =
        send(machine, {QStringLiteral("--url"), QStringLiteral("https://example.com/two")});
    const ProcessResult listed = machine.run({QStringLiteral("records")});
    ASSERT_EQ(listed.exitCode, 0) << listed.describe().toStdString();
    // SkipEmptyParts drops the empty piece after the final line break, which would otherwise count
    // as a line.
    const QStringList lines = listed.outText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << listed.describe().toStdString();
    const QStringList newest = lines[0].split(QLatin1Char('\t'));
    const QStringList oldest = lines[1].split(QLatin1Char('\t'));
    // ASSERT, because the columns are indexed below. The six are address, kind, scope, claim
    // state, time and title.
    ASSERT_EQ(newest.size(), 6);
    ASSERT_EQ(oldest.size(), 6) << "a tab in the title must not add a column";
    EXPECT_EQ(newest.mid(0, 4), (QStringList{server.origin() + "/" + second, "link", "anon", "unbound"}));
    EXPECT_EQ(oldest.mid(0, 4), (QStringList{server.origin() + "/" + first, "doc", "anon", "unbound"}));
    // The tab was replaced by a space, which keeps the title in one column.
    EXPECT_EQ(oldest[5], QStringLiteral("First note"));
    // The exact time is not known in advance, so the check is that it is written in UTC.
    EXPECT_TRUE(oldest[4].endsWith(QLatin1Char('Z'))) << oldest[4].toStdString();
}

TEST_F(CliAccountTest, RenewsTheAccessTokenAtTheServiceOfTheApiBase) {
    // A stored access token the service does not take, with a good refresh token: renewed before the
    // call when the lifetime says it is due, after the service's 401 otherwise. Either way the refresh
    // must go to the service named by --api-base.
    struct Case {
        const char* name;
        QStringList loginOptions;
    };
    // The first case gives a lifetime of 30, short enough to count as due. The second gives none,
    // so the service's refusal has to start the renewal.
    const QList<Case> cases{{"due by its lifetime", {QStringLiteral("--expires-in"), QStringLiteral("30")}},
                            {"refused by the service", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, so the tokens renewed in the first cannot help the second.
        CliMachine machine;
        const Tokens tokens = server.token(QStringLiteral("renew@example.org"));
        // The access token is the first line of standard input and the refresh token the second.
        // Login stores the pair even though the access token is not a real one.
        const ProcessResult login =
            machine.run(at(QStringList{QStringLiteral("login"), QStringLiteral("--with-token")} + c.loginOptions),
                        ("stale-token\n" + tokens.refresh + "\n").toUtf8());
        ASSERT_EQ(login.exitCode, 0) << login.describe().toStdString();
        // The account is read from the stored access token, so it stays unknown until a renewal
        // brings a real one.
        EXPECT_TRUE(machine.records().value("subject").isNull()) << "the stale token names no account";

        // The first call that needs the account. It must renew and still succeed within one run,
        // without an error shown to the user.
        const ProcessResult me = machine.run(at({QStringLiteral("me"), QStringLiteral("--json")}));
        EXPECT_EQ(me.exitCode, 0) << me.describe().toStdString();
        EXPECT_EQ(me.json().value("email").toString(), QStringLiteral("renew@example.org"));
        // The renewed set was stored: its access token names the account.
        const QString uid = me.json().value("uid").toString();
        EXPECT_FALSE(uid.isEmpty());
        // The records command is not given the service address here, so a matching subject shows
        // that the new token was kept on the machine and not just used once.
        EXPECT_EQ(machine.records().value("subject").toString(), uid);
    }
}

TEST_F(CliAccountTest, AccountCommandsSignedOutAreRefused) {
    CliMachine machine;
    const ProcessResult me = machine.run(at({QStringLiteral("me")}));
    EXPECT_EQ(me.exitCode, 1) << me.describe().toStdString();
    EXPECT_EQ(
        me.errWithoutKeyFileWarning(),
        QStringLiteral("Sign in to continue: you are not signed in, or your sign-in is no longer valid."));
    // The message goes to standard error alone, so a script reading standard output gets nothing.
    EXPECT_TRUE(me.out.isEmpty());

    const ProcessResult claimed = machine.run(at({QStringLiteral("claim"), QStringLiteral("--json")}));
    EXPECT_EQ(claimed.exitCode, 1) << claimed.describe().toStdString();
    // The JSON report is printed in spite of exit code 1, with the reason in a form a program can
    // test.
    EXPECT_EQ(claimed.json().value("reason").toString(), QStringLiteral("not_logged_in"));
    EXPECT_TRUE(claimed.errText().contains(QStringLiteral("not signed in")));
}

} // namespace
