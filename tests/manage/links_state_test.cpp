// The short-link state functions as tables: lifetime and expiry, status around the three-day line,
// remaining-day texts, input checks and clamping, list merging, statistics shaping and URL shortening.
#include "manage/links_api.h"
#include "manage/links_state.h"
#include "manage/manager_catalog.h"
#include "tests/support/run_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::manage;

namespace {

const double kNow = 1'800'000'000'000.0; // a fixed instant, in ms
const QString en = QStringLiteral("en");

// Returns its argument unchanged. Its use is in the tables, where it makes a nested brace list a
// QJsonObject.
QJsonObject record(const QJsonObject& fields) { return fields; }
// A record created `ago` ms before kNow that lives `days` days.
QJsonObject aged(double agoMs, double days) {
    // `ctime` is in seconds, so the milliseconds are divided by 1000. The fraction is kept,
    // because the case one millisecond beyond three days depends on it.
    return QJsonObject{{"slug", "s"}, {"ctime", (kNow - agoMs) / 1000.0}, {"exp_days", days}};
}

// Joins slug and `v`, so "b2" says both that b is listed and that its copy with `v` 2 was kept.
QStringList slugs(const QList<QJsonObject>& list) {
    QStringList out;
    for (const QJsonObject& r : list)
        out << r.value("slug").toString() + r.value("v").toString();
    return out;
}

} // namespace

// The lifetime can always be told, the expiry only with a usable creation time. A creation time of
// 100 s is 100000 ms, to which the whole days are added.
TEST(LinksState, LifetimeAndExpiry) {
    struct Case {
        QJsonObject record;
        int lifetime;
        std::optional<double> expires;
    };
    // A missing, zero or non-numeric `exp_days` falls back to 30 days, and 7.9 is cut to 7. A
    // creation time that is zero, missing or negative gives no expiry, though the lifetime is
    // still returned.
    const std::vector<Case> cases = {
        {record({{"ctime", 100}}), 30, 100000.0 + 30 * DAY_MS},
        {record({{"ctime", 100}, {"exp_days", 0}}), 30, 100000.0 + 30 * DAY_MS},
        {record({{"ctime", 100}, {"exp_days", 7.9}}), 7, 100000.0 + 7 * DAY_MS},
        {record({{"ctime", 100}, {"exp_days", "9"}}), 30, 100000.0 + 30 * DAY_MS},
        {record({{"ctime", 0}, {"exp_days", 5}}), 5, std::nullopt},
        {record({{"exp_days", 5}}), 5, std::nullopt},
        {record({{"ctime", -4}}), 30, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QJsonDocument(c.record).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(linkLifetimeDays(c.record), c.lifetime);
        EXPECT_EQ(linkExpiresAt(c.record), c.expires);
    }
}

// Status and day count are checked together, since they round differently: the status compares
// exact milliseconds, while the count is rounded up to whole days.
TEST(LinksState, StatusAndRemainingTextsAroundTheBoundaries) {
    struct Case {
        const char* name;
        QJsonObject record;
        LinkStatus status;
        // Empty when the expiry is unknown; zero or negative once it has passed.
        std::optional<std::int64_t> remaining;
        QString key; // the remaining text's catalog key, with the days it names
        int days;
    };
    // A 10-day link; `left` is the time to its expiry.
    const auto left = [](double ms) { return aged(10 * DAY_MS - ms, 10); };
    // Three days exactly is still Expiring; one millisecond more is Active and counts as 4. Half a
    // day left rounds up to 1 but has a text of its own. Rounding up also works towards zero after
    // the expiry: half a day past gives 0 and the plain expired text, 2.5 days past gives -2 and a
    // text naming 2 days.
    const std::vector<Case> cases = {
        {"unknown expiry", record({{"slug", "s"}, {"exp_days", 12}}), LinkStatus::Active, std::nullopt, "links.meta.lifetime", 12},
        {"exactly three days left", left(3 * DAY_MS), LinkStatus::Expiring, 3, "links.remaining.days", 3},
        {"three days and 1 ms left", left(3 * DAY_MS + 1), LinkStatus::Active, 4, "links.remaining.days", 4},
        {"1.5 days left", left(1.5 * DAY_MS), LinkStatus::Expiring, 2, "links.remaining.days", 2},
        {"half a day left", left(0.5 * DAY_MS), LinkStatus::Expiring, 1, "links.remaining.soon", 0},
        {"a fresh ten-day link", left(10 * DAY_MS), LinkStatus::Active, 10, "links.remaining.days", 10},
        {"a ten-day link a minute old", left(10 * DAY_MS - 60000), LinkStatus::Active, 10, "links.remaining.days", 10},
        {"expiry now", left(0), LinkStatus::Expired, 0, "links.status.expired", 0},
        {"half a day past", left(-0.5 * DAY_MS), LinkStatus::Expired, 0, "links.status.expired", 0},
        {"2.5 days past", left(-2.5 * DAY_MS), LinkStatus::Expired, -2, "links.remaining.expired", 2},
        {"future, far", left(9 * DAY_MS), LinkStatus::Active, 9, "links.remaining.days", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linkStatus(c.record, kNow), c.status);
        EXPECT_EQ(linkRemainingDays(c.record, kNow), c.remaining);
        // Compared with the catalog, so a change of wording does not break the table. The checks
        // after the loop pin some actual words.
        EXPECT_EQ(linkRemainingText(en, c.record, kNow), tManager(en, c.key, {{"days", c.days}}));
    }
    EXPECT_TRUE(linkRemainingText(en, left(-2.5 * DAY_MS), kNow).contains("2"));
    EXPECT_EQ(linkRemainingText(en, left(0), kNow), "Expired");
    // With nothing but a slug, the expiry text names the default lifetime of 30 days, the creation
    // text says it is unknown, and the update text is empty.
    const QJsonObject unknown{{"slug", "s"}};
    EXPECT_EQ(linkExpiryText(en, unknown), tManager(en, "links.meta.lifetime", {{"days", 30}}));
    EXPECT_EQ(linkCreatedText(en, unknown), "Unknown");
    EXPECT_EQ(linkUpdatedText(en, unknown), "");
    // Only the beginning is compared, so the way the date is written stays open.
    EXPECT_TRUE(linkCreatedText(en, aged(0, 3)).startsWith("Created "));
    EXPECT_TRUE(linkExpiryText(en, aged(0, 3)).startsWith("Expires "));
    EXPECT_EQ(linkStatusText(en, LinkStatus::Expiring), "Expiring soon");
    EXPECT_EQ(linkStatusLabelKey(LinkStatus::Expired), "links.status.expired");
    EXPECT_EQ(linkBadgeLabelKey(LinkBadge::Ab), "links.badge.ab");
}

TEST(LinksState, InputChecks) {
    struct UrlCase {
        QString raw;
        // Empty means the input is refused.
        QString normalized;
    };
    // The prefix has 14 characters, so the total is exactly 2048, the longest URL accepted. The
    // table adds one more character to get the first one refused.
    const QString longPath = QStringLiteral("https://e.com/") + QString(2048 - 14, QLatin1Char('a'));
    // Each é becomes the six characters %C3%A9, so the URL grows to 14 + 6000 = 6014. The length
    // limit therefore has to be applied to the serialized form, not to what was typed.
    const QString growsWhenEncoded = QStringLiteral("https://e.com/") + QString(1000, QChar(0x00e9));
    const std::vector<UrlCase> urls = {
        {"", ""},
        {"   ", ""},
        {" HTTPS://Example.COM ", "https://example.com/"},
        {"http://example.com/a?b#c", "http://example.com/a?b#c"},
        {"ftp://example.com/", ""},
        {"javascript:alert(1)", ""},
        {"https://", ""},
        {"example.com", ""},
        {longPath, longPath},
        {longPath + "a", ""},
        {growsWhenEncoded, ""}, // 1014 characters typed, over 6000 once serialized
    };
    for (const UrlCase& c : urls) {
        // Shortened so that a failure does not print a URL of some 2000 characters.
        SCOPED_TRACE(c.raw.left(60).toStdString());
        EXPECT_EQ(normalizeLinkUrlInput(c.raw), c.normalized);
        // Ties the two functions together: input is valid exactly when normalizing it gives a
        // result.
        EXPECT_EQ(validateLinkUrlInput(c.raw), !c.normalized.isEmpty());
    }

    struct SlugCase {
        QString slug;
        double min;
        bool valid;
    };
    // A blank slug is valid because it means that none was chosen. Surrounding spaces do not
    // count, 32 characters is the upper limit, and letters outside ASCII are refused. A fractional
    // minimum is cut, so 4.9 works as 4: "abcd" passes and "abc" does not.
    const std::vector<SlugCase> slugCases = {
        {"ab", 3, false},  {"abc", 3, true},  {"a_b", 3, false}, {QString(33, 'a'), 3, false},
        {QString(32, 'a'), 3, true}, {"   ", 3, true}, {"", 3, true}, {"a", 0, true}, {"a", 3, false},
        {" my-Link-9 ", 3, true}, {"ünï", 3, false}, {"abcd", 4.9, true}, {"abc", 4.9, false},
    };
    for (const SlugCase& c : slugCases)
        EXPECT_EQ(validateCustomSlug(c.slug, c.min), c.valid) << c.slug.toStdString() << " min " << c.min;

    struct DaysCase {
        double days;
        double max;
        bool valid;
        int clamped;
    };
    const double nan = std::nan("");
    // Validation refuses what clamping repairs. NaN and infinity clamp to the default, which is 30
    // or a lower maximum, so infinity gives 30 and not 365. Fractions are cut, never rounded: 2.7
    // becomes 2. A maximum of 0 is treated as 1, which is why 1 is still valid there.
    const std::vector<DaysCase> days = {
        {nan, 10, false, 10}, {nan, 365, false, 30}, {0, 365, false, 1}, {400, 365, false, 365},
        {2.7, 365, false, 2}, {2.5, 365, false, 2}, {1, 365, true, 1}, {365, 365, true, 365}, {5, 0, false, 1}, {1, 0, true, 1},
        {-3, 365, false, 1}, {INFINITY, 365, false, 30},
    };
    for (const DaysCase& c : days) {
        SCOPED_TRACE(std::to_string(c.days) + " of " + std::to_string(c.max));
        EXPECT_EQ(validateLinkKeepDays(c.days, c.max), c.valid);
        EXPECT_EQ(clampKeepDays(c.days, c.max), c.clamped);
    }
    EXPECT_EQ(defaultKeepDays(365), 30);
    EXPECT_EQ(defaultKeepDays(7), 7);
    // Text that is no number becomes NaN, which validateLinkKeepDays refuses. An empty field
    // becomes 0 instead, so callers that give blank a meaning must check for it before converting.
    EXPECT_TRUE(std::isnan(numberFromField("abc")));
    EXPECT_EQ(numberFromField(" 2.7 "), 2.7);
    EXPECT_EQ(numberFromField(""), 0);

    // A password of spaces only counts as none and is valid. Otherwise the trimmed length matters:
    // "abc" has 3 characters and fails, "abcd" has 4 and passes.
    EXPECT_TRUE(validateLinkPassword("      "));
    EXPECT_FALSE(validateLinkPassword(" abc "));
    EXPECT_TRUE(validateLinkPassword(" abcd "));
}

TEST(LinksState, PagesMergeByslugInPlace) {
    const auto r = [](const char* slug, const char* v) { return QJsonObject{{"slug", slug}, {"v", v}}; };
    // The later page wins for b, which keeps its place, and c is added at the end.
    EXPECT_EQ(slugs(mergeLinkPages({r("a", "1"), r("b", "1")}, {r("b", "2"), r("c", "1")})),
              (QStringList{"a1", "b2", "c1"}));
    // Records whose slug is missing, not a string or empty are dropped, whichever page they come
    // from.
    EXPECT_EQ(slugs(mergeLinkPages({r("a", "1"), QJsonObject{{"v", "x"}}, QJsonObject{{"slug", 5}}}, {r("", "1")})),
              (QStringList{"a1"}));
    // The later page wins by its position, not by comparing contents: the copy with `v` 0 replaces
    // the one with 1 and stays first.
    EXPECT_EQ(slugs(mergeLinkPages({r("n", "1")}, {r("a", "1"), r("n", "0")})), (QStringList{"n0", "a1"}));
    // Only slugs the core takes are listed: no line breaks, escape sequences, direction overrides,
    // spaces or paths, which would reach the clipboard, the browser and the QR code.
    EXPECT_EQ(slugs(mergeLinkPages({r("ok-1", "1"), r("a\nb", "1"), r("x\x1b[31m", "1")},
                                   {r("\u202eevil", "1"), r("a b", "1"), r("../up", "1"), r(QByteArray(65, 'a').constData(), "1")})),
              (QStringList{"ok-11"}));
    EXPECT_EQ(slugs(replaceLinkRecord({r("a", "1"), r("b", "1")}, r("a", "2"))), (QStringList{"a2", "b1"}));
    // A record whose slug is not in the list is appended, not ignored.
    EXPECT_EQ(slugs(replaceLinkRecord({r("a", "1")}, r("z", "1"))), (QStringList{"a1", "z1"}));

    const QJsonObject all{{"slug", "x"}, {"password", "h"}, {"rules", QJsonArray{1}}, {"ab_targets", QJsonArray{1, 2}}};
    EXPECT_EQ(linkBadges(all), (QList<LinkBadge>{LinkBadge::Password, LinkBadge::Rules, LinkBadge::Ab}));
    // An empty string, an empty array and a value of the wrong type each give no badge.
    EXPECT_TRUE(linkBadges(QJsonObject{{"password", ""}, {"rules", QJsonArray{}}, {"ab_targets", "x"}}).isEmpty());
}

TEST(LinksState, StatisticsShapes) {
    QJsonArray series;
    // Runs past the end of the month on purpose of count alone: dates are handled as text here, so
    // "2026-10-40" is accepted. The last entry has 8 visits, the others 2.
    for (int day = 1; day <= 40; ++day)
        series.append(QJsonObject{{"date", QStringLiteral("2026-10-%1").arg(day, 2, 10, QLatin1Char('0'))}, {"visits", day == 40 ? 8 : 2}});
    series.append(QJsonObject{{"visits", 100}}); // no date: left out
    const QList<StatsBar> bars = statsBars(series);
    // By default the last 30 of the 40 dated entries are kept, so the first bar is day 11. Ratios
    // are relative to the highest bar: 2 / 8 = 0.25. The undated entry with 100 visits must not
    // count towards that maximum.
    ASSERT_EQ(bars.size(), 30);
    EXPECT_EQ(bars.first().date, "2026-10-11");
    EXPECT_EQ(bars.first().label, "10-11");
    EXPECT_EQ(bars.first().ratio, 0.25);
    EXPECT_EQ(bars.last().ratio, 1.0);
    // A limit of 0 means no limit.
    EXPECT_EQ(statsBars(series, 0).size(), 40);
    // A bar without visits still gets a height of 4 percent.
    EXPECT_EQ(statsBarHeightPercent(0), 4);
    EXPECT_EQ(statsBarHeightPercent(0.25), 25);
    EXPECT_EQ(statsBarHeightPercent(1), 100);

    // When every count is zero there is no maximum to divide by, and the ratios must come out as
    // 0, not NaN. A missing `visits` reads as 0, and a date too short to drop a year from is its
    // own label.
    const QList<StatsBar> zeros = statsBars(QJsonArray{QJsonObject{{"date", "2026-01-01"}}, QJsonObject{{"date", "x"}, {"visits", 0}}});
    ASSERT_EQ(zeros.size(), 2);
    EXPECT_EQ(zeros[0].ratio, 0);
    EXPECT_EQ(zeros[1].ratio, 0);
    EXPECT_EQ(zeros[1].label, "x");

    // The two totals differ on purpose: the overview reports 3, while statsTotalVisits adds up the
    // series, 4 + 1 = 5. A count given as a string reads as 0.
    const QJsonObject stats{{"overview", QJsonObject{{"total_visits", 3}, {"unique_countries", "2"}}},
                            {"time_series", QJsonArray{QJsonObject{{"date", "d"}, {"visits", 4}}, QJsonObject{{"date", "e"}, {"visits", 1}}}}};
    EXPECT_EQ(statsOverview(stats).totalVisits, 3);
    EXPECT_EQ(statsOverview(stats).uniqueCountries, 0);
    EXPECT_EQ(statsTotalVisits(stats), 5);
    EXPECT_FALSE(statsUnavailable(stats));
    EXPECT_TRUE(statsUnavailable(QJsonObject{{"_error", "down"}}));
    EXPECT_FALSE(statsUnavailable(QJsonObject{{"_error", ""}}));

    // Seven rows, one with an empty label. That one is dropped before the limit of five applies,
    // so FR moves up to second place and IT is cut off.
    const QJsonArray rows{QJsonObject{{"label", "DE"}, {"count", 1234}, {"percentage", 40.5}}, QJsonObject{{"label", ""}},
                          QJsonObject{{"label", "FR"}, {"count", "x"}}, QJsonObject{{"label", "US"}}, QJsonObject{{"label", "JP"}},
                          QJsonObject{{"label", "CN"}}, QJsonObject{{"label", "IT"}}};
    const QList<StatRow> top = topStatRows(rows);
    ASSERT_EQ(top.size(), 5);
    EXPECT_EQ(top[1].label, "FR");
    EXPECT_EQ(top[1].count, 0);
    // A negative limit gives no rows.
    EXPECT_TRUE(topStatRows(rows, -1).isEmpty());
    EXPECT_EQ(formatStatRow(en, top[0]),
              tManager(en, "links.stats.row", {{"label", "DE"}, {"count", "1,234"}, {"percentage", 40.5}}));
    EXPECT_TRUE(formatStatRow(en, top[0]).contains("40.5%"));
    // With the last argument false the row shows 0% in spite of its own 40.5.
    EXPECT_TRUE(formatStatRow(en, top[0], false).contains("(0%)"));
}

TEST(LinksState, ShortUrlsAndShortenedTexts) {
    // Surrounding spaces and leading slashes are removed, so exactly one slash separates origin
    // and slug.
    EXPECT_EQ(shortLinkUrl(" //abc ", "https://s.example"), "https://s.example/abc");
    EXPECT_EQ(shortLinkLabel("abc", "https://s.example"), "s.example/abc");
    EXPECT_EQ(truncateUrl("short"), "short");
    // Of the 72 characters allowed, one is the ellipsis. The remaining 71 are split into 36 from
    // the start and 35 from the end.
    const QString url = QString(100, QLatin1Char('a')) + QString(100, QLatin1Char('b'));
    const QString cut = truncateUrl(url, 72);
    EXPECT_EQ(cut.size(), 72);
    EXPECT_EQ(cut.left(36), QString(36, QLatin1Char('a')));
    EXPECT_EQ(cut.mid(36, 1), QStringLiteral("…"));
    EXPECT_EQ(cut.mid(37), QString(35, QLatin1Char('b')));
    // Neither end splits a character made of two code units.
    const QString emoji = QStringLiteral("😀").repeated(60);
    // The text has 120 code units. The 36 units at the start end between two characters, but a
    // tail of 35 would begin in the middle of one, so the cut has to be adjusted there.
    const QString emojiCut = truncateUrl(emoji, 72);
    for (qsizetype i = 0; i < emojiCut.size(); ++i) {
        if (emojiCut.at(i).isHighSurrogate()) {
            // An ASSERT, since the next line reads the following unit, which must exist.
            ASSERT_LT(i + 1, emojiCut.size());
            EXPECT_TRUE(emojiCut.at(i + 1).isLowSurrogate());
        }
        if (emojiCut.at(i).isLowSurrogate()) {
            ASSERT_GT(i, 0);
            EXPECT_TRUE(emojiCut.at(i - 1).isHighSurrogate());
        }
    }
}

TEST(LinksState, RepliesAreReadTolerantlyButMustHaveTheirShape) {
    // Wraps the text in the optional value the reading functions take, keeping an array at the top
    // level as an array so that replies of the wrong shape can be tested.
    const auto json = [](const char* text) { return std::optional<QJsonValue>(QJsonDocument::fromJson(text).isArray() ? QJsonValue(QJsonDocument::fromJson(text).array()) : QJsonValue(QJsonDocument::fromJson(text).object())); };
    // Three shapes are accepted: the record under `link`, the same inside `result`, and the bare
    // record itself.
    EXPECT_EQ(unwrapLink(json(R"({"link":{"slug":"a"}})"), "x").value("slug"), "a");
    EXPECT_EQ(unwrapLink(json(R"({"success":true,"result":{"link":{"slug":"b"}}})"), "x").value("slug"), "b");
    EXPECT_EQ(unwrapLink(json(R"({"slug":"c"})"), "x").value("slug"), "c");
    // An array and a missing body fail alike. The second argument of unwrapLink is used only to
    // name the request in the message.
    for (const auto& reply : {json("[]"), std::optional<QJsonValue>()}) {
        const auto error = norv::test::failureOf<core::NorvShareError>([&] { unwrapLink(reply, "POST /links"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), "internal");
        EXPECT_EQ(error->message(), QStringLiteral("the answer to POST /links has no link"));
    }
    // An entry that is not an object is skipped, and a reply without `list_complete` or a cursor
    // counts as the last page.
    LinkListPage page = toLinkListPage(json(R"({"links":[{"slug":"a"},3]})"), "x");
    EXPECT_TRUE(page.listComplete);
    EXPECT_EQ(page.links.size(), 1);
    page = toLinkListPage(json(R"({"links":[],"cursor":""})"), "x");
    EXPECT_TRUE(page.listComplete);
    // An empty cursor is treated as none, so it is never mistaken for a further page.
    EXPECT_FALSE(page.cursor);
    // A `links` of the wrong type reads as an empty list, but the cursor and the flag are kept, so
    // paging can go on.
    page = toLinkListPage(json(R"({"links":"no","cursor":"c1","list_complete":false})"), "x");
    EXPECT_FALSE(page.listComplete);
    EXPECT_EQ(page.cursor, QStringLiteral("c1"));
    EXPECT_TRUE(page.links.isEmpty());
    // The tolerance ends at the top level: a reply that is not an object throws and does not pass
    // for an empty page.
    const auto error = norv::test::failureOf<core::NorvShareError>([&] { toLinkListPage(json("[]"), "GET /links"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), QStringLiteral("the answer to GET /links is not an object"));
}
