// The formatting helpers of the views, with a fixed time zone and an injected clock.
#include "app/format.h"
#include "app/i18n.h"

#include "core/error.h"

#include "tests/support/time_zone.h"
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

using namespace norv::app;

namespace {

// Converts to UTF-8 so that results compare directly with the literals and are printed readably
// when a check fails.
std::string s(const QString& text) {
    return text.toStdString();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each guard sets the zone for its own block only, so one instant can be formatted in two zones.
// The value is in milliseconds since the epoch.
TEST(FormatDateTime, LocalYearMonthDayHourMinute) {
    const double instant = 1741338300000; // 2025-03-07 09:05 UTC
    {
        norv::test::TimeZoneGuard zone("UTC");
        EXPECT_EQ(s(formatDateTime(instant)), "2025-03-07 09:05");
        // 59,999 ms later is 09:05:59.999, which still shows as 09:05: seconds are cut off, not
        // rounded.
        EXPECT_EQ(s(formatDateTime(instant + 59999)), "2025-03-07 09:05");
    }
    {
        // Local time, not UTC: nine hours ahead moves the instant to the afternoon.
        norv::test::TimeZoneGuard zone("Asia/Tokyo");
        EXPECT_EQ(s(formatDateTime(instant)), "2025-03-07 18:05");
    }
    // Zero counts as no time rather than as 1970, and values that are not finite or lie beyond any
    // date get the dash too.
    for (const std::optional<double> none :
         {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(kNaN),
          std::optional<double>(kInf), std::optional<double>(1e300)})
        EXPECT_EQ(s(formatDateTime(none)), "—");
}

// The offset is added to the fixed now, in milliseconds: positive lies in the future, negative in
// the past.
struct RelativeCase {
    const char* locale;
    double offsetMs;
    const char* expected;
};

class FormatRelative : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(FormatRelative, AgainstAFixedNow) {
    const std::int64_t now = 1741338300000;
    const RelativeCase& c = GetParam();
    // The sum is a double, so even the half millisecond case stays ahead of now and is worded as
    // the future.
    EXPECT_EQ(s(formatRelative(QString::fromUtf8(c.locale), now + c.offsetMs, now)), c.expected);
}

constexpr double kMin = 60000, kHour = 3600000, kDay = 86400000;

INSTANTIATE_TEST_SUITE_P(
    Table, FormatRelative,
    ::testing::Values(
        RelativeCase{"en", 90000, "in 2 min"}, // 1.5 min rounds up
        RelativeCase{"en", -36 * kHour, "2 days ago"}, RelativeCase{"en", 3 * kDay, "in 3 days"},
        RelativeCase{"en", -5 * kMin, "5 min ago"}, RelativeCase{"en", 0.5, "in less than a minute"},
        RelativeCase{"en", -59999, "less than a minute ago"}, RelativeCase{"en", 60000, "in 1 min"},
        // The unit follows the rounded amount: never "60 min" or "24 hr".
        RelativeCase{"en", 59.6 * kMin, "in 1 hr"}, RelativeCase{"en", -59.5 * kMin, "1 hr ago"},
        RelativeCase{"en", 59.4 * kMin, "in 59 min"}, RelativeCase{"en", kHour, "in 1 hr"},
        RelativeCase{"en", 23.5 * kHour, "in 1 day"}, RelativeCase{"en", -23.4 * kHour, "23 hr ago"},
        RelativeCase{"de", 59.7 * kMin, "in 1 Std."}, RelativeCase{"en", kDay, "in 1 day"},
        RelativeCase{"fr", -kDay, "il y a 1 jour"}, RelativeCase{"de", -3 * kDay, "vor 3 Tagen"},
        RelativeCase{"de", kDay, "in 1 Tag"}, RelativeCase{"ru", 22 * kDay, "через 22 дня"},
        RelativeCase{"ru", -25 * kDay, "25 дней назад"}, RelativeCase{"zh", -kMin * 5, "5 分钟前"},
        RelativeCase{"zh", 3 * kDay, "3 天后"}, RelativeCase{"ja", 2 * kHour, "2 時間後"}));

TEST(FormatRelativeNothing, MissingValuesShowADash) {
    for (const std::optional<double> none :
         {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(kNaN)})
        EXPECT_EQ(s(formatRelative(QStringLiteral("en"), none, 1000)), "—");
}

// The input is in seconds, and the unit is the largest that divides it evenly: 604,800 is 7 times
// 86,400 and gives 7 days, while 5,400 is one and a half hours and so becomes 90 min. Zero divides
// evenly by a day and reads 0 days; it is a real duration, unlike a missing value or NaN, which
// mean the server default.
TEST(FormatDuration, LargestWholeUnit) {
    const std::tuple<const char*, std::optional<double>, const char*> cases[] = {
        {"en", std::nullopt, "server default"},
        {"en", 604800, "7 days"},
        {"en", 86400, "1 day"},
        {"en", 5400, "90 min"},
        {"en", 3600, "1 hour"},
        {"en", 7200, "2 hours"},
        {"en", 59, "59 sec"},
        {"en", 0, "0 days"},
        {"en", 1.5, "1.5 sec"},
        {"en", kNaN, "server default"},
        {"fr", 0, "0 jour"},
        {"ru", 2 * 86400, "2 дня"},
        {"ru", 5 * 3600, "5 часов"},
        {"de", 86400, "1 Tag"},
        {"zh", std::nullopt, "服务端默认"},
        {"ja", 120, "2 分"},
    };
    // The -1 only labels a missing value in the failure message; the function itself receives the
    // empty optional.
    for (const auto& [locale, seconds, expected] : cases)
        EXPECT_EQ(s(formatDuration(QString::fromUtf8(locale), seconds)), expected)
            << locale << " " << seconds.value_or(-1);
}

TEST(Kinds, LabelsAndPlaceholders) {
    const QString en = QStringLiteral("en");
    EXPECT_EQ(s(kindLabel(en, QStringLiteral("doc"))), "File");
    EXPECT_EQ(s(kindLabel(en, QStringLiteral("mixed"))), "Mixed");
    EXPECT_EQ(s(kindLabel(QStringLiteral("zh"), QStringLiteral("link"))), "链接");
    EXPECT_EQ(s(kindLabel(en, QStringLiteral("podcast"))), "podcast"); // unknown kinds as they are
    EXPECT_EQ(s(kindLabel(en, QString())), "");

    EXPECT_EQ(s(publishTitle(en, QStringLiteral("link"), QString())), "Short link");
    EXPECT_EQ(s(publishTitle(en, QStringLiteral("doc"), QString())), "File share");
    EXPECT_EQ(s(publishTitle(en, QStringLiteral("doc"), QStringLiteral("Notes"))), "Notes");
    // An untitled link keeps the bare title, while other untitled records get their code appended
    // to tell them apart. A title of the record's own replaces both.
    EXPECT_EQ(s(recordTitle(en, QStringLiteral("link"), QString(), QStringLiteral("ab12"))), "Short link");
    EXPECT_EQ(s(recordTitle(en, QStringLiteral("doc"), QString(), QStringLiteral("ab12"))),
              "File share · ab12");
    EXPECT_EQ(s(recordTitle(QStringLiteral("zh"), QStringLiteral("doc"), QString(), QStringLiteral("ab12"))),
              "文件分享 · ab12");
    EXPECT_EQ(s(recordTitle(en, QStringLiteral("doc"), QStringLiteral("Mine"), QStringLiteral("ab12"))),
              "Mine");
    EXPECT_EQ(s(consoleLabel(en, QStringLiteral("link"))), "My links");
    EXPECT_EQ(s(consoleLabel(en, QStringLiteral("doc"))), "My files");
    // Any kind other than a link falls under files here, whereas kindLabel() returns an unknown
    // kind unchanged.
    EXPECT_EQ(s(consoleLabel(QStringLiteral("de"), QStringLiteral("anything"))), "Meine Dateien");
}

TEST(ErrorMessage, FailuresAreWordedFromTheCatalog) {
    // A failure of this program is worded by its reason in the language asked for; its message is the
    // developers'.
    const norv::core::NorvShareError network =
        norv::core::reasonedError(QStringLiteral("unavailable"), norv::core::reason::network,
                                  QStringLiteral("network request failed: reset"));
    EXPECT_EQ(s(errorMessage(QStringLiteral("zh"), network)), "网络请求失败");
    // The static type is now the base class, so the overload for std::exception has to recognise
    // the program's own error behind it.
    const std::exception& asStd = network;
    EXPECT_EQ(s(errorMessage(QStringLiteral("zh"), asStd)), "网络请求失败");
    EXPECT_EQ(s(errorMessage(QStringLiteral("zh"), std::make_exception_ptr(network))), "网络请求失败");
    // Without a language: the program's interface language (English until one is chosen).
    EXPECT_EQ(s(errorMessage(network)), "The network request failed. Check your connection and try again.");
    // The interface language is shared by the whole process. It is put back to English below,
    // otherwise the checks that follow and later tests would get German texts.
    norv::app::setInterfaceLanguage(QStringLiteral("de"));
    EXPECT_EQ(
        s(errorMessage(std::make_exception_ptr(network))),
        "Die Netzwerkanfrage ist fehlgeschlagen. Prüfen Sie Ihre Verbindung und versuchen Sie es erneut.");
    norv::app::setInterfaceLanguage(QStringLiteral("en"));
    // A failure worded where it was raised shows as it is.
    const norv::core::NorvShareError worded(QStringLiteral("queue_full"),
                                            QStringLiteral("La file est pleine"));
    EXPECT_EQ(s(errorMessage(worded)), "La file est pleine");
    // Anything else is unexpected; what it said goes to the log only.
    const std::string unexpected = "Something unexpected went wrong (details are in the log).";
    EXPECT_EQ(s(errorMessage(std::make_exception_ptr(std::runtime_error("disk full")))), unexpected);
    EXPECT_EQ(s(errorMessage(std::runtime_error("vector::at"))), unexpected);
    // A thrown value need not derive from std::exception, so an int has to end in the general
    // message too.
    EXPECT_EQ(s(errorMessage(std::make_exception_ptr(42))), unexpected);
    // Rethrowing a null exception_ptr is undefined behaviour, so this case has to be caught before
    // any attempt to look inside.
    EXPECT_EQ(s(errorMessage(std::exception_ptr())), unexpected);
}

// Strings come out without quotes, objects and arrays as compact JSON, and the remaining values as
// their JSON literals. A default QJsonValue is null, which is distinct from the undefined value Qt
// returns for a missing key.
TEST(ErrorMessage, TextsAndJsonValuesShowAsTheyCome) {
    EXPECT_EQ(s(errorMessage(QStringLiteral("plain text"))), "plain text");

    EXPECT_EQ(s(errorMessage(QJsonValue(QStringLiteral("text value")))), "text value");
    EXPECT_EQ(s(errorMessage(QJsonValue(QJsonObject{{QStringLiteral("code"), QStringLiteral("x")}}))),
              "{\"code\":\"x\"}");
    EXPECT_EQ(s(errorMessage(QJsonValue(QJsonArray{1, 2}))), "[1,2]");
    EXPECT_EQ(s(errorMessage(QJsonValue(3.5))), "3.5");
    EXPECT_EQ(s(errorMessage(QJsonValue(true))), "true");
    EXPECT_EQ(s(errorMessage(QJsonValue())), "null");
    EXPECT_EQ(s(errorMessage(QJsonValue(QJsonValue::Undefined))), "undefined");
}

} // namespace
