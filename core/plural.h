#pragma once
// Plural forms of catalog texts, shared by the application and the manager catalogs.
//
// A plural text holds its forms separated by "|": one form (Chinese, Japanese), two (one|other: English,
// French, German, Spanish) or four (one|few|many|other: Russian). The number's CLDR cardinal category
// in the text's language picks the form.
#include <QString>

namespace norv::core {

// CLDR cardinal category ("one", "few", "many", "other", ...) of count for a BCP 47 language tag.
// When the rules cannot be evaluated: "one" for 1, "other" for anything else.
QString pluralCategory(const QString& languageTag, double count);

// The form of a "|"-separated text that count selects; a text without "|" is returned whole.
// Two forms: "one" takes the first, every other category the second. More forms: one, few, many,
// other in that order; a category outside these (zero, two) or past the last form takes the last.
QString selectPluralForm(const QString& languageTag, const QString& text, double count);

// The form shown when no number is at hand: the last ("other"), so that the separator never shows.
QString lastPluralForm(const QString& text);

} // namespace norv::core
