// The service's JSON answers: every record rule on any JSON value, and error answers with any status.
// A value a rule accepts is accepted again, cleaned the same way.
#include "core/api.h"
#include "core/records.h"
#include "fuzz/fuzz_support.h"

#include <QJsonDocument>

using namespace norv::core;
using norv::fuzz::require;

namespace {

const std::vector<records::Rule>& rules() {
    static const std::vector<records::Rule> all{
        records::docCreateResponse(false), records::docCreateResponse(true),
        records::linkCreateResponse(false), records::linkCreateResponse(true),
        records::bindResponse(), records::meResponseRule(), records::pairStartResponse(),
        records::pairClaimResponse(), records::listDevicesResponse(), records::healthResponse(),
        records::successOnly(), records::objectRule(records::docShare()), records::objectRule(records::linkRecord()),
        records::objectRule(records::deviceInfo()),
    };
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    norv::fuzz::ensureApplication();
    if (size == 0) return 0;
    // The first byte picks the status of an error answer; the rest is the body.
    static const int statuses[] = {200, 400, 401, 403, 404, 409, 413, 422, 429, 500, 502, 503};
    const int status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
    const QByteArray body = norv::fuzz::bytesOf(data + 1, size - 1);

    const NorvShareError error = errorFromResponse(ApiResponse{status, body, QString()});
    require(!error.code().isEmpty(), "an error answer has a code");

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) return 0;
    const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    (void)records::dropNulls(value);
    for (const records::Rule& rule : rules()) {
        const records::Outcome outcome = records::validate(rule, value);
        if (!outcome.ok()) continue;
        const records::Outcome again = records::validate(rule, outcome.value);
        require(again.ok(), "a cleaned record is valid", again.violations.join(QLatin1Char(';')));
        require(again.value == outcome.value, "cleaning is stable");
    }
    return 0;
}
