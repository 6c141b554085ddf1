#pragma once
// The short-link state layer: side-effect-free functions over the service's link records and statistics
// (expiry and status, texts, list merging, input checks, shaping of visit figures). Records are the
// service's JSON objects, read tolerantly: a missing or ill-typed field takes its default.
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace norv::manage {

using Locale = std::optional<QString>;

// The origin of every short URL (scheme and host, no trailing slash): the build's share page origin.
QString linkShortOrigin();
inline constexpr int LINK_DEFAULT_KEEP_DAYS = 30;
inline constexpr int LINK_EXPIRING_SOON_DAYS = 3;
inline constexpr int LINK_MIN_EXPIRATION_DAYS = 1;
inline constexpr int LINK_MAX_EXPIRATION_DAYS = 365;
inline constexpr int LINK_PASSWORD_MIN_LENGTH = 4;
inline constexpr int LINK_SLUG_MIN_LENGTH = 3;
inline constexpr int LINK_SLUG_MAX_LENGTH = 32;
inline constexpr int LINK_URL_MAX_LENGTH = 2048;
inline constexpr double DAY_MS = 86400000.0;

enum class LinkStatus { Active, Expiring, Expired };
enum class LinkBadge { Password, Rules, Ab };

// Periods of the statistics, in order.
const QStringList& linkStatsPeriods();

// The current time in Unix milliseconds.
double linkNowMs();

int linkLifetimeDays(const QJsonObject& record);
std::optional<double> linkCreatedAt(const QJsonObject& record);
std::optional<double> linkExpiresAt(const QJsonObject& record);
LinkStatus linkStatus(const QJsonObject& record, double now);
// Whole days to the expiry, rounded up while the link runs (a fresh N-day link has N); past the expiry
// the whole days since it, negative; nothing when the expiry is unknown.
std::optional<std::int64_t> linkRemainingDays(const QJsonObject& record, double now);

QString linkStatusName(LinkStatus status); // "active", "expiring", "expired"
QString linkStatusLabelKey(LinkStatus status);
QString linkBadgeName(LinkBadge badge); // "password", "rules", "ab"
QString linkBadgeLabelKey(LinkBadge badge);

QString linkStatusText(const Locale& locale, LinkStatus status);
QString linkRemainingText(const Locale& locale, const QJsonObject& record, double now);
QString linkExpiryText(const Locale& locale, const QJsonObject& record);
QString linkCreatedText(const Locale& locale, const QJsonObject& record);
QString linkUpdatedText(const Locale& locale, const QJsonObject& record);
QString linkBadgeText(const Locale& locale, LinkBadge badge);

// The short URL (copied, opened and encoded in the QR code) and its label without the scheme. The slug
// is trimmed and its leading slashes removed.
QString shortLinkUrl(const QString& slug, const QString& origin = linkShortOrigin());
QString shortLinkLabel(const QString& slug, const QString& origin = linkShortOrigin());

// current followed by incoming; records without a slug the core accepts (core::records::isServiceSlug) vanish; a slug seen again replaces the
// record where it first appeared.
QList<QJsonObject> mergeLinkPages(const QList<QJsonObject>& current, const QList<QJsonObject>& incoming);
QList<QJsonObject> replaceLinkRecord(const QList<QJsonObject>& list, const QJsonObject& record);

bool hasPassword(const QJsonObject& record);
bool hasRules(const QJsonObject& record);
bool hasAbTargets(const QJsonObject& record);
QList<LinkBadge> linkBadges(const QJsonObject& record);

// The URL field as it is sent: trimmed, parsed as an absolute http(s) URL with a host, serialized; ""
// when it is not one, or when the text or its serialization is longer than 2,048 characters.
QString normalizeLinkUrlInput(const QString& raw);
bool validateLinkUrlInput(const QString& raw);
bool validateCustomSlug(const QString& slug, double minLength = LINK_SLUG_MIN_LENGTH);
// A whole number of days from 1 to maxDays.
bool validateLinkKeepDays(double days, double maxDays = LINK_MAX_EXPIRATION_DAYS);
int clampKeepDays(double days, double maxDays = LINK_MAX_EXPIRATION_DAYS);
int defaultKeepDays(double maxDays = LINK_MAX_EXPIRATION_DAYS);
bool validateLinkPassword(const QString& password);
// A form field read as a number (JavaScript's Number of the text): "" and blank give 0, text that is no
// number gives NaN.
double numberFromField(const QString& text);

struct StatsOverview {
    double totalVisits = 0;
    double uniqueCountries = 0;
    double uniqueReferers = 0;
};
struct StatsBar {
    QString date;
    QString label;
    double value = 0;
    double ratio = 0;
};
struct StatRow {
    QString label;
    double count = 0;
    double percentage = 0;
};

bool statsUnavailable(const QJsonObject& stats);
StatsOverview statsOverview(const QJsonObject& stats);
double statsTotalVisits(const QJsonObject& stats);
QList<StatsBar> statsBars(const QJsonArray& series, int limit = 30);
QList<StatRow> topStatRows(const QJsonArray& rows, int limit = 5);
QString formatStatRow(const Locale& locale, const StatRow& row, bool showPercentage = true);
// The height of a bar in percent of the chart: at least 4 so that a day with few visits still shows.
int statsBarHeightPercent(double ratio);

// A long URL for display: head, "…", tail, never cutting a surrogate pair.
QString truncateUrl(const QString& url, int max = 48);

} // namespace norv::manage
