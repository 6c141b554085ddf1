// The "New share" page in the real window: every language at both sizes, signed out and in, with files
// and a result shown, nothing cut off; keyboard-only use; and whole flows against the stand-in service
// in this process (drop → create → copy → fetch; a large upload with progress and a cancel).
#include "tests/ui/ui_fixture.h"
#include "tests/support/throttled_relay.h"

#include "app/compose_view_model.h"
#include "app/i18n.h"
#include "tests/support/run_task.h"

#include <QClipboard>
#include <QQmlContext>
#include <QQmlProperty>
#include <QFile>
#include <QGuiApplication>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <httplib.h>

using namespace norv;
using namespace norv::test;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

QByteArray fetch(const QString& url) {
    const QUrl parsed(url);
    httplib::Client client(parsed.host().toStdString(), parsed.port(80));
    client.set_follow_location(true);
    client.set_read_timeout(120, 0);
    const httplib::Result answer = client.Get(parsed.path(QUrl::FullyEncoded).toStdString());
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << "no page at " << s(url);
        return {};
    }
    return QByteArray::fromStdString(answer->body);
}

// The nearest item (itself included) whose object name says what it is on the compose page.
QString controlName(QQuickItem* item) {
    for (QQuickItem* p = item; p; p = p->parentItem())
        if (p->objectName().startsWith(QLatin1String("compose.")) || p->objectName().startsWith(QLatin1String("nav.")))
            return p->objectName();
    return {};
}

} // namespace

class ComposePage : public WindowTest {
protected:
    void open(int width = 1080, int height = 760, const QString& apiBase = QString()) {
        load(width, height, apiBase.isEmpty() ? service.apiBase() : apiBase);
        vm = qobject_cast<app::ComposeViewModel*>(env->app().shell()->pageModel(QStringLiteral("compose")));
        ASSERT_TRUE(vm);
        page = findItem(window->contentItem(), QStringLiteral("compose.page"));
        ASSERT_TRUE(page);
    }
    void signIn(const std::string& email = "ui-writer@example.com") {
        const auto tokens = service.account(email);
        runTask(env->session().setAccessToken(tokens.access, tokens.refresh, 3600));
        runTask(env->app().status()->refreshStatus());
        ASSERT_TRUE(env->app().status()->loggedIn());
    }
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    void writeLargeFile(const QString& path, qint64 bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray block(1024 * 1024, 'z');
        for (qint64 written = 0; written < bytes; written += block.size()) file.write(block);
    }
    QQuickItem* item(const QString& name) {
        QQuickItem* found = findItem(window->contentItem(), name);
        EXPECT_TRUE(found) << s(name);
        return found;
    }
    // Scrolls the control into view and clicks its middle, as a user would.
    void click(const QString& name) {
        QQuickItem* target = item(name);
        if (!target) return;
        QMetaObject::invokeMethod(page, "ensureVisible", Q_ARG(QVariant, QVariant::fromValue<QObject*>(target)));
        QTest::qWait(20);
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        ASSERT_TRUE(QRect(QPoint(0, 0), window->size()).contains(centre)) << s(name) << " is off screen";
        QTest::mouseClick(window, Qt::LeftButton, {}, centre);
    }
    // Every text problem of the page, scrolled to the top and then to the bottom.
    QStringList problemsWhileScrolling() {
        QQuickItem* flick = item(QStringLiteral("compose.scroll"));
        QStringList problems;
        for (const bool bottom : {false, true}) {
            const double contentHeight = flick->property("contentHeight").toDouble();
            flick->setProperty("contentY", bottom ? std::max(0.0, contentHeight - flick->height()) : 0.0);
            QTest::qWait(10);
            problems += layoutProblems(*window);
            for (const QString& text : visibleTexts(*window))
                if (text.startsWith(QLatin1String("compose.")) || text.startsWith(QLatin1String("common.")))
                    problems.append(QStringLiteral("raw key shown: ") + text);
        }
        flick->setProperty("contentY", 0.0);
        return problems;
    }

    InProcessService service;
    QTemporaryDir files;
    app::ComposeViewModel* vm = nullptr;
    QQuickItem* page = nullptr;
};

TEST_F(ComposePage, EveryLanguageFitsWithFilesAndAResult) {
    open();
    for (const bool signedIn : {false, true}) {
        if (signedIn) signIn();
        // A result on show, then a new draft with files.
        vm->setUrl(QStringLiteral("https://example.com/a/rather/long/path/that/needs/room/on/a/narrow/window?x=1"));
        runTask(vm->doPublish());
        ASSERT_TRUE(vm->hasResult()) << s(vm->lastError());
        vm->setText(QStringLiteral("Notes for the team"));
        vm->setTitle(QStringLiteral("Weekly notes"));
        vm->attachPaths({writeFile(QStringLiteral("a-file-with-a-rather-long-name-for-the-row.pdf"), "%PDF-1.4 x"),
                         writeFile(QStringLiteral("photo.png"), QByteArray(3000, 'p'))});
        for (const QString& locale : app::UI_LOCALES) {
            env->app().shell()->setLocale(locale);
            for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
                resize(size.width(), size.height());
                // The retention shown is the one that will be sent, in the current language.
                EXPECT_EQ(item(QStringLiteral("compose.expires"))->property("displayText").toString(),
                          signedIn ? app::t(locale, QStringLiteral("expires.defaultMark"),
                                            {{QStringLiteral("label"), app::t(locale, QStringLiteral("expires.sevenDays"))}})
                                   : app::t(locale, QStringLiteral("expires.oneDay")))
                    << locale.toStdString();
                const QStringList problems = problemsWhileScrolling();
                EXPECT_TRUE(problems.isEmpty()) << locale.toStdString() << " " << size.width() << (signedIn ? " signed in" : " signed out")
                                                << "\n" << problems.join(QLatin1Char('\n')).toStdString();
                if (locale == QLatin1String("en") || locale == QLatin1String("zh") || locale == QLatin1String("de"))
                    screenshot(QStringLiteral("compose-%1-%2-%3").arg(locale).arg(size.width()).arg(signedIn ? "in" : "out"));
            }
        }
        env->app().shell()->setLocale(QStringLiteral("en"));
        // The password field and a free retention appear only when signed in.
        EXPECT_EQ(findItem(window->contentItem(), QStringLiteral("compose.password")) != nullptr, signedIn);
        EXPECT_EQ(item(QStringLiteral("compose.expires"))->isEnabled(), signedIn);
        EXPECT_EQ(findItem(window->contentItem(), QStringLiteral("compose.expiresAnonHint")) != nullptr, !signedIn);
        vm->removeFile(1);
        vm->removeFile(0);
    }
}

TEST_F(ComposePage, TheKeyboardReachesEveryControl) {
    open();
    signIn();
    const auto tabAround = [&] {
        item(QStringLiteral("compose.body"))->forceActiveFocus();
        QSet<QString> reached;
        for (int i = 0; i < 40; ++i) {
            reached.insert(controlName(window->activeFocusItem()));
            QTest::keyClick(window, Qt::Key_Tab);
        }
        return reached;
    };
    const auto expectReached = [&](const QSet<QString>& reached, std::initializer_list<const char*> names) {
        for (const char* name : names)
            EXPECT_TRUE(reached.contains(QString::fromLatin1(name))) << name << " not reached; reached: "
                                                                     << s(QStringList(reached.values()).join(u' '));
    };
    const auto expectNamed = [&](std::initializer_list<const char*> names) {
        // Every control names itself for a screen reader.
        for (const char* name : names) {
            QQuickItem* control = item(QString::fromLatin1(name));
            ASSERT_TRUE(control) << name;
            const QString accessibleName =
                QQmlProperty(control, QStringLiteral("Accessible.name"), qmlContext(control)).read().toString();
            EXPECT_FALSE(accessibleName.isEmpty()) << name;
        }
    };

    // The result's controls, right after a publish.
    vm->setUrl(QStringLiteral("https://example.com/keyboard"));
    runTask(vm->doPublish());
    ASSERT_TRUE(vm->hasResult());
    QTest::qWait(20);
    expectReached(tabAround(), {"compose.body", "compose.copyLink", "compose.open", "compose.console", "compose.exportJson"});
    expectNamed({"compose.copyLink"});

    // The form's controls, with a draft of text and a file.
    vm->setText(QStringLiteral("queued"));
    vm->queueDraft(); // gives no error; the retry button stays hidden, and the form starts anew
    ASSERT_EQ(vm->text(), QString());
    vm->setText(QStringLiteral("typed"));
    vm->attachPaths({writeFile(QStringLiteral("k.txt"), "k")});
    QTest::qWait(20);
    expectReached(tabAround(), {"compose.body", "compose.url", "compose.titleField", "compose.expires", "compose.password",
                                "compose.dropzone", "compose.remove.0", "compose.create", "compose.queueOnly"});
    expectNamed({"compose.create", "compose.dropzone", "compose.remove.0"});

    // Enter on the drop zone and Ctrl+O open the file chooser.
    env->host().pickedFiles = {{writeFile(QStringLiteral("picked.txt"), "p"), QStringLiteral("picked.txt"), 1}};
    item(QStringLiteral("compose.dropzone"))->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->fileCount() == 2; }, 10'000));
    env->host().pickedFiles = {{writeFile(QStringLiteral("second.txt"), "s"), QStringLiteral("second.txt"), 1}};
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->fileCount() == 3; }, 10'000));

    // Ctrl+Enter creates the share, and the focus lands on "Copy link".
    item(QStringLiteral("compose.body"))->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending() && vm->fileCount() == 0; }, 60'000)) << s(vm->lastError());
    QTest::qWait(20);
    EXPECT_EQ(controlName(window->activeFocusItem()), QStringLiteral("compose.copyLink"));
}

TEST_F(ComposePage, DropCreateCopyAndFetch) {
    open();
    const QByteArray content = "dropped onto the window\n";
    const QString path = writeFile(QStringLiteral("dropped.txt"), content);
    // The window is on another page when the file arrives.
    env->app().shell()->navigate(QStringLiteral("/settings"));
    Q_EMIT env->host().filesDropped({path, files.filePath(QStringLiteral("gone.txt"))}, std::nullopt);
    QTest::qWait(20);
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("compose"));
    ASSERT_EQ(vm->fileCount(), 1);
    EXPECT_EQ(env->app().status()->toastKind(), QStringLiteral("error")) << "the missing file is reported";

    click(QStringLiteral("compose.create"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->hasResult(); }, 60'000)) << s(vm->lastError());
    QTest::qWait(20);
    const QString shortUrl = vm->result()->shortUrl;
    EXPECT_EQ(item(QStringLiteral("compose.resultValue.0"))->property("value").toString(), shortUrl);
    screenshot(QStringLiteral("compose-result-en-1080"));

    QGuiApplication::clipboard()->clear();
    click(QStringLiteral("compose.copyLink"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shortUrl);
    EXPECT_EQ(s(env->app().status()->toastText()), "Link copied");
    EXPECT_EQ(fetch(QGuiApplication::clipboard()->text()), content);

    auto client = runTask(env->session().getClient());
    const auto records = runTask(client->listLocalRecords());
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.front().slug, vm->result()->slug);

    // Leaving the page and coming back keeps the result.
    env->app().shell()->navigate(QStringLiteral("/records"));
    env->app().shell()->navigate(QStringLiteral("/compose"));
    QTest::qWait(20);
    EXPECT_TRUE(item(QStringLiteral("compose.result"))->isVisible());
}

TEST_F(ComposePage, ALargeUploadShowsProgressAndCanBeCancelled) {
    // The upload goes out at 16 MiB/s (about five seconds), so that it is still running while the
    // test closes the window and cancels, however fast the machine is.
    ThrottledRelay relay(service.port(), 16u << 20);
    open(1080, 760, relay.apiBase());
    signIn(); // the hobby plan takes files up to 100 MiB
    const QString path = files.filePath(QStringLiteral("large.bin"));
    writeLargeFile(path, 80LL * 1024 * 1024);
    Q_EMIT env->host().filesDropped({path}, std::nullopt);
    ASSERT_EQ(vm->fileCount(), 1);

    QList<double> seen;
    bool sawIndeterminate = false;
    const auto watch = QObject::connect(vm, &app::ComposeViewModel::progressChanged, vm, [&] {
        // The bar exists only while it is shown.
        QQuickItem* shownBar = findItem(window->contentItem(), QStringLiteral("compose.progress"));
        if (vm->preparing() && shownBar && shownBar->property("indeterminate").toBool()) sawIndeterminate = true;
        if (vm->sending() && !vm->preparing()) seen.append(vm->progress());
    });

    // Cancel half-way: no error, and the draft is still there.
    click(QStringLiteral("compose.create"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->sending() && !vm->preparing() && vm->progress() > 0.05; }, 120'000));
    QQuickItem* bar = item(QStringLiteral("compose.progress"));
    ASSERT_TRUE(bar);
    EXPECT_NEAR(bar->property("value").toDouble(), vm->progress(), 0.05);
    EXPECT_EQ(item(QStringLiteral("compose.create"))->property("text").toString(), QStringLiteral("Uploading…"));
    // The busy page (spinner in the button, Cancel, progress bar) fits at both sizes, in a Latin and a CJK
    // language.
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("ja")}) {
        env->app().shell()->setLocale(locale);
        for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
            resize(size.width(), size.height());
            const QStringList problems = problemsWhileScrolling();
            EXPECT_TRUE(problems.isEmpty()) << locale.toStdString() << " " << size.width() << "\n"
                                            << problems.join(QLatin1Char('\n')).toStdString();
            screenshot(QStringLiteral("compose-sending-%1-%2").arg(locale).arg(size.width()));
        }
    }
    env->app().shell()->setLocale(QStringLiteral("en"));
    resize(1080, 760);

    // Closing the window now asks first; answering no keeps the window and the upload.
    env->host().confirmAnswer = false;
    const auto asked = env->host().confirmations.size();
    window->close();
    QTest::qWait(50);
    ASSERT_EQ(env->host().confirmations.size(), asked + 1);
    EXPECT_EQ(env->host().confirmations.last().text, app::t(QStringLiteral("en"), QStringLiteral("app.closePublishing")));
    EXPECT_EQ(env->host().confirmations.last().okText, QStringLiteral("Quit anyway"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(vm->sending());
    env->host().confirmAnswer = true;

    click(QStringLiteral("compose.cancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending(); }, 60'000));
    EXPECT_TRUE(vm->lastError().isEmpty());
    EXPECT_NE(env->app().status()->toastKind(), QStringLiteral("error"));
    EXPECT_EQ(vm->fileCount(), 1);
    EXPECT_FALSE(vm->hasResult());
    EXPECT_TRUE(sawIndeterminate);

    // The whole upload, with progress along the way.
    seen.clear();
    click(QStringLiteral("compose.create"));
    // Answering yes closes the window (the test's process goes on, so the upload still finishes).
    ASSERT_TRUE(vm->sending());
    const auto beforeYes = env->host().confirmations.size();
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5'000));
    EXPECT_EQ(env->host().confirmations.size(), beforeYes + 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending(); }, 240'000));
    QObject::disconnect(watch);
    ASSERT_TRUE(vm->hasResult()) << s(vm->lastError());
    const auto intermediate = std::count_if(seen.begin(), seen.end(), [](double p) { return p > 0 && p < 1; });
    // How many reports arrive depends on the network stack's pace; at least one lies between the ends.
    EXPECT_GE(intermediate, 1) << "progress reports between start and end";
    // A file of no accepted type goes out as a store-only archive: the whole file plus the archive's
    // own headers.
    const QByteArray served = fetch(vm->result()->shortUrl);
    EXPECT_TRUE(served.startsWith("PK\x03\x04"));
    EXPECT_GT(served.size(), 80LL * 1024 * 1024);
    EXPECT_LT(served.size(), 80LL * 1024 * 1024 + 4096);

    // Nothing runs any more: the window closes at once, without a question.
    window->show();
    QTest::qWait(20);
    const auto before = env->host().confirmations.size();
    window->close();
    QTest::qWait(50);
    EXPECT_EQ(env->host().confirmations.size(), before);
    EXPECT_FALSE(window->isVisible());
}

// Signs in at the stand-in's sign-in page as a browser would and answers the link it redirects to.
QString browserSignIn(const QString& loginUrl, const std::string& email) {
    const QUrl url(loginUrl);
    httplib::Client client(url.host().toStdString(), url.port(80));
    const std::string origin = "http://" + url.host().toStdString() + ":" + std::to_string(url.port(80));
    const httplib::Result answer = client.Post("/login", {{"Origin", origin}},
                                               url.query(QUrl::FullyEncoded).toStdString() + "&email=" + email,
                                               "application/x-www-form-urlencoded");
    if (!answer || answer->status / 100 != 3) {
        ADD_FAILURE() << "the sign-in page did not redirect";
        return {};
    }
    return QString::fromStdString(answer->get_header_value("Location"));
}

TEST_F(ComposePage, TheSixthAnonymousShareLeadsThroughSignInToTheClaim) {
    open();
    for (int i = 0; i < 5; ++i) {
        vm->setText(QStringLiteral("anonymous note %1").arg(i));
        click(QStringLiteral("compose.create"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending() && vm->hasResult(); }, 30'000)) << i << " " << s(vm->lastError());
    }
    vm->setText(QStringLiteral("the sixth"));
    click(QStringLiteral("compose.create"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending() && !vm->lastError().isEmpty(); }, 30'000));
    EXPECT_EQ(s(env->app().status()->toastText()),
              "Anonymous sharing keeps at most 5 active shares (24 hours) and you have reached the limit (5/5). Sign in to "
              "Norv to continue; your content is still on the page.");
    QQuickItem* signInButton = item(QStringLiteral("compose.loginContinue"));
    ASSERT_TRUE(signInButton && signInButton->isVisible());
    EXPECT_EQ(signInButton->property("text").toString(), QStringLiteral("Sign in to Norv to continue"));
    EXPECT_TRUE(problemsWhileScrolling().isEmpty());
    // The refused page (error line, retry and sign-in buttons) at both sizes, in English and Japanese.
    for (const char* locale : {"en", "ja"}) {
        env->app().shell()->setLocale(QString::fromLatin1(locale));
        for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
            resize(size.width(), size.height());
            EXPECT_TRUE(problemsWhileScrolling().isEmpty()) << locale << " " << size.width();
            screenshot(QStringLiteral("compose-quota-%1-%2").arg(QLatin1String(locale)).arg(size.width()));
        }
    }
    env->app().shell()->setLocale(QStringLiteral("en"));
    resize(1080, 760);

    // The button opens the sign-in page in the browser; its answer comes back as the link a second start
    // of the app hands over.
    click(QStringLiteral("compose.loginContinue"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !env->host().openedAuthUrls.isEmpty(); }, 10'000));
    const QString callback = browserSignIn(env->host().openedAuthUrls.last(), "sixth@example.com");
    ASSERT_TRUE(callback.startsWith(QStringLiteral("norvshare://auth"))) << s(callback);
    Q_EMIT env->host().deepLinkReceived(callback);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return env->app().status()->toastText() == QLatin1String("5 local anonymous records claimed to your account");
    }, 30'000)) << s(env->app().status()->toastText());
    EXPECT_TRUE(env->app().status()->loggedIn());
    EXPECT_FALSE(signInButton->isVisible());
    EXPECT_EQ(vm->text(), QStringLiteral("the sixth")) << "the draft is still on the page";

    // My records: all five are claimed.
    env->app().shell()->navigate(QStringLiteral("/records"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return findItem(window->contentItem(), QStringLiteral("records.item.4")) != nullptr; }, 10'000));
    QTest::qWait(50);
    int claimed = 0;
    for (int i = 0; i < 5; ++i) {
        QQuickItem* row = findItem(window->contentItem(), QStringLiteral("records.item.%1").arg(i));
        ASSERT_TRUE(row) << i;
        QQuickItem* state = findItem(row, QStringLiteral("records.claimState"));
        if (state && state->property("text").toString() == QLatin1String("Claimed")) ++claimed;
    }
    EXPECT_EQ(claimed, 5);

    // Now signed in, the sixth goes out.
    env->app().shell()->navigate(QStringLiteral("/compose"));
    QTest::qWait(20);
    click(QStringLiteral("compose.create"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending() && vm->hasResult(); }, 30'000)) << s(vm->lastError());
    EXPECT_TRUE(fetch(vm->result()->shortUrl).contains("the sixth"));
}

TEST_F(ComposePage, ASecondServiceChosenInSettingsReceivesTheNextShare) {
    open();
    InProcessService second;
    auto* settings = env->app().shell()->pageModel(QStringLiteral("settings"));
    ASSERT_TRUE(settings);
    env->app().shell()->navigate(QStringLiteral("/settings"));
    QTest::qWait(20);
    ASSERT_TRUE(settings->setProperty("apiBase", second.apiBase()));
    ASSERT_TRUE(QMetaObject::invokeMethod(settings, "save"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return env->session().settings().load().apiBase == second.apiBase(); }, 10'000));

    env->app().shell()->navigate(QStringLiteral("/compose"));
    QTest::qWait(20);
    vm->setText(QStringLiteral("for the second service"));
    click(QStringLiteral("compose.create"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->sending() && vm->hasResult(); }, 30'000)) << s(vm->lastError());
    const QString shortUrl = vm->result()->shortUrl;
    EXPECT_TRUE(shortUrl.startsWith(QString::fromStdString(second.origin()) + QLatin1Char('/'))) << s(shortUrl);
    EXPECT_TRUE(fetch(shortUrl).contains("for the second service"));
    // The first service never saw it.
    httplib::Client first(service.origin());
    const httplib::Result there = first.Get(QUrl(shortUrl).path(QUrl::FullyEncoded).toStdString());
    ASSERT_TRUE(there);
    EXPECT_EQ(there->status, 404);
}
