// The account subject read out of a JWT-shaped token, and the stored token set read back from JSON.
#include "core/auth.h"
#include "fuzz/fuzz_support.h"

#include <QJsonDocument>

using namespace norv::core;
using norv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    norv::fuzz::ensureApplication();
    const QString token = norv::fuzz::textOf(data, size);
    if (const auto subject = tokenSubject(token)) {
        require(!subject->isEmpty() && subject->size() <= 64, "a subject is 1 to 64 characters", *subject);
        require(subject->trimmed() == *subject, "a subject is trimmed", *subject);
    }
    (void)tokenSubject(std::nullopt);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(norv::fuzz::bytesOf(data, size), &error);
    if (error.error == QJsonParseError::NoError) {
        const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        if (const auto tokens = authTokensFromJson(value)) {
            // What was read is written back and read again unchanged.
            const QJsonObject stored = authTokensToJson(*tokens);
            const auto again = authTokensFromJson(stored);
            require(again.has_value(), "a stored token set reads back");
            require(authTokensToJson(*again) == stored, "a stored token set is stable",
                    QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact)));
            (void)tokenSubject(tokens->accessToken);
        }
    }
    return 0;
}
