/*
 * Picks the tray texts for a language from a fixed table. The given text is reduced to a
 * lower-case code, the table is searched for it, and the chosen row is converted to QStrings.
 */
#include "app/tray_labels.h"

#include <QRegularExpression>

namespace norv::app {

namespace {

// One language per row. The code must be two lower-case letters, since trayLabels folds its input
// to lower case and looks up only codes of that length.
struct TrayLabelSet {
    const char16_t* code;
    const char16_t* appName;
    const char16_t* compose;
    const char16_t* show;
    const char16_t* quit;
};

// English first: it is also the set for every language without its own.
constexpr TrayLabelSet kSets[] = {
    {u"en", u"Norv Share", u"New share", u"Open main window", u"Quit Norv Share"},
    {u"zh", u"Norv 分享", u"新建分享", u"打开主窗口", u"退出 Norv 分享"},
    {u"ja", u"Norv シェア", u"新規共有", u"メインウィンドウを開く", u"Norv シェアを終了"},
    {u"fr", u"Norv Share", u"Nouveau partage", u"Ouvrir la fenêtre principale", u"Quitter Norv Share"},
    {u"de", u"Norv Share", u"Neue Freigabe", u"Hauptfenster öffnen", u"Norv Share beenden"},
    {u"es", u"Norv Share", u"Compartir", u"Abrir ventana principal", u"Salir de Norv Share"},
    {u"ru", u"Norv Share", u"Новая публикация", u"Открыть главное окно", u"Выйти из Norv Share"},
};

} // namespace

// For example "de_DE.UTF-8" is cut to "de" and " ZH-Hant" to "zh".
TrayLabels trayLabels(const QString& language) {
    QString code = language.trimmed();
    const qsizetype cut = code.indexOf(QRegularExpression(QStringLiteral("[-_]")));
    if (cut >= 0) code.truncate(cut);
    // Only ASCII letters are folded: a code is never anything else.
    for (QChar& c : code)
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));

    // English is set before the search, so a code that matches no row keeps it. "C.UTF-8" becomes
    // "c.utf", which is not two characters long, and skips the search.
    const TrayLabelSet* set = &kSets[0];
    if (code.size() == 2) {
        for (const TrayLabelSet& candidate : kSets)
            if (code == QStringView(candidate.code)) set = &candidate;
    }
    return TrayLabels{QString::fromUtf16(set->appName), QString::fromUtf16(set->compose),
                      QString::fromUtf16(set->show), QString::fromUtf16(set->quit)};
}

} // namespace norv::app
