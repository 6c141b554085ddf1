// The memory manager's view-model against the stand-in (memory listener and share service on free
// loopback ports), and the role gate against a small fake share service: card and summary texts, form
// checks, versions, uploads from picked files (bounded reading), offset paging across deletions, answers
// that arrive for another scope, the administrator's uid filter, an unconfigured backend, lost sign-ins.
#include "core/text.h"
#include "manage/admin_console.h"
#include "manage/mem_manager.h"
#include "manage/role_gate.h"
#include "tests/manage/mem_stand_in.h"
#include "tests/support/run_task.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace norv;
using namespace norv::manage;
using norv::test::MemStandIn;
using norv::test::runTask;

namespace {

// Every paragraph repeats one sentence until it has at least 600 characters, then loses the
// trailing space. The results are 636, 601 and 615 characters; with two separators of two
// characters that makes 1856. The upload test depends on this size and on the order, since it
// looks for the harmonica paragraph as the last chunk.
QString threeParagraphs() {
    const auto paragraph = [](const QString& sentence) {
        QString out;
        while (out.size() < 600)
            out += sentence + " ";
        return out.trimmed();
    };
    return paragraph("Tomatoes in the garden need water every morning.") + "\n\n" +
           paragraph("Bicycle chains want oil after rainy rides.") + "\n\n" +
           paragraph("The quantum harmonica hums in perfect tune.");
}

// Builds a manager in the order a test needs: client, model testers, locale, admin mode, and
// sign-in last, so the first load already runs in the right scope. The constructor returns once
// that load has settled. The sign-in hook captures this, so a Fixture must stay where it was built
// and must not be copied or moved.
struct Fixture {
    explicit Fixture(MemStandIn& standIn, const QString& token, bool admin = false) {
        MemManagerDeps deps;
        std::shared_ptr<MemApi> api = standIn.mem(token);
        // The hook returns the same client on each call, so all the manager's requests carry the
        // token given to the constructor.
        deps.api = [api] { return api; };
        deps.signIn = [this] { ++signIns; };
        manager = std::make_unique<MemManager>(deps);
        // The testers are attached before the first load, so they watch the model signals of every
        // later insert, removal and reset. In Fatal mode an inconsistent signal ends the whole
        // process instead of failing one expectation.
        memTester = std::make_unique<QAbstractItemModelTester>(manager->memories(),
                                                               QAbstractItemModelTester::FailureReportingMode::Fatal);
        docTester = std::make_unique<QAbstractItemModelTester>(manager->documents(),
                                                               QAbstractItemModelTester::FailureReportingMode::Fatal);
        manager->setLocale("en");
        manager->setAdminMode(admin);
        manager->setSignedIn(true);
        idle();
    }
    // Spins the event loop until no load, search, form or upload is running, for at most 20
    // seconds. The condition is tested at once, so a call made just before must raise its busy
    // flag before it returns, or the wait ends too early. A timeout is recorded as a fatal failure
    // but leaves only this function; the test body goes on.
    void idle() {
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return !manager->memoriesLoading() && !manager->memoriesMore() && !manager->statsLoading() &&
                       !manager->documentsLoading() && !manager->documentsMore() && !manager->versionsLoading() &&
                       !manager->docDetailLoading() && !manager->docSearchLoading() && !manager->formBusy() &&
                       !manager->uploadBusy();
            },
            20000));
    }
    // The index must be a loaded row, because at() does not tolerate one out of range. Tests
    // therefore assert the count first where it could be smaller.
    QVariantMap row(int i) { return manager->memoryRow(manager->memories()->records().at(i)); }
    QStringList memoryContents() {
        QStringList out;
        for (const QJsonObject& r : manager->memories()->records())
            out << r.value("content").toString();
        return out;
    }
    std::unique_ptr<MemManager> manager;
    // Declared after the manager so that they are destroyed before it, while the models they
    // observe still exist.
    std::unique_ptr<QAbstractItemModelTester> memTester, docTester;
    int signIns = 0;
};

// The file is closed when the QFile goes out of scope, so the bytes are on disk before the caller
// hands the path to the manager. The assertions return from this helper only.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

} // namespace

TEST(MemManager, CreateSearchEditAndVersionsWithTheCardTexts) {
    MemStandIn standIn;
    Fixture f(standIn, standIn.token("user@example.com"));
    MemManager& m = *f.manager;
    EXPECT_EQ(m.memories()->count(), 0);
    EXPECT_FALSE(m.showSignIn());

    // Form checks, in order, before anything is sent.
    struct Check {
        QString content, importance, error;
    };
    const std::vector<Check> checks = {
        {"   ", "0.5", "Memory content is required"},
        {"x", "1.5", "Importance must be between 0 and 1"},
        {"x", "abc", "Importance must be between 0 and 1"},
        {"x", "-0.1", "Importance must be between 0 and 1"},
    };
    // The form is opened again for each case, so an error or a value from the case before cannot
    // carry over into the next expectation.
    for (const Check& c : checks) {
        m.openNewMemory();
        m.setFormContent(c.content);
        m.setFormImportance(c.importance);
        runTask(m.doSubmitForm());
        EXPECT_EQ(m.formError(), c.error) << c.importance.toStdString();
    }
    EXPECT_EQ(m.memories()->count(), 0);

    m.openNewMemory();
    m.setFormContent("  Met Alice at the Lisbon conference about sourdough baking  ");
    m.setFormType("episodic");
    m.setFormImportance("0.8");
    m.setFormTtl("permanent");
    runTask(m.doSubmitForm());
    f.idle();
    EXPECT_FALSE(m.formOpen());
    EXPECT_EQ(m.noticeText(), "Memory saved");
    ASSERT_EQ(m.memories()->count(), 1);
    QVariantMap card = f.row(0);
    EXPECT_EQ(card["content"].toString(), "Met Alice at the Lisbon conference about sourdough baking"); // sent trimmed
    EXPECT_EQ(card["typeText"].toString(), "Episodic");
    EXPECT_EQ(card["ttlText"].toString(), "Permanent");
    EXPECT_EQ(card["importancePercent"].toInt(), 80);
    const QString meta = card["metaLine"].toString();
    EXPECT_TRUE(meta.startsWith("Importance 80% · 0 accesses · Created ")) << meta.toStdString();
    EXPECT_TRUE(meta.endsWith(" · Never expires")) << meta.toStdString();
    // The figure comes from the statistics, not from the list, so this shows that saving also
    // refreshed them.
    EXPECT_EQ(m.statsFigures().at(0).toMap()["value"].toString(), "1");

    // An empty importance reads as 0.
    m.openNewMemory();
    m.setFormContent("Procedure: rotate the backup disks every Friday");
    m.setFormImportance("");
    runTask(m.doSubmitForm());
    f.idle();
    EXPECT_EQ(m.memories()->count(), 2);
    // The list puts the newest memory first: the procedure is row 0 and the Lisbon memory has
    // moved to row 1. The later uses of row(1) and last() rely on this order.
    EXPECT_EQ(f.row(0)["importancePercent"].toInt(), 0);

    m.setMemoryQuery("  sourdough Lisbon  ");
    m.submitSearch();
    f.idle();
    EXPECT_TRUE(m.searchingMemories());
    EXPECT_FALSE(m.hasMoreMemories());
    ASSERT_GE(m.memories()->count(), 1);
    // The query was typed with outer spaces and is quoted without them. The number of hits is left
    // to the similarity search, so the expected text is built from the actual count, with the
    // singular for exactly one.
    EXPECT_EQ(m.searchSummary(), QString("%1 %2 for “sourdough Lisbon” · Similarity threshold 0.5")
                                     .arg(m.memories()->count())
                                     .arg(m.memories()->count() == 1 ? "result" : "results"));
    m.clearSearch();
    f.idle();
    EXPECT_FALSE(m.searchingMemories());
    const QString id = m.memories()->records().last().value("id").toString();
    // The card said "0 accesses" after creation. Clearing the search reloads the list, which
    // brings the raised count and the singular wording.
    EXPECT_TRUE(f.row(1)["metaLine"].toString().contains("1 access ·")); // the search counted as a use

    m.openEditMemory(id);
    EXPECT_EQ(m.formMode(), "edit");
    EXPECT_EQ(m.formImportance(), "0.8");
    EXPECT_EQ(m.formTtl(), "permanent");
    m.setFormContent("Met Alice at the Lisbon conference about sourdough and rye");
    runTask(m.doSubmitForm());
    f.idle();
    EXPECT_EQ(m.noticeText(), "Memory updated");
    EXPECT_EQ(m.memories()->records().last().value("content").toString(),
              "Met Alice at the Lisbon conference about sourdough and rye"); // replaced in place
    runTask(m.doToggleVersions(id));
    EXPECT_EQ(m.versionsTitle(), "Version history (2)");
    ASSERT_EQ(m.versionViews().size(), 2);
    // Versions are listed newest first, so index 0 is the text just saved.
    EXPECT_TRUE(m.versionViews()[0].isCurrent);
    // The edit replaced "baking" (6 characters) with "and rye" (7), hence a difference of 1. The
    // older entry has no predecessor and reads 0.
    EXPECT_TRUE(m.versionList().at(0).toMap()["line"].toString().endsWith(" · 1 char vs previous"));
    EXPECT_TRUE(m.versionList().at(1).toMap()["line"].toString().endsWith(" · 0 chars vs previous"));
    runTask(m.doToggleVersions(id)); // closes
    EXPECT_EQ(m.versionsForId(), "");

    m.askDeleteMemory(id);
    runTask(m.doDeleteMemory(id));
    f.idle();
    EXPECT_EQ(m.noticeText(), "Memory deleted");
    EXPECT_EQ(m.memories()->count(), 1);
    // Deleting also clears the pending confirmation, so no question stays open for a memory that
    // is gone.
    EXPECT_EQ(m.confirmMemoryId(), "");
}

TEST(MemManager, UploadsFromPickedFilesAreBoundedAndSearchFindsTheThirdParagraph) {
    MemStandIn standIn;
    const QString token = standIn.token("docs@example.com");
    Fixture f(standIn, token);
    MemManager& m = *f.manager;
    m.setTab("documents");
    f.idle();
    QTemporaryDir dir;

    m.openUpload();
    // The content looks like a PDF and so does the name. The message lists the accepted
    // extensions; a typed name of this kind is covered by a separate test below.
    writeFile(dir.filePath("report.pdf"), "%PDF-1.4");
    m.loadPickedFile(dir.filePath("report.pdf"));
    EXPECT_EQ(m.uploadError(), "Only text documents are supported (.txt / .md / .json / .csv)");

    // Too large to decode within the limit: not read, what was typed stays.
    m.setUploadFilename("typed.md");
    m.setUploadContent("typed by hand");
    // One byte over the file limit. This limit counts bytes before decoding and is separate from
    // the 500,000-character limit; it must be at least 500,001 bytes, since the next file of that
    // size is still read. Both cases show the same message.
    writeFile(dir.filePath("huge.txt"), QByteArray(MAX_DOCUMENT_FILE_BYTES + 1, 'x'));
    m.loadPickedFile(dir.filePath("huge.txt"));
    EXPECT_EQ(m.uploadError(), "Content exceeds the 500,000-character limit");
    EXPECT_EQ(m.uploadContent(), "typed by hand");
    EXPECT_EQ(m.uploadFilename(), "typed.md");
    EXPECT_EQ(m.uploadInfo(), "");

    // Readable but over the limit once decoded: both fields and the information line fill, the error
    // shows, and submitting sends nothing.
    writeFile(dir.filePath("long.txt"), QByteArray(500001, 'y'));
    m.loadPickedFile(dir.filePath("long.txt"));
    EXPECT_EQ(m.uploadFilename(), "long.txt");
    EXPECT_EQ(m.uploadContent().size(), 500001);
    // 500001 / 1024 is 488.3, shown as 488 KB.
    EXPECT_EQ(m.uploadInfo(), "Loaded long.txt (488 KB)");
    EXPECT_EQ(m.uploadError(), "Content exceeds the 500,000-character limit");
    runTask(m.doUpload());
    EXPECT_EQ(m.uploadError(), "Content exceeds the 500,000-character limit");
    // Asks the service through a separate client with the same token, so the result does not
    // depend on what the manager believes it sent.
    EXPECT_EQ(runTask(standIn.mem(token)->listDocuments()).count, 0);

    // A byte-order mark goes; the three paragraphs become three chunks.
    writeFile(dir.filePath("notes.md"), "\xEF\xBB\xBF" + threeParagraphs().toUtf8());
    m.loadPickedFile(dir.filePath("notes.md"));
    EXPECT_EQ(m.uploadError(), "");
    // The comparison is with the text without its three leading mark bytes, so a mark left in the
    // content would fail here.
    EXPECT_EQ(m.uploadContent(), threeParagraphs());
    runTask(m.doUpload());
    f.idle();
    EXPECT_EQ(m.noticeText(), "Document uploaded");
    EXPECT_FALSE(m.uploadOpen());
    EXPECT_EQ(m.documentTotal(), 1);
    ASSERT_EQ(m.documents()->count(), 1);
    const QVariantMap card = m.documentRow(m.documents()->records().at(0));
    EXPECT_EQ(card["filename"].toString(), "notes.md");
    EXPECT_EQ(card["statusText"].toString(), "Ready");
    // 1856 bytes / 1024 is 1.81, shown as 1.8 KB. The type text/markdown goes with the .md name,
    // and each paragraph has become one chunk.
    EXPECT_TRUE(card["metaLine"].toString().startsWith("text/markdown · 1.8 KB · 3 chunks · Created "))
        << card["metaLine"].toString().toStdString();

    m.setDocQuery("quantum harmonica");
    runTask(m.doDocSearch());
    ASSERT_GE(m.docHits().size(), 1);
    const QVariantMap hit = m.docHitList().at(0).toMap();
    // Chunks are numbered from 0, so the third paragraph is "Chunk 2".
    EXPECT_EQ(hit["chunkText"].toString(), "Chunk 2");
    EXPECT_EQ(hit["filename"].toString(), "notes.md");
    EXPECT_TRUE(m.docSearchSummary().endsWith(" · Similarity threshold 0.4"));
    m.clearDocSearch();
    EXPECT_TRUE(m.docHits().isEmpty());

    const QString id = m.documents()->records().at(0).value("id").toString();
    runTask(m.doToggleDocDetail(id));
    EXPECT_EQ(m.docDetailChunks().size(), 3);
    EXPECT_EQ(m.docDetailRows().at(2).toMap()["value"].toString(), "3");
    runTask(m.doDeleteDocument(id));
    EXPECT_EQ(m.documentTotal(), 0);
    // The detail panel was open for this document, and deleting it closes the panel as well.
    EXPECT_EQ(m.docDetailId(), "");
    runTask(m.doDeleteDocument(id)); // already gone: a danger notice, the total stays at 0
    EXPECT_EQ(m.noticeTone(), "danger");
    EXPECT_EQ(m.documentTotal(), 0);
}

TEST(MemManager, OffsetPagingLosesNoRowAcrossADeletionAndEnds) {
    MemStandIn standIn;
    const QString token = standIn.token("pages@example.com");
    auto api = standIn.mem(token);
    // The rows are created through the client before the manager exists, so its first load already
    // finds all 25. It takes a page of 20 and leaves 5 for the next.
    for (int i = 0; i < 25; ++i)
        runTask(api->createMemory({QString("Distinct memory number %1 about topic %2").arg(i).arg(i * 7919), "semantic",
                                   0.5, "working"}));
    Fixture f(standIn, token);
    MemManager& m = *f.manager;
    EXPECT_EQ(m.memories()->count(), 20);
    EXPECT_EQ(m.memoryTotal(), 25);
    EXPECT_TRUE(m.hasMoreMemories());

    const QString gone = m.memories()->records().at(3).value("id").toString();
    // After this deletion 19 rows are loaded out of 24. On the service the row at offset 20 has
    // slid to 19, so a next page requested at offset 20 would skip it and end with 23 rows.
    // Continuing from the 19 rows still held gives 19 + 5 = 24.
    runTask(m.doDeleteMemory(gone));
    f.idle();
    EXPECT_EQ(m.memoryTotal(), 24);
    m.loadMoreMemories();
    f.idle();
    EXPECT_EQ(m.memories()->count(), 24); // every remaining memory is shown
    EXPECT_FALSE(m.hasMoreMemories());
    // A count of 24 could also come from one row shown twice and another missing. Collecting the
    // ids in a set exposes that, because a duplicate would make the set smaller.
    QSet<QString> shown;
    for (const QJsonObject& r : m.memories()->records())
        shown.insert(r.value("id").toString());
    EXPECT_EQ(shown.size(), 24);
    EXPECT_FALSE(shown.contains(gone));
}

TEST(MemManager, AdministratorSeesBothUsersFiltersByUidAndDeletes) {
    MemStandIn standIn;
    const QString aliceToken = standIn.token("alice@example.com");
    const QString bobToken = standIn.token("bob@example.com");
    auto alice = standIn.mem(aliceToken);
    auto bob = standIn.mem(bobToken);
    runTask(alice->createMemory({"Alice likes green tea", "semantic", 0.5, "working"}));
    runTask(bob->createMemory({"Bob repairs old radios", "procedural", 0.5, "working"}));
    runTask(alice->uploadDocument(encodeDocumentUpload("alice.txt", "Alice's notes").payload->toJson()));
    runTask(bob->uploadDocument(encodeDocumentUpload("bob.txt", "Bob's notes").payload->toJson()));

    // Both switches are needed: the token carries the administrator role for the service, and the
    // last argument puts the manager into its administrator mode.
    Fixture f(standIn, standIn.token("root@example.com", true), true);
    MemManager& m = *f.manager;
    EXPECT_EQ(m.memories()->count(), 2);
    EXPECT_EQ(m.scopeText(), "All users");
    EXPECT_EQ(f.row(0)["ownerText"].toString().startsWith("User "), true);
    m.setTab("documents");
    f.idle();
    EXPECT_EQ(m.documents()->count(), 2);

    // A uid applied on Documents: the memories go too, and come back for that user only on return.
    m.setAdminUidInput("  " + standIn.uids["bob@example.com"] + " ");
    m.applyAdminUid();
    // Checked before the event loop runs again, so the rows of the previous scope must go during
    // the call itself and not when the new answer arrives.
    EXPECT_EQ(m.memories()->count(), 0);
    f.idle();
    EXPECT_EQ(m.scopeText(), "User “" + standIn.uids["bob@example.com"] + "”");
    ASSERT_EQ(m.documents()->count(), 1);
    EXPECT_EQ(m.documents()->records().at(0).value("filename").toString(), "bob.txt");
    // The uid was applied while Documents was showing. Returning to this tab loads the memories
    // for that uid, so only Bob's row appears.
    m.setTab("memories");
    f.idle();
    EXPECT_EQ(f.memoryContents(), QStringList({"Bob repairs old radios"}));

    // An answer for the scope that was left never lands: start a load, change the uid at once.
    m.setAdminUidInput(standIn.uids["alice@example.com"]);
    // The new uid has only been typed here, so this load still belongs to Bob's scope. If its
    // answer were accepted after the switch, Bob's row would stand in Alice's list.
    m.loadMemories(true);
    m.applyAdminUid();
    f.idle();
    EXPECT_EQ(f.memoryContents(), QStringList({"Alice likes green tea"}));

    const QString id = m.memories()->records().at(0).value("id").toString();
    runTask(m.doDeleteMemory(id));
    EXPECT_EQ(m.noticeText(), "Memory deleted");
    // Each user's own client confirms that the administrator's deletion removed Alice's memory and
    // left Bob's alone.
    EXPECT_EQ(runTask(alice->listMemories()).count, 0);
    EXPECT_EQ(runTask(bob->listMemories()).count, 1);

    // Administrator mode never offers writing.
    m.openNewMemory();
    EXPECT_FALSE(m.formOpen());
    m.openUpload();
    EXPECT_FALSE(m.uploadOpen());
}

TEST(MemManager, AnUnconfiguredBackendReadsAsSuchWhileShortLinksWork) {
    MemStandIn standIn(false);
    const QString adminToken = standIn.token("root@example.com", true);
    Fixture f(standIn, adminToken, true);
    EXPECT_EQ(f.manager->memoryError(), "Backend not configured (MEM_ADMIN_API_KEY missing)");
    EXPECT_FALSE(f.manager->showSignIn());
    // A user's own memories are not affected.
    Fixture user(standIn, standIn.token("user@example.com"));
    EXPECT_EQ(user.manager->memoryError(), "");
    // The same administrator token works on the share service, which shows that the error above
    // belongs to the memory backend alone.
    const LinkListPage links = runTask(standIn.links(adminToken)->adminListLinks(std::nullopt));
    EXPECT_TRUE(links.listComplete);
}

TEST(MemManager, ALostSignInShowsThePromptAndSigningOutEmptiesEverything) {
    MemStandIn standIn;
    const QString token = standIn.token("gone@example.com");
    runTask(standIn.mem(token)->createMemory({"Something", "semantic", 0.5, "working"}));
    Fixture good(standIn, token);
    EXPECT_EQ(good.manager->memories()->count(), 1);
    // No wait follows: signing out must empty the rows and statistics before the call returns.
    good.manager->setSignedIn(false);
    EXPECT_EQ(good.manager->memories()->count(), 0);
    EXPECT_TRUE(good.manager->showSignIn());
    EXPECT_FALSE(good.manager->stats().has_value());

    // The manager is told it is signed in, but the service refuses the token. The prompt therefore
    // has to come from the refused request.
    Fixture expired(standIn, "not-a-token");
    EXPECT_TRUE(expired.manager->authRequired());
    EXPECT_TRUE(expired.manager->showSignIn());
    expired.manager->signIn();
    // The hook only counts, so this shows that signIn() hands over to the owner exactly once.
    EXPECT_EQ(expired.signIns, 1);
}

namespace {

// A share service that answers GET /me as told, counting the requests.
class FakeMe {
public:
    FakeMe() {
        server.Get("/api/v1/me", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the hold loop, so a test can tell that a request has arrived while
            // its answer is still being held back.
            ++requests;
            while (hold.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            res.status = status.load();
            res.set_content(body, "application/json");
        });
        // The port is bound before the thread starts, so api() can build its address as soon as
        // the constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~FakeMe() {
        // The hold must be lifted first. A handler still looping on it would never finish, and the
        // join below would wait forever.
        hold = false;
        server.stop();
        thread.join();
    }
    std::shared_ptr<LinksApi> api() {
        ManageClientOptions options;
        options.apiBase = QString("http://127.0.0.1:%1/api/v1").arg(port);
        options.tokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("t"); };
        return std::make_shared<LinksApi>(options);
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> requests{0};
    // Atomic because the test thread writes these while a handler on a server thread may be
    // reading them. The body below is a plain string, so it may be changed only while no request
    // is being answered.
    std::atomic<int> status{200};
    std::atomic<bool> hold{false};
    std::string body = R"({"role":"admin"})";
};

} // namespace

TEST(RoleGate, OneRequestAtATimeLastRoleKeptAndLateAnswersDiscarded) {
    FakeMe fake;
    bool signedIn = true;
    RoleGate::Deps deps;
    auto api = fake.api();
    deps.api = [api] { return api; };
    // Reads signedIn by reference at each call, so the test can take the token away later without
    // building another gate. The variable is declared before the gate and so outlives it.
    deps.token = [&signedIn]() -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> t = signedIn ? std::optional<QString>("t") : std::nullopt;
        co_return t;
    };
    RoleGate gate(deps);

    // Two callers at once share one request.
    auto first = gate.loadRole();
    auto second = gate.loadRole();
    EXPECT_EQ(runTask(std::move(first)), "admin");
    EXPECT_EQ(runTask(std::move(second)), "admin");
    EXPECT_EQ(fake.requests.load(), 1);
    EXPECT_TRUE(gate.isAdmin());

    // Exact text only; a failure keeps the last known role.
    const std::vector<std::pair<std::string, QString>> replies = {
        {R"({"role":"ADMIN"})", "user"}, {R"({})", "user"}, {R"({"role":"admin"})", "admin"}};
    for (const auto& [body, role] : replies) {
        fake.body = body;
        EXPECT_EQ(runTask(gate.loadRole()), role) << body;
    }
    fake.status = 500;
    EXPECT_EQ(runTask(gate.loadRole()), "admin");
    fake.status = 200;

    // Signed out while the request runs: its answer never sets the role.
    fake.hold = true;
    auto pending = gate.loadRole();
    // The sixth request: one shared by the two callers, three from the replies and one answered
    // with 500 make five before it. Adding a request above changes this number.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.requests.load() == 6; }, 10000));
    gate.clearRole();
    // The hold is still on, so the task has to finish with an empty role without waiting for the
    // answer.
    EXPECT_EQ(runTask(std::move(pending)), "");
    fake.hold = false;
    // Gives the released answer, which says "admin", time to arrive. Without the pause the checks
    // below could pass simply because it had not come yet.
    QTest::qWait(200);
    EXPECT_EQ(gate.role(), "");
    EXPECT_FALSE(gate.isAdmin());

    // Without a token nothing is sent.
    signedIn = false;
    const int before = fake.requests.load();
    EXPECT_EQ(runTask(gate.loadRole()), "");
    EXPECT_EQ(fake.requests.load(), before);
}

TEST(AdminConsole, ARegularAccountNeverStartsTheConsoles) {
    MemStandIn standIn;
    const QString token = standIn.token("plain@example.com");
    RoleGate::Deps gateDeps;
    auto links = standIn.links(token);
    gateDeps.api = [links] { return links; };
    gateDeps.token = [token]() -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> t = token;
        co_return t;
    };
    RoleGate gate(gateDeps);
    LinksManagerDeps linksDeps;
    linksDeps.api = [links] { return links; };
    MemManagerDeps memDeps;
    auto mem = standIn.mem(token);
    memDeps.api = [mem] { return mem; };
    AdminConsole::Deps deps;
    deps.gate = &gate;
    // Reports a valid sign-in, so the role alone decides whether the consoles are shown.
    deps.refreshStatus = []() -> QCoro::Task<bool> { co_return true; };
    int resets = 0;
    deps.resetClients = [&resets] { ++resets; };
    AdminConsole console(deps, new LinksManager(linksDeps), new MemManager(memDeps));
    runTask(console.doRecheck());
    EXPECT_EQ(console.state(), "ready");
    EXPECT_TRUE(console.signedIn());
    EXPECT_FALSE(console.isAdmin());
    EXPECT_FALSE(console.consolesShown());
    EXPECT_EQ(resets, 1);
    auto* memManager = qobject_cast<MemManager*>(console.memManager());
    // qobject_cast yields null for an object of another type, so this must hold before the pointer
    // is used.
    ASSERT_TRUE(memManager);
    EXPECT_TRUE(memManager->adminMode());
    // The manager is already in administrator mode but was never told about the sign-in, although
    // the console itself is signed in. That is how its loads stay off for a regular account.
    EXPECT_FALSE(memManager->signedIn());
}

// A failed search or refresh keeps what was loaded, marked as such, and never reports "0 results"
// over the failure.
TEST(MemManager, AFailedSearchOrRefreshKeepsTheListAndCountsNothing) {
    MemStandIn standIn;
    Fixture f(standIn, standIn.token("stale-mem@example.com"));
    MemManager& m = *f.manager;
    for (const QString& content : {QStringLiteral("Sourdough wants a warm kitchen"), QStringLiteral("Rye needs a longer rest")}) {
        m.openNewMemory();
        m.setFormContent(content);
        runTask(m.doSubmitForm());
        f.idle();
    }
    ASSERT_EQ(m.memories()->count(), 2);
    EXPECT_FALSE(m.memoriesStale());

    // From here on every request fails at the connection, while the two rows are already in the
    // model.
    standIn.server->stop();
    m.retryMemories();
    f.idle();
    EXPECT_EQ(m.memories()->count(), 2);
    EXPECT_TRUE(m.memoriesStale());
    EXPECT_EQ(m.memoryError(), tManager("en", "error.network"));

    m.setMemoryQuery("sourdough");
    m.submitSearch();
    f.idle();
    EXPECT_EQ(m.memoryError(), tManager("en", "error.network"));
    // An empty summary separates a search that failed from one that found nothing, which would
    // report a count of 0.
    EXPECT_EQ(m.searchSummary(), "");
    EXPECT_EQ(m.memories()->count(), 2);

    m.setDocQuery("sourdough");
    runTask(m.doDocSearch());
    EXPECT_FALSE(m.docSearchError().isEmpty());
    EXPECT_EQ(m.docSearchSummary(), "");
}

// A typed name outside the supported formats is refused before sending; limits read in the language's
// number format.
TEST(MemManager, UploadsAreTextDocumentsAndLimitsAreFormatted) {
    MemStandIn standIn;
    Fixture f(standIn, standIn.token("upload-rules@example.com"));
    MemManager& m = *f.manager;
    m.openUpload();
    m.setUploadFilename("report.pdf");
    m.setUploadContent("%PDF-1.7 pretending to be text");
    // The name was typed and not picked, so the check made when loading a file never ran. The
    // upload itself has to refuse the extension.
    runTask(m.doUpload());
    f.idle();
    EXPECT_EQ(m.uploadError(), tManager("en", "mem.doc.fileUnsupported"));
    EXPECT_EQ(m.documents()->count(), 0);

    m.setUploadFilename("notes.md");
    m.setUploadContent(QString(MAX_DOCUMENT_CONTENT_CHARS + 1, 'x'));
    runTask(m.doUpload());
    EXPECT_EQ(m.uploadError(), "Content exceeds the 500,000-character limit");
    EXPECT_EQ(m.tr("mem.doc.contentHint", {{"max", 500000}}), "Up to 500,000 characters");
    m.setLocale("de");
    // The manager turns the number 500000 into "500.000" for German before filling the text. The
    // expected side passes that string ready made, so the two agree only if the grouping follows
    // the current locale.
    EXPECT_EQ(m.tr("mem.doc.contentHint", {{"max", 500000}}), tManager("de", "mem.doc.contentHint", {{"max", "500.000"}}));
    m.setLocale("en");

    // The name notes.md is still set, so replacing the content is enough to make the upload valid,
    // and the earlier error must disappear.
    m.setUploadContent("# Notes\nplain text");
    runTask(m.doUpload());
    f.idle();
    EXPECT_EQ(m.uploadError(), "");
    EXPECT_EQ(m.documents()->count(), 1);
}

// Names and owners from the service show control and direction characters escaped: an override
// cannot make "cod.exe" read as "exe.doc".
TEST(MemManager, ServiceNamesShowControlsEscaped) {
    MemStandIn standIn;
    Fixture f(standIn, standIn.token("names@example.com"));
    // The owner text is wanted here, and it belongs to the administrator's view. The rows below
    // are built from hand-made objects, so nothing has to be stored on the service.
    f.manager->setAdminMode(true);
    f.idle();
    // U+202E makes the following characters display from right to left, so this name would read as
    // "notesexe.md" although it ends in ".exe". The line break in the user id could likewise make
    // one owner look like two lines.
    const QJsonObject document{{"id", "d-1"}, {"filename", QString("notes") + QChar(0x202E) + "dm.exe"},
                               {"user_id", "u-1\nforged"}, {"status", "ready"}};
    const QVariantMap row = f.manager->documentRow(document);
    const QString name = row.value("filename").toString();
    EXPECT_FALSE(name.contains(QChar(0x202E))) << name.toStdString();
    EXPECT_EQ(name, core::escapeControls(document.value("filename").toString()));
    EXPECT_FALSE(row.value("ownerText").toString().contains('\n'));
    // The escape character starts terminal colour codes such as "[31m". Memory cards build their
    // owner text separately from document cards, so they are checked too.
    const QVariantMap memory = f.manager->memoryRow(QJsonObject{{"id", "m-1"}, {"content", "x"}, {"user_id", "u\x1b[31m"}});
    EXPECT_FALSE(memory.value("ownerText").toString().contains(QChar(0x1b)));
}
