// The "New share" page's view-model against the real stores and the stand-in service in this process:
// what can be sent, the draft it builds, quota texts, publication (success, failure, cancel, progress,
// files that changed), the long-body prompt, queueing and the result's export.
#include "app_fixture.h"

#include "app/compose_view_model.h"
#include "app/i18n.h"
#include "app/settings_view_model.h"
#include "app/status_store.h"
#include "core/constants.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <algorithm>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

// The bytes a short URL serves (redirects followed).
QByteArray fetch(const QString& url) {
    // Port 80 applies only when the URL names no port. Just the path is requested; a query string
    // would not be sent.
    const QUrl parsed(url);
    httplib::Client client(parsed.host().toStdString(), parsed.port(80));
    client.set_follow_location(true);
    client.set_read_timeout(60, 0);
    const httplib::Result answer = client.Get(parsed.path(QUrl::FullyEncoded).toStdString());
    // The result has to be tested before its status is read, because it holds no response when the
    // connection failed. The failure is added without ending the test, and the empty bytes
    // returned then fail the caller's comparison too.
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << "no page at " << s(url);
        return {};
    }
    return QByteArray::fromStdString(answer->body);
}

// Each test gets its own service, directory, app and view-model. The layers depend on each other
// in that direction: the app is given the service's address, and the view-model is built on the
// app. A test that needs another starting state builds a fresh view-model over the same app.
class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        env = std::make_unique<test::AppEnv>(service.apiBase());
        // The app is started before a view-model is built on it, and runTask returns only when the
        // task is done, so a test begins with the start finished.
        runTask(env->app().start());
        vm = std::make_unique<ComposeViewModel>(env->app());
    }
    void TearDown() override {
        // The view-model refers to the app, so it goes first; the service is a plain member and
        // outlives both.
        vm.reset();
        env.reset();
    }

    // Storing the tokens is only half of a sign-in. The form goes by the status store, which keeps
    // its last answer until it is refreshed, as the test of a sign-in that disappears relies on.
    // The final assertion leaves only this helper, not the calling test.
    void signIn(const std::string& email = "writer@example.com") {
        const auto tokens = service.account(email);
        runTask(env->session().setAccessToken(tokens.access, tokens.refresh, 3600));
        runTask(env->app().status()->refreshStatus());
        ASSERT_TRUE(env->app().status()->loggedIn());
    }

    // Opening for writing truncates, so a second call with the same name replaces the content. The
    // test of a growing file depends on this.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    StatusStore& status() { return *env->app().status(); }
    // Counts the shares recorded locally, read through a client of the session. Tests use it to
    // show that a refused or cancelled attempt recorded nothing.
    int recordCount() {
        auto client = runTask(env->session().getClient());
        return static_cast<int>(runTask(client->listLocalRecords()).size());
    }

    // Members are destroyed in reverse order, so being declared first keeps the service alive
    // until everything that talks to it is gone.
    test::InProcessService service;
    QTemporaryDir dir;
    std::unique_ptr<test::AppEnv> env;
    std::unique_ptr<ComposeViewModel> vm;
};

} // namespace

TEST_F(ComposeTest, CanSendNeedsABodyALinkOrAFile) {
    struct Case {
        const char* name;
        QString text, url, title;
        bool withFile;
        bool expected;
    };
    const QList<Case> cases = {
        {"nothing", {}, {}, {}, false, false},
        {"a title alone", {}, {}, QStringLiteral("Title"), false, false},
        {"a blank body", QStringLiteral(" \n\t "), {}, {}, false, false},
        {"a body", QStringLiteral("hello"), {}, {}, false, true},
        {"a link", {}, QStringLiteral("https://example.com"), {}, false, true},
        {"a file", {}, {}, {}, true, true},
    };
    const QString path = writeFile(QStringLiteral("a.txt"), "abc");
    for (const Case& c : cases) {
        // A new view-model for each case keeps fields and attachments of the previous one from
        // making canSend() true.
        vm = std::make_unique<ComposeViewModel>(env->app());
        vm->setText(c.text);
        vm->setUrl(c.url);
        vm->setTitle(c.title);
        if (c.withFile) vm->attachPaths({path});
        EXPECT_EQ(vm->canSend(), c.expected) << c.name;
    }
    // A title alone cannot be queued either.
    vm = std::make_unique<ComposeViewModel>(env->app());
    // The queue applies the same rule as sending: a title does not count as content, so the form
    // reports that there is nothing to queue.
    vm->setTitle(QStringLiteral("Only a title"));
    vm->queueDraft();
    EXPECT_EQ(s(status().toastText()), "Nothing to queue");
    EXPECT_EQ(env->app().queue().queuedCount(), 0);
}

TEST_F(ComposeTest, ASavedDefaultRetentionReachesAnOpenFormAtOnce) {
    vm = std::make_unique<ComposeViewModel>(env->app());
    const QString locale = env->app().shell()->uiLocale();
    // Builds the expected label the way the form shows it, with the translated duration wrapped in
    // the text that marks the default. Comparing with it shows both which entry is marked and that
    // the mark has left the former one.
    const auto marked = [&](const char* key) {
        return app::t(locale, QStringLiteral("expires.defaultMark"), {{QStringLiteral("label"), app::t(locale, QString::fromLatin1(key))}});
    };
    // Without a saved choice the retention is seven days: 7 × 86,400 = 604,800 seconds. The
    // indices used below are 0 for one day, 1 for seven and 2 for thirty.
    EXPECT_EQ(vm->expiresIn(), 604'800);
    EXPECT_EQ(vm->expiresLabels(), QStringList({app::t(locale, QStringLiteral("expires.oneDay")), marked("expires.sevenDays"),
                                                app::t(locale, QStringLiteral("expires.thirtyDays"))}));

    SettingsViewModel settings(env->app());
    settings.setExpiresIndex(2);
    runTask(settings.doSave());
    ASSERT_EQ(settings.saveError(), QString());
    EXPECT_EQ(vm->expiresIn(), 2'592'000) << "the open form follows the saved default";
    EXPECT_EQ(vm->expiresLabels().at(2), marked("expires.thirtyDays"));
    EXPECT_EQ(vm->expiresLabels().at(1), app::t(locale, QStringLiteral("expires.sevenDays")));

    // A retention picked for this draft is the user's: a later default does not override it.
    vm->setExpiresIndex(0);
    // The default returns to seven days. The value stays at one day, because it was picked by
    // hand, while the mark moves to seven days: the mark follows the settings even when the choice
    // no longer does.
    settings.setExpiresIndex(1);
    runTask(settings.doSave());
    EXPECT_EQ(vm->expiresIn(), 86'400);
    EXPECT_EQ(vm->expiresLabels().at(1), marked("expires.sevenDays"));
}

TEST_F(ComposeTest, DraftFollowsTheFormAndTheSignInState) {
    const QString a = writeFile(QStringLiteral("a.txt"), "aaa");
    const QString b = writeFile(QStringLiteral("b.pdf"), "%PDF-1.4 bbbb");
    struct Case {
        const char* name;
        bool signedIn;
        qint64 chosen;
        std::int64_t expectedExpires;
        bool passwordSent;
    };
    // A new form starts with the retention chosen in the settings.
    AppSettings settings = env->session().settings().load();
    // The default is saved before a view-model is built, because the test looks at what a new form
    // starts with. Thirty days are 2,592,000 seconds.
    settings.defaultExpiresIn = 2'592'000;
    env->session().settings().save(settings);
    EXPECT_EQ(ComposeViewModel(env->app()).expiresIn(), 2'592'000);

    const QList<Case> cases = {
        {"signed out: one day, no password", false, 2'592'000, 86'400, false},
        {"signed in: the choice and the password", true, 2'592'000, 2'592'000, true},
    };
    // The order of the cases matters: signing in is not undone, so the signed-out case has to come
    // first.
    for (const Case& c : cases) {
        if (c.signedIn) signIn();
        vm = std::make_unique<ComposeViewModel>(env->app());
        // The blanks around the text, the link and the title are there to be trimmed. Those around
        // the password must survive, since a password may contain them.
        vm->setText(QStringLiteral("  body text \n"));
        vm->setUrl(QStringLiteral(" https://example.com/x "));
        vm->setTitle(QStringLiteral("\tA title "));
        vm->setPassword(QStringLiteral(" secret "));
        vm->setExpiresIndex(2); // 30 days
        // The form keeps showing thirty days to someone signed out. The draft alone is brought
        // down to one day, so the choice is still there after signing in.
        EXPECT_EQ(vm->expiresIn(), c.chosen);
        vm->attachPaths({a, b, a}); // the same path and name attaches once
        const ShareDraft draft = vm->buildDraft();
        EXPECT_EQ(draft.clientShareId, vm->draftId()) << c.name;
        // The creation time is compared with the environment's clock in milliseconds and may
        // differ by up to a minute.
        EXPECT_NEAR(double(draft.createdAt), double(env->now()), 60'000) << c.name;
        EXPECT_EQ(draft.text, QStringLiteral("body text")) << c.name;
        EXPECT_EQ(draft.url, QStringLiteral("https://example.com/x")) << c.name;
        EXPECT_EQ(draft.title, QStringLiteral("A title")) << c.name;
        EXPECT_EQ(draft.expiresIn, c.expectedExpires) << c.name;
        // A password is sent as typed, never trimmed.
        EXPECT_EQ(draft.password, c.passwordSent ? std::optional<QString>(QStringLiteral(" secret ")) : std::nullopt) << c.name;
        ASSERT_EQ(draft.files.size(), 2) << c.name;
        EXPECT_EQ(draft.files[0].path, a);
        EXPECT_EQ(draft.files[0].name, QStringLiteral("a.txt"));
        EXPECT_EQ(draft.files[0].size, 3);
        EXPECT_EQ(draft.files[0].mime, QStringLiteral("text/plain"));
        EXPECT_EQ(draft.files[1].mime, QStringLiteral("application/pdf"));
        // "aaa" has 3 bytes and "%PDF-1.4 bbbb" has 13, which gives the 16 B. The repeated path
        // adds neither a file nor bytes.
        EXPECT_EQ(s(vm->filesSummary()), "2 files in total · 16 B") << c.name;
        EXPECT_EQ(s(vm->expiresBadge()), c.signedIn ? "Retention: 30 days" : "Retention: 1 day") << c.name;
    }
    // Empty fields are left out.
    vm = std::make_unique<ComposeViewModel>(env->app());
    vm->setUrl(QStringLiteral("https://example.com"));
    const ShareDraft linkOnly = vm->buildDraft();
    // Fields left blank must be absent from the draft and not present as empty strings.
    EXPECT_FALSE(linkOnly.text);
    EXPECT_FALSE(linkOnly.title);
    EXPECT_FALSE(linkOnly.password);
    EXPECT_TRUE(linkOnly.files.isEmpty());
}

TEST_F(ComposeTest, FilesThatCannotBeReadAreReportedAndTheOthersAttach) {
    const QString good = writeFile(QStringLiteral("good.txt"), "ok");
    // One path does not exist and another is a directory, placed before and after the good one, so
    // neither kind of failure may stop the rest from attaching.
    vm->attachPaths({dir.filePath(QStringLiteral("missing.txt")), good, dir.path()});
    ASSERT_EQ(vm->fileCount(), 1);
    EXPECT_EQ(vm->fileList().files().front().path, good);
    EXPECT_EQ(status().toastKind(), QStringLiteral("error"));
    // The opening words follow the language of the interface, while the reason after the colon is
    // passed on as it was given.
    EXPECT_TRUE(status().toastText().startsWith(QStringLiteral("Could not read the file: 不是普通文件："))) << s(status().toastText());

    // The file chooser's answer attaches in order, without duplicates.
    env->host().pickedFiles = {{good, QStringLiteral("good.txt"), 2}, {good, QStringLiteral("other name.txt"), 2}};
    runTask(vm->doChooseFiles());
    ASSERT_EQ(vm->fileCount(), 2);
    EXPECT_EQ(vm->fileList().files()[1].name, QStringLiteral("other name.txt"));
    vm->removeFile(0);
    ASSERT_EQ(vm->fileCount(), 1);
    EXPECT_EQ(vm->fileList().files()[0].name, QStringLiteral("other name.txt"));
}

TEST_F(ComposeTest, DroppedFilesAndComposeTextComeFromTheShell) {
    const QString dropped = writeFile(QStringLiteral("dropped.txt"), "dropped");
    // The shell's list is taken over while the signal is being emitted, so the file is already
    // attached on the next line. Taking it also empties the list, which keeps it from being
    // attached again.
    Q_EMIT env->host().filesDropped({dropped}, std::nullopt);
    ASSERT_EQ(vm->fileCount(), 1);
    EXPECT_TRUE(env->app().shell()->composeFiles().isEmpty()) << "consumed";

    // The text takes the same route: the view-model copies it into the empty form and clears it in
    // the shell.
    env->app().shell()->setComposeText(QStringLiteral("from a link"));
    EXPECT_EQ(vm->text(), QStringLiteral("from a link"));
    EXPECT_TRUE(env->app().shell()->composeText().isEmpty());
    // A later link never replaces what is written.
    env->app().shell()->setComposeText(QStringLiteral("another"));
    EXPECT_EQ(vm->text(), QStringLiteral("from a link"));
}

// Needs neither app nor service, since the message is made from the details, the language and the
// sign-in state alone. An explicit loginRequired decides; without it the sign-in state does, so a
// signed-in user may still be asked to sign in. Anonymous texts fill in the known limit, giving
// 3/5 when only the count came. For an account an unknown count shows as "?/100", and with neither
// number the brackets are dropped.
TEST(ComposeQuota, TextsFollowTheDetails) {
    struct Case {
        const char* locale;
        bool loggedIn;
        core::Details details;
        const char* expected;
        bool needsLogin;
    };
    const QList<Case> cases = {
        {"en", false, {{"activeCount", "5"}, {"activeLimit", "5"}, {"loginRequired", "true"}},
         "Anonymous sharing keeps at most 5 active shares (24 hours) and you have reached the limit (5/5). Sign in to "
         "Norv to continue; your content is still on the page.",
         true},
        {"en", false, {{"activeCount", "3"}},
         "Anonymous sharing keeps at most 5 active shares (24 hours) and you have reached the limit (3/5). Sign in to "
         "Norv to continue; your content is still on the page.",
         true},
        {"en", false, {},
         "Anonymous sharing keeps at most 5 active shares (24 hours) and you have reached the limit. Sign in to Norv to "
         "continue; your content is still on the page.",
         true},
        {"en", true, {{"activeLimit", "100"}},
         "You have reached the share limit (?/100). Upgrade your plan or delete older content and try again.", false},
        {"en", true, {{"activeCount", "20"}, {"activeLimit", "20"}, {"loginRequired", "false"}},
         "You have reached the share limit (20/20). Upgrade your plan or delete older content and try again.", false},
        {"en", true, {}, "You have reached the share limit. Upgrade your plan or delete older content and try again.", false},
        {"en", true, {{"activeCount", "2"}, {"loginRequired", "true"}},
         "Anonymous sharing keeps at most 5 active shares (24 hours) and you have reached the limit (2/5). Sign in to "
         "Norv to continue; your content is still on the page.",
         true},
        // The counts are texts: no plural form is chosen for them.
        {"zh", true, {{"activeCount", "1"}, {"activeLimit", "1"}}, "已达到分享上限（1/1）。请升级套餐或删除旧内容后重试。", false},
    };
    for (const Case& c : cases) {
        const QuotaMessage message = composeQuotaMessage(QString::fromUtf8(c.locale), c.details, c.loggedIn);
        EXPECT_EQ(s(message.text), c.expected);
        EXPECT_EQ(message.needsLogin, c.needsLogin) << c.expected;
    }
}

TEST_F(ComposeTest, TheSixthAnonymousShareExplainsTheQuotaAndKeepsTheDraft) {
    // Uses up the whole anonymous quota with real publications, so the refusal that follows is the
    // service's own. Each round must succeed, or the next attempt would not be the one over the
    // limit.
    for (int i = 0; i < core::ANON_QUOTA_LIMIT; ++i) {
        vm->setText(QStringLiteral("anonymous note %1").arg(i));
        runTask(vm->doPublish());
        ASSERT_TRUE(vm->hasResult()) << i << " " << s(vm->lastError());
        // A text share is named as one, though the service files it as a document.
        EXPECT_TRUE(vm->resultKindText().startsWith(QStringLiteral("Text · "))) << s(vm->resultKindText());
    }
    vm->setText(QStringLiteral("the sixth"));
    const QString draftId = vm->draftId();
    runTask(vm->doPublish());
    EXPECT_FALSE(vm->hasResult());
    EXPECT_FALSE(vm->sending());
    const std::string expected = "Anonymous sharing keeps at most 5 active shares (24 hours) and you have reached the limit "
                                 "(5/5). Sign in to Norv to continue; your content is still on the page.";
    EXPECT_EQ(s(vm->lastError()), expected);
    EXPECT_TRUE(vm->needsLogin());
    EXPECT_EQ(status().toastKind(), QStringLiteral("error"));
    EXPECT_EQ(s(status().toastText()), expected);
    EXPECT_EQ(vm->text(), QStringLiteral("the sixth"));
    // The draft keeps its id after the refusal; the queued entry further down is expected to carry
    // the same one.
    EXPECT_EQ(vm->draftId(), draftId);

    // The message follows the language.
    env->app().shell()->setLocale(QStringLiteral("de"));
    EXPECT_NE(s(vm->lastError()), expected);
    EXPECT_TRUE(vm->lastError().contains(QStringLiteral("(5/5)")));
    // The language goes back to English because the comparisons below are made with English texts.
    env->app().shell()->setLocale(QStringLiteral("en"));

    // The failed attempt is queued with its error, and the form starts a new draft: its text, error
    // and id went with the queued one.
    vm->queueDraft();
    // The queue entry takes over the draft's id, text and error. The form gets a new id at the
    // same time, which is why the next draft becomes a second entry and does not overwrite this
    // one.
    QList<QueuedEntry> queued = env->app().queue().listQueued();
    ASSERT_EQ(queued.size(), 1);
    EXPECT_EQ(queued.front().clientShareId, draftId);
    EXPECT_EQ(queued.front().text, QStringLiteral("the sixth"));
    EXPECT_EQ(queued.front().lastError, QString::fromStdString(expected));
    EXPECT_EQ(status().queueSize(), 1);
    EXPECT_EQ(s(status().toastText()), "Added to the offline queue; retry it from the Offline queue page");
    EXPECT_EQ(vm->text(), QString());
    EXPECT_EQ(vm->lastError(), QString());
    EXPECT_FALSE(vm->needsLogin());
    EXPECT_NE(vm->draftId(), draftId);
    // Queueing the empty form adds nothing; a new draft is a second entry, not a replacement.
    vm->queueDraft();
    EXPECT_EQ(s(status().toastText()), "Nothing to queue");
    vm->setText(QStringLiteral("the seventh"));
    vm->queueDraft();
    queued = env->app().queue().listQueued();
    ASSERT_EQ(queued.size(), 2);
    EXPECT_EQ(status().queueSize(), 2);

    // Signing in clears the sign-in need, and the refusal that asked for it.
    vm->setText(QStringLiteral("the eighth"));
    // The quota is still used up, so this attempt is refused as well and brings the need to sign
    // in back.
    runTask(vm->doPublish());
    ASSERT_TRUE(vm->needsLogin());
    // No call is made on the view-model here: it has to react to the status store when signIn
    // refreshes it.
    signIn();
    EXPECT_FALSE(vm->needsLogin());
    EXPECT_EQ(vm->lastError(), QString());
    EXPECT_EQ(vm->text(), QStringLiteral("the eighth")) << "the draft stays";
}

TEST_F(ComposeTest, APublishedShareShowsItsResultAndClearsWhatWasSent) {
    const QByteArray content = "plain words for the share\n";
    const QString path = writeFile(QStringLiteral("note.txt"), content);
    vm->setTitle(QStringLiteral("Notes"));
    vm->attachPaths({path});
    // The spy counts emissions, so a second signal for the same share would fail the check for
    // exactly one.
    QSignalSpy published(vm.get(), &ComposeViewModel::published);
    const QString draftId = vm->draftId();
    runTask(vm->doPublish());
    ASSERT_TRUE(vm->hasResult()) << s(vm->lastError());
    EXPECT_EQ(published.size(), 1);
    // A copy is taken, so the later comparisons do not depend on what the view-model does with its
    // result.
    const core::PublishResult result = *vm->result();
    // A file without a text is published as a document. Fetching the short URL shows that the
    // service stored the same bytes.
    EXPECT_EQ(result.kind, QStringLiteral("doc"));
    EXPECT_TRUE(result.anonymous);
    EXPECT_EQ(fetch(result.shortUrl), content);
    EXPECT_EQ(s(status().toastText()), "File share created");
    EXPECT_EQ(s(vm->resultHeading()), "Share created");
    EXPECT_EQ(s(vm->resultKindText()), "File · Notes");
    EXPECT_EQ(s(vm->resultOwnerText()), "Anonymous (claimable after signing in) · Pending claim");
    EXPECT_EQ(s(vm->consoleButtonText()), "My files (console)");
    EXPECT_EQ(vm->progressPercent(), 0) << "no progress is left behind once the share is published";
    EXPECT_FALSE(vm->sending());
    // The form is ready for the next share; the retention stays.
    EXPECT_TRUE(vm->title().isEmpty());
    EXPECT_EQ(vm->fileCount(), 0);
    // A new id marks the cleared form as another share; with the old one it could be taken for the
    // one just sent.
    EXPECT_NE(vm->draftId(), draftId);
    EXPECT_EQ(recordCount(), 1);

    // Open and console go through the host's opener.
    runTask(vm->doOpenResult());
    runTask(vm->doOpenConsole());
    // The two calls are recorded in order, first the short URL, then the console page.
    ASSERT_EQ(env->host().openedPages.size(), 2);
    EXPECT_EQ(env->host().openedPages[0], result.shortUrl);
    EXPECT_TRUE(env->host().openedPages[1].endsWith(QStringLiteral("/console/docs"))) << s(env->host().openedPages[1]);
    // When the opener fails, its message becomes the notice as it stands, without being
    // translated.
    env->host().openFailure = QStringLiteral("无法打开浏览器");
    runTask(vm->doOpenResult());
    EXPECT_EQ(s(status().toastText()), "无法打开浏览器");

    // Without a clipboard that takes the text, the copy reports its failure.
    vm->copyLink();
    EXPECT_EQ(s(status().toastText()), "Copy failed — select the link text manually");
}

TEST_F(ComposeTest, TheResultLeavesOnceTheNextDraftHasContent) {
    // Clearing the form after the publish keeps the result; what the user adds next starts a new share,
    // and the old link would read as its result. (Signed in: six anonymous shares pass the quota.)
    signIn();
    // The edits are kept as functions because they must run after the publication in each round.
    // Blank text and a password alone are no content, as for canSend(), so the result stays; the
    // other four edits begin a new share.
    const struct {
        const char* name;
        std::function<void()> edit;
        bool keepsResult;
    } cases[] = {
        {"blank text", [&] { vm->setText(QStringLiteral("  \n")); }, true},
        {"a password", [&] { vm->setPassword(QStringLiteral("secret")); }, true},
        {"text", [&] { vm->setText(QStringLiteral("the next one")); }, false},
        {"a title", [&] { vm->setTitle(QStringLiteral("Next")); }, false},
        {"a link", [&] { vm->setUrl(QStringLiteral("https://example.com/next")); }, false},
        {"a file", [&] { vm->attachPaths({writeFile(QStringLiteral("next.txt"), "next")}); }, false},
    };
    for (const auto& c : cases) {
        // The previous round's edit is still in the form. It is cleared so that each round
        // publishes just the one text, without a leftover password, title or file.
        vm->setText(QString());
        vm->setUrl(QString());
        vm->setTitle(QString());
        vm->setPassword(QString());
        while (vm->fileCount() > 0) vm->removeFile(0);
        vm->setText(QStringLiteral("published first"));
        runTask(vm->doPublish());
        ASSERT_TRUE(vm->hasResult()) << c.name << " " << s(vm->lastError());
        EXPECT_EQ(s(status().toastText()), "Share created") << "a text alone is no file share";
        EXPECT_TRUE(vm->text().isEmpty()) << c.name;
        c.edit();
        EXPECT_EQ(vm->hasResult(), c.keepsResult) << c.name;
    }
}

TEST_F(ComposeTest, ExportWritesTheResultWithoutTheClaimToken) {
    vm->setUrl(QStringLiteral("https://example.com/some/page"));
    runTask(vm->doPublish());
    ASSERT_TRUE(vm->hasResult()) << s(vm->lastError());
    const core::PublishResult result = *vm->result();
    // Only an anonymous share has something to leave out here. If no claim token existed, the
    // check at the end of the test would prove nothing.
    ASSERT_TRUE(result.claimToken.has_value());
    EXPECT_EQ(s(vm->resultHeading()), "Short link created");
    EXPECT_EQ(s(status().toastText()), "Short link created");

    // Cancelling the save dialog ends the export silently.
    status().dismissToast();
    runTask(vm->doExportResult());
    EXPECT_FALSE(status().hasToast());

    const QString target = dir.filePath(QStringLiteral("out.json"));
    env->host().savePath = target;
    runTask(vm->doExportResult());
    // The suggested name contains the slug, so exports of several shares do not get the same one.
    EXPECT_EQ(env->host().offeredSaveNames.last(), QStringLiteral("norv-share-") + result.slug + QStringLiteral(".json"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is compared byte by byte, which fixes the order of the fields, the two-space indent
    // and the absence of a final line break.
    const QByteArray expected = "{\n  \"kind\": \"link\",\n  \"slug\": \"" + result.slug.toUtf8() +
                                "\",\n  \"shortUrl\": \"" + result.shortUrl.toUtf8() + "\",\n  \"title\": \"" +
                                result.title.toUtf8() + "\",\n  \"anonymous\": true,\n  \"expiresAt\": " +
                                QByteArray::number(static_cast<qint64>(result.expiresAt)) + "\n}";
    EXPECT_EQ(file.readAll(), expected);
    // Since the file equals the expected bytes, it is enough to look for the token in these.
    EXPECT_FALSE(expected.contains(result.claimToken->toUtf8()));
    EXPECT_EQ(status().toastText(), QStringLiteral("Saved to ") + target);
}

TEST(ComposeExport, BytesAndFileNames) {
    core::PublishResult result;
    result.kind = QStringLiteral("doc");
    result.slug = QStringLiteral("aB3_x-9");
    result.shortUrl = QStringLiteral("http://127.0.0.1:8787/aB3_x-9");
    // The title holds a quotation mark, a backslash and a line break, which JSON has to escape,
    // and two Japanese characters, which stay as UTF-8. The claim token is set only to show that
    // it does not appear in the output.
    result.title = QStringLiteral("Quote \" back\\slash\n日本");
    result.anonymous = false;
    result.claimToken = QStringLiteral("nct_secret");
    result.expiresAt = 1741338300000;
    EXPECT_EQ(exportResultJson(result),
              QByteArray("{\n  \"kind\": \"doc\",\n  \"slug\": \"aB3_x-9\",\n  \"shortUrl\": \"http://127.0.0.1:8787/aB3_x-9\",\n"
                         "  \"title\": \"Quote \\\" back\\\\slash\\n日本\",\n  \"anonymous\": false,\n"
                         "  \"expiresAt\": 1741338300000\n}"));

    // Of the slug only ASCII letters, digits, underscores and hyphens are kept. "../../etc/passwd"
    // loses its dots and slashes and becomes "etcpasswd", so a slug cannot lead out of the chosen
    // folder. If nothing is left, the name is just the prefix and the extension.
    const QList<std::pair<QString, QString>> names = {
        {QStringLiteral("aB3_x-9"), QStringLiteral("norv-share-aB3_x-9.json")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("norv-share-etcpasswd.json")},
        {QStringLiteral(".hidden name\n"), QStringLiteral("norv-share-hiddenname.json")},
        {QStringLiteral("日本"), QStringLiteral("norv-share-.json")},
    };
    for (const auto& [slug, name] : names) EXPECT_EQ(exportFileName(slug), name) << s(slug);
}

TEST_F(ComposeTest, AFailureKeepsEverythingAndCanBeQueued) {
    // The link has no scheme and is refused. The text beside it would be enough for a share, yet
    // the draft is not published without its link.
    vm->setUrl(QStringLiteral("example.com"));
    vm->setText(QStringLiteral("with a bad link"));
    runTask(vm->doPublish());
    EXPECT_FALSE(vm->hasResult());
    EXPECT_EQ(s(vm->lastError()), "Not a valid web address: example.com");
    EXPECT_FALSE(vm->needsLogin());
    EXPECT_EQ(s(status().toastText()), "Not a valid web address: example.com");
    EXPECT_EQ(vm->url(), QStringLiteral("example.com"));
    EXPECT_EQ(recordCount(), 0);

    // A new attempt starts clean.
    vm->setUrl(QString());
    runTask(vm->doPublish());
    EXPECT_TRUE(vm->hasResult());
    EXPECT_TRUE(vm->lastError().isEmpty());
}

TEST_F(ComposeTest, AFormShownSignedInNeverPublishesAnonymously) {
    signIn();
    vm->setText(QStringLiteral("meant for my account"));
    vm->setPassword(QStringLiteral("pass1234"));
    // The stored sign-in disappears behind the window's back (another process signed out).
    runTask(env->session().signOut());
    // This is the precondition of the test: the form must still believe it is signed in.
    ASSERT_TRUE(status().loggedIn());
    // Publishing has to go by the stored sign-in, not by the status on the page. An anonymous
    // draft leaves the password out, so carrying on would put the text online without the
    // protection that was asked for.
    runTask(vm->doPublish());
    EXPECT_FALSE(vm->hasResult());
    EXPECT_TRUE(vm->needsLogin());
    EXPECT_EQ(s(vm->lastError()), "Sign in to share.");
    EXPECT_EQ(vm->text(), QStringLiteral("meant for my account"));
    EXPECT_EQ(vm->password(), QStringLiteral("pass1234"));
    EXPECT_EQ(recordCount(), 0);
}

TEST_F(ComposeTest, ALongBodyAsksBeforeItIsCut) {
    // 20,000 one-byte characters are more than the 16 KiB limit of 16,384 bytes.
    const QString longText = QString(20'000, QLatin1Char('x'));
    struct Case {
        const char* name;
        bool accept;
    };
    // Declining comes first, so that no record exists yet when it is checked; the accepted round
    // then brings the count to exactly one.
    for (const Case& c : {Case{"declined", false}, Case{"accepted", true}}) {
        env->host().confirmations.clear();
        env->host().confirmAnswer = c.accept;
        vm->setText(longText);
        runTask(vm->doPublish());
        ASSERT_EQ(env->host().confirmations.size(), 1) << c.name;
        const ConfirmRequest& asked = env->host().confirmations.front();
        EXPECT_EQ(s(asked.text), "The body is 20 KB, but the service keeps at most 16 KiB of it. Publish only the first 16 KiB?");
        EXPECT_EQ(s(asked.okText), "Publish the first 16 KiB");
        EXPECT_EQ(s(asked.cancelText), "Cancel");
        EXPECT_FALSE(vm->sending()) << c.name;
        EXPECT_EQ(vm->hasResult(), c.accept) << c.name;
        EXPECT_EQ(recordCount(), c.accept ? 1 : 0) << c.name;
        // Declined or cut, the whole body stays on the page.
        EXPECT_EQ(vm->text(), longText) << c.name;
        EXPECT_TRUE(vm->lastError().isEmpty()) << c.name;
        if (c.accept) {
            const QByteArray served = fetch(vm->result()->shortUrl);
            // A run of 17,000 characters is longer than the limit, so it could be found only if
            // the full 20,000 had been stored. The shorter run shows that the page does hold the
            // body.
            EXPECT_TRUE(served.contains(QByteArray(1000, 'x')));
            EXPECT_FALSE(served.contains(QByteArray(17'000, 'x'))) << "published cut, as the prompt said";
        }
    }
    // A body within the limit is not asked about.
    env->host().confirmations.clear();
    // Exactly 16,384 bytes, the largest body that is sent without a question. As nothing is cut,
    // the form is cleared as usual.
    vm->setText(QString(16'384, QLatin1Char('y')));
    runTask(vm->doPublish());
    EXPECT_TRUE(env->host().confirmations.isEmpty());
    EXPECT_TRUE(vm->text().isEmpty());
}

TEST_F(ComposeTest, AFileThatGrewIsPublishedWhole) {
    const QString path = writeFile(QStringLiteral("growing.txt"), "short\n");
    vm->attachPaths({path});
    // Six bytes are noted when the file is attached. The file is then rewritten far longer, so an
    // upload that trusted the noted size would send only the beginning.
    ASSERT_EQ(vm->fileList().files().front().size, 6);
    QByteArray whole = "short\n";
    for (int i = 0; i < 20'000; ++i) whole += "line " + QByteArray::number(i) + "\n";
    writeFile(QStringLiteral("growing.txt"), whole);
    runTask(vm->doPublish());
    ASSERT_TRUE(vm->hasResult()) << s(vm->lastError());
    EXPECT_EQ(fetch(vm->result()->shortUrl), whole);
}

TEST_F(ComposeTest, CancelLeavesTheDraftAndNoError) {
    // Signing in comes first because a file of this size is over the anonymous limit and would be
    // refused before any upload.
    signIn();
    // Large enough that the upload reports progress before it ends, even on a fast loopback.
    const QString big = writeFile(QStringLiteral("big.bin"), QByteArray(80 * 1024 * 1024, 'b'));
    vm->setText(QStringLiteral("with a big file"));
    vm->attachPaths({big});
    const QString draftId = vm->draftId();

    // Cancelled once bytes are going out, before the upload ends.
    bool sawPreparing = false;
    bool cancelled = false;
    // The handler runs while doPublish() is still under way, so it can look at the states in
    // between and cancel from there. It notes the preparing phase, which comes before the upload.
    QObject::connect(vm.get(), &ComposeViewModel::progressChanged, vm.get(), [&] {
        if (vm->preparing()) sawPreparing = true;
        // The bounds leave out both ends: at 0 nothing has gone out, and at 1 there is no upload
        // left to cancel. The flag limits this to one call, since more progress signals may
        // follow.
        if (!cancelled && vm->sending() && !vm->preparing() && vm->progress() > 0 && vm->progress() < 1) {
            cancelled = true;
            EXPECT_EQ(s(vm->createLabel()), "Uploading…");
            EXPECT_TRUE(vm->progressDetail().contains(QStringLiteral(" of "))) << s(vm->progressDetail());
            vm->cancel();
        }
    });
    runTask(vm->doPublish());
    EXPECT_TRUE(sawPreparing);
    // If the upload had ended too quickly, nothing would have been cancelled, and this message
    // says so before the checks below fail for a less obvious reason.
    ASSERT_TRUE(cancelled) << "the upload reported no progress between its start and its end";
    EXPECT_FALSE(vm->sending());
    EXPECT_FALSE(vm->hasResult());
    EXPECT_TRUE(vm->lastError().isEmpty());
    EXPECT_FALSE(vm->needsLogin());
    // Cancelling is the user's own choice, so it must not be reported as an error. Text, file and
    // id stay, ready for another attempt.
    EXPECT_NE(status().toastKind(), QStringLiteral("error"));
    EXPECT_EQ(vm->text(), QStringLiteral("with a big file"));
    EXPECT_EQ(vm->fileCount(), 1);
    EXPECT_EQ(vm->draftId(), draftId);
    EXPECT_EQ(vm->progress(), 0);
    EXPECT_EQ(recordCount(), 0);

    // Cancelled before anything went out.
    vm->publish();
    EXPECT_TRUE(vm->sending());
    EXPECT_FALSE(vm->canSend());
    vm->cancel();
    // The event loop has to run for the cancelled task to finish, so the test waits with qWaitFor,
    // for up to a minute.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending(); }, 60'000));
    EXPECT_TRUE(vm->lastError().isEmpty());
    EXPECT_EQ(vm->fileCount(), 1);
}

// The app in front of the stand-in through a fault proxy, its compose form holding one file of the
// given size (sent as an anonymous document).
struct ProxiedCompose {
    // The order of these members is needed: the proxy is built from the service's port and the app
    // from the proxy's address. Destruction runs the other way round, so the view-model goes first
    // and the service last.
    test::InProcessService service;
    test::FaultProxy proxy{service.port()};
    test::AppEnv env{proxy.apiBase()};
    QTemporaryDir dir;
    std::unique_ptr<ComposeViewModel> vm;

    explicit ProxiedCompose(qsizetype fileBytes) {
        runTask(env.app().start());
        vm = std::make_unique<ComposeViewModel>(env.app());
        const QString path = dir.filePath(QStringLiteral("upload.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(fileBytes, 'u'));
        // The file is closed before it is attached, because its size is read then and buffered
        // bytes might not be on disk yet.
        file.close();
        vm->attachPaths({path});
    }
};

// A refusal that comes after the files went up: the error explains it, and the progress bar does not
// stay behind at the point the upload reached (full, it would read as done).
TEST(ComposeRefusal, AfterTheUploadLeavesTheDraftAndNoBarBehind) {
    ProxiedCompose compose(512 * 1024);
    test::FaultProxy& proxy = compose.proxy;
    ComposeViewModel& vm = *compose.vm;
    vm.setText(QStringLiteral("refused at the end"));
    // The progress is back at 0 when doPublish() returns, so the highest value has to be caught on
    // the way. Without it, a bar that never moved would pass the test as well.
    double furthest = 0;
    QObject::connect(&vm, &ComposeViewModel::progressChanged, &vm, [&] {
        if (!vm.preparing()) furthest = std::max(furthest, vm.progress());
    });

    // The fault is limited to the path for anonymous documents, so other requests go through the
    // proxy as usual.
    proxy.setFault(test::Fault::ServerErrorJson, "/api/v1/anon/docs");
    runTask(vm.doPublish());
    // Proves that the refusal came from the fault. More than one is allowed, since a request may
    // be repeated.
    EXPECT_GE(proxy.faulted(), 1);
    EXPECT_FALSE(vm.hasResult());
    EXPECT_FALSE(vm.lastError().isEmpty());
    EXPECT_GT(furthest, 0) << "the upload reported no progress";
    // The bar is reset although the attempt failed, while the text and the file below are kept for
    // the next one.
    EXPECT_EQ(vm.progress(), 0);
    EXPECT_FALSE(vm.sending());
    EXPECT_EQ(vm.text(), QStringLiteral("refused at the end"));
    EXPECT_EQ(vm.fileCount(), 1);
}

// The service answers slowly after the last byte: the page says the service is finishing instead of
// standing at 100 %, shows bytes of the total while they go out, and leaves no bar once done.
TEST(ComposeProgress, BytesWhileSendingThenFinishingThenNothing) {
    ProxiedCompose compose(2 * 1024 * 1024);
    test::FaultProxy& proxy = compose.proxy;
    ComposeViewModel& vm = *compose.vm;
    // Both lists take each text once, in the order they appeared, so they show the wordings used
    // and not how often progress was reported.
    QStringList details;
    QStringList labels;
    bool sawFinishing = false;
    QObject::connect(&vm, &ComposeViewModel::progressChanged, &vm, [&] {
        // Signals from before the upload and after its end are passed over, since other texts
        // apply there.
        if (!vm.sending() || vm.preparing()) return;
        if (!details.contains(vm.progressDetail())) details << vm.progressDetail();
        if (!labels.contains(vm.createLabel())) labels << vm.createLabel();
        if (vm.processing()) {
            sawFinishing = true;
            EXPECT_EQ(vm.createLabel(), QStringLiteral("Finishing…"));
            EXPECT_EQ(vm.progressDetail(), QStringLiteral("Everything is sent; the service is storing the share…"));
        }
    });
    proxy.setFault(test::Fault::SlowDrip, "/api/v1/anon/docs");
    runTask(vm.doPublish());
    ASSERT_TRUE(vm.hasResult()) << vm.lastError().toStdString();
    // The checks in the handler run only if the finishing phase occurs, so this one makes sure
    // that it did.
    EXPECT_TRUE(sawFinishing) << "the wait for the service's answer was shown as uploading";
    // While bytes went out: "<sent> of 2.0 MB", and the button's label never carried a changing figure.
    EXPECT_TRUE(std::any_of(details.begin(), details.end(),
                            [](const QString& d) { return d.contains(QStringLiteral(" of 2.0 MB")); }))
        << details.join(u'|').toStdString();
    for (const QString& label : labels)
        EXPECT_TRUE(label == QStringLiteral("Uploading…") || label == QStringLiteral("Finishing…")) << label.toStdString();
    // Done: nothing of the progress is left.
    EXPECT_FALSE(vm.sending());
    EXPECT_EQ(vm.progress(), 0);
    EXPECT_FALSE(vm.processing());
    EXPECT_EQ(vm.progressDetail(), QString());
    EXPECT_EQ(vm.createLabel(), QStringLiteral("Create share"));
}

// Signed out, a file over the anonymous limit is refused before a byte is sent: the message names the
// size, the limit and the sign-in; the queue is not offered (a retry could not succeed). Signed in, the
// same file goes.
TEST_F(ComposeTest, AFileOverTheAnonymousLimitIsRefusedBeforeSending) {
    // One MiB over the limit, which the message states as 11 MB against 10 MB.
    const QString big = writeFile(QStringLiteral("site-video.mp4"), QByteArray(core::ANON_MAX_FILE_BYTES + 1024 * 1024, 'v'));
    vm->attachPaths({big});
    runTask(vm->doPublish());
    EXPECT_FALSE(vm->hasResult());
    EXPECT_EQ(s(vm->lastError()),
              "“site-video.mp4” is 11 MB; signed out, a file may be at most 10 MB. Sign in to share larger files.");
    EXPECT_TRUE(vm->needsLogin());
    // The queue would send the same file again under the same limit; only signing in changes the
    // outcome.
    EXPECT_FALSE(vm->failureQueueable());
    EXPECT_EQ(recordCount(), 0);
    EXPECT_EQ(vm->fileCount(), 1) << "the draft stays";

    // Nothing is attached again: the draft kept from the refusal is published as it is, under the
    // account's higher limit.
    signIn();
    runTask(vm->doPublish());
    ASSERT_TRUE(vm->hasResult()) << s(vm->lastError());
}

// The drop zone names what one share may carry: the anonymous limit signed out, the plan's once the
// service has told it (the stand-in's hobby plan: 100 MiB). Over the plan's limit, a share is refused
// before sending, without a sign-in offer or the queue.
TEST_F(ComposeTest, TheDropZoneAndTheRefusalNameTheCurrentLimit) {
    // Both limits are named, on the size and on the sign-in that raises it, before any file is
    // chosen.
    EXPECT_EQ(s(vm->dropzoneHint()), "Signed out: up to 10 MB per share · sign in for larger files · multiple or "
                                     "mixed items are packed into one document");
    // Sizes are written as the language writes them, in the hint and in the attached files' rows.
    vm->attachPaths({writeFile(QStringLiteral("small.txt"), QByteArray(1536, 's'))});
    env->app().shell()->setLocale(QStringLiteral("fr"));
    // (French keeps the number and its unit together with a no-break space.)
    EXPECT_TRUE(vm->dropzoneHint().contains(QStringLiteral("10\u00a0Mo"))) << s(vm->dropzoneHint());
    // 1,536 bytes are 1.5 times 1,024. The list is asked again after each change of language, so
    // the size has to be put into words when it is read and not when the file is attached.
    EXPECT_EQ(vm->fileList().data(vm->fileList().index(0), ComposeFileList::SizeTextRole).toString(), QStringLiteral("1,5\u00a0Ko"));
    env->app().shell()->setLocale(QStringLiteral("en"));
    EXPECT_EQ(vm->fileList().data(vm->fileList().index(0), ComposeFileList::SizeTextRole).toString(), QStringLiteral("1.5 KB"));
    // The small file is removed so that the refusal below concerns the large one alone.
    vm->removeFile(0);
    signIn();
    // The plan's limit comes with a later answer of the service, so the hint may change a little
    // after the sign-in. The test waits for up to five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return vm->dropzoneHint().contains(QStringLiteral("100 MB")); }, 5000))
        << s(vm->dropzoneHint());
    EXPECT_EQ(s(vm->dropzoneHint()), "Your plan: up to 100 MB per share · up to 50 attachments · multiple or mixed "
                                     "items are packed into one document");

    // Sparse: the size is what counts, and nothing is read before the refusal.
    const QString big = dir.filePath(QStringLiteral("archive.iso"));
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One MiB above the plan's 100 MiB. Setting the length gives the file its size without writing
    // its content.
    ASSERT_TRUE(file.resize(101LL * 1024 * 1024));
    file.close();
    vm->attachPaths({big});
    runTask(vm->doPublish());
    EXPECT_FALSE(vm->hasResult());
    EXPECT_EQ(s(vm->lastError()), "“archive.iso” is 101 MB; your plan takes at most 100 MB per share.");
    // The user is signed in already, and a retry would meet the same limit, so neither way out is
    // offered.
    EXPECT_FALSE(vm->needsLogin());
    EXPECT_FALSE(vm->failureQueueable());
    EXPECT_EQ(recordCount(), 0);

    // Signed out again, the hint returns to the anonymous limit at once.
    runTask(env->session().signOut());
    // Signing out of the session does not reach the hint by itself; it changes with this refresh
    // of the status store.
    runTask(env->app().status()->refreshStatus());
    EXPECT_TRUE(s(vm->dropzoneHint()).starts_with("Signed out: up to 10 MB")) << s(vm->dropzoneHint());
}

TEST_F(ComposeTest, FilesAttachedDuringTheUploadStayAttached) {
    signIn();
    const QString first = writeFile(QStringLiteral("first.bin"), QByteArray(4 * 1024 * 1024, 'f'));
    const QString later = writeFile(QStringLiteral("later.txt"), "attached while the upload ran");
    vm->setText(QStringLiteral("first batch"));
    vm->attachPaths({first});
    bool attached = false;
    // The second file is attached as soon as sending begins, when the draft has already been
    // fixed. The flag keeps it to one time, because the signal is emitted again when sending ends.
    QObject::connect(vm.get(), &ComposeViewModel::sendingChanged, vm.get(), [&] {
        if (vm->sending() && !attached) {
            attached = true;
            vm->attachPaths({later});
        }
    });
    runTask(vm->doPublish());
    ASSERT_TRUE(vm->hasResult()) << s(vm->lastError());
    ASSERT_TRUE(attached);
    // After the publication only what was sent may be removed. Emptying the whole list would lose
    // the file that was added meanwhile, without it ever being shared.
    ASSERT_EQ(vm->fileCount(), 1);
    EXPECT_EQ(vm->fileList().files().front().path, later);
    EXPECT_TRUE(vm->text().isEmpty());
    // A share made while signed in belongs to the account, so nothing is left to claim.
    EXPECT_FALSE(vm->resultOwnerText().contains(QStringLiteral("Pending")));
    EXPECT_EQ(s(vm->resultOwnerText()), "Current account");
}
