#pragma once
// The token manager: keeps the account's token set in a storage, hands out a current access token
// and renews it shortly before it expires. Also reads the account subject out of an access token.
#include "core/api.h"
#include "core/queue_storage.h"
#include "core/sealer.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace norv::core {

inline const QString kAuthKey = QStringLiteral("norv-share:auth");

struct NorvAuthOptions {
    std::shared_ptr<QueueStorage> storage;    // required
    QString refreshUrl;                       // the account service's refresh endpoint
    QNetworkAccessManager* network = nullptr; // a private one is made when none is given
    Clock now;                                // system clock when empty
    std::int64_t refreshSkewMs = 60'000;      // renew this long before expiresAt
    QString key = kAuthKey;
    // The token set is a secret: with a sealer it is written as one sealed text. A set found
    // unsealed is read as it is and sealed at the next write.
    std::shared_ptr<SecretSealer> sealer;
};

// Holds nothing in memory but its options: every call reads the storage afresh. The object must
// outlive the tasks it returns. Renewal failures never raise; tokens are never logged.
class NorvAuth {
public:
    explicit NorvAuth(NorvAuthOptions options);
    ~NorvAuth();
    NorvAuth(const NorvAuth&) = delete;
    NorvAuth& operator=(const NorvAuth&) = delete;

    // Replaces the stored set. A failing storage or sealer raises: a sign-in must not look stored
    // when it is not.
    QCoro::Task<> setTokens(AuthTokens tokens);
    // Nothing when no readable set is stored (or the storage cannot be read).
    QCoro::Task<std::optional<AuthTokens>> getTokens();
    // Sign-out. A failing storage raises.
    QCoro::Task<> clear();
    // The stored access token, renewed first when it expires within the skew. When renewal yields
    // nothing the stored token is returned as it is, even if expired: the service decides.
    QCoro::Task<std::optional<QString>> getAccessToken();
    // Renews now through the refresh endpoint. Nothing on any failure, the stored set unchanged.
    QCoro::Task<std::optional<AuthTokens>> refresh();
    // The same renewal, as the API client's refresh provider.
    QCoro::Task<std::optional<AuthTokens>> refreshForClient();
    // A stored set with a non-empty access token exists; the expiry is not looked at.
    QCoro::Task<bool> isLoggedIn();

    const NorvAuthOptions& options() const { return m_options; }

private:
    std::int64_t now() const;
    QNetworkAccessManager* network();

    NorvAuthOptions m_options;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
};

// The token set as stored (camelCase, optional fields left out) and back; nothing when the value
// is not an object with a string accessToken.
QJsonObject authTokensToJson(const AuthTokens& tokens);
std::optional<AuthTokens> authTokensFromJson(const QJsonValue& value);

// The account identifier carried in a JWT-shaped token's payload, read without any verification:
// the first usable of user_id, uid and sub (a whole number >= 0 in decimal, or a non-blank string
// trimmed), at most 64 characters. Nothing when there is none or the token cannot be read.
std::optional<QString> tokenSubject(const std::optional<QString>& token);

} // namespace norv::core
