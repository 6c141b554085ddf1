#pragma once
// The manager catalog: every text of the short-link and memory managers, in the seven interface
// languages. It shares the language codes of the application catalog and nothing else.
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
};

// The seven dictionaries, for hosts that enumerate or check them.
const ManagerLabels& managerLabels();

// The text of key in locale with params filled in. No locale, or one without a dictionary, reads
// Chinese; a key the dictionary lacks reads as the key itself.
QString tManager(const std::optional<QString>& locale, const QString& key, const ManagerParams& params = {});

// BCP 47 tag for dates and numbers of the management views; Chinese when no locale is given.
QString managerLocaleTag(const std::optional<QString>& locale);

} // namespace norv::manage
