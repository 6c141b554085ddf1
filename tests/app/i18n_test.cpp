// Interface languages, catalog lookup, plural selection and interpolation.
#include "app/i18n.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace norv::app;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

TEST(UiLocales, TableOfCodesTagsNamesAndAppNames) {
    struct Row {
        const char* code;
        const char* tag;
        const char* nativeName;
        const char* appName;
    };
    const Row rows[] = {{"en", "en-US", "English", "Norv Share"}, {"zh", "zh-CN", "中文", "Norv 分享"},
                        {"ja", "ja-JP", "日本語", "Norv シェア"}, {"fr", "fr-FR", "Français", "Norv Share"},
                        {"de", "de-DE", "Deutsch", "Norv Share"}, {"es", "es-ES", "Español", "Norv Share"},
                        {"ru", "ru-RU", "Русский", "Norv Share"}};
    QStringList codes;
    for (const Row& row : rows) {
        const QString code = QString::fromUtf8(row.code);
        codes << code;
        EXPECT_TRUE(isUiLocale(code));
        EXPECT_EQ(s(localeTag(code)), row.tag);
        EXPECT_EQ(s(uiLanguageName(code)), row.nativeName);
        EXPECT_EQ(s(appName(code)), row.appName);
    }
    EXPECT_EQ(UI_LOCALES, codes); // also the order of the language selector
}

TEST(UiLocales, UnknownValuesFallBack) {
    for (const char* value : {"", "EN", "pt", "zh-CN", " en"}) {
        EXPECT_FALSE(isUiLocale(QString::fromUtf8(value))) << value;
        EXPECT_EQ(s(localeTag(QString::fromUtf8(value))), "en-US") << value;
        EXPECT_EQ(s(uiLanguageName(QString::fromUtf8(value))), "English") << value;
    }
    EXPECT_EQ(s(appName()), "Norv Share");
    EXPECT_EQ(s(appName(QStringLiteral("pt"))), s(APP_CANONICAL_NAME));
}

TEST(UiLocales, LocaleFromTag) {
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"zh", "zh"},          {"zh-TW", "zh"}, {"zh_Hant_HK", "zh"}, {"zh-Hant", "zh"},
        {"ZH-hk", "zh"},       {"ja-JP", "ja"}, {"fr_CA", "fr"},      {" de-AT ", "de"},
        {"en_US.UTF-8", "en"}, {"RU", "ru"},    {"es-419", "es"},     {"pt-BR", {}},
        {"zhx", {}},           {"", {}},        {"   ", {}},          {"_de", {}},
        {"q=0.8", {}},
    };
    for (const auto& [tag, expected] : cases) {
        const auto got = uiLocaleFromTag(QString::fromUtf8(tag));
        if (expected) {
            ASSERT_TRUE(got.has_value()) << tag;
            EXPECT_EQ(s(*got), *expected) << tag;
        } else {
            EXPECT_FALSE(got.has_value()) << tag << " gave " << s(got.value_or(QString()));
        }
    }
}

TEST(UiLocales, DetectFromLanguageLists) {
    const std::pair<std::optional<const char*>, const char*> cases[] = {
        {{}, "en"},         {"", "en"},         {"fr-CA,en;q=0.8", "fr"}, {"xx;de", "de"},
        {"q=0.9,ja", "ja"}, {"pt-BR,xx", "en"}, {"zh_Hant_HK", "zh"},     {"en-GB, ru;q=0.5", "en"},
    };
    for (const auto& [language, expected] : cases) {
        const auto input = language ? std::optional<QString>(QString::fromUtf8(*language)) : std::nullopt;
        EXPECT_EQ(s(detectUiLocale(input)), expected) << language.value_or("(nothing)");
    }
}

struct PluralCase {
    const char* locale;
    const char* key;
    double count;
    const char* expected;
};

class PluralTexts : public ::testing::TestWithParam<PluralCase> {};

TEST_P(PluralTexts, CountSelectsTheCldrForm) {
    const PluralCase& c = GetParam();
    EXPECT_EQ(
        s(t(QString::fromUtf8(c.locale), QString::fromUtf8(c.key), {{QStringLiteral("count"), c.count}})),
        c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, PluralTexts,
    ::testing::Values(
        // English and German: only 1 is singular.
        PluralCase{"en", "unit.days", 1, "1 day"}, PluralCase{"en", "unit.days", 0, "0 days"},
        PluralCase{"en", "unit.days", 2, "2 days"}, PluralCase{"en", "unit.days", 1.5, "1.5 days"},
        PluralCase{"de", "unit.days", 0, "0 Tage"}, PluralCase{"de", "unit.days", 1, "1 Tag"},
        // French counts 0 and 1 as singular.
        PluralCase{"fr", "unit.days", 0, "0 jour"}, PluralCase{"fr", "unit.days", 1, "1 jour"},
        PluralCase{"fr", "unit.days", 2, "2 jours"}, PluralCase{"es", "unit.days", 1, "1 día"},
        PluralCase{"es", "unit.days", 0, "0 días"},
        // Russian: one (1, 21), few (2–4, 22–24), many (0, 5–20, 25), other (fractions).
        PluralCase{"ru", "unit.days", 1, "1 день"}, PluralCase{"ru", "unit.days", 21, "21 день"},
        PluralCase{"ru", "unit.days", 101, "101 день"}, PluralCase{"ru", "unit.days", 2, "2 дня"},
        PluralCase{"ru", "unit.days", 4, "4 дня"}, PluralCase{"ru", "unit.days", 22, "22 дня"},
        PluralCase{"ru", "unit.days", 24, "24 дня"}, PluralCase{"ru", "unit.days", 0, "0 дней"},
        PluralCase{"ru", "unit.days", 5, "5 дней"}, PluralCase{"ru", "unit.days", 11, "11 дней"},
        PluralCase{"ru", "unit.days", 12, "12 дней"}, PluralCase{"ru", "unit.days", 20, "20 дней"},
        PluralCase{"ru", "unit.days", 25, "25 дней"}, PluralCase{"ru", "unit.days", 1.5, "1.5 дня"},
        PluralCase{"ru", "queue.entryAttempts", 3, "3 попытки"},
        // Chinese and Japanese have one form and no plural processing.
        PluralCase{"ja", "unit.days", 3, "3 日"}, PluralCase{"zh", "unit.days", 1, "1 天"},
        // A language without a dictionary reads English with English rules.
        PluralCase{"pt", "unit.days", 1, "1 day"}, PluralCase{"pt", "unit.days", 0, "0 days"}));

TEST(PluralSelection, FormPositionsAndFallbacks) {
    const QString four = QStringLiteral("one|few|many|other");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 21)), "one");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 23)), "few");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 25)), "many");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 0.5)), "other");
    // A position beyond the last form gives the last form.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), QStringLiteral("a|b|c"), 0.5)), "c");
    // Two forms: every category except "one" takes the second.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), QStringLiteral("a|b"), 21)), "a");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), QStringLiteral("a|b"), 3)), "b");
    // English has only "one" and "other": a four-form text reads its first and last forms.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("en"), four, 1)), "one");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("en"), four, 3)), "other");
    // No bar, no selection.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("en"), QStringLiteral("3 日"), 3)), "3 日");
    EXPECT_EQ(s(pluralCategory(QStringLiteral("fr"), 0)), "one");
    EXPECT_EQ(s(pluralCategory(QStringLiteral("ja"), 1)), "other");
}

TEST(Lookup, CountMustBeAFiniteNumberToChooseAForm) {
    // Counts that arrive as text (the quota details) are inserted as they are, without a form chosen.
    EXPECT_EQ(s(t(QStringLiteral("en"), QStringLiteral("unit.days"),
                  {{QStringLiteral("count"), QStringLiteral("5")}})),
              "5 day|5 days");
    EXPECT_EQ(s(t(QStringLiteral("en"), QStringLiteral("unit.days"),
                  {{QStringLiteral("count"), std::numeric_limits<double>::quiet_NaN()}})),
              "NaN day|NaN days");
    EXPECT_EQ(s(t(QStringLiteral("en"), QStringLiteral("unit.days"))), "{count} day|{count} days");
}

TEST(Lookup, InterpolationKeepsUnknownPlaceholdersAndWritesPlainNumbers) {
    const QString en = QStringLiteral("en");
    EXPECT_EQ(s(t(en, QStringLiteral("compose.quotaLimitWithCount"), {{QStringLiteral("limit"), 100}})),
              "You have reached the share limit ({count}/100). Upgrade your plan or delete older content and "
              "try again.");
    EXPECT_EQ(s(t(en, QStringLiteral("compose.uploading"), {{QStringLiteral("percent"), 1234567}})),
              "Uploading 1234567%");
    EXPECT_EQ(s(t(en, QStringLiteral("compose.uploading"), {{QStringLiteral("percent"), 12.5}})),
              "Uploading 12.5%");
    EXPECT_EQ(
        s(t(en, QStringLiteral("compose.uploading"), {{QStringLiteral("percent"), qint64(5000000000)}})),
        "Uploading 5000000000%");
    // Every occurrence is replaced, values in the order given.
    EXPECT_EQ(s(t(en, QStringLiteral("runtime.mode"),
                  {{QStringLiteral("mode"), QStringLiteral("{platform}")},
                   {QStringLiteral("platform"), QStringLiteral("P")}})),
              "P · P");
    EXPECT_EQ(s(t(QStringLiteral("zh"), QStringLiteral("compose.filesSummary"),
                  {{QStringLiteral("count"), 2}, {QStringLiteral("size"), QStringLiteral("1.5 KB")}})),
              "共 2 个文件 · 1.5 KB");
    EXPECT_EQ(s(t(en, QStringLiteral("compose.filesSummary"),
                  textVarsFromMap(
                      {{QStringLiteral("count"), 1}, {QStringLiteral("size"), QStringLiteral("3 B")}}))),
              "1 file in total · 3 B");
}

TEST(Lookup, FallsBackToEnglishThenToTheKey) {
    EXPECT_EQ(s(t(QStringLiteral("pt"), QStringLiteral("common.refresh"))), "Refresh");
    EXPECT_EQ(s(t(QString(), QStringLiteral("common.refresh"))), "Refresh");
    EXPECT_EQ(s(t(QStringLiteral("de"), QStringLiteral("no.such.key"))), "no.such.key");
    EXPECT_EQ(s(t(QStringLiteral("de"), QStringLiteral("no.such.key"), {{QStringLiteral("count"), 2}})),
              "no.such.key");
    EXPECT_EQ(s(t(QStringLiteral("ru"), QStringLiteral("common.refresh"))), "Обновить");
}

TEST(Catalog, GivenChineseTextsStandAsTheyAre) {
    const std::pair<const char*, const char*> given[] = {
        {"common.loading", "加载中…"},
        {"common.unlimited", "不限"},
        {"format.relativeLessThanMinute", "不到 1 分钟"},
        {"format.relativePast", "{value}前"},
        {"format.relativeFuture", "{value}后"},
        {"format.durationServerDefault", "服务端默认"},
        {"format.filePlaceholderWithSlug", "文件分享 · {slug}"},
        {"kind.mixed", "混合"},
        {"kind.doc", "文件"},
    };
    for (const auto& [key, text] : given)
        EXPECT_EQ(s(catalogText(QStringLiteral("zh"), QString::fromUtf8(key)).value_or(QString())), text)
            << key;
    EXPECT_EQ(messageKeys().size(), 276);
    EXPECT_FALSE(catalogText(QStringLiteral("pt"), QStringLiteral("common.loading")).has_value());
}

} // namespace
