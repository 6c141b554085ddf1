/*
 * Turns instants, figures, region codes and calendar days into text for one interface language
 * through ICU. The formatters share no state and can be called in any order: each checks its
 * input, asks one helper for the ICU locale, and accepts ICU's result only when no failure was
 * reported. Otherwise it returns its own fallback (ISO text, a plain number, an empty string or
 * the input itself), so callers get a string back rather than an error.
 */
#include "manage/manage_format.h"

#include "core/error.h"
#include "manage/manager_catalog.h"

#include <QDateTime>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/fieldpos.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace norv::manage {

namespace {

// This is 100,000,000 days of 86,400,000 ms on either side of the epoch; the limit itself still
// counts as an instant.
constexpr double kMaxInstantMs = 8.64e15;

// The length is passed along because ICU's buffer need not end in a zero.
QString fromIcu(const icu::UnicodeString& text) {
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.getBuffer()), text.length());
}

std::optional<icu::Locale> icuLocale(const std::optional<QString>& locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale result = icu::Locale::forLanguageTag(managerLocaleTag(locale).toStdString(), status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

} // namespace

QString formatManageDateTime(const std::optional<QString>& locale, double ms) {
    if (!std::isfinite(ms) || std::fabs(ms) > kMaxInstantMs) return QStringLiteral("—");
    if (auto loc = icuLocale(locale)) {
        // No time zone is set here, so ICU's default zone applies; the ISO fallback below is in
        // UTC instead.
        std::unique_ptr<icu::DateFormat> format(
            icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, *loc));
        if (format) {
            UErrorCode status = U_ZERO_ERROR;
            icu::UnicodeString out;
            icu::FieldPosition position;
            format->format(icu::Formattable(static_cast<UDate>(ms), icu::Formattable::kIsDate), out, position,
                           status);
            if (U_SUCCESS(status) && !out.isBogus()) return fromIcu(out);
        }
    }
    // Rounding down keeps instants before 1970 in their own millisecond: -0.5 becomes -1, where a
    // bare cast would give 0.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(ms)), Qt::UTC)
        .toString(Qt::ISODateWithMs);
}

QString formatStatNumber(double value, const std::optional<QString>& locale) {
    if (!std::isfinite(value)) value = 0;
    if (auto loc = icuLocale(locale)) {
        // The locale's own grouping rules, minimum grouping digits included (Spanish writes 1234 but 12.345).
        UErrorCode status = U_ZERO_ERROR;
        // One status runs through the whole chain, so a failure in formatDouble is still seen
        // after toString.
        const icu::UnicodeString out = icu::number::NumberFormatter::withLocale(*loc)
                                           .grouping(UNUM_GROUPING_AUTO)
                                           .formatDouble(value, status)
                                           .toString(status);
        if (U_SUCCESS(status) && !out.isBogus()) return fromIcu(out);
    }
    return core::jsonNumberText(value);
}

QString countryName(const QString& code, const std::optional<QString>& locale) {
    // isLetter also accepts letters such as é, so the range check is what limits the code to ASCII
    // and keeps toLatin1 below lossless.
    if (code.size() != 2 || !code.at(0).isLetter() || !code.at(1).isLetter() || code.at(0).unicode() > 0x7F ||
        code.at(1).unicode() > 0x7F)
        return QString();
    const auto display = icuLocale(locale);
    if (!display) return QString();
    const icu::Locale region("", code.toUpper().toLatin1().constData());
    icu::UnicodeString out;
    region.getDisplayCountry(*display, out);
    const QString name = fromIcu(out);
    // ICU echoes a code it does not know.
    return name.compare(code, Qt::CaseInsensitive) == 0 ? QString() : name;
}

QString formatStatDay(const QString& isoDate, const std::optional<QString>& locale) {
    const QDate day = QDate::fromString(isoDate, Qt::ISODate);
    // Qt's ISO reader also takes a date followed by more text, such as "2026-12-18T10:00"; the
    // length check sends that back unchanged.
    if (!day.isValid() || isoDate.size() != 10) return isoDate;
    if (auto loc = icuLocale(locale)) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(*loc, status));
        if (U_SUCCESS(status) && generator) {
            // The skeleton only names the wanted fields, a short month and a day; the generator
            // supplies the language's order and punctuation.
            const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("MMMd"), status);
            icu::SimpleDateFormat format(pattern, *loc, status);
            // The zone must match the UTC noon below: in a UTC+13 default zone, 12:00 on the 18th
            // would print as the 19th.
            format.setTimeZone(*icu::TimeZone::getGMT());
            icu::UnicodeString out;
            // Noon of the day in UTC: the same day in every zone the format might think of.
            const UDate ms = static_cast<UDate>(QDateTime(day, QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
            format.format(ms, out);
            if (U_SUCCESS(status) && !out.isBogus()) return fromIcu(out);
        }
    }
    return isoDate;
}

} // namespace norv::manage
