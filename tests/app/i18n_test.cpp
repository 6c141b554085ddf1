// Interface languages, catalog lookup, plural selection and interpolation.
#include "app/i18n.h"
#include "core/error.h"
#include "core/model.h"
#include "core/share_wording.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace norv::app;
namespace core = norv::core;

namespace {

// Hands gtest UTF-8 bytes, the same encoding as the expected literals, so Chinese or Cyrillic
// texts compare equal and print readably when a check fails.
std::string s(const QString& text) {
    return text.toStdString();
}

// Each row goes through the four lookups, and its code is also collected in row order for the last
// check. Adding, removing or moving an interface language therefore needs the same change in this
// table.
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

// These lookups match a code exactly: other case, a region or a leading space already makes it
// unknown. The looser reading of "ZH-hk" or " de-AT " belongs to uiLocaleFromTag. An unknown code
// gives the English values, not empty texts, so callers can show the result without checking it.
TEST(UiLocales, UnknownValuesFallBack) {
    for (const char* value : {"", "EN", "pt", "zh-CN", " en"}) {
        EXPECT_FALSE(isUiLocale(QString::fromUtf8(value))) << value;
        EXPECT_EQ(s(localeTag(QString::fromUtf8(value))), "en-US") << value;
        EXPECT_EQ(s(uiLanguageName(QString::fromUtf8(value))), "English") << value;
    }
    // No argument and an unknown code end at the same canonical name.
    EXPECT_EQ(s(appName()), "Norv Share");
    EXPECT_EQ(s(appName(QStringLiteral("pt"))), s(APP_CANONICAL_NAME));
}

// Only the part before the first "-" or "_" decides, with outer spaces dropped and case ignored:
// "zh_Hant_HK" gives "zh" and " de-AT " gives "de". That part must match whole, so "zhx" gives
// nothing, and "_de" gives nothing because its first part is empty.
TEST(UiLocales, LocaleFromTag) {
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"zh", "zh"},          {"zh-TW", "zh"}, {"zh_Hant_HK", "zh"}, {"zh-Hant", "zh"},
        {"ZH-hk", "zh"},       {"ja-JP", "ja"}, {"fr_CA", "fr"},      {" de-AT ", "de"},
        {"en_US.UTF-8", "en"}, {"RU", "ru"},    {"es-419", "es"},     {"pt-BR", {}},
        {"zhx", {}},           {"", {}},        {"   ", {}},          {"_de", {}},
        {"q=0.8", {}},
    };
    // An empty optional in the table means that no language may be found. It is kept apart from
    // English so that callers can go on to their next candidate.
    for (const auto& [tag, expected] : cases) {
        const auto got = uiLocaleFromTag(QString::fromUtf8(tag));
        if (expected) {
            // ASSERT rather than EXPECT, because the next check dereferences the optional.
            ASSERT_TRUE(got.has_value()) << tag;
            EXPECT_EQ(s(*got), *expected) << tag;
        } else {
            EXPECT_FALSE(got.has_value()) << tag << " gave " << s(got.value_or(QString()));
        }
    }
}

// In each row the first entry that names an interface language wins, whether commas or semicolons
// separate the entries. In "q=0.9,ja" the weight is passed over as an entry that names no
// language, and "ja" is taken. When no entry fits, as in "pt-BR,xx", the answer is English.
TEST(UiLocales, DetectFromLanguageLists) {
    const std::pair<std::optional<const char*>, const char*> cases[] = {
        {{}, "en"},         {"", "en"},         {"fr-CA,en;q=0.8", "fr"}, {"xx;de", "de"},
        {"q=0.9,ja", "ja"}, {"pt-BR,xx", "en"}, {"zh_Hant_HK", "zh"},     {"en-GB, ru;q=0.5", "en"},
    };
    for (const auto& [language, expected] : cases) {
        // A missing list and an empty one are different inputs here, and both must end at English.
        const auto input = language ? std::optional<QString>(QString::fromUtf8(*language)) : std::nullopt;
        EXPECT_EQ(s(detectUiLocale(input)), expected) << language.value_or("(nothing)");
    }
}

// The count is a double so that whole and fractional counts take the same path. Whole values must
// still print without a decimal point: 1 gives "1 day" and 1.5 gives "1.5 days".
struct PluralCase {
    const char* locale;
    const char* key;
    double count;
    const char* expected;
};

class PluralTexts : public ::testing::TestWithParam<PluralCase> {};

// The check goes through t() and not through selectPluralForm, so one case covers finding the
// text, choosing the category, picking the form and inserting the number.
TEST_P(PluralTexts, CountSelectsTheCldrForm) {
    const PluralCase& c = GetParam();
    EXPECT_EQ(
        s(t(QString::fromUtf8(c.locale), QString::fromUtf8(c.key), {{QStringLiteral("count"), c.count}})),
        c.expected);
}

// The Russian rows sit on the edges of the rules: 21 and 101 end in 1 and take the singular, while
// 11 also ends in 1 but takes the "many" form, as 12 does although it ends in 2. The number keeps
// its decimal point in Russian too ("1.5 дня"), since t() writes plain numbers; the decimal comma
// comes from formatSize.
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

// Checks the step between category and text: forms are separated by bars and found by position,
// which for Russian is one, few, many, other.
TEST(PluralSelection, FormPositionsAndFallbacks) {
    // Each form is named after its category, so the result shows directly which position was
    // picked.
    const QString four = QStringLiteral("one|few|many|other");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 21)), "one");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 23)), "few");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 25)), "many");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), four, 0.5)), "other");
    // A position beyond the last form gives the last form.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), QStringLiteral("a|b|c"), 0.5)), "c");
    // Two forms: every category except "one" takes the second.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), QStringLiteral("a|b"), 21)), "a");
    // 3 is "few" in Russian, and with two forms that is the second one. In the three-form text
    // above, 0.5 is "other", position four of three, and so reads "c".
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("ru"), QStringLiteral("a|b"), 3)), "b");
    // English has only "one" and "other": a four-form text reads its first and last forms.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("en"), four, 1)), "one");
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("en"), four, 3)), "other");
    // No bar, no selection.
    EXPECT_EQ(s(selectPluralForm(QStringLiteral("en"), QStringLiteral("3 日"), 3)), "3 日");
    // French counts 0 as singular, while Japanese answers "other" even for 1. That is why its
    // texts need only one form.
    EXPECT_EQ(s(pluralCategory(QStringLiteral("fr"), 0)), "one");
    EXPECT_EQ(s(pluralCategory(QStringLiteral("ja"), 1)), "other");
}

// When no form is chosen, the whole stored text is interpolated, bar included, so both forms
// appear with the value filled into each. A caller that wants one form must pass the count as a
// number.
TEST(Lookup, CountMustBeAFiniteNumberToChooseAForm) {
    // Counts that arrive as text (the quota details) are inserted as they are, without a form chosen.
    EXPECT_EQ(s(t(QStringLiteral("en"), QStringLiteral("unit.days"),
                  {{QStringLiteral("count"), QStringLiteral("5")}})),
              "5 day|5 days");
    // NaN is a number by type but belongs to no plural category, so it is treated like text and
    // still printed.
    EXPECT_EQ(s(t(QStringLiteral("en"), QStringLiteral("unit.days"),
                  {{QStringLiteral("count"), std::numeric_limits<double>::quiet_NaN()}})),
              "NaN day|NaN days");
    // Without variables the text comes back as stored, with placeholders and bar.
    EXPECT_EQ(s(t(QStringLiteral("en"), QStringLiteral("unit.days"))), "{count} day|{count} days");
}

// These cases fix how values are written into a text: numbers plainly, texts unchanged, and a
// placeholder without a value left in sight rather than blanked.
TEST(Lookup, InterpolationKeepsUnknownPlaceholdersAndWritesPlainNumbers) {
    const QString en = QStringLiteral("en");
    // Only {limit} is given, so {count} stays as it is written in the catalog.
    EXPECT_EQ(s(t(en, QStringLiteral("compose.quotaLimitWithCount"), {{QStringLiteral("limit"), 100}})),
              "You have reached the share limit ({count}/100). Upgrade your plan or delete older content and "
              "try again.");
    // No grouping and no exponent: a number cut to six significant digits would read 1.23457e+06
    // here.
    EXPECT_EQ(s(t(en, QStringLiteral("compose.uploading"), {{QStringLiteral("percent"), 1234567}})),
              "Uploading 1234567%");
    EXPECT_EQ(s(t(en, QStringLiteral("compose.uploading"), {{QStringLiteral("percent"), 12.5}})),
              "Uploading 12.5%");
    // 5000000000 does not fit in 32 bits, so a conversion to int on the way would change the
    // digits.
    EXPECT_EQ(
        s(t(en, QStringLiteral("compose.uploading"), {{QStringLiteral("percent"), qint64(5000000000)}})),
        "Uploading 5000000000%");
    // Every placeholder is filled in one pass: a value is inserted as it stands, so a value that looks
    // like a placeholder (a file named "{platform}") is not filled in again.
    EXPECT_EQ(s(t(en, QStringLiteral("runtime.mode"),
                  {{QStringLiteral("mode"), QStringLiteral("{platform}")},
                   {QStringLiteral("platform"), QStringLiteral("P")}})),
              "{platform} · P");
    // Read from left to right: {a} gives 1, {b} gives a closing brace, {a} gives 1 again, {c} has
    // no value and stays, and the last brace opens nothing and stays. The inserted brace must not
    // close anything.
    EXPECT_EQ(s(interpolate(QStringLiteral("{a}{b}{a} {c} {"),
                            {{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("}")}})),
              "1}1 {c} {");
    EXPECT_EQ(s(t(QStringLiteral("zh"), QStringLiteral("compose.filesSummary"),
                  {{QStringLiteral("count"), 2}, {QStringLiteral("size"), QStringLiteral("1.5 KB")}})),
              "共 2 个文件 · 1.5 KB");
    // The count must stay a number on its way through textVarsFromMap. As text it would choose no
    // form, and the bar would show as in the test above.
    EXPECT_EQ(s(t(en, QStringLiteral("compose.filesSummary"),
                  textVarsFromMap(
                      {{QStringLiteral("count"), 1}, {QStringLiteral("size"), QStringLiteral("3 B")}}))),
              "1 file in total · 3 B");
}

// The order is the language's own dictionary, then English, then the key itself, so a missing text
// shows up as its key instead of as an empty label.
TEST(Lookup, FallsBackToEnglishThenToTheKey) {
    EXPECT_EQ(s(t(QStringLiteral("pt"), QStringLiteral("common.refresh"))), "Refresh");
    // An empty locale is handled like any unknown one.
    EXPECT_EQ(s(t(QString(), QStringLiteral("common.refresh"))), "Refresh");
    EXPECT_EQ(s(t(QStringLiteral("de"), QStringLiteral("no.such.key"))), "no.such.key");
    // A count must not disturb the last fallback: the key has no bar and no placeholder and comes
    // back unchanged.
    EXPECT_EQ(s(t(QStringLiteral("de"), QStringLiteral("no.such.key"), {{QStringLiteral("count"), 2}})),
              "no.such.key");
    EXPECT_EQ(s(t(QStringLiteral("ru"), QStringLiteral("common.refresh"))), "Обновить");
}

// Reads the catalog directly, so placeholders such as {value} are compared as stored. A changed
// wording fails here even if no other test shows that text.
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
    // A missing key is compared as an empty text and fails with its name, instead of dereferencing
    // an empty optional.
    for (const auto& [key, text] : given)
        EXPECT_EQ(s(catalogText(QStringLiteral("zh"), QString::fromUtf8(key)).value_or(QString())), text)
            << key;
    // The number of keys is pinned, so adding or removing a message needs a change here as well.
    EXPECT_EQ(messageKeys().size(), 498);
    // Unlike t(), catalogText does not fall back to English. Its empty answer tells a caller that
    // this language has no such text.
    EXPECT_FALSE(catalogText(QStringLiteral("pt"), QStringLiteral("common.loading")).has_value());
}

// ---- failures, warnings and sizes, worded from the catalog

core::NorvShareError failure(const QString& reason, const core::Details& params = {}) {
    // Code and developer message are the same for each failure built here, so only the reason and
    // its parameters can make the shown texts differ. A later test searches for "developer text"
    // to prove that it never leaks.
    return core::reasonedError(QStringLiteral("invalid_request"), reason, QStringLiteral("developer text"),
                               params);
}

// The keys are built from the core's own lists, so a reason, cause or warning added there without
// a text in the catalog fails here by name.
TEST(ErrorTexts, EveryReasonCauseWarningAndShareTextHasItsText) {
    QStringList keys;
    for (const QString& reason : core::errorReasons())
        keys << QStringLiteral("error.") + reason;
    for (const QString& cause : core::errorCauses())
        keys << QStringLiteral("error.cause.") + cause;
    for (const QString& reason : core::warningReasons())
        keys << QStringLiteral("warning.") + reason;
    keys << core::shareTextKeys();
    // The size units are listed by hand, since they come from no core list.
    for (const char* unit : {"B", "KB", "MB", "GB", "TB"})
        keys << QStringLiteral("format.size") + QLatin1String(unit);
    // The tool has checked that every language holds every key of the Chinese dictionary.
    for (const QString& key : keys)
        EXPECT_TRUE(catalogText(QStringLiteral("zh"), key).has_value()) << s(key);
}

// Parameters are texts and are inserted unchanged, which is why 2147483648 shows without grouping.
// A parameter that the text does not use is ignored: the mismatch case passes a path, but only its
// label appears. A cause is a code and is worded first, then inserted into the sentence.
TEST(ErrorTexts, TheChineseTextsAreTheOnesThisProgramAlwaysShowed) {
    const QString zh = QStringLiteral("zh");
    const struct {
        core::NorvShareError error;
        const char* text;
    } cases[] = {
        {failure(core::reason::tooManyFiles, {{"max", "50"}}), "附件数量超过 50"},
        {failure(core::reason::fileTooLarge, {{"limit", "2147483648"}}), "文件超过上限（2147483648 字节）"},
        {failure(core::reason::urlInvalid, {{"url", "example.com"}}), "无效的 URL：example.com"},
        {failure(core::reason::urlSchemeRefused), "只允许 http/https URL"},
        {failure(core::reason::urlTooLong, {{"max", "2048"}}), "URL 超过 2048 字符"},
        {failure(core::reason::passwordLength, {{"min", "4"}, {"max", "128"}}),
         "访问口令长度需为 4–128 字符"},
        {failure(core::reason::shareEmpty), "分享内容为空"},
        {failure(core::reason::signInToShare), "需要登录后才能分享"},
        {failure(core::reason::network), "网络请求失败"},
        {failure(core::reason::cancelledOrTimedOut), "请求已取消或超时"},
        {failure(core::reason::answerInvalid), "服务端返回了无效 JSON"},
        {failure(core::reason::answerMismatch, {{"label", "POST /docs"}, {"path", "result"}}),
         "POST /docs 响应不符合协议"},
        {failure(core::reason::notRegularFile, {{"path", "/tmp"}}), "不是普通文件：/tmp"},
        {failure(core::reason::readRangeInvalid, {{"start", "5"}, {"end", "2"}}), "非法读取区间 [5, 2)"},
        // The system's own words stay in the log: its cause is worded instead.
        {failure(core::reason::fileOpenFailed, {{"path", "/a b"}, {"cause", core::cause::permissionDenied}}),
         "无法打开文件 /a b: 没有访问权限"},
        {failure(core::reason::fileReadFailed, {{"path", "x.bin"}, {"cause", core::cause::changed}}),
         "读取文件失败 x.bin: 文件在读取期间发生了变化"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s(errorText(zh, c.error)), c.text) << s(c.error.reason());
}

TEST(ErrorTexts, OtherLanguagesHaveTheirOwnWords) {
    // The error carries only a reason and parameters, so one object can be worded in several
    // languages after it was raised.
    const core::NorvShareError open =
        failure(core::reason::fileOpenFailed, {{"path", "/a"}, {"cause", core::cause::notFound}});
    EXPECT_EQ(s(errorText(QStringLiteral("en"), open)), "Could not open /a: no such file or folder");
    EXPECT_EQ(s(errorText(QStringLiteral("fr"), open)),
              "Impossible d’ouvrir /a\u00a0: fichier ou dossier introuvable");
    // A folder or file that is not the user's own says which one and why, in every language.
    const core::NorvShareError unsafe =
        failure(core::reason::unsafeLocation, {{"path", "/tmp/data"}, {"cause", core::cause::notOwned}});
    // The cause fills the middle of the sentence: here it is ownership, in the German case below
    // it is write access by others.
    EXPECT_EQ(s(errorText(QStringLiteral("en"), unsafe)),
              "/tmp/data is not used, for your safety: it belongs to another user. Only folders and files that "
              "belong to you and that no one else can change are used.");
    EXPECT_EQ(s(errorText(QStringLiteral("de"),
                          failure(core::reason::unsafeLocation,
                                  {{"path", "/d"}, {"cause", core::cause::writableByOthers}}))),
              "/d wird zu Ihrer Sicherheit nicht verwendet: andere Benutzer können es ändern. Verwendet werden nur "
              "Ordner und Dateien, die Ihnen gehören und die niemand sonst ändern kann.");
    EXPECT_EQ(s(errorText(QStringLiteral("ja"), failure(core::reason::network))),
              "ネットワーク要求に失敗しました。接続を確認してから、もう一度お試しください。");
    // No language here shows a Chinese text of another.
    for (const QString& locale : UI_LOCALES) {
        // Chinese is skipped because its texts belong in the range checked below, U+4E00 to
        // U+9FFF. Japanese writes with the same characters, so the condition exempts it.
        if (locale == QLatin1String("zh")) continue;
        for (const QString& reason : core::errorReasons()) {
            // A cause is passed with each reason, so that texts with a {cause} placeholder are
            // checked with that part filled in.
            const QString text = errorText(locale, failure(reason, {{"cause", core::cause::other}}));
            for (const QChar c : text)
                EXPECT_FALSE(c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF && locale != QLatin1String("ja"))
                    << s(locale) << " " << s(reason) << ": " << s(text);
        }
    }
    // The message is for developers: it never shows.
    for (const QString& reason : core::errorReasons())
        EXPECT_FALSE(
            errorText(QStringLiteral("en"), failure(reason)).contains(QStringLiteral("developer text")))
            << s(reason);
}

// The code is looked up first and the status only helps when the code is unknown: rate_limited and
// quota_exceeded both arrive with 429 but read differently.
TEST(ErrorTexts, RefusalsOfTheServiceAreWordedByTheirCode) {
    const QString en = QStringLiteral("en");
    // The service's message is German on purpose. The English texts expected below prove that it
    // is not passed on to the user.
    const auto refusal = [](const char* code, int status) {
        return core::NorvShareError(QString::fromLatin1(code), QStringLiteral("Der Server sagt nein"), status,
                                    false, QString::fromLatin1(code));
    };
    // With an unknown code, 403 and 502 find their own texts, while 418 ends at the general
    // refusal. The last row leaves out the final constructor argument and must still find a
    // service text.
    const struct {
        core::NorvShareError error;
        const char* key;
    } cases[] = {
        {refusal("rate_limited", 429), "error.service.rateLimited"},
        {refusal("SLUG_TAKEN", 409), "error.service.conflict"},
        {refusal("quota_exceeded", 429), "error.service.quota"},
        {refusal("AUTH_REQUIRED", 401), "error.service.signIn"},
        {refusal("DEVICE_NOT_FOUND", 404), "error.service.notFound"},
        // A code the table does not know reads as the code of its status.
        {refusal("SOMETHING_NEW", 403), "error.service.forbidden"},
        {refusal("SOMETHING_NEW", 502), "error.service.failed"},
        {refusal("SOMETHING_NEW", 418), "error.service.refused"},
        {core::NorvShareError(QStringLiteral("payload_too_large"), QStringLiteral("HTTP 413"), 413),
         "error.service.tooLarge"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s(errorTextKey(c.error).value_or(QString())), c.key) << s(c.error.code());
        // Comparing with t() for the same key shows that errorText adds nothing of its own to a
        // service refusal.
        EXPECT_EQ(s(errorText(en, c.error)), s(t(en, QString::fromLatin1(c.key)))) << s(c.error.code());
    }
    // A failure that has neither a reason nor a service answer was worded where it was raised.
    const core::NorvShareError worded(QStringLiteral("queue_full"), QStringLiteral("La file est pleine"));
    // No key means that the message itself is shown, whatever language is asked for.
    EXPECT_FALSE(errorTextKey(worded).has_value());
    EXPECT_EQ(s(errorText(QStringLiteral("fr"), worded)), "La file est pleine");
    // A foreign exception is an unexpected failure; its own text is for the log.
    EXPECT_EQ(s(errorText(en, std::make_exception_ptr(std::runtime_error("vector::at")))),
              "Something unexpected went wrong (details are in the log).");
    // Rethrowing a null exception_ptr is undefined behaviour, so this input needs an answer of its
    // own.
    EXPECT_EQ(s(errorText(en, std::exception_ptr())),
              "Something unexpected went wrong (details are in the log).");
}

// Both languages are checked from one warning object, so they must agree on the parameter names.
// The English chat text uses {max} twice, and both places are filled.
TEST(ErrorTexts, WarningsInTheChineseOfBeforeAndInEnglish) {
    const struct {
        core::ShareWarning warning;
        const char* zh;
        const char* en;
    } cases[] = {
        {{core::warning::emptyFile, {{"name", "a.txt"}}},
         "文件 a.txt 为空（0 字节）",
         "The file a.txt is empty (0 bytes)."},
        {{core::warning::textTruncated, {{"max", "16384"}}},
         "正文超过 16384 字节，已截断",
         "The text was longer than 16384 bytes and was shortened."},
        {{core::warning::chatTruncated, {{"max", "200"}}},
         "聊天消息超过 200 条，已截断",
         "The chat had more than 200 messages; only the first 200 are shared."},
        {{core::warning::titleTruncated, {}}, "标题已截断", "The title was shortened."},
        {{core::warning::retentionRaised, {{"seconds", "86400"}}},
         "保留期小于最小值，已调整为 86400 秒",
         "The retention was shorter than the minimum and was set to 86400 seconds."},
        {{core::warning::retentionLowered, {{"seconds", "1209600"}}},
         "保留期超过最大值，已调整为 1209600 秒",
         "The retention was longer than the maximum and was set to 1209600 seconds."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s(warningText(QStringLiteral("zh"), c.warning)), c.zh);
        EXPECT_EQ(s(warningText(QStringLiteral("en"), c.warning)), c.en);
    }
}

// Units step by 1024: 1536 / 1024 is 1.5, and 5767168 / 1048576 is 5.5. From ten up the fraction
// is dropped by rounding, so 12800 / 1024 = 12.5 reads 13. A negative size reads as zero, and TB
// is the largest unit, so 2048 TB is not carried further.
TEST(Sizes, NumbersAndUnitsOfEachLanguage) {
    const struct {
        const char* locale;
        // A double, because the largest case is 1099511627776 times 2048, far beyond 32 bits.
        double bytes;
        const char* text;
    } cases[] = {
        {"en", 1536, "1.5 KB"},
        {"zh", 1536, "1.5 KB"},
        {"ja", 5767168, "5.5 MB"},
        {"de", 1536, "1,5 KB"},
        {"es", 1610612736, "1,5 GB"},
        {"ru", 1536, "1,5 КБ"},
        {"fr", 1536, "1,5\u00a0Ko"},
        {"fr", 512, "512\u00a0o"},
        {"ru", 3, "3 Б"},
        // Whole numbers from ten up, no grouping of thousands, halves up as the core rounds.
        {"de", 1023, "1023 B"},
        {"en", 12800, "13 KB"},
        {"en", -1, "0 B"},
        {"en", 1099511627776.0 * 2048, "2048 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s(formatSize(QString::fromUtf8(c.locale), c.bytes)), c.text) << c.locale << " " << c.bytes;
}

} // namespace
