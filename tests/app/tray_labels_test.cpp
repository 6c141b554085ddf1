// Tray label sets chosen from environment values and interface codes.
#include "app/i18n.h"
#include "app/tray_labels.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace norv::app;

namespace {

// The code is the part before the first "-", "_", "." or "@", trimmed and in lower case, and it
// must match a known language exactly: " ja_JP.UTF-8 " gives "ja", while "deu", "d" and the empty
// part before "-de" match nothing. Unmatched languages, "pt" among them, get the English set.
TEST(TrayLabels, SelectionFromAnyLanguageText) {
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "de"},   {"zh-TW", "zh"}, {"zh_Hant", "zh"},    {"ZH", "zh"},
        {" ja_JP.UTF-8 ", "ja"}, {"fr-CA", "fr"}, {"es_ES@euro", "es"}, {"ru", "ru"},
        {"pt-BR", "en"},         {"", "en"},      {"en_US", "en"},      {"deu", "en"},
        {"C.UTF-8", "en"},       {"d", "en"},     {"-de", "en"},
    };
    for (const auto& [language, expectedCode] : cases) {
        const TrayLabels expected = trayLabels(QString::fromUtf8(expectedCode));
        const TrayLabels got = trayLabels(QString::fromUtf8(language));
        EXPECT_EQ(got.appName, expected.appName) << language;
        // The compose text differs from language to language, so this check can tell two sets
        // apart even where the application name is the same.
        EXPECT_EQ(got.compose, expected.compose) << language;
    }
}

TEST(TrayLabels, SetsOfEachLanguage) {
    const TrayLabels en = trayLabels(QStringLiteral("en"));
    EXPECT_EQ(en.compose.toStdString(), "New share");
    EXPECT_EQ(en.show.toStdString(), "Open main window");
    EXPECT_EQ(en.quit.toStdString(), "Quit Norv Share");
    const TrayLabels zh = trayLabels(QStringLiteral("zh"));
    EXPECT_EQ(zh.quit.toStdString(), "退出 Norv 分享");
    const TrayLabels ja = trayLabels(QStringLiteral("ja"));
    EXPECT_EQ(ja.show.toStdString(), "メインウィンドウを開く");
    EXPECT_EQ(trayLabels(QStringLiteral("de")).compose.toStdString(), "Neue Freigabe");
    EXPECT_EQ(trayLabels(QStringLiteral("ru")).quit.toStdString(), "Выйти из Norv Share");

    // The tooltip, the window title and the brand line always agree, and the tray's new-share entry uses
    // the window's own term for it.
    QSet<QString> composeTexts;
    for (const QString& locale : UI_LOCALES) {
        const TrayLabels set = trayLabels(locale);
        EXPECT_EQ(set.appName, appName(locale)) << locale.toStdString();
        EXPECT_EQ(set.compose, t(locale, QStringLiteral("nav.compose"))) << locale.toStdString();
        composeTexts.insert(set.compose);
    }
    // A language that fell back to the English labels would repeat a text and leave the set
    // smaller than the list.
    EXPECT_EQ(composeTexts.size(), UI_LOCALES.size()); // seven distinct sets
}

} // namespace
