// The error model: status mapping, retryability and service params.
#include "core/error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace norv::core;

TEST(ErrorModel, CodeForStatus) {
    const std::pair<int, const char*> table[] = {
        {400, "invalid_request"}, {401, "AUTH_REQUIRED"}, {402, "forbidden"},    {403, "forbidden"},
        {404, "not_found"},       {409, "conflict"},      {413, "payload_too_large"}, {422, "invalid_request"},
        {429, "rate_limited"},    {500, "internal"},      {502, "internal"},     {503, "unavailable"},
        {504, "internal"},        {418, "invalid_request"}, {302, "invalid_request"}, {0, "invalid_request"}};
    for (auto [status, code] : table) EXPECT_EQ(codeForStatus(status), QString::fromLatin1(code)) << status;
}

TEST(ErrorModel, Retryability) {
    for (const char* yes : {"rate_limited", "internal", "unavailable", "RATE_LIMITED", "INTERNAL"})
        EXPECT_TRUE(isRetryableCode(yes)) << yes;
    for (const char* no : {"invalid_request", "AUTH_REQUIRED", "UNAVAILABLE", "quota_exceeded", ""})
        EXPECT_FALSE(isRetryableCode(no)) << no;
    EXPECT_TRUE(NorvShareError("internal", "x").retryable());
    EXPECT_FALSE(NorvShareError("internal", "x", 0, false).retryable());
    EXPECT_TRUE(NorvShareError("forbidden", "x", 0, true).retryable());
}

TEST(ErrorModel, NormalizeParams) {
    const auto obj = [](const char* json) { return QJsonValue(QJsonDocument::fromJson(json).object()); };
    auto d = normalizeParams(obj(R"({"limit":5,"ratio":0.25,"big":1e21,"ok":true,"no":false,"s":"x","n":null,"neg":-3})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value("limit"), "5");
    EXPECT_EQ(d->value("ratio"), "0.25");
    EXPECT_EQ(d->value("big"), "1e+21");
    EXPECT_EQ(d->value("ok"), "true");
    EXPECT_EQ(d->value("no"), "false");
    EXPECT_EQ(d->value("s"), "x");
    EXPECT_EQ(d->value("neg"), "-3");
    EXPECT_FALSE(d->contains("n"));
    EXPECT_FALSE(normalizeParams(obj(R"({"n":null})")));
    EXPECT_FALSE(normalizeParams(QJsonValue("text")));
    EXPECT_FALSE(normalizeParams(QJsonValue(5)));
    EXPECT_FALSE(normalizeParams(QJsonValue()));
}

TEST(ErrorModel, ToErrorWrapsForeignFailures) {
    const auto e = toError(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(e.message(), "boom");
    EXPECT_EQ(e.code(), "internal");
    const auto same = toError(std::make_exception_ptr(NorvShareError("conflict", "c", 409)));
    EXPECT_EQ(same.code(), "conflict");
    EXPECT_EQ(same.status(), 409);
    EXPECT_FALSE(isAbortError(std::make_exception_ptr(same)));
}
