// Dates and figures of the management views, through ICU, in a fixed time zone.
#include "manage/manage_format.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <ctime>
#include <limits>

using namespace norv::manage;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

class ManageFormat : public ::testing::Test {
protected:
    // Each test starts from UTC, so the expected texts do not depend on the machine's own zone.
    void SetUp() override { useZone("UTC"); }
    // A test may switch zones, and the setting is process-wide, so it is put back to UTC for
    // whatever runs next.
    void TearDown() override { useZone("UTC"); }

    // Both the C library and ICU keep their own idea of the local zone.
    static void useZone(const char* zone) {
        qputenv("TZ", zone);
        // tzset reads TZ, so it has to come after the variable is set.
        tzset();
        // adoptDefault takes ownership of the new zone, so nothing is deleted here. ICU answers an
        // unknown id with a GMT-like zone instead of null, so a misspelt name would show only as
        // wrong times.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    }
};

// Milliseconds since the epoch. Month, day, hour and minute all have one digit, so the expected
// texts reveal which languages pad with zeros.
constexpr double kInstant = 1741338300000; // 2025-03-07 09:05 UTC

TEST_F(ManageFormat, MediumDateShortTimeInEachLanguage) {
    const std::pair<std::optional<QString>, const char*> cases[] = {
        {std::nullopt, "2025年3月7日 09:05"},
        {QStringLiteral("zh"), "2025年3月7日 09:05"},
        {QStringLiteral("en"), "Mar 7, 2025, 9:05\u202fAM"},
        {QStringLiteral("ja"), "2025/03/07 9:05"},
        {QStringLiteral("de"), "07.03.2025, 09:05"},
        {QStringLiteral("fr"), "7 mars 2025, 09:05"},
        {QStringLiteral("es"), "7 mar 2025, 9:05"},
        {QStringLiteral("ru"), "7 мар. 2025\u202fг., 09:05"},
    };
    for (const auto& [locale, expected] : cases)
        EXPECT_EQ(s(formatManageDateTime(locale, kInstant)), expected)
            << s(locale.value_or(QStringLiteral("-")));
}

TEST_F(ManageFormat, DatesAreInLocalTime) {
    // Tokyo is nine hours ahead of UTC, so 09:05 becomes 18:05 on the same day.
    useZone("Asia/Tokyo");
    EXPECT_EQ(s(formatManageDateTime(QStringLiteral("de"), kInstant)), "07.03.2025, 18:05");
}

TEST_F(ManageFormat, NoInstantNoDate) {
    EXPECT_EQ(s(formatManageDateTime(QStringLiteral("en"), std::numeric_limits<double>::quiet_NaN())), "—");
    // 1e300 is finite, so a check for NaN or infinity alone would not catch it; it lies far
    // outside any representable date.
    EXPECT_EQ(s(formatManageDateTime(QStringLiteral("en"), 1e300)), "—");
}

TEST_F(ManageFormat, StatNumbersWithGrouping) {
    // A missing locale groups with commas. Values that are not finite show as 0, not as the dash
    // used for dates.
    const std::tuple<double, std::optional<QString>, const char*> cases[] = {
        {1234567, std::nullopt, "1,234,567"},
        {1234567, QStringLiteral("en"), "1,234,567"},
        {1234567, QStringLiteral("de"), "1.234.567"},
        {1234567, QStringLiteral("ru"), "1\u00a0234\u00a0567"},
        {1234567, QStringLiteral("fr"), "1\u202f234\u202f567"},
        {1234, QStringLiteral("es"), "1234"}, // Spanish groups from five digits on
        {12345, QStringLiteral("es"), "12.345"},
        {1234.5, QStringLiteral("ja"), "1,234.5"},
        {0.25, QStringLiteral("de"), "0,25"},
        {0, QStringLiteral("en"), "0"},
        {std::numeric_limits<double>::quiet_NaN(), QStringLiteral("en"), "0"},
        {std::numeric_limits<double>::infinity(), QStringLiteral("de"), "0"},
    };
    for (const auto& [value, locale, expected] : cases)
        EXPECT_EQ(s(formatStatNumber(value, locale)), expected)
            << value << " " << s(locale.value_or(QString()));
}

} // namespace
