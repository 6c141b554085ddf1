// The manager catalog: lookup, its fallbacks, and every text rendered in every language.
#include "manage/manage_format.h"
#include "manage/manager_catalog.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace norv::manage;

namespace {

// Gives the UTF-8 bytes of a text, so that EXPECT_EQ can compare it with the plain literals of
// this file and print it readably when a check fails.
std::string s(const QString& text) {
    return text.toStdString();
}

// The order counts: the catalog's own locale list is compared with this one as a list, so the same
// seven codes in another order would fail.
const QStringList kLocales = {QStringLiteral("zh"), QStringLiteral("en"), QStringLiteral("ja"),
                              QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("es"),
                              QStringLiteral("ru")};

// The expected strings are whole texts from the catalog, so rewording one of these entries means
// changing it here too.
TEST(ManagerCatalog, LookupAndFallbacks) {
    // The locale is optional because a caller may have none; the calls with std::nullopt further
    // down take that path.
    const auto en = std::optional<QString>(QStringLiteral("en"));
    // English has two forms joined by "|": 1 takes the first, any other number the second, so 3
    // gives "3 links" and 1 gives "1 link".
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.list.count"), {{QStringLiteral("count"), 3}})), "3 links");
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.list.count"), {{QStringLiteral("count"), 1}})), "1 link");
    // Without a number the general form stands, never the raw "|" text.
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.list.count"))), "{count} links");
    // A value that is not a number is still put into the text, but it cannot choose a form, so the
    // general one is used.
    EXPECT_EQ(s(tManager(QStringLiteral("ru"), QStringLiteral("links.list.count"),
                         {{QStringLiteral("count"), QStringLiteral("несколько")}})),
              "несколько ссылки");
    EXPECT_EQ(
        s(tManager(en, QStringLiteral("admin.scopeUid"), {{QStringLiteral("uid"), QStringLiteral("42")}})),
        "User “42”");
    // A count may arrive as grouped text: "1,234" goes in unchanged and still picks the plural
    // "visits". The percentage is a double and prints as 12.5, without padding zeros.
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.stats.row"),
                         {{QStringLiteral("label"), QStringLiteral("DE")},
                          {QStringLiteral("count"), QStringLiteral("1,234")},
                          {QStringLiteral("percentage"), 12.5}})),
              "DE · 1,234 visits (12.5%)");
    // A plain integer is written out with neither digit grouping nor an exponent; grouping is left
    // to callers that pass a formatted text.
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.success.renewed"), {{QStringLiteral("days"), 1000000}})),
              "Renewed for 1000000 days");
    // Only the first value of a name is put into the text, so it alone chooses the form.
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.success.renewed"),
                         {{QStringLiteral("days"), 1}, {QStringLiteral("days"), 7}})),
              "Renewed for 1 day");

    // No locale, or one without a dictionary, reads Chinese.
    EXPECT_EQ(s(tManager(std::nullopt, QStringLiteral("links.title"))), "链接");
    // "pt" is not among the catalog's seven languages, so the lookup falls back to Chinese and not
    // to English.
    EXPECT_EQ(s(tManager(QStringLiteral("pt"), QStringLiteral("links.title"))), "链接");
    // An empty locale is a different input from std::nullopt, because the optional does hold a
    // value, yet it must end at the same Chinese fallback.
    EXPECT_EQ(s(tManager(QString(), QStringLiteral("error.unknown"))), "出了点问题");
    // A missing key shows as itself.
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.nothing"))), "links.nothing");
    // The manager's own "Links", not the application's "Short links".
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.title"))), "Links");
}

// The tag's fallback differs from that of the texts: no locale gives zh-CN, but an unknown code
// such as "xx" gives en-US, whereas the text lookup reads Chinese in both cases.
TEST(ManagerCatalog, LocaleTags) {
    EXPECT_EQ(s(managerLocaleTag(std::nullopt)), "zh-CN");
    EXPECT_EQ(s(managerLocaleTag(QStringLiteral("ru"))), "ru-RU");
    EXPECT_EQ(s(managerLocaleTag(QStringLiteral("ja"))), "ja-JP");
    EXPECT_EQ(s(managerLocaleTag(QStringLiteral("xx"))), "en-US");
}

// Works through the raw dictionaries and the rendered texts side by side: the raw text shows
// whether a translation is well formed, and rendering it through tManager shows whether anything
// is left unfilled.
TEST(ManagerCatalog, EveryKeyInEveryLanguageRendersCompletely) {
    // Only letters count as a name, and captured(1) is the name without its braces: "{count}"
    // gives "count".
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z]+)\\}"));
    // Matches an upper-case name between two at signs. One that survives into a rendered text
    // means that a build value was not filled in.
    static const QRegularExpression buildValue(QStringLiteral("@[A-Z][A-Z_]*@"));
    // Matches a middle dot with something other than a space on either side: "a·b" is caught, "DE
    // · 1,234" is not. Both alternatives need a neighbouring character, so a dot at the very start
    // or end is judged by its other side only.
    static const QRegularExpression badSeparator(QStringLiteral("[^ ]·|·[^ ]"));
    const ManagerLabels& labels = managerLabels();
    EXPECT_EQ(labels.locales, kLocales);
    // A lower bound on the catalog's size. With an empty or badly truncated key list the loops
    // below would have nothing to check and the test would pass.
    ASSERT_GT(labels.keys.size(), 250);
    for (const QString& locale : kLocales) {
        // This has to stop the test, since value() on an absent locale returns an empty dictionary
        // and the checks below would then report each key instead of the real cause.
        ASSERT_TRUE(labels.dictionaries.contains(locale));
        EXPECT_EQ(labels.dictionaries.value(locale).size(), labels.keys.size()) << locale.toStdString();
        for (const QString& key : labels.keys) {
            // The stored text before any substitution, with its plural forms still joined by "|".
            const QString raw = labels.dictionaries.value(locale).value(key);
            // Ellipses are one character; separators are a middle dot with a space on each side.
            EXPECT_FALSE(raw.contains(QLatin1String("...")))
                << locale.toStdString() << " " << key.toStdString();
            EXPECT_FALSE(badSeparator.match(raw).hasMatch())
                << locale.toStdString() << " " << key.toStdString();
            // Every plural form keeps the placeholders of the Chinese text.
            const auto namesOf = [](const QString& text) {
                QStringList names;
                for (auto it = placeholder.globalMatch(text); it.hasNext();)
                    names << it.next().captured(1);
                // Languages order their words differently, so names are compared sorted. Repeats
                // are kept: a placeholder that stands twice in the Chinese text must stand twice
                // in each form as well.
                names.sort();
                return names;
            };
            // The Chinese text is read whole, without splitting, which works because Chinese has a
            // single form; the plural test below checks that for the counted texts.
            const QStringList zhNames = namesOf(labels.dictionaries.value(QStringLiteral("zh")).value(key));
            for (const QString& form : raw.split(u'|'))
                EXPECT_EQ(namesOf(form), zhNames) << locale.toStdString() << " " << key.toStdString();
            // A name used twice in the text still needs just one parameter.
            QStringList rawNames = zhNames;
            rawNames.removeDuplicates();

            // The numbers are picked for Russian, which has the most forms: 0 takes many, 1 and 21
            // take one, 3 takes few, and CLDR puts a fraction such as 2.5 in a category of its
            // own.
            for (const QVariant& count :
                 {QVariant(0), QVariant(1), QVariant(3), QVariant(21), QVariant(2.5)}) {
                ManagerParams params;
                // Only a placeholder named "count" gets the changing number. The others get a
                // marker such as "xdays", so texts counted by another name show their general form
                // here; their numbered forms are checked in the plural tests.
                for (const QString& name : rawNames)
                    params.append({name, name == QLatin1String("count")
                                             ? count
                                             : QVariant(QStringLiteral("x") + name)});
                const QString text = tManager(locale, key, params);
                const std::string where =
                    locale.toStdString() + " " + key.toStdString() + ": \"" + s(text) + "\"";
                EXPECT_FALSE(text.trimmed().isEmpty()) << where;
                // A lookup that finds nothing returns the key itself, so a text equal to its key
                // means the entry was not found.
                EXPECT_NE(text, key) << where;
                // The values put in contain no braces, so a match can only be a placeholder that
                // the parameters did not fill.
                EXPECT_FALSE(placeholder.match(text).hasMatch()) << where;
                EXPECT_FALSE(buildValue.match(text).hasMatch()) << where;
                // A bar in the result would mean that the forms were shown together instead of one
                // being chosen.
                EXPECT_FALSE(text.contains(u'|')) << where;
            }
        }
    }
}

// The short link host is a compile-time setting that these texts must show, so the test takes it
// from its own build definition instead of writing a host here.
TEST(ManagerCatalog, ShortLinkHostComesFromTheBuild) {
    // QStringLiteral needs a string literal, so the definition has to expand to a quoted string.
    const QString host = QStringLiteral(NORV_TEST_SHORT_LINK_HOST);
    // Each text contains the empty string, so with an empty host the checks for the bare host
    // would pass without proving anything.
    ASSERT_FALSE(host.isEmpty());
    for (const QString& locale : kLocales) {
        const ManagerParams slug = {{QStringLiteral("slug"), QStringLiteral("abc")}};
        EXPECT_TRUE(
            tManager(locale, QStringLiteral("links.action.deleteConfirm"), slug).contains(host + "/abc"))
            << locale.toStdString();
        EXPECT_TRUE(tManager(locale, QStringLiteral("links.edit.title"), slug).contains(host + "/abc"))
            << locale.toStdString();
        // No parameters are given here, so the host cannot be something the caller supplies; the
        // catalog has it in the text already.
        EXPECT_TRUE(tManager(locale, QStringLiteral("links.list.emptyHint")).contains(host))
            << locale.toStdString();
    }
    EXPECT_EQ(s(tManager(QStringLiteral("en"), QStringLiteral("links.edit.title"),
                         {{QStringLiteral("slug"), QStringLiteral("abc")}})),
              "Edit " + s(host) + "/abc");
}

// Catches an entry left in English by comparing raw dictionary texts. The exceptions only permit
// equality: an entry listed here whose translation differs does not fail.
TEST(ManagerCatalog, TranslationsDoNotCopyEnglish) {
    const ManagerLabels& labels = managerLabels();
    // Texts that are rightly the same as English: shared words, URLs and file names.
    const QSet<QString> everywhere = {QStringLiteral("links.form.urlPlaceholder"),
                                      QStringLiteral("links.badge.ab")};
    // Keyed by locale. A text that legitimately becomes the same as the English one has to be
    // added under each language where it is so.
    const QMap<QString, QSet<QString>> sameAsEnglish = {
        {QStringLiteral("zh"), {QStringLiteral("mem.doc.filenamePlaceholder")}},
        {QStringLiteral("ja"), {QStringLiteral("mem.doc.filenamePlaceholder")}},
        {QStringLiteral("ru"), {QStringLiteral("mem.doc.filenamePlaceholder")}},
        {QStringLiteral("fr"),
         {QStringLiteral("admin.badge"), QStringLiteral("links.meta.slug"),
          QStringLiteral("mem.tabs.documents"), QStringLiteral("mem.stats.total"),
          QStringLiteral("mem.filter.type"), QStringLiteral("mem.ttl.permanent"),
          QStringLiteral("mem.memory.type"), QStringLiteral("mem.memory.importance"),
          QStringLiteral("mem.doc.listTitle"), QStringLiteral("mem.doc.count"),
          QStringLiteral("mem.doc.filenamePlaceholder"), QStringLiteral("mem.doc.mime"),
          QStringLiteral("mem.doc.search.score"), QStringLiteral("links.stats.device.mobile")}},
        {QStringLiteral("de"),
         {QStringLiteral("common.optional"), QStringLiteral("admin.badge"), QStringLiteral("links.title"),
          QStringLiteral("links.meta.slug"), QStringLiteral("mem.doc.detail"),
          QStringLiteral("mem.doc.search.score"), QStringLiteral("links.stats.device.desktop"),
          QStringLiteral("links.stats.device.tablet"), QStringLiteral("links.stats.device.bot")}},
        {QStringLiteral("es"),
         {QStringLiteral("admin.badge"), QStringLiteral("links.plan"), QStringLiteral("links.meta.slug"),
          QStringLiteral("mem.stats.total"), QStringLiteral("mem.doc.chunkMeta"), QStringLiteral("links.stats.device.bot")}},
    };
    // value() returns a copy; binding it to a const reference keeps that copy alive until the test
    // ends.
    const auto& en = labels.dictionaries.value(QStringLiteral("en"));
    for (const QString& locale : kLocales) {
        if (locale == QLatin1String("en")) continue;
        for (const QString& key : labels.keys) {
            if (everywhere.contains(key) || sameAsEnglish.value(locale).contains(key)) continue;
            // The stored texts are compared whole, all forms together, so a counted text passes as
            // soon as one of its forms differs.
            EXPECT_NE(labels.dictionaries.value(locale).value(key), en.value(key))
                << locale.toStdString() << " " << key.toStdString() << " is the English text";
        }
    }
}

// Every text that shows a count, with the placeholder whose number chooses its form.
const QList<QPair<const char*, const char*>> kCountedTexts = {
    {"links.list.count", "count"},        {"links.form.slugHint", "min"},
    {"links.form.keepDaysHint", "max"},   {"links.error.slugTooShort", "min"},
    {"links.error.keepDaysRange", "max"}, {"links.error.passwordTooShort", "min"},
    {"links.success.renewed", "days"},    {"links.success.expiration", "days"},
    {"links.remaining.expired", "days"},  {"links.remaining.days", "days"},
    {"links.meta.lifetime", "days"},      {"links.meta.rulesCount", "count"},
    {"links.meta.abCount", "count"},      {"links.expiration.hint", "max"},
    {"links.stats.barTitle", "count"},    {"links.stats.row", "count"},
    {"mem.search.results", "count"},      {"mem.memory.versionDelta", "delta"},
    {"mem.memory.accessCount", "count"},  {"mem.doc.count", "count"},
    {"mem.doc.contentHint", "max"},       {"mem.doc.error.tooLarge", "max"},
    {"mem.doc.chunks", "count"},          {"mem.doc.chunkMeta", "tokens"},
    {"mem.doc.search.results", "count"},  {"links.renew.ask", "days"},
    {"links.success.renewedEarlier", "days"}, {"links.meta.lifetimeSince", "days"},
    {"links.meta.lifetimeDays", "days"},  {"links.stats.scale", "count"},
};

// The form each language takes for 0, 1, 2, 5 and 21, written from the CLDR rules: French puts 0 with
// 1; Russian has one (1, 21), few (2–4) and many (0, 5–20); Chinese and Japanese have one form.
const int kCounts[] = {0, 1, 2, 5, 21};
// Position i belongs to kCounts[i], and the number there is an index into the text split at "|".
// For Russian, 5 stands at position 3 and gives form 2, while 21 stands at position 4 and gives
// form 0. French 0 gives form 0 where English 0 gives form 1. No whole number here leads to the
// fourth Russian form.
const QMap<QString, QList<int>> kFormOf = {
    {QStringLiteral("zh"), {0, 0, 0, 0, 0}}, {QStringLiteral("ja"), {0, 0, 0, 0, 0}},
    {QStringLiteral("en"), {1, 0, 1, 1, 1}}, {QStringLiteral("de"), {1, 0, 1, 1, 1}},
    {QStringLiteral("es"), {1, 0, 1, 1, 1}}, {QStringLiteral("fr"), {0, 0, 1, 1, 1}},
    {QStringLiteral("ru"), {2, 0, 1, 2, 0}},
};

// Builds the expected text independently, by splitting the raw entry and replacing its
// placeholders by hand, then compares it with what tManager makes of the same parameters.
TEST(ManagerCatalogPlurals, EveryCountedTextTakesTheRightFormInEveryLanguage) {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z]+)\\}"));
    const ManagerLabels& labels = managerLabels();
    QHash<QString, QString> expectedCounted;
    for (const auto& [key, name] : kCountedTexts)
        expectedCounted.insert(QString::fromLatin1(key), QString::fromLatin1(name));
    // The catalog's own record of counted texts must equal the table above in both directions, so
    // a text that gains or loses its plural forms has to be changed in both places.
    EXPECT_EQ(labels.counted, expectedCounted);

    for (const auto& [keyName, countedName] : kCountedTexts) {
        const QString key = QString::fromLatin1(keyName);
        for (const QString& locale : kLocales) {
            const QString raw = labels.dictionaries.value(locale).value(key);
            const QStringList forms = raw.split(u'|');
            // Russian carries one, few, many and a fourth form for the rest; Chinese and Japanese
            // carry one form, and the other four languages two.
            const int expectedForms = locale == QLatin1String("ru")                                    ? 4
                                      : locale == QLatin1String("zh") || locale == QLatin1String("ja") ? 1
                                                                                                       : 2;
            // Must stop the test: forms.at() below has to stay within the list, and a text with
            // too few forms would break that.
            ASSERT_EQ(forms.size(), expectedForms) << s(locale) << " " << keyName;
            for (int i = 0; i < int(std::size(kCounts)); ++i) {
                ManagerParams params;
                QString expected = forms.at(kFormOf.value(locale).at(i));
                // Names are gathered from all forms of the raw text, so the same one comes up
                // several times. It is then appended again with the same value, and the repeated
                // replace finds nothing left to change.
                for (auto it = placeholder.globalMatch(raw); it.hasNext();) {
                    const QString name = it.next().captured(1);
                    if (name == QLatin1String(countedName)) {
                        params.append({name, kCounts[i]});
                        expected.replace(u'{' + name + u'}', QString::number(kCounts[i]));
                    } else {
                        // The other placeholders get a marker such as "<default>", which is not a
                        // number, so a form chosen by the wrong parameter would not match the
                        // expected one.
                        params.append({name, QStringLiteral("<%1>").arg(name)});
                        expected.replace(u'{' + name + u'}', QStringLiteral("<%1>").arg(name));
                    }
                }
                EXPECT_EQ(s(tManager(locale, key, params)), s(expected))
                    << s(locale) << " " << keyName << " " << kCounts[i];
            }
        }
    }
}

// One rendering to check. The expected text is UTF-8 and is compared as bytes; locale and key are
// plain ASCII and are read with fromLatin1.
struct Rendered {
    const char* locale;
    const char* key;
    ManagerParams params;
    const char* expected;
};

TEST(ManagerCatalogPlurals, TextsReadAsTheLanguageSaysThem) {
    // Taking a QVariant keeps the type of each value: p("days", 1) holds an integer, while
    // p("query", "кот") holds text, which Qt reads as UTF-8.
    const auto p = [](const char* name, const QVariant& value) {
        return QPair<QString, QVariant>(QString::fromLatin1(name), value);
    };
    // Written out as a reader would see them, including cases that simple rules get wrong: Russian
    // 11 ends in 1 but takes the many form, 22 takes few, and a negative difference chooses by its
    // size, so -1 is "char" and -3 is "символа".
    const std::vector<Rendered> cases = {
        {"en", "links.success.expiration", {p("days", 1)}, "Expiry set to 1 day"},
        {"en", "mem.memory.accessCount", {p("count", 1)}, "1 access"},
        {"en", "mem.memory.versionDelta", {p("delta", -1)}, "-1 char vs previous"},
        {"fr", "links.remaining.days", {p("days", 0)}, "Expire dans 0 jour"},
        {"fr", "links.stats.barTitle", {p("date", "2026-10-27"), p("count", 1)}, "2026-10-27\u00a0: 1 visite"},
        {"de", "links.meta.lifetime", {p("days", 1)}, "Laufzeit: 1 Tag"},
        {"de", "links.meta.lifetime", {p("days", 30)}, "Laufzeit: 30 Tage"},
        {"de", "links.remaining.expired", {p("days", 2)}, "Seit 2 Tagen abgelaufen"},
        {"es", "links.meta.lifetime", {p("days", 1)}, "Vigencia: 1 día"},
        {"es", "mem.doc.chunks", {p("count", 1)}, "1 fragmento"},
        {"ru", "links.list.count", {p("count", 0)}, "0 ссылок"},
        {"ru", "links.list.count", {p("count", 1)}, "1 ссылка"},
        {"ru", "links.list.count", {p("count", 3)}, "3 ссылки"},
        {"ru", "links.list.count", {p("count", 11)}, "11 ссылок"},
        {"ru", "links.list.count", {p("count", 22)}, "22 ссылки"},
        {"ru", "links.success.renewed", {p("days", 21)}, "Продлено на 21 день"},
        {"ru",
         "links.form.keepDaysHint",
         {p("max", 365), p("default", 30)},
         "От 1 до 365 дней, по умолчанию 30"},
        {"ru",
         "links.form.keepDaysHint",
         {p("max", 31), p("default", 30)},
         "От 1 до 31 дня, по умолчанию 30"},
        {"ru",
         "mem.search.results",
         {p("query", "кот"), p("count", 1)},
         "По запросу «кот» найден 1 результат"},
        {"ru",
         "mem.search.results",
         {p("query", "кот"), p("count", 5)},
         "По запросу «кот» найдено 5 результатов"},
        {"ru", "mem.memory.versionDelta", {p("delta", -3)}, "-3 символа по сравнению с предыдущей версией"},
        // A number that arrives as text, as the service's error details carry it.
        {"ru",
         "links.error.slugTooShort",
         {p("min", QStringLiteral("1"))},
         "Код ссылки должен содержать минимум 1 символ"},
        {"ja", "links.success.renewed", {p("days", 7)}, "7 日間延長しました"},
        {"zh", "links.meta.rulesCount", {p("count", 2)}, "2 条规则"},
    };
    for (const Rendered& c : cases)
        EXPECT_EQ(s(tManager(QString::fromLatin1(c.locale), QString::fromLatin1(c.key), c.params)),
                  c.expected)
            << c.locale << " " << c.key;
}

// Guards the pairing of formatStatNumber with tManager: whatever grouping mark the first one
// writes for a language, the second must still read the number behind it.
TEST(ManagerCatalogPlurals, FormattedFiguresChooseByTheirValue) {
    // Visit counts arrive formatted with the language's digit grouping; the grouped figure still counts.
    const struct {
        const char* locale;
        double visits;
        // The noun is written with its surrounding space and the opening bracket that follows, so
        // " visit (" cannot match inside " visits (".
        const char* noun;
    } cases[] = {
        {"en", 1, " visit ("},         {"en", 1234, " visits ("},       {"de", 1001, " Besuche ("},
        {"fr", 1000000, " visites ("}, {"es", 1, " visita ("},          {"ru", 1231, " посещение ("},
        {"ru", 1234, " посещения ("},  {"ru", 1000000, " посещений ("},
    };
    for (const auto& c : cases) {
        const QString locale = QString::fromLatin1(c.locale);
        // The figure comes from the formatter and not from a literal, so the test does not depend
        // on which grouping character a language uses.
        const QString figure = formatStatNumber(c.visits, locale);
        const QString text = tManager(locale, QStringLiteral("links.stats.row"),
                                      {{QStringLiteral("label"), QStringLiteral("DE")},
                                       {QStringLiteral("count"), figure},
                                       {QStringLiteral("percentage"), 10}});
        // Only the figure and its noun are checked. Russian 1231 ends in 31 and takes the
        // singular, 1234 takes few and 1000000 many, while French keeps its ordinary plural for a
        // million.
        EXPECT_TRUE(text.contains(figure + QString::fromUtf8(c.noun))) << c.locale << " " << s(text);
    }
}

} // namespace
