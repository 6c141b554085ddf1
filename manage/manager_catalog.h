#pragma once
// The manager catalog: every text of the short-link and memory managers, in the seven interface
// languages. It shares the language codes and the plural rules of the application catalog.
//
// Plural texts hold their forms separated by "|" (one|other in English, French, German and Spanish;
// one|few|many|other in Russian; one form in Chinese and Japanese), and the CLDR category of a number
// picks the form, as in the application catalog. The number is the value of the text's counted
// placeholder: {count} when the text has it, otherwise the one placeholder that i18n/counted.json
// names for the key ({days}, {min}, {max}, {delta} or {tokens}). The catalog tool fails the build
// when a plural text has neither, so callers keep passing the placeholders by their usual names.
// The counted value may be a number or a numeral text, either plain ("3") or in the language's own
// format ("1,234", "1 234"); without a readable number the last form ("other") is shown.
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace norv::manage {

// Placeholder values, applied in this order: strings, or numbers written in shortest decimal form.
using ManagerParams = QList<QPair<QString, QVariant>>;

struct ManagerLabels {
    QStringList locales;                                  // language codes, Chinese first
    QStringList keys;                                     // every ManagerLabelKey, in catalog order
    QHash<QString, QHash<QString, QString>> dictionaries; // locale -> key -> text
    QHash<QString, QString> counted;                      // plural key -> its counted placeholder
};

// The seven dictionaries, for hosts that enumerate or check them.
const ManagerLabels& managerLabels();

// The text of key in locale with the plural form chosen and params filled in. No locale, or one without
// a dictionary, reads Chinese; a key the dictionary lacks reads as the key itself.
QString tManager(const std::optional<QString>& locale, const QString& key, const ManagerParams& params = {});

// BCP 47 tag for dates and numbers of the management views; Chinese when no locale is given.
QString managerLocaleTag(const std::optional<QString>& locale);

} // namespace norv::manage
