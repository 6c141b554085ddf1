// Device pairing: short-lived codes, a device token handed out once, listing and immediate revocation.
#include "records_fixture.h"
#include "server_fixture.h"

#include <QRegularExpression>

namespace norv::server::test {
namespace {

// Plays both sides of a pairing against the test server: an owner's access token starts it, the
// returned code is claimed without a token, and the claim's device token then reads notices. The
// helpers cover those three steps and run in that order, because each needs what the one before
// returned. Tests compare statuses, error codes and JSON fields, and reach expiry by moving the
// clock with advance instead of waiting.
class DevicesTest : public ServerTest {
protected:
    std::string startPairing(const std::string& token) {
        const Reply r = postJson("/api/v1/devices/pair/start",
                                 QJsonObject{{"name", "Living room"}, {"platform", "esp32"}}, token);
        // The check is non-fatal because a fatal assertion cannot be used in a function that
        // returns a value; after a failed start the test carries on with whatever code was read.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["result"]["code"].toString().toStdString();
    }
    Reply claim(const std::string& code, QJsonObject extra = {}) {
        QJsonObject body{
            {"code", QString::fromStdString(code)}, {"name", "Kitchen display"}, {"platform", "esp32"}};
        // Extra fields go in last, and insert replaces an existing key, so a caller can spoil one
        // default, such as the code, or add a field the body does not have.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        return postJson("/api/v1/devices/pair/claim", body);
    }
    Reply notices(const std::string& deviceToken, const std::string& query = {}) {
        return get("/api/v1/devices/notices" + query, deviceToken);
    }
};

TEST_F(DevicesTest, PairingCodesAreEightCharactersForFiveMinutes) {
    const Tokens user = account("pair@example.com");
    // A full body, an empty object and no body at all are accepted alike, so name and platform are
    // optional when starting.
    for (const std::string& body :
         {std::string(R"({"name":"TV","platform":"android"})"), std::string("{}"), std::string()}) {
        const Reply r = postJson("/api/v1/devices/pair/start", body, user.access);
        ASSERT_EQ(r.status, 200) << body << ": " << r.body;
        EXPECT_TRUE(checkPairStart(r.value()).empty()) << describe(checkPairStart(r.value()));
        EXPECT_TRUE(
            QRegularExpression("^[A-Z0-9]{8}$").match(r.json()["result"]["code"].toString()).hasMatch());
        // Both values are in milliseconds: 300000 is five minutes, and the 5000 allows for the
        // time between the reply and this reading of the clock.
        EXPECT_NEAR(r.json()["result"]["expires_at"].toDouble(),
                    static_cast<double>(service().nowMs() + 300000), 5000);
    }
    for (const char* body :
         {R"({"platform":"amiga"})", R"({"name":""})", R"({"extra":true})", R"({"name":7})"})
        EXPECT_EQ(postJson("/api/v1/devices/pair/start", std::string(body), user.access).status, 400) << body;
    EXPECT_EQ(postJson("/api/v1/devices/pair/start", QJsonObject{}).status, 401);

    const std::string late = startPairing(user.access);
    // Moving by the full lifetime of 300 seconds is enough to expire the code, and the 410 sets
    // this case apart from a used code (409) and an unknown one (404).
    advance(300);
    const Reply expired = claim(late);
    EXPECT_EQ(expired.status, 410) << expired.body;
    EXPECT_EQ(expired.json()["error"].toString(), "PAIR_CODE_EXPIRED");
}

TEST_F(DevicesTest, AClaimHandsOutTheDeviceTokenOnce) {
    const Tokens user = account("owner@example.com");
    const std::string code = startPairing(user.access);
    // The code is claimed in lower case although it is issued in capitals, so matching must ignore
    // case.
    const Reply r = claim(QString::fromStdString(code).toLower().toStdString(),
                          {{"capabilities", QJsonArray{"notices", "qr"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkPairClaim(r.value()).empty()) << describe(checkPairClaim(r.value()));
    EXPECT_EQ(r.json()["result"]["uid"].toString().toStdString(), user.uid);
    EXPECT_TRUE(r.json()["result"]["device"]["id"].toString().startsWith("dev_"));
    EXPECT_EQ(r.json()["result"]["device"]["capabilities"].toArray(), (QJsonArray{"notices", "qr"}));

    // The capital spelling is refused as used, which shows that the lower-case claim spent the
    // same code.
    const Reply again = claim(code);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json()["error"].toString(), "PAIR_CODE_USED");
    // This has the form of a real code, so it fails as unknown and not as malformed.
    EXPECT_EQ(claim("ZZZZZZZZ").status, 404);

    // Each row replaces or adds one field of an otherwise valid claim. Codes of 3 and 17
    // characters give 400, unlike the well-formed unknown code above.
    const struct {
        const char* field;
        QJsonValue value;
    } bad[] = {{"code", "abc"},
               {"code", QString(17, 'A')},
               {"name", ""},
               {"platform", "beos"},
               {"capabilities", QJsonArray{QString(33, 'c')}},
               {"token", "x"}};
    for (const auto& b : bad) {
        // A fresh code for each row keeps the refusal from being caused by a code that is already
        // spent.
        const Reply refused = claim(startPairing(user.access), {{b.field, b.value}});
        EXPECT_EQ(refused.status, 400) << b.field << ": " << refused.body;
    }
}

TEST_F(DevicesTest, DevicesAreListedAndRevocationTakesEffectAtOnce) {
    const Tokens user = account("list@example.com");
    const Tokens other = account("other@example.com");
    const Reply paired = claim(startPairing(user.access));
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string id = paired.json()["result"]["device"]["id"].toString().toStdString();
    const std::string deviceToken = paired.json()["result"]["device_token"].toString().toStdString();

    ASSERT_EQ(
        postJson("/api/v1/links", QJsonObject{{"url", "https://example.com/for-the-device"}}, user.access)
            .status,
        200);
    const Reply seen = notices(deviceToken);
    ASSERT_EQ(seen.status, 200) << seen.body;
    ASSERT_EQ(seen.json()["result"]["notices"].toArray().size(), 1);
    EXPECT_EQ(seen.json()["result"]["notices"][0]["title"].toString(), "https://example.com/for-the-device");

    const Reply list = get("/api/v1/devices", user.access);
    ASSERT_EQ(list.status, 200);
    EXPECT_TRUE(checkDeviceList(list.value()).empty()) << describe(checkDeviceList(list.value()));
    ASSERT_EQ(list.json()["result"]["devices"].toArray().size(), 1);
    // The device has already used its token to read notices by now, so the listing must carry this
    // field.
    EXPECT_TRUE(list.json()["result"]["devices"][0].toObject().contains("last_seen_at"));
    EXPECT_TRUE(get("/api/v1/devices", other.access).json()["result"]["devices"].toArray().isEmpty());

    // A stranger gets 404, the same answer as for a device that is gone, and the owner's delete
    // below shows that this attempt removed nothing.
    EXPECT_EQ(del("/api/v1/devices/" + id, other.access).status, 404) << "not the other account's device";
    const Reply revoked = del("/api/v1/devices/" + id, user.access);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.json()["success"], QJsonValue(true));
    // The token that worked above is refused on the next request, with no clock movement in
    // between.
    EXPECT_EQ(notices(deviceToken).status, 401);
    EXPECT_TRUE(get("/api/v1/devices", user.access).json()["result"]["devices"].toArray().isEmpty());
    EXPECT_EQ(del("/api/v1/devices/" + id, user.access).status, 404);
}

TEST_F(DevicesTest, NoticesOfSharesMadeInTheSameSecondAreAllDelivered) {
    const Tokens user = account("burst@example.com");
    const Reply paired = claim(startPairing(user.access));
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string deviceToken = paired.json()["result"]["device_token"].toString().toStdString();
    // The clock is not advanced, so these links can share a second. A cursor that held only whole
    // seconds could skip the rest of that second after a page of two.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(postJson("/api/v1/links", QJsonObject{{"url", QString("https://example.com/%1").arg(i)}},
                           user.access)
                      .status,
                  200);
    QStringList seen;
    std::string cursor = "0";
    // Three polls deliver everything (2, 2 and 1). The other seven must add nothing, so an empty
    // page still has to return a usable cursor: a missing one would read as 0 and deliver the
    // notices again.
    for (int poll = 0; poll < 10; ++poll) {
        const Reply r = notices(deviceToken, "?limit=2&cursor=" + cursor);
        ASSERT_EQ(r.status, 200) << r.body;
        for (const QJsonValue& n : r.json()["result"]["notices"].toArray())
            seen << n["title"].toString();
        cursor = QString::number(r.json()["result"]["cursor"].toInteger()).toStdString();
    }
    // Notices arrive oldest first, and comparing the whole list catches losses, repeats and wrong
    // order together.
    EXPECT_EQ(seen, (QStringList{"https://example.com/0", "https://example.com/1", "https://example.com/2",
                                 "https://example.com/3", "https://example.com/4"}));
}

} // namespace
} // namespace norv::server::test
