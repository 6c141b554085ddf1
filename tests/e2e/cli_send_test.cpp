// Publishing through norv-share-cli against the stand-in service, and reading the shares back through
// its share pages.
#include "tests/e2e/cli_english.h"
#include "tests/e2e/e2e_fixture.h"

#include <QDateTime>
#include <QJsonArray>
#include <functional>
#include <gtest/gtest.h>

using namespace norv::test;

namespace {

// Runs the command-line client with its own data per machine, takes the short URL from its output
// and fetches that URL, so the checks cover what a visitor receives as well as what the client
// reports. The CliSendTest cases share one StandInServer, created before the first of them; each
// makes its own CliMachine, and signed-in ones use an address of their own. The table-driven test
// compares three views of a share: the JSON printed by send, the stored record and the share page.
// The wording test starts a separate service and reads the generated message out of the downloaded
// archive with zipMember.
constexpr qint64 kDayMs = 86'400'000;
// Expiry stamps come from the service's clock in whole seconds; allow for that and for slow machines.
constexpr qint64 kClockSlackMs = 5 * 60'000;

// GoogleTest builds a new fixture object for each test, so the files folder starts empty every
// time, while the static server and the accounts and shares on it last for the whole suite.
class CliSendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new StandInServer(); }
    static void TearDownTestSuite() {
        delete server;
        // Suite setup can run again in the same process, for instance with --gtest_repeat; the
        // pointer never dangles in between.
        server = nullptr;
    }

    // Takes the list by value, so appending the service address leaves the caller's arguments
    // alone. It reads the shared server and so works only between suite setup and teardown.
    static QStringList at(QStringList args) {
        return args << QStringLiteral("--api-base") << server->apiBase();
    }

    // The record of a slug in `records --json`, or an empty object.
    static QJsonObject recordOf(const CliMachine& machine, const QString& slug) {
        for (const QJsonValue& record : machine.records().value(QStringLiteral("records")).toArray())
            if (record.toObject().value(QStringLiteral("slug")).toString() == slug) return record.toObject();
        // With an empty object every field reads as an empty string, so a missing record shows up
        // as a failed comparison on kind, not as a crash.
        return {};
    }

    static StandInServer* server;
    QTemporaryDir files;
};

StandInServer* CliSendTest::server = nullptr;

struct SharedFile {
    QString name;
    QByteArray bytes;
};

// One row of the table. The options go between "send --json" and the file paths; signedIn decides
// both whether the machine logs in and which ownership values are expected afterwards.
struct KindCase {
    const char* name;
    bool signedIn;
    QStringList options;
    QList<SharedFile> files;
    QString kind;
    // Expected distance of the expiry from the moment of sending: one day for the anonymous rows,
    // seven for a signed-in row without an expiry option, and two where --expires-in gives 172800
    // seconds (2 x 86400).
    qint64 lifetimeMs;
    // What the share page must answer.
    std::function<void(const PageAnswer&)> checkPage;
};

// Looks for raw bytes instead of parsing the archive, so further members, such as a generated
// message, do not make it fail.
void expectZipOf(const PageAnswer& page, const QList<SharedFile>& members) {
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.startsWith("PK\x03\x04")) << "not a ZIP";
    EXPECT_TRUE(page.headers.value(QStringLiteral("content-disposition")).contains(QStringLiteral(".zip")))
        << page.headers.value(QStringLiteral("content-disposition")).toStdString();
    // Stored without compression: each member's name and bytes appear as they are.
    for (const SharedFile& member : members) {
        EXPECT_TRUE(page.body.contains(member.name.toUtf8())) << member.name.toStdString();
        EXPECT_TRUE(page.body.contains(member.bytes)) << member.name.toStdString() << " bytes missing";
    }
}

TEST_F(CliSendTest, PublishesEachKindAndTheSharePageServesIt) {
    // Random bytes make a truncated or altered transfer show, and they are declared before the
    // table because its lambdas hold references to them.
    const QByteArray pdf = QByteArray("%PDF-1.4\n") + randomBytes(200 * 1024);
    const QByteArray blob = randomBytes(64 * 1024);
    const QByteArray notes = QByteArray("first line\nzweite Zeile: Grüße\n");
    const QString text = QStringLiteral("Grüße aus dem Terminal — 你好");
    const QList<KindCase> cases{
        {"link",
         false,
         {QStringLiteral("--url"), QStringLiteral("https://example.com/landing?x=1")},
         {},
         QStringLiteral("link"),
         kDayMs,
         [](const PageAnswer& page) {
             // The redirect itself is the answer under test, so fetchPage has to hand it back
             // without following it.
             EXPECT_EQ(page.status, 302);
             EXPECT_EQ(page.headers.value(QStringLiteral("location")),
                       QStringLiteral("https://example.com/landing?x=1"));
         }},
        {"text",
         false,
         {QStringLiteral("--text"), text},
         {},
         QStringLiteral("doc"),
         kDayMs,
         [&text](const PageAnswer& page) {
             EXPECT_EQ(page.status, 200);
             // Only the start is compared, which leaves room for parameters such as a charset
             // after the media type.
             EXPECT_TRUE(page.headers.value(QStringLiteral("content-type"))
                             .startsWith(QStringLiteral("text/markdown")))
                 << page.headers.value(QStringLiteral("content-type")).toStdString();
             EXPECT_TRUE(page.body.contains(text.toUtf8()));
         }},
        {"pdf",
         false,
         {},
         {{QStringLiteral("report.pdf"), pdf}},
         QStringLiteral("doc"),
         kDayMs,
         [&pdf](const PageAnswer& page) {
             EXPECT_EQ(page.status, 200);
             EXPECT_EQ(page.headers.value(QStringLiteral("content-type")), QStringLiteral("application/pdf"));
             // Comparing inside EXPECT_TRUE keeps a failure from dumping about 200 KB of binary;
             // the two sizes are printed instead.
             EXPECT_TRUE(page.body == pdf)
                 << "downloaded " << page.body.size() << " bytes, sent " << pdf.size();
         }},
        {"type off the allow-list",
         true,
         {QStringLiteral("--expires-in"), QStringLiteral("172800")},
         {{QStringLiteral("data.bin"), blob}},
         QStringLiteral("doc"),
         2 * kDayMs,
         [&blob](const PageAnswer& page) {
             // A single file of this type is not served as it was sent: the page delivers it
             // wrapped in an archive.
             expectZipOf(page, {{QStringLiteral("data.bin"), blob}});
         }},
        {"several files",
         true,
         {QStringLiteral("--text"), QStringLiteral("two files")},
         {{QStringLiteral("report.pdf"), pdf}, {QStringLiteral("notes.txt"), notes}},
         QStringLiteral("doc"),
         7 * kDayMs,
         [&pdf, &notes](const PageAnswer& page) {
             expectZipOf(page, {{QStringLiteral("report.pdf"), pdf}, {QStringLiteral("notes.txt"), notes}});
         }},
    };

    for (qsizetype i = 0; i < cases.size(); ++i) {
        const KindCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // A new machine per row keeps the login and records of one row out of the next; without it
        // an anonymous row could run signed in.
        CliMachine machine;
        if (c.signedIn) machine.login(server->token(QStringLiteral("sender-%1@example.org").arg(i)));
        QStringList args{QStringLiteral("send"), QStringLiteral("--json")};
        args += c.options;
        QTemporaryDir folder;
        for (const SharedFile& file : c.files)
            args.append(writeFile(folder.path(), file.name, file.bytes));

        // Taken before the run, so the real expiry normally lies a little later. Whole-second
        // stamps can also put it lower: a send at 1,000,999 ms stamped as 1,000 s comes out 999 ms
        // short, well inside the 300,000 ms allowed.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const ProcessResult sent = machine.run(at(args));
        ASSERT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
        // Not a terminal: no progress bar, nothing but the key file's one warning line.
        EXPECT_EQ(sent.errWithoutKeyFileWarning(), QString()) << sent.describe().toStdString();

        const QJsonObject result = sent.json();
        // QJsonObject returns its keys sorted, hence the alphabetical list. Comparing the whole
        // list also catches an added field, such as a claim token leaking into the output.
        EXPECT_EQ(QStringList(result.keys()),
                  (QStringList{"anonymous", "expiresAt", "kind", "shortUrl", "slug", "title"}));
        EXPECT_EQ(result.value("kind").toString(), c.kind);
        EXPECT_EQ(result.value("anonymous").toBool(), !c.signedIn);
        const QString slug = result.value("slug").toString();
        EXPECT_EQ(result.value("shortUrl").toString(), server->origin() + QLatin1Char('/') + slug);
        // JSON numbers are doubles, which hold present-day millisecond stamps exactly. A missing
        // field reads as 0 and fails the range check.
        const auto expiresAt = static_cast<qint64>(result.value("expiresAt").toDouble());
        EXPECT_NEAR(double(expiresAt), double(before + c.lifetimeMs), double(kClockSlackMs));

        const QJsonObject record = recordOf(machine, slug);
        EXPECT_EQ(record.value("kind").toString(), c.kind);
        EXPECT_EQ(record.value("shortUrl").toString(), result.value("shortUrl").toString());
        EXPECT_EQ(record.value("claimState").toString(), c.signedIn ? "bound" : "unbound");
        // A signed-in record is filed under the subject that the records command reports for the
        // machine, an anonymous one under the fixed word "anon".
        EXPECT_EQ(record.value("scope").toString(),
                  c.signedIn ? machine.records().value("subject").toString() : "anon");
        // Holds for anonymous shares too, although their stored record does keep a sealed claim
        // token: the listing must leave it out.
        EXPECT_FALSE(record.contains("claimToken"));

        c.checkPage(fetchPage(result.value("shortUrl").toString()));
    }
}

TEST_F(CliSendTest, PlainOutputIsTheShortUrl) {
    CliMachine machine;
    machine.login(server->token(QStringLiteral("plain@example.org")));
    const ProcessResult sent = machine.run(
        at({QStringLiteral("send"), QStringLiteral("--url"), QStringLiteral("https://example.org/plain")}));
    ASSERT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
    const QString url = sent.outText().trimmed();
    EXPECT_TRUE(url.startsWith(server->origin() + QLatin1Char('/'))) << url.toStdString();
    // Exactly one line on standard output, so a script can capture the URL without filtering.
    EXPECT_EQ(sent.outText().count(QLatin1Char('\n')), 1);
    EXPECT_EQ(fetchPage(url).headers.value(QStringLiteral("location")),
              QStringLiteral("https://example.org/plain"));
}

TEST_F(CliSendTest, PasswordProtectsASignedInShare) {
    CliMachine machine;
    machine.login(server->token(QStringLiteral("protect@example.org")));
    const QByteArray pdf = QByteArray("%PDF-1.7\n") + randomBytes(4096);
    const QString path = writeFile(files.path(), QStringLiteral("secret.pdf"), pdf);

    // From standard input for a document, from the option for a link.
    const ProcessResult doc = machine.run(
        at({QStringLiteral("send"), QStringLiteral("--json"), QStringLiteral("--password-stdin"), path}),
        "open-sesame-42\n");
    ASSERT_EQ(doc.exitCode, 0) << doc.describe().toStdString();
    const QString docUrl = doc.json().value("shortUrl").toString();
    const PageAnswer locked = fetchPage(docUrl);
    EXPECT_NE(locked.body, pdf);
    EXPECT_TRUE(locked.body.contains("<form")) << locked.body.left(300).constData();
    // The same URL is used with form fields this time; a wrong password gets a refusal, not the
    // form with a success status.
    EXPECT_EQ(fetchPage(docUrl, QMap<QString, QString>{{"password", "wrong-guess"}}).status, 403);
    // The password was piped in with a trailing newline but is accepted here without it, so the
    // client must drop the line ending before using it.
    EXPECT_TRUE(fetchPage(docUrl, QMap<QString, QString>{{"password", "open-sesame-42"}}).body == pdf);

    const ProcessResult link =
        machine.run(at({QStringLiteral("send"), QStringLiteral("--json"), QStringLiteral("--url"),
                        QStringLiteral("https://example.org/hidden"), QStringLiteral("--password"),
                        QStringLiteral("link-pass-77")}));
    ASSERT_EQ(link.exitCode, 0) << link.describe().toStdString();
    const QString linkUrl = link.json().value("shortUrl").toString();
    // A redirect at this point would reveal the target address to someone who has not given the
    // password.
    EXPECT_NE(fetchPage(linkUrl).status, 302);
    const PageAnswer opened = fetchPage(linkUrl, QMap<QString, QString>{{"password", "link-pass-77"}});
    EXPECT_EQ(opened.headers.value(QStringLiteral("location")), QStringLiteral("https://example.org/hidden"));
}

TEST_F(CliSendTest, AnonymousShareWithAPasswordIsRefusedBeforeSending) {
    // The service would publish an anonymous share without its password: refuse instead.
    CliMachine machine;
    const ProcessResult sent =
        machine.run(at({QStringLiteral("send"), QStringLiteral("--text"), QStringLiteral("hidden?"),
                        QStringLiteral("--password"), QStringLiteral("not-stored-9")}));
    EXPECT_EQ(sent.exitCode, 1) << sent.describe().toStdString();
    EXPECT_TRUE(sent.errText().contains(QStringLiteral("A password needs a signed-in account")));
    EXPECT_TRUE(sent.out.isEmpty());
    // Together with the empty standard output, this shows that the refusal left no share behind on
    // the client's side.
    EXPECT_TRUE(machine.records().value("records").toArray().isEmpty());
}

TEST_F(CliSendTest, ProgressBarIsDrawnOnATerminal) {
    CliMachine machine;
    machine.login(server->token(QStringLiteral("progress@example.org")));
    // 3 MiB plus the 9-byte header still rounds to the "3.0 MiB" expected below.
    const QByteArray pdf = QByteArray("%PDF-1.4\n") + randomBytes(3 * 1024 * 1024);
    const QString path = writeFile(files.path(), QStringLiteral("big.pdf"), pdf);

    const ProcessResult sent = machine.runOnTerminal(at({QStringLiteral("send"), path}));
    ASSERT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
    // The terminal run collects what appeared on the screen, so the bar and the URL are searched
    // in the same text.
    const QString screen = sent.outText();
    EXPECT_TRUE(screen.contains(QLatin1Char('\r'))) << screen.toStdString();
    EXPECT_TRUE(screen.contains(QStringLiteral("100%"))) << screen.toStdString();
    EXPECT_TRUE(screen.contains(QStringLiteral("3.0 MiB / 3.0 MiB"))) << screen.toStdString();
    // The short URL still gets a line of its own after the bar.
    EXPECT_TRUE(screen.contains(QStringLiteral("\n") + server->origin() + QLatin1Char('/')))
        << screen.toStdString();
}

// The bytes of one member of a stored (uncompressed) ZIP archive, found through its central directory;
// nothing when it has no such member.
std::optional<QByteArray> zipMember(const QByteArray& zip, const QByteArray& name) {
    // Reads a little-endian 16-bit number: bytes 34 12 give 0x1234. The cast to quint8 matters
    // because char may be signed, and a byte of 0x80 or above would otherwise spread its sign over
    // the result. Both bytes must lie inside the archive.
    const auto u16 = [&zip](qsizetype at) {
        return qsizetype(quint8(zip[at])) | qsizetype(quint8(zip[at + 1])) << 8;
    };
    const auto u32 = [&zip, &u16](qsizetype at) { return u16(at) | u16(at + 2) << 16; };
    // The end record sits at the tail of the archive, so the search runs backwards; the same four
    // bytes inside a member's data come earlier and are passed over.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0) return std::nullopt;
    qsizetype at = u32(end + 16);
    for (qsizetype entry = 0; entry < u16(end + 10); ++entry) {
        // Stops at anything that is not a directory entry. An offset beyond the end gives an empty
        // slice and ends here as well, before the fields are read.
        if (zip.mid(at, 4) != QByteArray("PK\x01\x02", 4)) return std::nullopt;
        // This is the compressed size, which equals the real length only because members are
        // stored; a deflated member would come back still compressed.
        const qsizetype size = u32(at + 20), nameLength = u16(at + 28);
        const qsizetype local = u32(at + 42);
        // The data start is computed from the name and extra lengths in the local header, since
        // its extra field may differ in length from the one in the directory.
        if (zip.mid(at + 46, nameLength) == name)
            return zip.mid(local + 30 + u16(local + 26) + u16(local + 28), size);
        // Steps over the fixed part, name, extra field and comment: for "notes.txt" with neither
        // of the last two, 46 + 9 = 55 bytes.
        at += 46 + nameLength + u16(at + 30) + u16(at + 32);
    }
    return std::nullopt;
}

// What a files share carries follows the sender's language: the generated title and the message beside
// the files. A Chinese session's message is the one Chinese sessions have always sent.
TEST(CliShareWordingTest, AFilesShareCarriesAMessageInTheSendersLanguage) {
    StandInServer server; // of its own: anonymous shares count against the address
    QTemporaryDir folder;
    // 1536 bytes give the 1.5 KB in the expected texts. The content is no real image, so the
    // image/png expected there cannot come from the bytes.
    const QString png = writeFile(folder.path(), QStringLiteral("site-plan.png"), QByteArray(1536, 'p'));
    const QString txt = writeFile(folder.path(), QStringLiteral("notes.txt"), QByteArray("abc"));
    const struct {
        const char* lang;
        const char* message;
    } cases[] = {
        {"en", "# site-plan.png and others (2 files)\n\n## Attachments\n\n"
               "- site-plan.png (image/png, 1.5 KB)\n- notes.txt (text/plain, 3 B)\n"},
        {"zh", "# site-plan.png 等 2 个文件\n\n## 附件\n\n"
               "- site-plan.png（image/png，1.5 KB）\n- notes.txt（text/plain，3 B）\n"},
        {"fr", "# site-plan.png et autres (2\u00a0fichiers)\n\n## Pièces jointes\n\n"
               "- site-plan.png (image/png, 1,5\u00a0Ko)\n- notes.txt (text/plain, 3\u00a0o)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        CliMachine machine;
        const ProcessResult sent =
            machine.run({QStringLiteral("--lang"), QString::fromLatin1(c.lang), QStringLiteral("send"), png,
                         txt, QStringLiteral("--api-base"), server.apiBase()});
        ASSERT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
        const PageAnswer page = fetchPage(sent.outText().trimmed());
        ASSERT_EQ(page.status, 200);
        const std::optional<QByteArray> message = zipMember(page.body, "message.md");
        ASSERT_TRUE(message.has_value()) << "no message.md in the archive";
        // Compared as std::string, so the whole text must match and a failure prints it legibly.
        EXPECT_EQ(message->toStdString(), c.message);
        EXPECT_EQ(*zipMember(page.body, "notes.txt"), QByteArray("abc"));
    }
    // Without --lang the environment decides: an English one here.
    CliMachine machine;
    const ProcessResult sent =
        machine.run({QStringLiteral("send"), png, txt, QStringLiteral("--api-base"), server.apiBase()});
    ASSERT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
    // The opening of the title is enough to tell the language; the complete English text is
    // already checked in the loop.
    EXPECT_TRUE(zipMember(fetchPage(sent.outText().trimmed()).body, "message.md")
                    ->startsWith("# site-plan.png and others"));
}

} // namespace
