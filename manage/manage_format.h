#pragma once
// Dates and numbers of the management views, in the conventions of the interface language.
#include <QString>
#include <optional>

namespace norv::manage {

// The instant (Unix milliseconds) in local time, in the language's medium date and short time style
// (Chinese when no locale is given); the ISO 8601 UTC form with milliseconds when formatting fails,
// "—" for a value that is no instant at all.
QString formatManageDateTime(const std::optional<QString>& locale, double ms);

// A statistics figure with the language's digit grouping (Chinese when no locale is given); a non-finite
// value counts 0, and a failing formatter gives the plain decimal.
QString formatStatNumber(double value, const std::optional<QString>& locale);

// The name of a two-letter region code in the language ("DE" → "Germany", "Deutschland"); "" when
// the code names no region.
QString countryName(const QString& code, const std::optional<QString>& locale);

// A day of the statistics ("2026-12-18") as the language writes a month and day ("Dec 18", "18. Dez.");
// the text as given when it is no such day.
QString formatStatDay(const QString& isoDate, const std::optional<QString>& locale);

} // namespace norv::manage
