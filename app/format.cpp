/*
 * Turns raw values into the text the views show, taking the wording from the catalog through t().
 * Times are in milliseconds and durations in seconds; missing or non-finite input gets a fixed
 * answer before any arithmetic. The errorMessage overloads for exceptions lead to errorText(),
 * those without a locale by way of interfaceLanguage(), while strings and JSON values become text
 * right here.
 */
#include "app/format.h"

#include "app/i18n.h"
#include "core/error.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <stdexcept>

namespace norv::app {

namespace {

// The instants a date can hold (±100,000,000 days around the epoch, as in browsers).
constexpr double kMaxInstantMs = 8.64e15;

// Rounds to the nearest integer, halves up (also for the halves of negative numbers).
double roundHalfUp(double value) {
    // 2.5 gives 3 and -2.5 gives -2, where std::round would give -3.
    return std::floor(value + 0.5);
}

// The number must be passed under the name "count": t() looks for that name to choose the plural
// form.
QString amount(const QString& locale, const char* key, double count) {
    return t(locale, QLatin1String(key), {{QStringLiteral("count"), count}});
}

} // namespace

QString formatDateTime(std::optional<double> ms) {
    // The range check has to come before the cast below, because converting a double that does not
    // fit into qint64 is undefined.
    if (!ms || *ms == 0 || !std::isfinite(*ms) || std::fabs(*ms) > kMaxInstantMs) return kNoValue;
    // floor moves a fraction to the earlier millisecond on both sides of the epoch: -0.5 becomes
    // -1, not 0.
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(*ms)), Qt::LocalTime);
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString formatRelative(const QString& locale, std::optional<double> ms, std::optional<std::int64_t> nowMs) {
    // No range limit is needed here, unlike in formatDateTime, since the value stays a double and
    // never becomes a date.
    if (!ms || *ms == 0 || !std::isfinite(*ms)) return kNoValue;
    const double now = nowMs ? double(*nowMs) : double(QDateTime::currentMSecsSinceEpoch());
    const double d = *ms - now;
    const double a = std::fabs(d);
    // The unit is chosen after rounding, so 59.6 minutes read "1 hr", never "60 min".
    QString value;
    const double minutes = roundHalfUp(a / 60000);
    // For 23.6 hours, minutes is 1416 and hours is 24, so both tests below fail and the days
    // branch rounds 0.98 to 1. For 90 minutes, hours is 1.5 rounded up, so the text says 2 hours.
    const double hours = roundHalfUp(a / 3600000);
    // Tested on the unrounded distance: 45 seconds would round to 1 minute but still reads as less
    // than a minute.
    if (a < 60000)
        value = t(locale, QStringLiteral("format.relativeLessThanMinute"));
    else if (minutes < 60)
        value = amount(locale, "format.relativeMinutes", minutes);
    else if (hours < 24)
        value = amount(locale, "format.relativeHours", hours);
    else
        value = amount(locale, "format.relativeDays", roundHalfUp(a / 86400000));
    // A distance of exactly zero takes the future wording.
    return t(locale, d >= 0 ? QStringLiteral("format.relativeFuture") : QStringLiteral("format.relativePast"),
             {{QStringLiteral("value"), value}});
}

QString formatDuration(const QString& locale, std::optional<double> seconds) {
    // A value that is not a number says no more than a missing one.
    if (!seconds || !std::isfinite(*seconds))
        return t(locale, QStringLiteral("format.durationServerDefault"));
    const double s = *seconds;
    // Largest unit first, and only when it divides evenly: 604800 gives 7 days, 5400 leaves 1800
    // over an hour and gives 90 minutes, 90 stays in seconds. Zero divides evenly by a day, so it
    // reads as 0 days.
    if (std::fmod(s, 86400) == 0) return amount(locale, "format.durationDays", s / 86400);
    if (std::fmod(s, 3600) == 0) return amount(locale, "format.durationHours", s / 3600);
    if (std::fmod(s, 60) == 0) return amount(locale, "format.durationMinutes", s / 60);
    return amount(locale, "format.durationSeconds", s);
}

QString kindLabel(const QString& locale, const QString& kind) {
    static const QStringList kinds = {
        QStringLiteral("text"),  QStringLiteral("link"),  QStringLiteral("image"),
        QStringLiteral("audio"), QStringLiteral("video"), QStringLiteral("file"),
        QStringLiteral("chat"),  QStringLiteral("mixed"), QStringLiteral("doc")};
    // Without this check t() would find no text and show the bare key, "kind." and the name.
    if (!kinds.contains(kind)) return kind;
    return t(locale, QStringLiteral("kind.") + kind);
}

QString publishTitle(const QString& locale, const QString& kind, const QString& title) {
    if (!title.isEmpty()) return title;
    return t(locale, kind == QLatin1String("link") ? QStringLiteral("format.linkPlaceholder")
                                                   : QStringLiteral("format.filePlaceholder"));
}

// Only the placeholder of non-link kinds contains the slug; it tells untitled records apart.
QString recordTitle(const QString& locale, const QString& kind, const QString& title, const QString& slug) {
    if (!title.isEmpty()) return title;
    if (kind == QLatin1String("link")) return t(locale, QStringLiteral("format.linkPlaceholder"));
    return t(locale, QStringLiteral("format.filePlaceholderWithSlug"), {{QStringLiteral("slug"), slug}});
}

QString consoleLabel(const QString& locale, const QString& kind) {
    return t(locale, kind == QLatin1String("link") ? QStringLiteral("format.consoleLinks")
                                                   : QStringLiteral("format.consoleDocs"));
}

QString errorMessage(const QString& locale, const core::NorvShareError& error) {
    return errorText(locale, error);
}

// The cast recovers a NorvShareError caught as its base class. Anything else is rebuilt as a
// runtime_error from what(), because copying through the std::exception reference would slice the
// object and lose its text.
QString errorMessage(const QString& locale, const std::exception& error) {
    if (auto* norv = dynamic_cast<const core::NorvShareError*>(&error)) return errorText(locale, *norv);
    return errorText(locale, core::toError(std::make_exception_ptr(std::runtime_error(error.what()))));
}

QString errorMessage(const QString& locale, const std::exception_ptr& error) {
    return errorText(locale, error);
}

QString errorMessage(const core::NorvShareError& error) {
    return errorMessage(interfaceLanguage(), error);
}

QString errorMessage(const std::exception& error) {
    return errorMessage(interfaceLanguage(), error);
}

QString errorMessage(const std::exception_ptr& error) {
    return errorMessage(interfaceLanguage(), error);
}

QString errorMessage(const QString& error) {
    return error;
}

// A string at the top level comes back without quotes; strings inside an object or array keep
// them.
QString errorMessage(const QJsonValue& error) {
    switch (error.type()) {
    case QJsonValue::String:
        return error.toString();
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(error.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(error.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Double:
        return core::jsonNumberText(error.toDouble());
    case QJsonValue::Bool:
        return error.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Undefined:
        break;
    }
    // No JSON form: the plain text form.
    return QStringLiteral("undefined");
}

} // namespace norv::app
