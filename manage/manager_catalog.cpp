/*
 * Looks up interface texts by language and key, picks the plural form and fills in the
 * placeholders. The generated arrays are turned into hash tables once, on first use, and lookups
 * afterwards only read them. For a plural text, the lookup finds the value of the key's counted
 * placeholder, reads it as a number in the language of the dictionary in use, and lets that number
 * choose the form. Placeholders are filled last, in the order of the parameters.
 */
#include "manage/manager_catalog.h"

#include "core/plural.h"
#include "core/text.h"
#include "manager_catalog_data.h"

#include <QMetaType>

#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace norv::manage {

namespace {

// A numeral text as a number: first as the language writes it (the inverse of formatStatNumber, so a
// grouped "1,234" or "1 234" reads whole), then in plain decimal notation.
std::optional<double> parseNumeral(const QString& text, const QString& languageTag) {
    // The language's own format must be tried first: in German "1.234" is 1234, while plain
    // notation would read 1.234 and could choose another plural form.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(languageTag.toStdString(), status);
    std::unique_ptr<icu::NumberFormat> format;
    if (U_SUCCESS(status)) format.reset(icu::NumberFormat::createInstance(locale, status));
    if (U_SUCCESS(status) && format) {
        const icu::UnicodeString source(reinterpret_cast<const UChar*>(trimmed.utf16()),
                                        int32_t(trimmed.size()));
        icu::Formattable result;
        icu::ParsePosition position(0);
        format->parse(source, result, position);
        // ICU stops at the first character it cannot use and still reports success, so "12 abc"
        // would pass as 12; only a text consumed to its end counts.
        if (position.getErrorIndex() < 0 && position.getIndex() == source.length()) {
            UErrorCode valueStatus = U_ZERO_ERROR;
            const double value = result.getDouble(valueStatus);
            if (U_SUCCESS(valueStatus)) return value;
        }
    }
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (ok) return value;
    return std::nullopt;
}

// The number of the first value named `name`, if it has one.
std::optional<double> countedValue(const ManagerParams& params, const QString& name,
                                   const QString& languageTag) {
    for (const auto& [paramName, value] : params) {
        if (paramName != name) continue;
        std::optional<double> number;
        // Types outside this list, such as bool, give no number, so the text falls back to its
        // last form.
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
            number = value.toDouble();
            break;
        case QMetaType::QString:
            number = parseNumeral(value.toString(), languageTag);
            break;
        default:
            break;
        }
        // Only the first value of a name is put into the text, so only it may choose the form.
        if (number && std::isfinite(*number)) return number;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// The table is built on the first call, which C++ keeps to a single run even with several threads,
// and it lives until the program ends, so references and iterators into it stay valid.
const ManagerLabels& managerLabels() {
    static const ManagerLabels labels = [] {
        ManagerLabels l;
        for (int k = 0; k < catalog_data::kKeyCount; ++k) {
            l.keys << QString::fromUtf16(catalog_data::kKeys[k]);
            // A null entry marks a key without a counted placeholder; such keys are left out of
            // the map.
            if (catalog_data::kCounted[k])
                l.counted.insert(l.keys.last(), QString::fromUtf16(catalog_data::kCounted[k]));
        }
        for (int i = 0; i < catalog_data::kLanguageCount; ++i) {
            const QString code = QString::fromUtf16(catalog_data::kLanguages[i]);
            l.locales << code;
            // The reference stays valid through the inner loop because only this inner hash grows,
            // not the outer one. Keys and texts share the index k, so both arrays must keep the
            // same order.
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
    // The catalog must contain "zh", as the iterator is used below without another check.
    if (dict == labels.dictionaries.constEnd()) dict = labels.dictionaries.constFind(QStringLiteral("zh"));
    QString text = dict->value(key, key);
    // The catalog tool allows "|" only in plural texts, and every plural text has a counted placeholder.
    if (text.contains(u'|')) {
        // The tag comes from the dictionary found, not from the requested locale: an unsupported
        // "it" shows Chinese text and must follow Chinese plural rules, whereas its own tag would
        // be en-US.
        const QString languageTag = managerLocaleTag(dict.key());
        const auto count = countedValue(params, labels.counted.value(key), languageTag);
        text = count ? core::selectPluralForm(languageTag, text, *count) : core::lastPluralForm(text);
    }
    // Filling comes after the form is chosen, so a "|" inside a value is not taken for a
    // separator. Every occurrence of a name is replaced, and a placeholder without a parameter
    // stays visible.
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
    // No locale means Chinese, but an unknown one means English below, so the two cases must not
    // be merged.
    if (!locale) return QStringLiteral("zh-CN");
    // A code that is not an interface language gets the English tag, as in the application.
    return tags.value(*locale, QStringLiteral("en-US"));
}

} // namespace norv::manage
