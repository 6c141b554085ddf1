/*
 * Turns the service's short-link records and statistics into what a console shows, and checks form
 * input before it is sent. Time flows one way: the creation time in seconds becomes milliseconds,
 * the lifetime is added to give the expiry, and status, remaining days and their texts derive from
 * that expiry. Functions that depend on the current time take it as now, so passing one value to
 * several calls keeps their answers consistent. Between calls only constants built once are kept.
 */
#include "manage/links_state.h"

#include "core/records.h"
#include "core/text.h"
#include "core/url/url.h"
#include "manage/manage_format.h"
#include "manage/manager_catalog.h"

#include <QDateTime>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace norv::manage {

namespace {

// Finite number of a JSON member, or nothing.
std::optional<double> finiteNumber(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) return std::nullopt;
    const double n = value.toDouble();
    if (!std::isfinite(n)) return std::nullopt;
    return n;
}

// For figures where a gap may read as zero. A number sent as a JSON string is not converted and
// gives 0 too; negative numbers pass through.
double numberOr0(const QJsonValue& value) {
    if (!value.isDouble() || !std::isfinite(value.toDouble())) return 0;
    return value.toDouble();
}

QString timeText(const Locale& locale, double ms) { return formatManageDateTime(locale, ms); }

// Trims before looking for slashes, so that " //abc" gives "abc"; a slug made only of slashes
// gives an empty string.
QString stripSlug(const QString& slug) {
    QString s = core::trimmed(slug);
    qsizetype i = 0;
    while (i < s.size() && s.at(i) == QLatin1Char('/'))
        ++i;
    return s.mid(i);
}

} // namespace

// Built once, on the first call. All trailing slashes go, because shortLinkUrl and shortLinkLabel
// add their own separator.
QString linkShortOrigin() {
    static const QString origin = [] {
        QString o = QStringLiteral(NORV_SHORT_LINK_ORIGIN);
        while (o.endsWith(QLatin1Char('/')))
            o.chop(1);
        return o;
    }();
    return origin;
}

const QStringList& linkStatsPeriods() {
    static const QStringList periods = {QStringLiteral("7d"), QStringLiteral("30d"), QStringLiteral("90d"),
                                        QStringLiteral("all")};
    return periods;
}

double linkNowMs() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()); }

// Any unusable lifetime, including zero and negative ones, falls back to 30 days, so callers get a
// number in every case.
int linkLifetimeDays(const QJsonObject& record) {
    const auto days = finiteNumber(record, "exp_days");
    if (!days || *days <= 0) return LINK_DEFAULT_KEEP_DAYS;
    // A lifetime beyond any calendar is still a whole number of days (and fits the type).
    return static_cast<int>(std::min(std::trunc(*days), 1.0e8));
}

// ctime is in seconds and the result in milliseconds: 1000 becomes 1000000. Zero or less counts as
// unknown, so such a record has no expiry either.
std::optional<double> linkCreatedAt(const QJsonObject& record) {
    const auto ctime = finiteNumber(record, "ctime");
    if (!ctime || *ctime <= 0) return std::nullopt;
    return *ctime * 1000.0;
}

// A ctime of 1000 with 30 days gives 1000000 + 30 * 86400000 = 2593000000. DAY_MS is a double, so
// even the largest lifetime cannot overflow an int here.
std::optional<double> linkExpiresAt(const QJsonObject& record) {
    const auto created = linkCreatedAt(record);
    if (!created) return std::nullopt;
    return *created + linkLifetimeDays(record) * DAY_MS;
}

// The expired test must come before the expiring one, since a negative difference is also below
// the three-day limit. Both bounds are inclusive: exactly three days left is Expiring, and an
// expiry equal to now is Expired. A link with unknown expiry counts as Active.
LinkStatus linkStatus(const QJsonObject& record, double now) {
    const auto expires = linkExpiresAt(record);
    if (!expires) return LinkStatus::Active;
    if (*expires <= now) return LinkStatus::Expired;
    if (*expires - now <= LINK_EXPIRING_SOON_DAYS * DAY_MS) return LinkStatus::Expiring;
    return LinkStatus::Active;
}

std::optional<std::int64_t> linkRemainingDays(const QJsonObject& record, double now) {
    const auto expires = linkExpiresAt(record);
    if (!expires) return std::nullopt;
    const double days = (*expires - now) / DAY_MS;
    // Rounded up while it runs: a link made for N days a moment ago still has N days, and setting the
    // expiry to this number never brings it earlier.
    if (days > 0) return static_cast<std::int64_t>(std::ceil(days));
    // Past the expiry the fraction is cut toward zero: 2.5 days ago gives -2, and less than a day
    // ago gives 0.
    return static_cast<std::int64_t>(std::trunc(days));
}

// The name is also the last part of the label key, so changing it changes which text is looked up.
// The switch has no default, which lets a compiler warn about a status added without a case.
QString linkStatusName(LinkStatus status) {
    switch (status) {
    case LinkStatus::Expiring:
        return QStringLiteral("expiring");
    case LinkStatus::Expired:
        return QStringLiteral("expired");
    case LinkStatus::Active:
        break;
    }
    return QStringLiteral("active");
}

QString linkStatusLabelKey(LinkStatus status) { return QStringLiteral("links.status.") + linkStatusName(status); }

// As with the status names, linkBadgeLabelKey builds the text key from this name.
QString linkBadgeName(LinkBadge badge) {
    switch (badge) {
    case LinkBadge::Rules:
        return QStringLiteral("rules");
    case LinkBadge::Ab:
        return QStringLiteral("ab");
    case LinkBadge::Password:
        break;
    }
    return QStringLiteral("password");
}

QString linkBadgeLabelKey(LinkBadge badge) { return QStringLiteral("links.badge.") + linkBadgeName(badge); }

QString linkStatusText(const Locale& locale, LinkStatus status) {
    return tManager(locale, linkStatusLabelKey(status));
}

// Shows the lifetime alone when the creation time is unknown, because no end date can be derived
// then.
QString linkRemainingText(const Locale& locale, const QJsonObject& record, double now) {
    const auto expires = linkExpiresAt(record);
    if (!expires)
        return tManager(locale, QStringLiteral("links.meta.lifetime"), {{QStringLiteral("days"), linkLifetimeDays(record)}});
    const std::int64_t days = linkRemainingDays(record, now).value_or(0);
    // Decided on the expiry itself, not on the sign of days: a link that ended an hour ago has
    // days 0 and gets the plain expired text. From one full day on, the count is passed as a
    // positive number, so -2 becomes 2.
    if (*expires <= now) {
        if (days == 0) return tManager(locale, QStringLiteral("links.status.expired"));
        return tManager(locale, QStringLiteral("links.remaining.expired"), {{QStringLiteral("days"), qint64(-days)}});
    }
    // With less than a day left the rounded-up count would be 1, so a separate text is used. From
    // one day on the rounded count shows: 1.2 days left reads as 2.
    if (*expires - now < DAY_MS) return tManager(locale, QStringLiteral("links.remaining.soon"));
    return tManager(locale, QStringLiteral("links.remaining.days"), {{QStringLiteral("days"), qint64(days)}});
}

QString linkExpiryText(const Locale& locale, const QJsonObject& record) {
    const auto expires = linkExpiresAt(record);
    if (!expires)
        return tManager(locale, QStringLiteral("links.meta.lifetime"), {{QStringLiteral("days"), linkLifetimeDays(record)}});
    return tManager(locale, QStringLiteral("links.meta.expiresAt"), {{QStringLiteral("time"), timeText(locale, *expires)}});
}

QString linkCreatedText(const Locale& locale, const QJsonObject& record) {
    const auto created = linkCreatedAt(record);
    if (!created) return tManager(locale, QStringLiteral("common.unknown"));
    return tManager(locale, QStringLiteral("links.meta.createdAt"), {{QStringLiteral("time"), timeText(locale, *created)}});
}

// Unlike linkCreatedText, an unknown time gives an empty string rather than an "unknown" text, so
// a caller can leave the entry out.
QString linkUpdatedText(const Locale& locale, const QJsonObject& record) {
    const auto mtime = finiteNumber(record, "mtime");
    if (!mtime || *mtime <= 0) return QString();
    return tManager(locale, QStringLiteral("links.meta.updatedAt"),
                    {{QStringLiteral("time"), timeText(locale, *mtime * 1000.0)}});
}

QString linkBadgeText(const Locale& locale, LinkBadge badge) { return tManager(locale, linkBadgeLabelKey(badge)); }

QString shortLinkUrl(const QString& slug, const QString& origin) { return origin + QLatin1Char('/') + stripSlug(slug); }

QString shortLinkLabel(const QString& slug, const QString& origin) {
    QString host = origin;
    // Without a scheme indexOf gives -1 and the origin is used whole.
    const qsizetype scheme = host.indexOf(QLatin1String("://"));
    if (scheme >= 0) host = host.mid(scheme + 3);
    return host + QLatin1Char('/') + stripSlug(slug);
}

QList<QJsonObject> mergeLinkPages(const QList<QJsonObject>& current, const QList<QJsonObject>& incoming) {
    QList<QJsonObject> out;
    // Maps each slug to its position in out. The positions stay valid because records are only
    // appended or overwritten in place, never removed or reordered.
    QHash<QString, qsizetype> at;
    for (const QList<QJsonObject>* list : {&current, &incoming})
        for (const QJsonObject& record : *list) {
            const QJsonValue slug = record.value(QLatin1String("slug"));
            // Slugs become the short URLs that are copied, opened and encoded: one that the core would
            // not take as a slug (control or direction characters, spaces, paths) is not listed.
            if (!slug.isString() || !core::records::isServiceSlug(slug.toString())) continue;
            const auto it = at.constFind(slug.toString());
            if (it != at.constEnd()) {
                // The later record wins but keeps the earlier place, so a refreshed link does not
                // jump in the list. This also applies to duplicates within one page.
                out[*it] = record;
            } else {
                at.insert(slug.toString(), out.size());
                out.append(record);
            }
        }
    return out;
}

// A record whose slug is not in the list yet is appended at the end, and one with an unacceptable
// slug changes nothing.
QList<QJsonObject> replaceLinkRecord(const QList<QJsonObject>& list, const QJsonObject& record) {
    return mergeLinkPages(list, {record});
}

// Only a non-empty string counts; null, a number or a boolean reads as no password.
bool hasPassword(const QJsonObject& record) {
    const QJsonValue p = record.value(QLatin1String("password"));
    return p.isString() && !p.toString().isEmpty();
}

bool hasRules(const QJsonObject& record) {
    const QJsonValue r = record.value(QLatin1String("rules"));
    return r.isArray() && !r.toArray().isEmpty();
}

bool hasAbTargets(const QJsonObject& record) {
    const QJsonValue r = record.value(QLatin1String("ab_targets"));
    return r.isArray() && !r.toArray().isEmpty();
}

// The order is fixed as password, rules, A/B, whatever the order of the members in the record.
QList<LinkBadge> linkBadges(const QJsonObject& record) {
    QList<LinkBadge> badges;
    if (hasPassword(record)) badges << LinkBadge::Password;
    if (hasRules(record)) badges << LinkBadge::Rules;
    if (hasAbTargets(record)) badges << LinkBadge::Ab;
    return badges;
}

// An empty result is the only sign of refusal, and validateLinkUrlInput relies on it. The length
// is tested before parsing, so overlong text never reaches the parser.
QString normalizeLinkUrlInput(const QString& raw) {
    const QString text = core::trimmed(raw);
    if (text.isEmpty() || text.size() > LINK_URL_MAX_LENGTH) return QString();
    const auto parsed = core::url::parse(text);
    if (!parsed) return QString();
    if (parsed->scheme != QLatin1String("http") && parsed->scheme != QLatin1String("https")) return QString();
    if (!parsed->host || parsed->host->isEmpty()) return QString();
    const QString serialized = parsed->href();
    // Percent-encoding can make the serialization longer than the text typed; the service refuses such
    // a target, so it is refused here before anything is sent.
    if (serialized.size() > LINK_URL_MAX_LENGTH) return QString();
    return serialized;
}

bool validateLinkUrlInput(const QString& raw) { return !normalizeLinkUrlInput(raw).isEmpty(); }

// A blank slug is valid, which makes the field optional. Otherwise only ASCII letters, digits and
// hyphens pass.
bool validateCustomSlug(const QString& slug, double minLength) {
    const QString s = core::trimmed(slug);
    if (s.isEmpty()) return true;
    // A minimum that is not finite falls back to 3, a fraction is cut and the result is at least
    // 1. The upper limit stays 32, so a minimum above that refuses every non-blank slug.
    double min = std::isfinite(minLength) ? std::trunc(minLength) : LINK_SLUG_MIN_LENGTH;
    min = std::max(1.0, min);
    if (s.size() < min || s.size() > LINK_SLUG_MAX_LENGTH) return false;
    return std::all_of(s.begin(), s.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
    });
}

bool validateLinkKeepDays(double days, double maxDays) {
    // A fraction is refused rather than cut: "2.5" saved as 2 would shorten the link behind the user's back.
    if (!std::isfinite(days) || std::trunc(days) != days) return false;
    // The ceiling is at least 1, so one day is accepted even when maxDays is 0 or negative.
    const double ceiling = std::max(1.0, std::isfinite(maxDays) ? maxDays : LINK_MAX_EXPIRATION_DAYS);
    return days >= 1 && days <= ceiling;
}

// Corrects a value where validateLinkKeepDays would refuse it: with the default limit 400 becomes
// 365, 2.9 becomes 2 and -5 becomes 1. The limit is capped at 1.0e8 so that the result fits an
// int.
int clampKeepDays(double days, double maxDays) {
    const double ceiling =
        std::max(1.0, std::trunc(std::isfinite(maxDays) ? std::min(maxDays, 1.0e8) : LINK_MAX_EXPIRATION_DAYS));
    // Input that is not finite takes the default of 30 days, lowered to the ceiling: a limit of 7
    // gives 7.
    if (!std::isfinite(days)) return static_cast<int>(std::min<double>(LINK_DEFAULT_KEEP_DAYS, ceiling));
    return static_cast<int>(std::clamp(std::trunc(days), 1.0, ceiling));
}

int defaultKeepDays(double maxDays) { return clampKeepDays(LINK_DEFAULT_KEEP_DAYS, maxDays); }

// Blank is accepted as no password. Surrounding spaces do not count toward the length, so "abc "
// is refused.
bool validateLinkPassword(const QString& password) {
    const QString p = core::trimmed(password);
    return p.isEmpty() || p.size() >= LINK_PASSWORD_MIN_LENGTH;
}

// validateLinkKeepDays refuses both special results: NaN because it is not finite, and the 0 of a
// blank field because it is below 1.
double numberFromField(const QString& text) {
    const QString t = core::trimmed(text);
    if (t.isEmpty()) return 0;
    bool ok = false;
    const double n = t.toDouble(&ok);
    return ok ? n : std::nan("");
}

// A non-empty string in _error marks figures that could not be obtained; without this check they
// would read as plain zeros.
bool statsUnavailable(const QJsonObject& stats) {
    const QJsonValue e = stats.value(QLatin1String("_error"));
    return e.isString() && !e.toString().isEmpty();
}

StatsOverview statsOverview(const QJsonObject& stats) {
    const QJsonObject o = stats.value(QLatin1String("overview")).toObject();
    // The values are matched to the fields of StatsOverview by position, so their order must
    // follow the struct.
    return {numberOr0(o.value(QLatin1String("total_visits"))), numberOr0(o.value(QLatin1String("unique_countries"))),
            numberOr0(o.value(QLatin1String("unique_referers")))};
}

// Takes the larger of the reported total and the sum of the series: a total of 10 with daily
// visits of 4 and 8 gives 12.
double statsTotalVisits(const QJsonObject& stats) {
    double sum = 0;
    for (const QJsonValue& point : stats.value(QLatin1String("time_series")).toArray())
        sum += numberOr0(point.toObject().value(QLatin1String("visits")));
    return std::max(statsOverview(stats).totalVisits, sum);
}

// Points without a date are dropped before the limit applies, so they take no place among the
// bars.
QList<StatsBar> statsBars(const QJsonArray& series, int limit) {
    QList<StatsBar> bars;
    for (const QJsonValue& point : series) {
        const QJsonObject p = point.toObject();
        const QJsonValue date = p.value(QLatin1String("date"));
        if (!date.isString() || date.toString().isEmpty()) continue;
        StatsBar bar;
        bar.date = core::escapeControls(date.toString());
        // Drops the first five characters, so "2024-05-17" becomes "05-17"; shorter dates stay
        // whole.
        bar.label = bar.date.size() > 5 ? bar.date.mid(5) : bar.date;
        bar.value = numberOr0(p.value(QLatin1String("visits")));
        bars.append(bar);
    }
    // Keeps the last bars, which are the newest when the series runs in date order. A limit of
    // zero or less keeps all of them.
    if (limit > 0 && bars.size() > limit) bars = bars.mid(bars.size() - limit);
    // Measured after the cut, so the tallest remaining bar gets ratio 1: values 5 and 10 give 0.5
    // and 1. If no value is positive, each ratio is 0 and nothing is divided by zero.
    double largest = 0;
    for (const StatsBar& bar : bars)
        largest = std::max(largest, bar.value);
    for (StatsBar& bar : bars)
        bar.ratio = largest > 0 ? bar.value / largest : 0;
    return bars;
}

// Keeps the given order without sorting. Rows without a label do not count toward the limit, and a
// limit of zero or less gives an empty list.
QList<StatRow> topStatRows(const QJsonArray& rows, int limit) {
    QList<StatRow> out;
    const int max = std::max(0, limit);
    for (const QJsonValue& row : rows) {
        if (out.size() >= max) break;
        const QJsonObject r = row.toObject();
        const QJsonValue label = r.value(QLatin1String("label"));
        if (!label.isString() || label.toString().isEmpty()) continue;
        out.append({core::escapeControls(label.toString()), numberOr0(r.value(QLatin1String("count"))),
                    numberOr0(r.value(QLatin1String("percentage")))});
    }
    return out;
}

// The percentage is passed even when it is not to be shown, as 0, so the placeholder is filled
// either way.
QString formatStatRow(const Locale& locale, const StatRow& row, bool showPercentage) {
    return tManager(locale, QStringLiteral("links.stats.row"),
                    {{QStringLiteral("label"), row.label},
                     {QStringLiteral("count"), formatStatNumber(row.count, locale)},
                     {QStringLiteral("percentage"), formatStatNumber(showPercentage ? row.percentage : 0.0, locale)}});
}

// A ratio of 0.5 gives 50; 0 and values that are not finite give the minimum of 4.
int statsBarHeightPercent(double ratio) {
    const double r = std::isfinite(ratio) ? ratio : 0;
    return std::max(4, static_cast<int>(std::lround(r * 100)));
}

// With max 48 the head takes 24, the ellipsis 1 and the tail 23 characters, 48 together.
QString truncateUrl(const QString& url, int max) {
    if (url.size() <= max) return url;
    const int head = std::max(0, max / 2); // ⌈(max − 1) ÷ 2⌉ for whole numbers
    const int tail = std::max(1, max - head - 1);
    const qsizetype headCut = core::safeCut(url, head);
    // The tail starts after a low surrogate's partner, never on the low half alone.
    qsizetype tailStart = url.size() - tail;
    if (tailStart > 0 && tailStart < url.size() && QChar::isLowSurrogate(url.at(tailStart).unicode()) &&
        QChar::isHighSurrogate(url.at(tailStart - 1).unicode()))
        ++tailStart;
    return url.left(headCut) + core::kEllipsis + url.mid(tailStart);
}

} // namespace norv::manage
