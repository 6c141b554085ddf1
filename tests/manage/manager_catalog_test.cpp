// The manager catalog: lookup, its fallbacks, and every text rendered in every language.
#include "manage/manager_catalog.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace norv::manage;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

const QStringList kLocales = {QStringLiteral("zh"), QStringLiteral("en"), QStringLiteral("ja"),
                              QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("es"),
                              QStringLiteral("ru")};

TEST(ManagerCatalog, LookupAndFallbacks) {
    const auto en = std::optional<QString>(QStringLiteral("en"));
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.list.count"), {{QStringLiteral("count"), 3}})),
              "3 link(s)");
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.list.count"))), "{count} link(s)");
    // No plural forms here: the count is only inserted.
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.list.count"), {{QStringLiteral("count"), 1}})),
              "1 link(s)");
    EXPECT_EQ(
        s(tManager(en, QStringLiteral("admin.scopeUid"), {{QStringLiteral("uid"), QStringLiteral("42")}})),
        "User \"42\"");
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.stats.row"),
                         {{QStringLiteral("label"), QStringLiteral("DE")},
                          {QStringLiteral("count"), QStringLiteral("1,234")},
                          {QStringLiteral("percentage"), 12.5}})),
              "DE · 1,234 visits (12.5%)");
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.success.renewed"), {{QStringLiteral("days"), 1000000}})),
              "Renewed for 1000000 days");

    // No locale, or one without a dictionary, reads Chinese.
    EXPECT_EQ(s(tManager(std::nullopt, QStringLiteral("links.title"))), "链接");
    EXPECT_EQ(s(tManager(QStringLiteral("pt"), QStringLiteral("links.title"))), "链接");
    EXPECT_EQ(s(tManager(QString(), QStringLiteral("error.unknown"))), "出了点问题");
    // A missing key shows as itself.
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.nothing"))), "links.nothing");
    // The manager's own "Links", not the application's "Short links".
    EXPECT_EQ(s(tManager(en, QStringLiteral("links.title"))), "Links");
}

TEST(ManagerCatalog, LocaleTags) {
    EXPECT_EQ(s(managerLocaleTag(std::nullopt)), "zh-CN");
    EXPECT_EQ(s(managerLocaleTag(QStringLiteral("ru"))), "ru-RU");
    EXPECT_EQ(s(managerLocaleTag(QStringLiteral("ja"))), "ja-JP");
    EXPECT_EQ(s(managerLocaleTag(QStringLiteral("xx"))), "en-US");
}

TEST(ManagerCatalog, EveryKeyInEveryLanguageRendersCompletely) {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z]+)\\}"));
    static const QRegularExpression buildValue(QStringLiteral("@[A-Z][A-Z_]*@"));
    static const QRegularExpression badSeparator(QStringLiteral("[^ ]·|·[^ ]"));
    const ManagerLabels& labels = managerLabels();
    EXPECT_EQ(labels.locales, kLocales);
    ASSERT_GT(labels.keys.size(), 250);
    for (const QString& locale : kLocales) {
        ASSERT_TRUE(labels.dictionaries.contains(locale));
        EXPECT_EQ(labels.dictionaries.value(locale).size(), labels.keys.size()) << locale.toStdString();
        for (const QString& key : labels.keys) {
            const QString raw = labels.dictionaries.value(locale).value(key);
            // Ellipses are one character; separators are a middle dot with a space on each side.
            EXPECT_FALSE(raw.contains(QLatin1String("...")))
                << locale.toStdString() << " " << key.toStdString();
            EXPECT_FALSE(badSeparator.match(raw).hasMatch())
                << locale.toStdString() << " " << key.toStdString();
            QStringList rawNames, zhNames;
            for (auto it = placeholder.globalMatch(raw); it.hasNext();)
                rawNames << it.next().captured(1);
            for (auto it =
                     placeholder.globalMatch(labels.dictionaries.value(QStringLiteral("zh")).value(key));
                 it.hasNext();)
                zhNames << it.next().captured(1);
            rawNames.sort();
            zhNames.sort();
            EXPECT_EQ(rawNames, zhNames) << locale.toStdString() << " " << key.toStdString();

            for (const QVariant& count :
                 {QVariant(0), QVariant(1), QVariant(3), QVariant(21), QVariant(2.5)}) {
                ManagerParams params;
                for (const QString& name : rawNames)
                    params.append({name, name == QLatin1String("count")
                                             ? count
                                             : QVariant(QStringLiteral("x") + name)});
                const QString text = tManager(locale, key, params);
                const std::string where =
                    locale.toStdString() + " " + key.toStdString() + ": \"" + s(text) + "\"";
                EXPECT_FALSE(text.trimmed().isEmpty()) << where;
                EXPECT_NE(text, key) << where;
                EXPECT_FALSE(placeholder.match(text).hasMatch()) << where;
                EXPECT_FALSE(buildValue.match(text).hasMatch()) << where;
                EXPECT_FALSE(text.contains(u'|')) << where;
            }
        }
    }
}

TEST(ManagerCatalog, ShortLinkHostComesFromTheBuild) {
    const QString host = QStringLiteral(NORV_TEST_SHORT_LINK_HOST);
    ASSERT_FALSE(host.isEmpty());
    for (const QString& locale : kLocales) {
        const ManagerParams slug = {{QStringLiteral("slug"), QStringLiteral("abc")}};
        EXPECT_TRUE(
            tManager(locale, QStringLiteral("links.action.deleteConfirm"), slug).contains(host + "/abc"))
            << locale.toStdString();
        EXPECT_TRUE(tManager(locale, QStringLiteral("links.edit.title"), slug).contains(host + "/abc"))
            << locale.toStdString();
        EXPECT_TRUE(tManager(locale, QStringLiteral("links.list.emptyHint")).contains(host))
            << locale.toStdString();
    }
    EXPECT_EQ(s(tManager(QStringLiteral("en"), QStringLiteral("links.edit.title"),
                         {{QStringLiteral("slug"), QStringLiteral("abc")}})),
              "Edit " + s(host) + "/abc");
}

TEST(ManagerCatalog, TranslationsDoNotCopyEnglish) {
    const ManagerLabels& labels = managerLabels();
    // Texts that are rightly the same as English: shared words, URLs and file names.
    const QSet<QString> everywhere = {QStringLiteral("links.form.urlPlaceholder"),
                                      QStringLiteral("links.badge.ab")};
    const QMap<QString, QSet<QString>> sameAsEnglish = {
        {QStringLiteral("zh"), {QStringLiteral("mem.doc.filenamePlaceholder")}},
        {QStringLiteral("ja"), {QStringLiteral("mem.doc.filenamePlaceholder")}},
        {QStringLiteral("ru"), {QStringLiteral("mem.doc.filenamePlaceholder")}},
        {QStringLiteral("fr"),
         {QStringLiteral("admin.badge"), QStringLiteral("links.meta.slug"),
          QStringLiteral("mem.tabs.documents"), QStringLiteral("mem.stats.total"),
          QStringLiteral("mem.filter.type"), QStringLiteral("mem.ttl.permanent"),
          QStringLiteral("mem.memory.type"), QStringLiteral("mem.memory.importance"),
          QStringLiteral("mem.doc.listTitle"), QStringLiteral("mem.doc.filenamePlaceholder"),
          QStringLiteral("mem.doc.mime"), QStringLiteral("mem.doc.search.score")}},
        {QStringLiteral("de"),
         {QStringLiteral("common.optional"), QStringLiteral("admin.badge"), QStringLiteral("links.title"),
          QStringLiteral("links.meta.slug"), QStringLiteral("mem.doc.detail"),
          QStringLiteral("mem.doc.search.score")}},
        {QStringLiteral("es"),
         {QStringLiteral("admin.badge"), QStringLiteral("links.plan"), QStringLiteral("links.meta.slug"),
          QStringLiteral("mem.stats.total")}},
    };
    const auto& en = labels.dictionaries.value(QStringLiteral("en"));
    for (const QString& locale : kLocales) {
        if (locale == QLatin1String("en")) continue;
        for (const QString& key : labels.keys) {
            if (everywhere.contains(key) || sameAsEnglish.value(locale).contains(key)) continue;
            EXPECT_NE(labels.dictionaries.value(locale).value(key), en.value(key))
                << locale.toStdString() << " " << key.toStdString() << " is the English text";
        }
    }
}

} // namespace
