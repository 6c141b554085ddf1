// The short-link manager against the real stand-in: a renewal that would bring the expiry earlier asks
// first, the days left and the expiry form count whole days as a user reads them, removing a password
// asks first and says what it did, each form message sits at its field and names what is wrong, a
// refresh that fails keeps the list it had, and the details name each thing once.
#include "manage/links_manager.h"
#include "manage/links_state.h"
#include "manage/manage_format.h"
#include "tests/manage/mem_stand_in.h"
#include "tests/support/run_task.h"

#include <QDateTime>
#include <QLocale>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <httplib.h>

using namespace norv;
using namespace norv::manage;
using norv::test::MemStandIn;
using norv::test::runTask;

namespace {

struct Console {
    Console(MemStandIn& standIn, const QString& token, std::function<QString()> origin = {}) {
        api = standIn.links(token);
        LinksManagerDeps deps;
        deps.api = [this] { return api; };
        deps.shortOrigin = QStringLiteral("https://s.example");
        deps.currentShortOrigin = std::move(origin);
        manager = std::make_unique<LinksManager>(deps);
        manager->setLocale(QStringLiteral("en"));
        manager->setSignedIn(true);
        idle();
    }
    void idle() {
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return !manager->loadingList() && !manager->meLoading() && !manager->creating() &&
                       manager->renewingSlug().isEmpty() && !manager->expiryBusy() && !manager->editBusy() &&
                       !manager->detailLoading() && !manager->statsLoading();
            },
            20000));
    }
    // A link made through the form, then re-dated to `days` through the expiry form.
    void make(const QString& slug, int keepDays, const QString& password = QString()) {
        manager->toggleCreate();
        manager->setCreateForm(QStringLiteral("https://example.com/") + slug, slug, QString::number(keepDays), password);
        runTask(manager->doCreate());
        ASSERT_EQ(manager->createdSlug(), slug) << manager->createError().toStdString()
                                                << QStringList(manager->createFieldErrors().keys()).join(',').toStdString();
    }
    void redate(const QString& slug, int days) {
        manager->openExpiry(slug);
        manager->setExpiryField(QString::number(days));
        runTask(manager->doSubmitExpiry());
        ASSERT_TRUE(manager->expiryError().isEmpty()) << manager->expiryError().toStdString();
    }
    QJsonObject onService(const QString& slug) { return runTask(api->getLink(slug)); }
    QJsonObject listed(const QString& slug) {
        for (const QJsonObject& r : manager->links()->records())
            if (r.value("slug").toString() == slug) return r;
        return {};
    }
    QString metaLine(const QString& slug) {
        const QList<QJsonObject>& rows = manager->links()->records();
        for (int i = 0; i < rows.size(); ++i)
            if (rows.at(i).value("slug").toString() == slug)
                return manager->links()->data(manager->links()->index(i), LinkListModel::MetaLineRole).toString();
        return {};
    }
    std::shared_ptr<LinksApi> api;
    std::unique_ptr<LinksManager> manager;
};

double expiresAt(const QJsonObject& record) { return linkExpiresAt(record).value_or(0); }

} // namespace

// A Hobby renewal grants 30 days: on a link with 89 days left it would bring the expiry two months
// earlier. The manager asks before sending; the answer says so if it happened anyway; a link close to
// its end is renewed at once.
TEST(LinksConsole, RenewingNeverBringsTheExpiryEarlierWithoutAsking) {
    MemStandIn standIn;
    Console c(standIn, standIn.token("hobby@example.com", false, "hobby"));
    c.make("long-one", 30);
    c.redate("long-one", 89);
    c.make("second-long", 30);
    c.redate("second-long", 89);
    c.make("nearly-over", 30);
    c.redate("nearly-over", 2);
    const double before = expiresAt(c.onService("long-one"));

    // The plan's renewal length is not known yet: the question says what could happen.
    c.manager->renew("long-one");
    c.idle();
    EXPECT_EQ(c.manager->renewConfirmSlug(), "long-one");
    EXPECT_TRUE(c.manager->renewConfirmText().contains(formatManageDateTime(QStringLiteral("en"), before)))
        << c.manager->renewConfirmText().toStdString();
    EXPECT_EQ(expiresAt(c.onService("long-one")), before); // nothing was sent
    c.manager->cancelRenew();
    EXPECT_EQ(c.manager->renewConfirmSlug(), "");
    EXPECT_EQ(expiresAt(c.onService("long-one")), before);

    // Yes: renewed, and the notice does not call a shorter link a success.
    c.manager->renew("long-one");
    c.manager->confirmRenew();
    c.idle();
    const QJsonObject renewed = c.onService("long-one");
    EXPECT_EQ(renewed.value("exp_days").toDouble(), 30);
    EXPECT_EQ(c.manager->noticeTone(), "warning");
    EXPECT_EQ(c.manager->noticeText(),
              tManager("en", "links.success.renewedEarlier",
                       {{"days", 30}, {"time", formatManageDateTime(QStringLiteral("en"), expiresAt(renewed))}}));

    // Now the length is known: the question names the new date.
    const double secondBefore = expiresAt(c.onService("second-long"));
    c.manager->renew("second-long");
    c.idle();
    EXPECT_EQ(c.manager->renewConfirmSlug(), "second-long");
    EXPECT_TRUE(c.manager->renewConfirmText().startsWith(
        tManager("en", "links.renew.ask", {{"days", 30}, {"time", "\x01"}, {"current", "\x01"}}).section('\x01', 0, 0)))
        << c.manager->renewConfirmText().toStdString();
    // "Change expiry instead" leaves the question for the expiry form.
    c.manager->openExpiry("second-long");
    EXPECT_EQ(c.manager->renewConfirmSlug(), "");
    EXPECT_EQ(c.manager->expirySlug(), "second-long");
    EXPECT_EQ(expiresAt(c.onService("second-long")), secondBefore);
    c.manager->cancelExpiry();

    // Two days left: a renewal only lengthens it, so it goes at once.
    c.manager->renew("nearly-over");
    c.idle();
    EXPECT_EQ(c.manager->renewConfirmSlug(), "");
    EXPECT_EQ(c.onService("nearly-over").value("exp_days").toDouble(), 30);
    EXPECT_EQ(c.manager->noticeTone(), "ok");
    EXPECT_EQ(c.manager->noticeText(), tManager("en", "links.success.renewed", {{"days", 30}}));
}

// A fresh N-day link reads N days; the expiry form's prefill keeps today's expiry; "2.5" is refused and
// the date the days give is shown beside the field.
TEST(LinksConsole, DaysLeftAndTheExpiryFormCountWholeDays) {
    MemStandIn standIn;
    Console c(standIn, standIn.token("days@example.com"));
    c.make("thirty", 30);
    c.make("two", 30);
    c.redate("two", 2);
    EXPECT_TRUE(c.metaLine("thirty").endsWith(tManager("en", "links.remaining.days", {{"days", 30}})))
        << c.metaLine("thirty").toStdString();
    EXPECT_TRUE(c.metaLine("two").endsWith(tManager("en", "links.remaining.days", {{"days", 2}})))
        << c.metaLine("two").toStdString();
    EXPECT_EQ(c.manager->noticeText(), tManager("en", "links.success.expiration", {{"days", 2}}));

    // Saving the prefill as it is never brings the expiry earlier.
    const double before = expiresAt(c.onService("thirty"));
    c.manager->openExpiry("thirty");
    EXPECT_EQ(c.manager->expiryDays(), "30");
    runTask(c.manager->doSubmitExpiry());
    EXPECT_GE(expiresAt(c.onService("thirty")), before);

    c.manager->openExpiry("thirty");
    c.manager->setExpiryField("2.5");
    EXPECT_EQ(c.manager->expiryPreview(), "");
    runTask(c.manager->doSubmitExpiry());
    EXPECT_EQ(c.manager->expiryError(), tManager("en", "links.error.daysWhole", {{"max", 365}}));
    EXPECT_EQ(c.onService("thirty").value("exp_days").toDouble(), 30);
    // Typing clears the message; the preview names the date.
    c.manager->setExpiryField("3");
    EXPECT_EQ(c.manager->expiryError(), "");
    EXPECT_TRUE(c.manager->expiryPreview().startsWith(tManager("en", "links.expiration.preview", {{"time", ""}})))
        << c.manager->expiryPreview().toStdString();
    c.manager->cancelExpiry();
}

// Removing a password asks first, and the notice says the link is now open to anyone.
TEST(LinksConsole, RemovingAPasswordAsksFirstAndSaysTheLinkIsOpen) {
    MemStandIn standIn;
    Console c(standIn, standIn.token("lock@example.com"));
    c.make("locked", 30, "secret1");
    EXPECT_TRUE(hasPassword(c.onService("locked")));
    c.manager->openEdit("locked");
    EXPECT_TRUE(c.manager->editHasPassword());
    c.manager->removePassword();
    c.idle();
    EXPECT_TRUE(c.manager->removePasswordAsked());
    EXPECT_TRUE(hasPassword(c.onService("locked"))); // nothing sent yet
    c.manager->cancelRemovePassword();
    EXPECT_FALSE(c.manager->removePasswordAsked());
    c.manager->removePassword();
    c.manager->confirmRemovePassword();
    c.idle();
    EXPECT_FALSE(hasPassword(c.onService("locked")));
    EXPECT_FALSE(c.manager->removePasswordAsked());
    EXPECT_EQ(c.manager->noticeText(), tManager("en", "links.success.passwordRemoved"));
}

// Each refusal names what is wrong with which field, at that field, the service's refusals included,
// and goes when that field changes.
TEST(LinksConsole, FormMessagesSitAtTheirFieldAndNameTheProblem) {
    MemStandIn standIn;
    Console c(standIn, standIn.token("forms@example.com"));
    c.make("taken-one", 30);
    struct Case {
        const char* name;
        QString url, slug, password;
        QString field, text;
    };
    const std::vector<Case> cases = {
        {"empty URL", "", "", "", "url", tManager("en", "links.error.urlRequired")},
        {"long URL", "https://example.com/" + QString(2100, 'a'), "", "", "url",
         tManager("en", "links.error.urlTooLong", {{"max", "2,048"}})},
        {"slug with a space", "https://example.com/", "my slug!", "", "slug", tManager("en", "links.error.slugChars")},
        {"40-character slug", "https://example.com/", QString(40, 'a'), "", "slug",
         tManager("en", "links.error.slugTooLong", {{"max", 32}})},
        {"200-character password", "https://example.com/", "", QString(200, 'p'), "password",
         tManager("en", "links.error.passwordLength", {{"min", 4}, {"max", 128}})},
        {"taken slug (the service says)", "https://example.com/", "taken-one", "", "slug",
         tManager("en", "links.error.slugTaken")},
    };
    c.manager->toggleCreate();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.manager->setCreateForm(k.url, k.slug, "7", k.password);
        runTask(c.manager->doCreate());
        EXPECT_EQ(c.manager->createError(), "");
        const QVariantMap fields = c.manager->createFieldErrors();
        EXPECT_EQ(fields.keys(), QStringList{k.field});
        EXPECT_EQ(fields.value(k.field).toString(), k.text);
    }
    // The slug is fixed: its message goes at once, before anything is sent.
    c.manager->setCreateSlug("free-one");
    EXPECT_TRUE(c.manager->createFieldErrors().isEmpty());
    runTask(c.manager->doCreate());
    EXPECT_EQ(c.manager->createdSlug(), "free-one");

    // The edit form too.
    c.manager->openEdit("free-one");
    c.manager->setEditForm("not a url", QString(200, 'p'));
    runTask(c.manager->doSubmitEdit());
    const QVariantMap edit = c.manager->editFieldErrors();
    EXPECT_EQ(edit.value("url").toString(), tManager("en", "links.error.urlInvalid"));
    EXPECT_EQ(edit.value("password").toString(), tManager("en", "links.error.passwordLength", {{"min", 4}, {"max", 128}}));
    c.manager->setEditUrl("https://example.com/fixed");
    EXPECT_EQ(c.manager->editFieldErrors().keys(), QStringList{"password"});
}

// A refresh while the service is down keeps the loaded list, marked stale, with the failure beside it.
TEST(LinksConsole, AFailedRefreshKeepsTheLoadedList) {
    MemStandIn standIn;
    Console c(standIn, standIn.token("stale@example.com"));
    c.make("kept-one", 30);
    c.make("kept-two", 30);
    runTask(c.manager->loadList(true));
    ASSERT_EQ(c.manager->links()->count(), 2);
    EXPECT_FALSE(c.manager->listStale());
    standIn.server->stop();
    c.manager->refresh();
    c.idle();
    EXPECT_EQ(c.manager->links()->count(), 2);
    EXPECT_TRUE(c.manager->listStale());
    EXPECT_EQ(c.manager->listError(), tManager("en", "error.network"));
}

// The details say each thing once: no "Created · Created …", no "Lifetime · 7-day lifetime", and the
// start of a renewed lifetime is not called the link's creation.
TEST(LinksConsole, DetailsNameEachThingOnce) {
    MemStandIn standIn;
    Console c(standIn, standIn.token("details@example.com"));
    c.make("seven", 7);
    runTask(c.manager->doOpenDetail("seven"));
    const QJsonObject record = c.onService("seven");
    QStringList labels;
    for (const QVariant& v : c.manager->detailRows()) {
        const QVariantMap row = v.toMap();
        const QString label = row.value("label").toString();
        const QString value = row.value("value").toString();
        labels << label;
        EXPECT_FALSE(value.contains(label, Qt::CaseInsensitive)) << label.toStdString() << " · " << value.toStdString();
    }
    EXPECT_FALSE(labels.contains(tManager("en", "links.meta.created")));
    EXPECT_TRUE(labels.contains(tManager("en", "links.meta.expiresLabel")));
    const QString started = formatManageDateTime(QStringLiteral("en"), *linkCreatedAt(record));
    bool lifetimeShown = false;
    for (const QVariant& v : c.manager->detailRows())
        if (v.toMap().value("label").toString() == tManager("en", "links.meta.lifetimeLabel"))
            lifetimeShown = v.toMap().value("value").toString() ==
                            tManager("en", "links.meta.lifetimeSince", {{"days", 7}, {"time", started}});
    EXPECT_TRUE(lifetimeShown);
}

// The empty list names the host of the service in use now, not the one the program was built for.
TEST(LinksConsole, TheEmptyListNamesTheCurrentHost) {
    MemStandIn standIn;
    QString origin = QStringLiteral("https://go.example");
    Console c(standIn, standIn.token("empty@example.com"), [&origin] { return origin; });
    EXPECT_EQ(c.manager->links()->count(), 0);
    EXPECT_EQ(c.manager->emptyHint(), tManager("en", "links.list.emptyHintHost", {{"host", "go.example"}}));
    origin = QStringLiteral("http://127.0.0.1:9999");
    EXPECT_EQ(c.manager->emptyHint(), tManager("en", "links.list.emptyHintHost", {{"host", "127.0.0.1:9999"}}));
}

// Eight countries: five named in the language, the rest as one "Other" row, so the rows add up;
// percentages in the language's number format.
TEST(LinksConsole, TopListsAddUpAndSpeakTheLanguage) {
    MemStandIn standIn;
    Console c(standIn, standIn.token("stats@example.com"));
    c.make("visited", 30);
    const QUrl base(QString::fromStdString(standIn.server->apiBase()));
    httplib::Client client("127.0.0.1", base.port());
    const std::vector<std::pair<std::string, int>> visits = {{"DE", 3}, {"FR", 2}, {"JP", 2}, {"US", 1},
                                                             {"BR", 1}, {"IN", 1}, {"CA", 1}, {"KR", 1}};
    for (const auto& [country, times] : visits)
        for (int i = 0; i < times; ++i) {
            const auto res = client.Get("/visited", httplib::Headers{{"X-Norv-Country", country}, {"User-Agent", "curl/8.0"}});
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 302);
        }
    runTask(c.manager->doOpenDetail("visited"));
    c.idle();
    ASSERT_TRUE(c.manager->statsLoaded());
    QStringList countries, devices;
    for (const QVariant& v : c.manager->statsTopLists()) {
        const QVariantMap list = v.toMap();
        if (list.value("title").toString() == tManager("en", "links.stats.topCountries")) countries = list.value("rows").toStringList();
        if (list.value("title").toString() == tManager("en", "links.stats.devices")) devices = list.value("rows").toStringList();
    }
    ASSERT_EQ(countries.size(), 6) << countries.join(" | ").toStdString();
    EXPECT_TRUE(countries.first().startsWith("Germany · 3 visits")) << countries.first().toStdString();
    EXPECT_EQ(countries.last(), formatStatRow(QStringLiteral("en"), {tManager("en", "links.stats.other"), 3, 24.9}));
    EXPECT_EQ(devices, QStringList{formatStatRow(QStringLiteral("en"), {"Bot", 12, 100})});
    // The chart says what its top stands for: the busiest day, all twelve visits today.
    EXPECT_EQ(c.manager->statsScaleText(), tManager("en", "links.stats.scale", {{"count", "12"}}));
    EXPECT_EQ(c.manager->statsScaleText(), "Top of the chart: 12 visits a day");
    // The chart's days as the language writes them.
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const QVariantList bars = c.manager->statsBarList();
    ASSERT_FALSE(bars.isEmpty());
    EXPECT_EQ(bars.last().toMap().value("label").toString(), QLocale(QLocale::English).toString(today, "MMM d"));
    c.manager->setLocale("de");
    const QString germanDay = c.manager->statsBarList().last().toMap().value("label").toString();
    EXPECT_TRUE(germanDay.startsWith(QString::number(today.day()) + ". ")) << germanDay.toStdString();
    EXPECT_NE(germanDay, today.toString(Qt::ISODate));
    for (const QVariant& v : c.manager->statsTopLists()) {
        const QStringList rows = v.toMap().value("rows").toStringList();
        if (v.toMap().value("title").toString() == tManager("de", "links.stats.topCountries")) {
            EXPECT_TRUE(rows.first().startsWith("Deutschland")) << rows.first().toStdString();
            EXPECT_TRUE(rows.last().contains("24,9")) << rows.last().toStdString();
        }
    }
}
