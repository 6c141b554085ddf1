/*
 * Picks one form of a "|"-separated text by asking ICU for the plural category of a number and
 * turning that category into a position in the list.
 */
#include "core/plural.h"

#include <QStringList>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <memory>

namespace norv::core {

QString pluralCategory(const QString& languageTag, double count) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(languageTag.toStdString(), status);
    std::unique_ptr<icu::PluralRules> rules;
    if (U_SUCCESS(status)) rules.reset(icu::PluralRules::forLocale(locale, status));
    // Both a bad language tag and missing rules end here, since rules stays null when the tag
    // fails.
    if (U_FAILURE(status) || !rules) return count == 1 ? QStringLiteral("one") : QStringLiteral("other");
    const icu::UnicodeString keyword = rules->select(count);
    // The length is passed because the ICU buffer need not end in a null. fromUtf16 copies, so the
    // result outlives keyword.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(keyword.getBuffer()), keyword.length());
}

QString selectPluralForm(const QString& languageTag, const QString& text, double count) {
    if (!text.contains(u'|')) return text;
    const QStringList forms = text.split(u'|');
    const QString category = pluralCategory(languageTag, count);
    qsizetype index;
    if (forms.size() == 2) {
        index = category == QLatin1String("one") ? 0 : 1;
    } else {
        static const QStringList order = {QStringLiteral("one"), QStringLiteral("few"),
                                          QStringLiteral("many"), QStringLiteral("other")};
        index = order.indexOf(category);
        // With three forms, "other" has index 3 and falls back to index 2.
        if (index < 0 || index >= forms.size()) index = forms.size() - 1;
    }
    return forms.at(index);
}

QString lastPluralForm(const QString& text) {
    const qsizetype bar = text.lastIndexOf(u'|');
    return bar < 0 ? text : text.mid(bar + 1);
}

} // namespace norv::core
