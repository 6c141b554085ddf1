#pragma once
// The token manager: keeps the account's token set in a storage, hands out a current access token
// and renews it shortly before it expires. Also reads the account subject out of an access token.
#include "core/api.h"
#include "core/constants.h"
#include "core/endpoints.h"
#include "core/queue_storage.h"
#include "core/sealer.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace norv::core {

inline const QString kAuthKey = QStringLiteral("norv-share:auth");
// The code of the failure raised when a token set is stored but cannot be read.
inline const QString kSignInUnreadableCode = QStringLiteral("sign_in_unreadable");
// The longest access token lifetime a renewal answer may give, in seconds (a protocol violation above).
inline constexpr double kMaxTokenLifetimeSeconds = 366.0 * 86400;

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
    // The API origin this session talks to (apiOriginOf of its API base). A set issued for another
    // origin counts as signed out here and is never sent or renewed; sets written here carry this
    // origin. Empty: sets are used whatever their origin (tools and tests).
    QString origin;
    // The origin taken for a set stored without one (written before sets carried their origin): the
    // build's own service, the only one older versions renewed at by default.
    QString legacyOrigin = apiOriginOf(defaultApiBase());
    // The whole renewal exchange, and the largest answer it accepts.
    int requestTimeoutMs = kRequestTimeoutMs;
    std::int64_t maxAnswerBytes = kMaxAnswerBytes;
};

// Holds nothing in memory but its options and the renewal under way: every call reads the storage
// afresh. The object must outlive the tasks it returns. Renewal failures never raise; tokens are never
// logged.
//
// Several processes (the desktop app, norv-share-cli) share one stored set. A renewal writes its result
// only if the stored set still holds the refresh token it renewed with, in one storage transaction: a
// renewal that was under way while the user signed out, or signed in as someone else, leaves the stored
// state alone. Within one object, concurrent renewals share one exchange.
class NorvAuth {
public:
    explicit NorvAuth(NorvAuthOptions options);
    ~NorvAuth();
    NorvAuth(const NorvAuth&) = delete;
    NorvAuth& operator=(const NorvAuth&) = delete;

    // Replaces the stored set; a set without origin gets this session's. A failing storage or sealer
    // raises: a sign-in must not look stored when it is not.
    QCoro::Task<> setTokens(AuthTokens tokens);
    // The stored set, whatever its origin; nothing when none is stored. A set that is stored but cannot
    // be read (the storage fails, the key that sealed it is gone, the value is damaged) raises
    // NorvShareError with code kSignInUnreadableCode: it must not pass for "signed out".
    QCoro::Task<std::optional<AuthTokens>> getTokens();
    // Sign-out; works on a set that cannot be read too. A failing storage raises.
    QCoro::Task<> clear();
    // The stored access token of this origin, renewed first when it expires within the skew. When
    // renewal yields nothing, what is stored then is returned, even if expired: the service decides.
    // Nothing when signed out here; raises as getTokens does for an unreadable set.
    QCoro::Task<std::optional<QString>> getAccessToken();
    // Renews now through the refresh endpoint. Nothing on any failure (a redirect, an answer that
    // breaks the protocol, the time limit) and when the stored set changed meanwhile; the stored set is
    // then left as it is. Concurrent calls share one renewal.
    QCoro::Task<std::optional<AuthTokens>> refresh();
    // The same renewal, as the API client's refresh provider.
    QCoro::Task<std::optional<AuthTokens>> refreshForClient();
    // A set of this origin with a non-empty access token is stored; the expiry is not looked at.
    // Raises as getTokens does for an unreadable set.
    QCoro::Task<bool> isLoggedIn();
    // True when the set may be used by this session: issued for its origin (or no origin is set).
    bool issuedHere(const AuthTokens& tokens) const;

    const NorvAuthOptions& options() const { return m_options; }

private:
    struct Renewal;
    std::int64_t now() const;
    QNetworkAccessManager* network();
    QCoro::Task<std::optional<AuthTokens>> renewOnce();
    QJsonValue encode(const AuthTokens& tokens) const;
    // The set of a stored value; raises the unreadable-set failure.
    std::optional<AuthTokens> decode(const QJsonValue& stored) const;

    NorvAuthOptions m_options;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    std::shared_ptr<Renewal> m_renewal;
};

// The failure of a stored set that cannot be read.
NorvShareError signInUnreadableError(const QString& why);

// The token set as stored (camelCase, optional fields left out) and back; nothing when the value
// is not an object with a string accessToken. An expiry outside the range of exact JSON integers is
// read as unknown.
QJsonObject authTokensToJson(const AuthTokens& tokens);
std::optional<AuthTokens> authTokensFromJson(const QJsonValue& value);

// The account identifier carried in a JWT-shaped token's payload, read without any verification:
// the first usable of user_id, uid and sub (a whole number >= 0 in decimal, or a non-blank string
// trimmed), at most 64 characters. Nothing when there is none or the token cannot be read.
std::optional<QString> tokenSubject(const std::optional<QString>& token);

} // namespace norv::core
