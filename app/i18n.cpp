#include "app/i18n.h"

#include "app_catalog_data.h"
#include "core/plural.h"
#include "core/text.h"

#include <QHash>
#include <QMetaType>
#include <QRegularExpression>

#include <cmath>
#include <vector>

namespace norv::app {

namespace {

struct LocaleInfo {
    const char16_t* code;
    const char16_t* tag;
    const char16_t* nativeName;
    const char16_t* appName;
};

// In the order of UI_LOCALES; the first entry is the fallback.
constexpr LocaleInfo kLocales[] = {
    {u"en", u"en-US", u"English", u"Norv Share"}, {u"zh", u"zh-CN", u"中文", u"Norv 分享"},
    {u"ja", u"ja-JP", u"日本語", u"Norv シェア"}, {u"fr", u"fr-FR", u"Français", u"Norv Share"},
    {u"de", u"de-DE", u"Deutsch", u"Norv Share"}, {u"es", u"es-ES", u"Español", u"Norv Share"},
    {u"ru", u"ru-RU", u"Русский", u"Norv Share"},
};

const LocaleInfo* findLocale(const QString& code) {
    for (const LocaleInfo& info : kLocales)
        if (code == QStringView(info.code)) return &info;
    return nullptr;
}

struct Catalog {
    QStringList keys;
    QHash<QString, QHash<QString, QString>> dictionaries; // language code -> key -> text
};

const Catalog& catalog() {
    static const Catalog instance = [] {
        Catalog c;
        c.keys.reserve(catalog_data::kKeyCount);
        for (int k = 0; k < catalog_data::kKeyCount; ++k)
            c.keys << QString::fromUtf16(catalog_data::kKeys[k]);
        for (int l = 0; l < catalog_data::kLanguageCount; ++l) {
            QHash<QString, QString>& dict = c.dictionaries[QString::fromUtf16(catalog_data::kLanguages[l])];
            dict.reserve(catalog_data::kKeyCount);
            for (int k = 0; k < catalog_data::kKeyCount; ++k)
                dict.insert(c.keys.at(k), QString::fromUtf16(catalog_data::kTexts[l][k]));
        }
        return c;
    }();
    return instance;
}

bool isNumber(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

std::optional<double> finiteCount(const TextVars& vars) {
    for (const auto& [name, value] : vars) {
        if (name != QLatin1String("count")) continue;
        if (!isNumber(value)) return std::nullopt;
        const double count = value.toDouble();
        if (!std::isfinite(count)) return std::nullopt;
        return count;
    }
    return std::nullopt;
}

} // namespace

bool isUiLocale(const QString& value) {
    return findLocale(value) != nullptr;
}

QString localeTag(const QString& locale) {
    const LocaleInfo* info = findLocale(locale);
    return QString::fromUtf16((info ? info : &kLocales[0])->tag);
}

QString uiLanguageName(const QString& locale) {
    const LocaleInfo* info = findLocale(locale);
    return QString::fromUtf16((info ? info : &kLocales[0])->nativeName);
}

std::optional<UiLocale> uiLocaleFromTag(const QString& tag) {
    QString value = tag.trimmed().toLower();
    const qsizetype underscore = value.indexOf(u'_');
    if (underscore >= 0) value[underscore] = u'-';
    if (value.isEmpty()) return std::nullopt;
    // Every Chinese tag, Traditional included, is served by the one Chinese dictionary.
    if (value == QLatin1String("zh") || value.startsWith(QLatin1String("zh-"))) return QStringLiteral("zh");
    const QString language = value.section(u'-', 0, 0);
    if (isUiLocale(language)) return language;
    return std::nullopt;
}

UiLocale detectUiLocale(const std::optional<QString>& language) {
    if (!language) return DEFAULT_UI_LOCALE;
    static const QRegularExpression separators(QStringLiteral("[,;]"));
    for (const QString& piece : language->split(separators))
        if (auto locale = uiLocaleFromTag(piece)) return *locale;
    return DEFAULT_UI_LOCALE;
}

QString appName(const std::optional<QString>& locale) {
    if (!locale) return QString::fromUtf16(kLocales[0].appName);
    const LocaleInfo* info = findLocale(*locale);
    return info ? QString::fromUtf16(info->appName) : APP_CANONICAL_NAME;
}

QString pluralCategory(const QString& locale, double count) {
    return core::pluralCategory(localeTag(locale), count);
}

QString selectPluralForm(const QString& locale, const QString& text, double count) {
    return core::selectPluralForm(localeTag(locale), text, count);
}

QString interpolate(QString text, const TextVars& vars) {
    for (const auto& [name, value] : vars)
        text.replace(u'{' + name + u'}', core::placeholderText(value));
    return text;
}

QString t(const QString& locale, const QString& key, const TextVars& vars) {
    const Catalog& c = catalog();
    const QString dictionaryLocale = c.dictionaries.contains(locale) ? locale : DEFAULT_UI_LOCALE;
    QString text = c.dictionaries.value(dictionaryLocale).value(key);
    if (text.isNull()) text = c.dictionaries.value(DEFAULT_UI_LOCALE).value(key);
    if (text.isNull()) text = key;
    if (auto count = finiteCount(vars)) text = selectPluralForm(dictionaryLocale, text, *count);
    return interpolate(text, vars);
}

TextVars textVarsFromMap(const QVariantMap& vars) {
    TextVars list;
    list.reserve(vars.size());
    for (auto it = vars.constBegin(); it != vars.constEnd(); ++it)
        list.append({it.key(), it.value()});
    return list;
}

const QStringList& messageKeys() {
    return catalog().keys;
}

std::optional<QString> catalogText(const QString& locale, const QString& key) {
    const Catalog& c = catalog();
    auto dict = c.dictionaries.constFind(locale);
    if (dict == c.dictionaries.constEnd()) return std::nullopt;
    auto it = dict->constFind(key);
    if (it == dict->constEnd()) return std::nullopt;
    return *it;
}

} // namespace norv::app
