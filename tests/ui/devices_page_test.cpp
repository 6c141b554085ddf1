// The devices page in the real window over the in-process stand-in: every language at both sizes,
// signed out and signed in with paired devices and a live code; nothing cut off, device names as plain
// text, every control named; generate, refresh (F5), revoke and retry driven like a user.
#include "tests/ui/page_checks.h"
#include "tests/ui/ui_fixture.h"

#include "app/devices_view_model.h"
#include "app/i18n.h"
#include "tests/support/run_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

// The angle brackets show whether a name is parsed as markup: findText looks for this exact
// string, and a rich-text item would make the word italic instead. The length forces the row to
// wrap at both window widths.
const QString kLongName = QStringLiteral("Living-room <i>e-paper</i> display with a rather long name that has to wrap somewhere");

// Claims a pairing code the way a device does; answers the device's id.
// The device's token as the claim answers it.
QString claimCode(const InProcessService& service, const QString& code, const QString& name) {
    // The manager lives as long as this call, which is enough because the reply is waited for
    // below. A reply belongs to its manager and must not be used after it.
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(service.apiBase() + QStringLiteral("/devices/pair/claim"))};
    // Shorter than the 20 s wait below, so a stalled request finishes with an error of its own
    // before the wait runs out.
    request.setTransferTimeout(15000);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QJsonObject body{{"code", code}, {"name", name}, {"platform", "esp32"}, {"capabilities", QJsonArray{"text", "image"}}};
    QNetworkReply* reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000));
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    // A missing key gives an empty object or string at each step, so a refused claim comes back as
    // an empty string instead of crashing. Callers find out by checking the token or the resulting
    // device count.
    return answer.value("result").toObject().value("device_token").toString();
}

// The status of the device's own notices request with its token.
int noticesStatus(const InProcessService& service, const QString& deviceToken) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(service.apiBase() + QStringLiteral("/devices/notices"))};
    request.setTransferTimeout(15000);
    request.setRawHeader("Authorization", "Bearer " + deviceToken.toUtf8());
    QNetworkReply* reply = network.get(request);
    EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000));
    // Without an HTTP answer the attribute is an invalid variant and toInt() gives 0, which cannot
    // be mistaken for the 200 or 401 the tests look for.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// Holds one service and the pointers a test works with. open() must run first, since it fills
// model and page; seed() also needs a signed-in session. Both pointers are borrowed from the
// loaded window and app, so they are stale after a teardown until open() runs again.
class DevicesPage : public WindowTest {
protected:
    void open(bool signedIn) {
        load(1080, 760, service.apiBase());
        if (signedIn) {
            // The tokens and the status are in place before the navigation below, so the page's
            // first load already runs as the signed-in account.
            const auto tokens = service.account("window@example.com");
            runTask(env->session().setAccessToken(tokens.access, tokens.refresh, 3600));
            runTask(env->app().status()->refreshStatus());
        }
        env->app().shell()->navigate(QStringLiteral("/devices"));
        model = qobject_cast<app::DevicesViewModel*>(env->app().shell()->pageModel(QStringLiteral("devices")));
        ASSERT_TRUE(model);
        // Waits for the page's first load to end, so that later checks see its settled state and
        // not a passing loading state.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !model->loading(); }, 15000));
        page = findItem(window->contentItem(), QStringLiteral("page.devices"));
        ASSERT_TRUE(page);
    }
    // Two paired devices and a live code on screen.
    void seed() {
        // Each device claims a code of its own, read from the model right after it was generated.
        // The third code is left unclaimed, which is what keeps a live one on screen.
        runTask(model->doGenerateCode());
        claimCode(service, model->pairCode(), kLongName);
        runTask(model->doGenerateCode());
        claimCode(service, model->pairCode(), QStringLiteral("桌面显示器"));
        runTask(model->doGenerateCode());
        // The claims went straight to the service, past the model, so the list has to be loaded
        // before it can count both devices.
        runTask(model->load());
        ASSERT_EQ(model->count(), 2);
        ASSERT_TRUE(model->hasCode());
    }

    InProcessService service;
    app::DevicesViewModel* model = nullptr;
    QQuickItem* page = nullptr;
};

} // namespace

TEST_F(DevicesPage, EveryLanguageFitsSignedOutAndSignedIn) {
    // Signed out comes first, and each round builds and tears down the whole window, so no session
    // or list carries over from one to the other.
    for (const bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        open(signedIn);
        if (signedIn) seed();
        for (const QString& locale : app::UI_LOCALES) {
            env->app().shell()->setLocale(locale);
            for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
                resize(size.width(), size.height());
                // Gives bindings and layout a moment to follow the new language and size before
                // anything is measured.
                QTest::qWait(20);
                // Labels a failure with language and width, for example "de 760".
                const QString where = locale + QLatin1Char(' ') + QString::number(size.width());
                QStringList problems = layoutProblems(*window);
                problems += textsPastTheRightEdge(*window, page);
                EXPECT_TRUE(problems.isEmpty()) << where.toStdString() << "\n" << problems.join(QLatin1Char('\n')).toStdString();
                const QStringList texts = visibleTexts(*window);
                // Also proves that the language switch took effect; otherwise the layout checks
                // could pass on the previous language's texts.
                EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("devices.title")))) << where.toStdString();
                // The page's top is on screen, not scrolled away by a header that changed height.
                QQuickItem* title = findText(page, app::t(locale, QStringLiteral("devices.title")));
                ASSERT_TRUE(title);
                EXPECT_GE(title->mapToScene({0, 0}).y(), page->mapToScene({0, 0}).y()) << where.toStdString();
                // A text that begins with the catalog prefix is a key shown in place of its
                // translation.
                for (const QString& text : texts)
                    EXPECT_FALSE(text.startsWith(QStringLiteral("devices."))) << "raw key " << text.toStdString();
                if (signedIn) {
                    EXPECT_TRUE(texts.contains(model->pairCode()));
                    // The device name has to read the same in every interface language, since it
                    // is data and not a catalog text.
                    EXPECT_TRUE(texts.contains(QStringLiteral("桌面显示器")));
                    EXPECT_FALSE(texts.contains(app::t(locale, QStringLiteral("devices.loginHint"))));
                } else {
                    EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("devices.loginHint"))));
                    EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("devices.emptySignedOut"))));
                    // Signed out, the two buttons stay on the page but are disabled.
                    EXPECT_FALSE(findItem(page, QStringLiteral("devices.generate"))->isEnabled());
                    EXPECT_FALSE(findItem(page, QStringLiteral("devices.refresh"))->isEnabled());
                }
                // Three languages are enough for pictures; the checks above run for all of them. A
                // file name comes out as "devices-signed-in-de-760".
                if (locale == QLatin1String("en") || locale == QLatin1String("zh") || locale == QLatin1String("de"))
                    screenshot(QStringLiteral("devices-%1-%2-%3")
                                   .arg(signedIn ? QStringLiteral("signed-in") : QStringLiteral("signed-out"), locale)
                                   .arg(size.width()));
            }
        }
        // Runs once per round, after the loops, so it sees the last language at the narrow size.
        const QStringList unnamed = controlsWithoutAccessibleName(page);
        EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QLatin1Char('\n')).toStdString();
        if (signedIn) {
            QQuickItem* name = findText(page, kLongName);
            ASSERT_TRUE(name);
            // 0 is the plain text format; finding the item by its literal markup above is the
            // other half of this check.
            EXPECT_EQ(name->property("textFormat").toInt(), 0) << "a device name is plain text";
        }
        // The engine goes before env, so that no QML binding is left reading app objects that are
        // already gone. The next open() loads everything anew.
        engine.reset();
        window = nullptr;
        env.reset();
    }
}

TEST_F(DevicesPage, GenerateRefreshRevokeAndRetryLikeAUser) {
    open(true);
    resize(760, 520);
    // Keyboard shortcuts reach an active window, so without this the F5 and Ctrl+R presses below
    // could go nowhere.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QQuickItem* generate = findItem(page, QStringLiteral("devices.generate"));
    ASSERT_TRUE(generate);
    clickItem(*window, generate);
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->hasCode(); }, 15000)) << env->app().status()->toastText().toStdString();
    QQuickItem* countdown = findItem(page, QStringLiteral("devices.countdown"));
    ASSERT_TRUE(countdown);
    // Compares just the ending, because the number of seconds in front of it keeps running down.
    EXPECT_TRUE(countdown->property("text").toString().endsWith(QStringLiteral("s left · enter this code on the device")));

    // The device pairs behind the page's back, so the page can learn of it only by the refresh
    // that follows.
    const QString deviceToken = claimCode(service, model->pairCode(), QStringLiteral("Desk"));
    ASSERT_TRUE(deviceToken.startsWith(QStringLiteral("ndev_")));
    // The token works now, which gives the 401 after the revocation its meaning.
    EXPECT_EQ(noticesStatus(service, deviceToken), 200);
    // Connected before the key press so that the start of the load is not missed. A full refresh
    // signals at least twice, once when loading begins and once when it ends.
    QSignalSpy loads(model, &app::DevicesViewModel::loadingChanged);
    QTest::keyClick(window, Qt::Key_F5);
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->count() == 1 && !model->loading(); }, 15000));
    EXPECT_GE(loads.count(), 2);

    // The list makes its rows when it next lays out, which may come after the model has the row.
    QQuickItem* revoke = nullptr;
    // The lookup is repeated on each poll and its result stays in revoke, so the pointer is set
    // when the wait succeeds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (revoke = findItem(page, QStringLiteral("devices.revoke.0"))) != nullptr; }, 5000));
    // The accessible name is an attached property, which a plain property() call does not reach;
    // it has to be resolved through the item's QML context.
    EXPECT_EQ(QQmlProperty::read(revoke, QStringLiteral("Accessible.name"), qmlContext(revoke)).toString(),
              QStringLiteral("Revoke Desk"));
    clickItem(*window, revoke);
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->count() == 0; }, 15000));
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("No devices bound yet")));
    // Asks the service itself, since an empty list in the window would not prove that the token
    // has lost its access.
    EXPECT_EQ(noticesStatus(service, deviceToken), 401) << "a revoked device's token is refused";

    // A failed load: the error and Retry instead of the list.
    service.stop();
    // The other refresh shortcut, used here so that both F5 and Ctrl+R are exercised.
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->hasError() && !model->loading(); }, 15000));
    QQuickItem* retry = findItem(page, QStringLiteral("devices.retry"));
    ASSERT_TRUE(retry);
    // A failed load must not pass for an account without devices.
    EXPECT_FALSE(visibleTexts(*window).contains(QStringLiteral("No devices bound yet")));
    EXPECT_TRUE(layoutProblems(*window).isEmpty());
    // The service has to be back before the click, and at the address the app already holds,
    // because the page is not opened again.
    service.restart();
    clickItem(*window, retry);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->hasError() && !model->loading(); }, 15000));
    // The lookup finds no Retry button any more once a load has succeeded.
    EXPECT_FALSE(findItem(page, QStringLiteral("devices.retry")));
}
