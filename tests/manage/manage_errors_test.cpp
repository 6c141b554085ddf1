// Failures of management calls turned into manager texts.
#include "manage/manage_errors.h"

#include "core/error.h"

#include <QJsonObject>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

using namespace norv::manage;
using norv::core::NorvShareError;

namespace {

// toStdString yields UTF-8, so results compare directly with the plain literals below, the German
// and Chinese ones included.
std::string s(const QString& text) {
    return text.toStdString();
}

// The object holds nothing but the code, so no status can help the lookup: an unknown code is left
// with the caller's fallback.
QJsonValue withCode(const char* code) {
    return QJsonObject{{QStringLiteral("code"), QString::fromUtf8(code)}};
}
// The status goes in as a double, the type of every JSON number in Qt, which lets the tests pass
// negative numbers and infinity beside ordinary statuses.
QJsonValue withStatus(double status) {
    return QJsonObject{{QStringLiteral("status"), status}};
}

// Each row is looked up twice, once as a JSON object and once as a typed error, so both overloads
// must agree on the whole table. A code missing from the mapping does not fail loudly in use; it
// silently shows the caller's fallback, which is why new codes belong in this list.
TEST(ManageErrors, EveryCodeOfTheTable) {
    const std::pair<const char*, const char*> table[] = {
        {"AUTH_REQUIRED", "error.unauthorized"},
        {"unauthorized", "error.unauthorized"},
        {"UNAUTHORIZED", "error.unauthorized"},
        {"API_KEY_NOT_FOUND", "error.unauthorized"},
        {"FORBIDDEN", "error.forbidden"},
        {"forbidden", "error.forbidden"},
        {"not_found", "error.notFound"},
        {"NOT_FOUND", "error.notFound"},
        {"LINK_NOT_FOUND", "error.notFound"},
        {"MEMORY_NOT_FOUND", "error.notFound"},
        {"DOCUMENT_NOT_FOUND", "error.notFound"},
        {"rate_limited", "error.rateLimited"},
        {"RATE_LIMITED", "error.rateLimited"},
        {"TOO_MANY_REQUESTS", "error.rateLimited"},
        {"quota_exceeded", "error.quota"},
        {"LINK_LIMIT_REACHED", "error.quota"},
        {"CUSTOM_SLUG_QUOTA_EXCEEDED", "error.quota"},
        {"MEMORY_LIMIT_REACHED", "error.quota"},
        {"DOCUMENT_LIMIT_REACHED", "error.quota"},
        {"DOCUMENT_COUNT_LIMIT_REACHED", "error.quota"},
        {"FEATURE_REQUIRES_PAID_PLAN", "error.paidPlan"},
        {"PAID_PLAN_REQUIRED", "error.paidPlan"},
        {"PLAN_UPGRADE_REQUIRED", "error.paidPlan"},
        {"LINK_RENEW_QUOTA_EXCEEDED", "error.renewQuota"},
        {"DOC_RENEW_QUOTA_EXCEEDED", "error.renewQuota"},
        {"DOCUMENT_RENEW_QUOTA_EXCEEDED", "error.renewQuota"},
        {"VALIDATION_ERROR", "error.validation"},
        {"invalid_request", "error.validation"},
        {"EXPIRY_EXCEEDS_PLAN_MAX", "error.validation"},
        {"BAD_REQUEST", "error.validation"},
        {"conflict", "error.conflict"},
        {"SLUG_TAKEN", "error.conflict"},
        {"SLUG_ALREADY_EXISTS", "error.conflict"},
        {"SLUG_TOO_SHORT", "links.error.slugTooShort"},
        {"SLUG_RESERVED", "links.error.slugReserved"},
        {"URL_REQUIRED", "links.error.urlRequired"},
        {"payload_too_large", "error.tooLarge"},
        {"SIZE_LIMIT_EXCEEDED", "error.tooLarge"},
        {"FILE_SIZE_EXCEEDED", "error.tooLarge"},
        {"CONTENT_TOO_LARGE", "error.tooLarge"},
        {"UNSUPPORTED_FORMAT", "error.tooLarge"},
        {"MEM_ADMIN_UNAVAILABLE", "error.adminUnavailable"},
        {"MEM_UPSTREAM_ERROR", "error.adminUnavailable"},
        {"timeout", "error.timeout"},
        {"unavailable", "error.network"},
        {"internal", "error.network"},
        {"INTERNAL", "error.network"},
        {"INTERNAL_ERROR", "error.network"},
        {"NETWORK", "error.network"},
        {"network", "error.network"},
        // Case matters, and unknown codes take the caller's fallback.
        {"Timeout", "links.error.create"},
        {"slug_taken", "links.error.create"},
        {"WEIRD", "links.error.create"},
    };
    // Among the expected keys this one appears only in the last three rows. A known code that
    // slipped through to the fallback would therefore never match its row by accident.
    const QString fallback = QStringLiteral("links.error.create");
    for (const auto& [code, key] : table) {
        // With s() on the left this compares a std::string with the literal by content; two const
        // char pointers would be compared by address.
        EXPECT_EQ(s(manageErrorLabelKey(withCode(code), fallback)), key) << code;
        // No status is passed, so the label has to come from the code alone. The message "m"
        // appears in no expected key and must not influence the result.
        const NorvShareError error(QString::fromUtf8(code), QStringLiteral("m"));
        EXPECT_EQ(s(manageErrorLabelKey(error, fallback)), key) << code;
    }
}

TEST(ManageErrors, CodesFromValues) {
    // value_or turns a missing code into an empty string, so a regression shows as a failed
    // comparison instead of reading an empty optional.
    EXPECT_EQ(manageErrorCode(withStatus(404)).value_or(QString()), QStringLiteral("not_found"));
    EXPECT_EQ(manageErrorCode(withStatus(401)).value_or(QString()), QStringLiteral("AUTH_REQUIRED"));
    EXPECT_EQ(manageErrorCode(withStatus(500)).value_or(QString()), QStringLiteral("internal"));
    // Zero, negative and infinite statuses give no code at all, rather than a generic one, so
    // callers end up with their own fallback text.
    EXPECT_FALSE(manageErrorCode(withStatus(0)).has_value());
    EXPECT_FALSE(manageErrorCode(withStatus(-404)).has_value());
    EXPECT_FALSE(manageErrorCode(withStatus(std::numeric_limits<double>::infinity())).has_value());
    // An empty code falls back to the status; a code wins over the status.
    QJsonObject both{{QStringLiteral("code"), QString()}, {QStringLiteral("status"), 429}};
    EXPECT_EQ(manageErrorCode(QJsonValue(both)).value_or(QString()), QStringLiteral("rate_limited"));
    // insert replaces the empty code and keeps the 429, so the same object now checks precedence:
    // SLUG_TAKEN wins where rate_limited came out before.
    both.insert(QStringLiteral("code"), QStringLiteral("SLUG_TAKEN"));
    EXPECT_EQ(manageErrorCode(QJsonValue(both)).value_or(QString()), QStringLiteral("SLUG_TAKEN"));
    // Non-objects and objects without either carry no code.
    EXPECT_FALSE(manageErrorCode(QJsonValue(QStringLiteral("boom"))).has_value());
    // A bare number is not taken for a status, even when it looks like one; only an object's
    // "status" member counts.
    EXPECT_FALSE(manageErrorCode(QJsonValue(404)).has_value());
    // The status must be a JSON number. The string "404" is not converted, so it yields nothing
    // instead of not_found.
    EXPECT_FALSE(manageErrorCode(QJsonValue(QJsonObject{{QStringLiteral("status"), QStringLiteral("404")}}))
                     .has_value());
    EXPECT_FALSE(manageErrorCode(std::make_exception_ptr(std::runtime_error("x"))).has_value());
    // Rethrowing a null exception_ptr is undefined behaviour, so the function has to answer this
    // case without trying to look inside the pointer.
    EXPECT_FALSE(manageErrorCode(std::exception_ptr()).has_value());
    // The typed error is recovered from the pointer, so a failure caught as an exception_ptr keeps
    // its code.
    EXPECT_EQ(manageErrorCode(
                  std::make_exception_ptr(NorvShareError(QStringLiteral("timeout"), QStringLiteral("t"))))
                  .value_or(QString()),
              QStringLiteral("timeout"));
    // Typed errors follow the same rule as JSON objects: an empty code gives way to the status,
    // here 409 to conflict.
    EXPECT_EQ(manageErrorCode(NorvShareError(QString(), QStringLiteral("t"), 409)).value_or(QString()),
              QStringLiteral("conflict"));
}

TEST(ManageErrors, StatusCodesFollowTheTransport) {
    // Listed statuses match exactly and the rest fall back by range: 418 becomes invalid_request
    // like other unlisted 4xx rows, and 504 becomes internal. Fractions show that nothing is
    // rounded: 404.5 is not 404, so it lands in the 4xx fallback, and 503.5 becomes internal, not
    // unavailable.
    const std::pair<double, const char*> cases[] = {
        {400, "invalid_request"},   {401, "AUTH_REQUIRED"},     {402, "forbidden"},
        {403, "forbidden"},         {404, "not_found"},         {409, "conflict"},
        {413, "payload_too_large"}, {422, "invalid_request"},   {429, "rate_limited"},
        {500, "internal"},          {503, "unavailable"},       {504, "internal"},
        {418, "invalid_request"},   {404.5, "invalid_request"}, {503.5, "internal"},
    };
    for (const auto& [status, code] : cases)
        EXPECT_EQ(s(errorCodeForStatus(status)), code) << status;
}

TEST(ManageErrors, TextsInTheLanguage) {
    // The language is optional; the last case of this test passes none and gets the Chinese text.
    const auto en = std::optional<QString>(QStringLiteral("en"));
    EXPECT_EQ(s(manageErrorText(en, withStatus(404))), "Not found or already expired");
    // A status of 0 carries no code, so the text comes from the fallback key. The rows above and
    // below it differ in this: a known code never needs the fallback.
    EXPECT_EQ(s(manageErrorText(en, withStatus(0), QStringLiteral("links.error.delete"))),
              "Could not delete the link");
    // The known code decides even though a fallback is given: SLUG_TAKEN maps to error.conflict,
    // so the update text is not used.
    EXPECT_EQ(s(manageErrorText(en, withCode("SLUG_TAKEN"), QStringLiteral("links.error.update"))),
              "Conflict — refresh and retry");
    EXPECT_EQ(s(manageErrorText(en, withCode("WEIRD"), QStringLiteral("links.error.renew"))),
              "Could not renew the link");
    // The thrown string itself is not shown to the user; only the caller's fallback text is.
    EXPECT_EQ(
        s(manageErrorText(en, QJsonValue(QStringLiteral("thrown text")), QStringLiteral("mem.error.load"))),
        "Could not load memories");
    // With neither a code nor a fallback argument, the default is a generic sentence, so the user
    // never faces an empty message.
    EXPECT_EQ(s(manageErrorText(en, QJsonValue(QJsonObject{}))), "Something went wrong");
    // Server failures read as network trouble, in the chosen language.
    EXPECT_EQ(s(manageErrorText(QStringLiteral("de"),
                                NorvShareError(QStringLiteral("internal"), QStringLiteral("x")))),
              "Netzwerk nicht verfügbar. Prüfen Sie Ihre Verbindung und versuchen Sie es erneut");
    // A foreign exception has no code, so the fallback key picks the text, and the absent language
    // picks Chinese.
    EXPECT_EQ(s(manageErrorText(std::nullopt, std::make_exception_ptr(std::runtime_error("x")),
                                QStringLiteral("links.error.stats"))),
              "无法加载访问统计");
}

TEST(ManageErrors, TooShortSlugNamesTheMinimum) {
    const auto en = std::optional<QString>(QStringLiteral("en"));
    // The plan says 3 while the service's detail below says 5. The two differ on purpose, so the
    // number in the text reveals which source was used.
    const ManagerParams planMinimum = {{QStringLiteral("min"), 3}};
    // The service's own figure wins over the plan's.
    NorvShareError withDetails(QStringLiteral("SLUG_TOO_SHORT"), QStringLiteral("too short"), 400);
    // Details are strings while the plan's parameter is a number; either can fill the same place
    // in the sentence.
    withDetails.setDetail(QStringLiteral("min"), QStringLiteral("5"));
    EXPECT_EQ(s(manageErrorText(en, withDetails, QStringLiteral("links.error.create"), planMinimum)),
              "Custom slug needs at least 5 characters");
    // No plan minimum is passed here, so the 5 can only come from the detail, which must survive
    // being wrapped in an exception_ptr.
    EXPECT_EQ(
        s(manageErrorText(en, std::make_exception_ptr(withDetails), QStringLiteral("links.error.create"))),
        "Custom slug needs at least 5 characters");
    // Without a detail the plan's minimum steps in, giving 3.
    const NorvShareError bare(QStringLiteral("SLUG_TOO_SHORT"), QStringLiteral("too short"), 400);
    EXPECT_EQ(s(manageErrorText(en, bare, QStringLiteral("links.error.create"), planMinimum)),
              "Custom slug needs at least 3 characters");
    // A JSON value with only a code has no detail to offer, so it too takes the plan's 3.
    EXPECT_EQ(
        s(manageErrorText(en, withCode("SLUG_TOO_SHORT"), QStringLiteral("links.error.create"), planMinimum)),
        "Custom slug needs at least 3 characters");
}

} // namespace
