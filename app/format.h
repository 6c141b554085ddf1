#pragma once
// Text formatting shared by the views: sizes, dates, relative times, durations, kinds, titles, errors.
// Each helper takes the interface language explicitly; the window binds them to the current one.
#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <exception>
#include <optional>

namespace norv::core {
class NorvShareError;
}

namespace norv::app {

// The text shown for a missing time or size.
inline const QString kNoValue = QStringLiteral("—");

// Local date and time as 2025-03-07 09:05 in every language; "—" for nothing, 0 or a non-finite value.
QString formatDateTime(std::optional<double> ms);
// "in 3 days", "5 min ago" relative to nowMs (the current time when not given).
QString formatRelative(const QString& locale, std::optional<double> ms,
                       std::optional<std::int64_t> nowMs = std::nullopt);
// A retention in the largest whole unit ("7 days", "90 min"); "server default" for nothing.
QString formatDuration(const QString& locale, std::optional<double> seconds);
// The localized name of a share kind; an unknown kind is shown as it is.
QString kindLabel(const QString& locale, const QString& kind);
// A publish result's title, or the placeholder of its kind when it has none.
QString publishTitle(const QString& locale, const QString& kind, const QString& title);
// A local record's title, or the placeholder of its kind (with the slug for documents).
QString recordTitle(const QString& locale, const QString& kind, const QString& title, const QString& slug);
// Name of the web console page that lists shares of this kind.
QString consoleLabel(const QString& locale, const QString& kind);

// The text to show for a failure, in locale: a NorvShareError worded by the catalog (app::errorText),
// any other exception as an unexpected failure (its own text goes to the log), a string as it is,
// any other JSON value as JSON.
QString errorMessage(const QString& locale, const core::NorvShareError& error);
QString errorMessage(const QString& locale, const std::exception& error);
QString errorMessage(const QString& locale, const std::exception_ptr& error);
// The same in the program's interface language (app::interfaceLanguage()), for callers that hold none.
QString errorMessage(const core::NorvShareError& error);
QString errorMessage(const std::exception& error);
QString errorMessage(const std::exception_ptr& error);
QString errorMessage(const QString& error);
QString errorMessage(const QJsonValue& error);

} // namespace norv::app
