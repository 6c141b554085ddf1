// The checks the client applies to the service's answers: each required field with its JSON type,
// strings and lists within their bounds, whole numbers in range, enumerations exactly. A check gives the
// list of violations, empty when the record passes.
#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <string>
#include <vector>

namespace norv::server::test {

using Issues = std::vector<std::string>;

Issues checkDocShare(const QJsonValue& v);
Issues checkLinkRecord(const QJsonValue& v);
Issues checkDeviceInfo(const QJsonValue& v);
// `GET /me` after the client's removal of null members.
Issues checkMe(const QJsonValue& v);
Issues checkStats(const QJsonValue& v);

// Whole answers of the share API, as the client validates them.
Issues checkCreateDoc(const QJsonValue& v, bool anonymous);
Issues checkCreateLink(const QJsonValue& v, bool anonymous);
Issues checkBind(const QJsonValue& v);
Issues checkPairStart(const QJsonValue& v);
Issues checkPairClaim(const QJsonValue& v);
Issues checkDeviceList(const QJsonValue& v);
Issues checkHealth(const QJsonValue& v);
// The error body {error, message, params}.
Issues checkErrorBody(const QJsonValue& v);

// Removes every object member whose value is null, at any depth.
QJsonValue dropNulls(const QJsonValue& v);

std::string describe(const Issues& issues);

} // namespace norv::server::test
