// Every text of the application catalog, rendered in every language with values for its placeholders.
#include "app/i18n.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace norv::app;

namespace {

// Only ASCII letters count between the braces: {count} matches, while {} and {item_1} do not.
const QRegularExpression kPlaceholder(QStringLiteral("\\{[A-Za-z]+\\}"));
// Capitals and underscores between two at signs, starting with a capital: @HOST@ matches, a mail
// address does not.
const QRegularExpression kBuildValue(QStringLiteral("@[A-Z][A-Z_]*@"));
// Either side of the dot is enough to match: "a ·b" is caught by the second alternative. Each
// alternative needs a character next to the dot, so a text that begins with "· " passes. A
// no-break space is not the plain space asked for and is caught.
const QRegularExpression kBadSeparator(QStringLiteral("[^ ]·|·[^ ]"));

// Names come back without braces, once each, in order of first appearance: "{count} of {size},
// {count}" gives count and size. Repeating a placeholder therefore makes no difference when two
// texts are compared.
QStringList placeholderNames(const QString& text) {
    QStringList names;
    auto it = kPlaceholder.globalMatch(text);
    while (it.hasNext()) {
        const QString match = it.next().captured(0);
        const QString name = match.mid(1, match.size() - 2);
        if (!names.contains(name)) names << name;
    }
    return names;
}

TEST(AppCatalogRender, EveryKeyInEveryLanguageRendersCompletely) {
    // The numbers cross the borders of the plural rules. In Russian 1, 21 and 101 take the first
    // form, 2 to 4 and 22 the second, 0, 5, 11 and 25 the third, and 1.5 the fourth; French counts
    // 0 and 1.5 as singular.
    const double counts[] = {0, 1, 2, 3, 4, 5, 11, 21, 22, 25, 101, 1.5};
    // The loops cannot notice a key that is absent from the list itself, so the size is fixed here
    // and has to be changed together with the catalog.
    ASSERT_EQ(messageKeys().size(), 498);
    for (const QString& locale : UI_LOCALES) {
        for (const QString& key : messageKeys()) {
            const auto raw = catalogText(locale, key);
            // The check is fatal because the optional is dereferenced from here on.
            ASSERT_TRUE(raw.has_value()) << locale.toStdString() << " lacks " << key.toStdString();
            // Ellipses are one character; separators are a middle dot with a space on each side.
            EXPECT_FALSE(raw->contains(QLatin1String("...")))
                << locale.toStdString() << " " << key.toStdString();
            EXPECT_FALSE(kBadSeparator.match(*raw).hasMatch())
                << locale.toStdString() << " " << key.toStdString();
            EXPECT_FALSE(kBuildValue.match(*raw).hasMatch())
                << locale.toStdString() << " " << key.toStdString() << ": build value left in "
                << raw->toStdString();
            for (const double count : counts) {
                // The count is passed as a number, the other placeholders as text: {size} becomes
                // "xsize". Such values hold no braces or bars, so a match further down can only
                // come from the catalog text or its rendering.
                TextVars vars = {{QStringLiteral("count"), count}};
                for (const QString& name : placeholderNames(*raw))
                    if (name != QLatin1String("count")) vars.append({name, QStringLiteral("x") + name});
                const QString text = t(locale, key, vars);
                const std::string where = locale.toStdString() + " " + key.toStdString() + " count " +
                                          std::to_string(count) + ": \"" + text.toStdString() + "\"";
                EXPECT_FALSE(text.trimmed().isEmpty()) << where;
                EXPECT_NE(text, key) << where;
                EXPECT_FALSE(kPlaceholder.match(text).hasMatch()) << where;
                // A count always resolves plural texts to one form.
                EXPECT_FALSE(text.contains(u'|')) << where;
            }
        }
    }
}

// Each plural form is compared on its own, so a text that loses {size} in its third form fails
// even if the others keep it. Both lists are sorted because languages order their words
// differently.
TEST(AppCatalogRender, PlaceholdersAgreeWithTheChineseText) {
    for (const QString& key : messageKeys()) {
        QStringList reference = placeholderNames(*catalogText(QStringLiteral("zh"), key));
        reference.sort();
        for (const QString& locale : UI_LOCALES) {
            for (const QString& form : catalogText(locale, key)->split(u'|')) {
                QStringList names = placeholderNames(form);
                names.sort();
                EXPECT_EQ(names, reference) << locale.toStdString() << " " << key.toStdString();
            }
        }
    }
}

TEST(AppCatalogRender, ServiceHostsComeFromTheBuild) {
    const QString shortHost = QStringLiteral(NORV_TEST_SHORT_LINK_HOST);
    const QString memHost = QStringLiteral(NORV_TEST_MEM_HOST);
    // Every string contains the empty string, so with an empty host the searches below would
    // succeed without proving anything.
    ASSERT_FALSE(shortHost.isEmpty());
    ASSERT_FALSE(shortHost.contains(QLatin1String("://")));
    for (const QString& locale : UI_LOCALES) {
        EXPECT_TRUE(t(locale, QStringLiteral("links.desc")).contains(shortHost)) << locale.toStdString();
        const QString mem = t(locale, QStringLiteral("mem.desc"));
        EXPECT_TRUE(mem.contains(shortHost) && mem.contains(memHost)) << locale.toStdString();
        EXPECT_TRUE(
            t(locale, QStringLiteral("settings.memApiHint")).contains(QStringLiteral(NORV_TEST_MEM_API_BASE)))
            << locale.toStdString();
    }
}

// Equality with the English text is taken as a sign of a text left untranslated, and the tables
// list the exceptions. An excused key is skipped without being compared, so an entry does no harm
// once its text differs.
TEST(AppCatalogRender, TranslationsDoNotCopyEnglish) {
    // Texts that are rightly the same as English: shared words, or nothing but placeholders.
    const QMap<QString, QSet<QString>> sameAsEnglish = {
        {QStringLiteral("fr"),
         {QStringLiteral("compose.console"), QStringLiteral("format.relativeMinutes"),
          QStringLiteral("format.durationMinutes"), QStringLiteral("kind.image"),
          QStringLiteral("kind.audio")}},
        {QStringLiteral("de"),
         {QStringLiteral("settings.status"), QStringLiteral("compose.url"), QStringLiteral("admin.roleAdmin"),
          QStringLiteral("format.relativeFuture"), QStringLiteral("kind.text"), QStringLiteral("kind.link"),
          QStringLiteral("kind.audio"), QStringLiteral("kind.video"), QStringLiteral("kind.chat")}},
        {QStringLiteral("es"),
         {QStringLiteral("settings.planField"), QStringLiteral("format.relativeMinutes"),
          QStringLiteral("format.durationMinutes"), QStringLiteral("kind.audio"), QStringLiteral("kind.chat"),
          QStringLiteral("cli.me.plan"), QStringLiteral("cli.me.planWithName")}},
    };
    const QSet<QString> onlyPlaceholders = {
        QStringLiteral("runtime.mode"), QStringLiteral("settings.planWithName"),
        // Placeholders and punctuation of a share's message: languages differ only in the punctuation.
        QStringLiteral("share.message.attachment"), QStringLiteral("share.message.withoutText"),
        QStringLiteral("share.message.chatLine"), QStringLiteral("share.message.detailSeparator")};
    // The unit symbols of sizes are international except in French (o, Ko, ...) and Russian (Б, КБ, ...).
    const QSet<QString> sizeUnits = {QStringLiteral("format.sizeB"), QStringLiteral("format.sizeKB"),
                                     QStringLiteral("format.sizeMB"), QStringLiteral("format.sizeGB"),
                                     QStringLiteral("format.sizeTB")};
    // The name of a text share's file is "message-…" in French as in English, and in Chinese as it
    // always was; "Link" and "Chat" are German and Spanish words too.
    const QMap<QString, QSet<QString>> sameWords = {
        {QStringLiteral("fr"), {QStringLiteral("share.textFileName")}},
        {QStringLiteral("zh"), {QStringLiteral("share.textFileName")}},
        {QStringLiteral("de"), {QStringLiteral("share.message.link")}},
        {QStringLiteral("es"), {QStringLiteral("share.message.chat")}},
    };
    for (const QString& locale : UI_LOCALES) {
        if (locale == QLatin1String("en")) continue;
        // French and Russian write their own size symbols, so for these two a unit equal to the
        // English one is reported. For other locales the five unit keys are skipped.
        const bool sharedUnits = locale != QLatin1String("fr") && locale != QLatin1String("ru");
        for (const QString& key : messageKeys()) {
            // For a locale without an entry, value() returns an empty set, so nothing is excused
            // there.
            if (onlyPlaceholders.contains(key) || sameAsEnglish.value(locale).contains(key)) continue;
            if ((sharedUnits && sizeUnits.contains(key)) || sameWords.value(locale).contains(key)) continue;
            EXPECT_NE(*catalogText(locale, key), *catalogText(QStringLiteral("en"), key))
                << locale.toStdString() << " " << key.toStdString() << " is the English text";
        }
    }
}

} // namespace
