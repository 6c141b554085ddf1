// The service's check of link URLs against the table the client's tests read too
// (tests/data/link_urls.json), so that both sides take exactly the same links.
#include "server/json_input.h"
#include "server/validation.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace norv::server;

TEST(LinkUrls, OnlyValidUrlStringsAreTakenAsTheClientTakesThem) {
    QFile file(QStringLiteral(NORV_TEST_DATA_DIR "/link_urls.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).object().value("cases").toArray();
    ASSERT_GT(cases.size(), 40);
    for (const QJsonValue& value : cases) {
        const QString url = value.toObject().value("url").toString();
        const bool valid = value.toObject().value("valid").toBool();
        const JsonBody body = JsonBody::fromObject(QJsonObject{{"url", url}});
        try {
            const std::string taken = validateTargetUrl(body, "url");
            EXPECT_TRUE(valid) << "taken: " << url.toStdString();
            EXPECT_EQ(QString::fromStdString(taken), url.trimmed()) << url.toStdString();
        } catch (const ApiError& e) {
            EXPECT_FALSE(valid) << "refused: " << url.toStdString() << " (" << e.message << ")";
            EXPECT_EQ(e.status, 400) << url.toStdString();
        }
    }
    // Past the length limit, a valid URL is refused all the same.
    const QString longUrl = QStringLiteral("https://example.com/") + QString(2100, QLatin1Char('a'));
    EXPECT_THROW(validateTargetUrl(JsonBody::fromObject(QJsonObject{{"url", longUrl}}), "url"), ApiError);
}
