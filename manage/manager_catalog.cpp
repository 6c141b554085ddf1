#include "manage/manager_catalog.h"

#include "core/text.h"
#include "manager_catalog_data.h"

#include <QMetaType>

namespace norv::manage {

const ManagerLabels& managerLabels() {
    static const ManagerLabels labels = [] {
        ManagerLabels l;
        for (int k = 0; k < catalog_data::kKeyCount; ++k)
            l.keys << QString::fromUtf16(catalog_data::kKeys[k]);
        for (int i = 0; i < catalog_data::kLanguageCount; ++i) {
            const QString code = QString::fromUtf16(catalog_data::kLanguages[i]);
            l.locales << code;
            QHash<QString, QString>& dict = l.dictionaries[code];
            dict.reserve(catalog_data::kKeyCount);
            for (int k = 0; k < catalog_data::kKeyCount; ++k)
                dict.insert(l.keys.at(k), QString::fromUtf16(catalog_data::kTexts[i][k]));
        }
        return l;
    }();
    return labels;
}

QString tManager(const std::optional<QString>& locale, const QString& key, const ManagerParams& params) {
    const ManagerLabels& labels = managerLabels();
    auto dict = locale ? labels.dictionaries.constFind(*locale) : labels.dictionaries.constEnd();
    if (dict == labels.dictionaries.constEnd()) dict = labels.dictionaries.constFind(QStringLiteral("zh"));
    QString text = dict->value(key, key);
    for (const auto& [name, value] : params)
        text.replace(u'{' + name + u'}', core::placeholderText(value));
    return text;
}

QString managerLocaleTag(const std::optional<QString>& locale) {
    static const QHash<QString, QString> tags = {
        {QStringLiteral("en"), QStringLiteral("en-US")}, {QStringLiteral("zh"), QStringLiteral("zh-CN")},
        {QStringLiteral("ja"), QStringLiteral("ja-JP")}, {QStringLiteral("fr"), QStringLiteral("fr-FR")},
        {QStringLiteral("de"), QStringLiteral("de-DE")}, {QStringLiteral("es"), QStringLiteral("es-ES")},
        {QStringLiteral("ru"), QStringLiteral("ru-RU")}};
    if (!locale) return QStringLiteral("zh-CN");
    // A code that is not an interface language gets the English tag, as in the application.
    return tags.value(*locale, QStringLiteral("en-US"));
}

} // namespace norv::manage
