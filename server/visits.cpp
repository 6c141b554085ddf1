/*
 * Reduces a request's headers to a coarse country, referrer host and device class, and later sums
 * a list of such visits into a JSON record. classifyVisit handles one request; buildStats takes
 * the collected visits, cuts them to the window that starts at periodStart and passes the counts
 * to topRows. Times are Unix seconds and days are UTC days, so dayStart supplies the common key
 * for the window, the daily counts and the series. Nothing is kept between calls.
 */
#include "server/visits.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <map>

namespace norv::server {

namespace {

constexpr int64_t kDay = 86400;
constexpr int kTopRows = 10;
// Bounds the "all" series to about ten years, so one very old timestamp cannot make the list
// enormous.
constexpr int64_t kMaxSeriesDays = 3660;

// An empty string also gives true, so the callers test the length first.
bool isAsciiAlpha(const QString& s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 128 && c.isLetter(); });
}

// The second modulo makes times before 1970 round down too: for -1 the remainder goes from -1 to
// 86399, and the result is -86400.
int64_t dayStart(int64_t seconds) {
    return seconds - ((seconds % kDay) + kDay) % kDay;
}

QString dayLabel(int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).date().toString(Qt::ISODate);
}

QJsonArray topRows(const std::map<std::string, int64_t>& counts, int64_t total) {
    std::vector<std::pair<std::string, int64_t>> rows(counts.begin(), counts.end());
    // The map delivers the rows in label order and the stable sort keeps that order among equal
    // counts, so the same data gives the same list.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    QJsonArray out;
    for (size_t i = 0; i < rows.size() && i < kTopRows; ++i) {
        // Scaling by 1000 before rounding keeps one decimal: 1 of 3 gives 333.3, then 333, then
        // 33.3. The base is all counted visits, not just the rows shown.
        const double pct =
            total > 0 ? std::round(rows[i].second * 1000.0 / static_cast<double>(total)) / 10.0 : 0;
        out.append(QJsonObject{{"label", QString::fromStdString(rows[i].first)},
                               {"count", static_cast<double>(rows[i].second)},
                               {"percentage", pct}});
    }
    return out;
}

} // namespace

// Entries are tried in the order written, and their q weights are cut off unread. "en,
// zh-Hant-TW;q=0.8" gives "TW": "en" has no region and "Hant" has four letters.
std::string countryFromAcceptLanguage(const std::string& acceptLanguage) {
    const QStringList entries = QString::fromStdString(acceptLanguage).split(',', Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        const QString tag = entry.section(';', 0, 0).trimmed();
        const QStringList subtags = tag.split(QRegularExpression("[-_]"), Qt::SkipEmptyParts);
        // Subtag 0 is the language, often two letters itself, so the search starts at 1.
        for (qsizetype i = 1; i < subtags.size(); ++i) {
            if (subtags[i].size() == 2 && isAsciiAlpha(subtags[i])) return subtags[i].toUpper().toStdString();
        }
    }
    return "Unknown";
}

// The order of the tests matters because user agents name several systems: Android ones usually
// contain "Linux" and iPhone ones "Mac OS", so the desktop words come last.
std::string deviceFromUserAgent(const std::string& userAgent) {
    const QString ua = QString::fromStdString(userAgent).toLower();
    if (ua.trimmed().isEmpty()) return "unknown";
    for (const char* word : {"bot", "spider", "crawl", "curl", "wget"})
        if (ua.contains(QLatin1String(word))) return "bot";
    if (ua.contains("ipad") || ua.contains("tablet") || (ua.contains("android") && !ua.contains("mobile")))
        return "tablet";
    if (ua.contains("mobi") || ua.contains("iphone") || ua.contains("android")) return "mobile";
    for (const char* word : {"windows", "macintosh", "mac os", "x11", "linux", "cros"})
        if (ua.contains(QLatin1String(word))) return "desktop";
    return "other";
}

Visit classifyVisit(int64_t atSeconds, const std::string& countryHeader, const std::string& acceptLanguage,
                    const std::string& referer, const std::string& userAgent) {
    Visit v;
    v.at = atSeconds;
    const QString forced = QString::fromStdString(countryHeader).trimmed();
    v.country = forced.size() == 2 && isAsciiAlpha(forced) ? forced.toUpper().toStdString()
                                                           : countryFromAcceptLanguage(acceptLanguage);
    // Only the host is kept, not the path or query of the referring page. A missing, malformed or
    // hostless referrer counts as "Direct".
    const QUrl url(QString::fromStdString(referer), QUrl::StrictMode);
    const QString host = url.isValid() ? url.host().toLower() : QString();
    v.referer = host.isEmpty() ? "Direct" : host.left(253).toStdString();
    v.device = deviceFromUserAgent(userAgent);
    return v;
}

bool isStatsPeriod(const std::string& period) {
    return period == "7d" || period == "30d" || period == "90d" || period == "all";
}

// Today is one of the days, hence 6 and not 7 for a week. An unknown name gives none just as "all"
// does, so names need isStatsPeriod first.
std::optional<int64_t> periodStart(const std::string& period, int64_t nowSeconds) {
    const int64_t today = dayStart(nowSeconds);
    if (period == "7d") return today - 6 * kDay;
    if (period == "30d") return today - 29 * kDay;
    if (period == "90d") return today - 89 * kDay;
    return std::nullopt;
}

QJsonObject buildStats(const std::vector<Visit>& visits, const std::string& period, int64_t nowSeconds,
                       int64_t createdAtSeconds) {
    const int64_t today = dayStart(nowSeconds);
    int64_t first = periodStart(period, nowSeconds).value_or(dayStart(createdAtSeconds));
    // For "all", a visit dated before the creation day moves the start back so that it is still
    // counted.
    for (const Visit& v : visits)
        if (!periodStart(period, nowSeconds)) first = std::min(first, dayStart(v.at));
    first = std::max(first, today - (kMaxSeriesDays - 1) * kDay);

    std::map<int64_t, int64_t> perDay;
    std::map<std::string, int64_t> countries, referers, devices;
    int64_t total = 0;
    for (const Visit& v : visits) {
        // Skipping here, before any counter, keeps the total, the series and the top lists in
        // agreement. The upper bound drops times after today.
        if (v.at < first || v.at >= today + kDay) continue;
        ++total;
        ++perDay[dayStart(v.at)];
        ++countries[v.country];
        ++referers[v.referer];
        ++devices[v.device];
    }

    QJsonArray series;
    // Days without visits are listed with 0, so "7d" has seven entries.
    for (int64_t day = first; day <= today; day += kDay) {
        const auto it = perDay.find(day);
        series.append(QJsonObject{{"date", dayLabel(day)},
                                  {"visits", static_cast<double>(it == perDay.end() ? 0 : it->second)}});
    }
    // Counts the distinct values without the placeholder. count() on a map is 0 or 1, so "DE",
    // "FR" and "Unknown" give 2.
    const auto known = [](const std::map<std::string, int64_t>& m, const char* unknown) {
        return static_cast<double>(m.size() - m.count(unknown));
    };
    return QJsonObject{
        {"period", QString::fromStdString(period)},
        {"overview", QJsonObject{{"total_visits", static_cast<double>(total)},
                                 {"unique_countries", known(countries, "Unknown")},
                                 {"unique_referers", known(referers, "Direct")}}},
        {"time_series", series},
        {"top_countries", topRows(countries, total)},
        {"top_referers", topRows(referers, total)},
        {"devices", topRows(devices, total)},
    };
}

} // namespace norv::server
