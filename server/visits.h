// What a share-page visit records, and the statistics built from the visits.
#pragma once

#include "server/store.h"

#include <QJsonObject>

#include <optional>
#include <string>
#include <vector>

namespace norv::server {

// The header that tests and scripts may send to fix the visitor's country (two letters).
inline constexpr const char* kCountryTestHeader = "X-Norv-Country";

// Country from the test header, else from the region of the first Accept-Language tag that has one,
// else "Unknown"; referrer host or "Direct"; device class from the user agent.
Visit classifyVisit(int64_t atSeconds, const std::string& countryHeader, const std::string& acceptLanguage,
                    const std::string& referer, const std::string& userAgent);

std::string countryFromAcceptLanguage(const std::string& acceptLanguage);
std::string deviceFromUserAgent(const std::string& userAgent);

bool isStatsPeriod(const std::string& period);
// First second counted by the period ("all": none), days ending with today (UTC).
std::optional<int64_t> periodStart(const std::string& period, int64_t nowSeconds);

// The statistics record: overview, daily time_series, top_countries, top_referers and devices.
QJsonObject buildStats(const std::vector<Visit>& visits, const std::string& period, int64_t nowSeconds,
                       int64_t createdAtSeconds);

} // namespace norv::server
