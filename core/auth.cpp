/*
 * Keeps one stored sign-in and hands out its access token, renewing it over HTTP when its expiry
 * is near. Stored values pass through encode and decode, which seal and unseal them when a sealer
 * is configured; an absent key reads as signed out, while a value that is present but unreadable
 * raises an error. Callers who need a renewal at the same moment share one run through m_renewal.
 * A renewal writes its answer only while the stored set is still the one it started from, so a
 * sign-out or a new sign-in during the exchange wins.
 */
#include "core/auth.h"

#include "core/error.h"
#include "core/http_exchange.h"
#include "core/log.h"
#include "core/text.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QUrl>
#include <cmath>

namespace norv::core {

namespace {

std::optional<QString> nonEmptyString(const QJsonValue& value) {
    if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
    return value.toString();
}

// Whole numbers a JSON double holds exactly; anything beyond is no usable instant or count.
constexpr double kExactIntegerLimit = 9007199254740992.0; // 2^53

// The lifetime of a renewal answer, in seconds: expires_in, else expiresIn.
struct Lifetime {
    bool valid = true;             // false: a value the protocol does not allow
    std::optional<double> seconds; // nothing: unknown (absent or 0)
};
// The first name with a non-null value decides, even when that value is bad: {"expires_in": -1,
// "expiresIn": 3600} is invalid, not 3600 seconds. A number sent as text, such as "3600", is
// invalid as well.
Lifetime lifetimeOf(const QJsonObject& data) {
    for (const QString& name : {QStringLiteral("expires_in"), QStringLiteral("expiresIn")}) {
        const QJsonValue v = data.value(name);
        if (v.isUndefined() || v.isNull()) continue;
        if (!v.isDouble()) return Lifetime{false, std::nullopt};
        const double seconds = v.toDouble();
        if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxTokenLifetimeSeconds)
            return Lifetime{false, std::nullopt};
        if (seconds == 0) return Lifetime{};
        return Lifetime{true, seconds};
    }
    return Lifetime{};
}

} // namespace

// Shared by the caller that runs the renewal and those that join it. The promise carries no value,
// so the outcome lies beside it and must be set before done is finished.
struct NorvAuth::Renewal {
    QPromise<void> done;
    std::optional<AuthTokens> result;
};

// Logs and builds the error but does not throw it; that is left to the caller.
NorvShareError signInUnreadableError(const QString& why) {
    qCWarning(lcAuth).noquote() << "the stored sign-in cannot be read:" << logText(why);
    return reasonedError(kSignInUnreadableCode, reason::signInUnreadable,
                         QStringLiteral("the stored sign-in cannot be read: ") + why);
}

QJsonObject authTokensToJson(const AuthTokens& tokens) {
    QJsonObject o{{QStringLiteral("accessToken"), tokens.accessToken}};
    if (tokens.refreshToken) o.insert(QStringLiteral("refreshToken"), *tokens.refreshToken);
    // JSON numbers are doubles. Present-day Unix milliseconds are near 1.8e12, far below 2^53, so
    // they survive the round trip exactly.
    if (tokens.expiresAt) o.insert(QStringLiteral("expiresAt"), double(*tokens.expiresAt));
    if (tokens.origin) o.insert(QStringLiteral("origin"), *tokens.origin);
    return o;
}

// Only a string accessToken is required, and it may be empty: isLoggedIn and getAccessToken treat
// that as signed out. An optional field of the wrong type is dropped without failing the whole
// set.
std::optional<AuthTokens> authTokensFromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue access = o.value(QStringLiteral("accessToken"));
    if (!access.isString()) return std::nullopt;
    AuthTokens tokens;
    tokens.accessToken = access.toString();
    const QJsonValue refresh = o.value(QStringLiteral("refreshToken"));
    if (refresh.isString()) tokens.refreshToken = refresh.toString();
    const QJsonValue expires = o.value(QStringLiteral("expiresAt"));
    // The range check comes before the cast because converting a double beyond the integer's range
    // is undefined. A dropped expiry means "unknown", so the token is not renewed on time grounds.
    if (expires.isDouble() && std::fabs(expires.toDouble()) <= kExactIntegerLimit)
        tokens.expiresAt = static_cast<std::int64_t>(expires.toDouble());
    const QJsonValue origin = o.value(QStringLiteral("origin"));
    if (origin.isString() && !origin.toString().isEmpty()) tokens.origin = origin.toString();
    return tokens;
}

// Storage is dereferenced without a check in the methods below, so a missing one is refused here.
NorvAuth::NorvAuth(NorvAuthOptions options) : m_options(std::move(options)) {
    if (!m_options.storage)
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("the token manager needs a storage"));
}

NorvAuth::~NorvAuth() = default;

std::int64_t NorvAuth::now() const {
    return m_options.now ? m_options.now() : systemNowMs();
}

QNetworkAccessManager* NorvAuth::network() {
    if (m_options.network) return m_options.network;
    if (!m_ownNetwork) m_ownNetwork = std::make_unique<QNetworkAccessManager>();
    return m_ownNetwork.get();
}

// With no configured origin every set is accepted. Otherwise a set that carries none counts as
// issued for legacyOrigin, and a mismatch makes the callers behave as if nobody were signed in,
// leaving the stored set untouched.
bool NorvAuth::issuedHere(const AuthTokens& tokens) const {
    if (m_options.origin.isEmpty()) return true;
    return tokens.origin.value_or(m_options.legacyOrigin) == m_options.origin;
}

// Gives a JSON object without a sealer and the sealer's output with one; decode tells the forms
// apart by JSON type.
QJsonValue NorvAuth::encode(const AuthTokens& tokens) const {
    QJsonValue value = authTokensToJson(tokens);
    if (m_options.sealer) {
        const QString text =
            QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        value = m_options.sealer->seal(text);
    }
    return value;
}

// Never returns an empty optional: a value that yields no token set raises the unreadable error.
std::optional<AuthTokens> NorvAuth::decode(const QJsonValue& stored) const {
    std::optional<AuthTokens> tokens;
    if (stored.isObject()) {
        tokens = authTokensFromJson(stored); // written before sealing existed
    } else if (stored.isString()) {
        // Without a sealer the string itself must be JSON text.
        QString text = stored.toString();
        if (m_options.sealer) {
            try {
                text = m_options.sealer->unseal(text);
            } catch (const NorvShareError& e) {
                throw signInUnreadableError(e.message());
            }
        }
        const std::optional<QJsonValue> parsed = parseJsonText(text);
        if (parsed) tokens = authTokensFromJson(*parsed);
    }
    if (!tokens) throw signInUnreadableError(QStringLiteral("the stored value is damaged"));
    return tokens;
}

// Overwrites whatever is stored. An origin already in the set is kept; otherwise the configured
// one is added, so that later reads do not judge the set by legacyOrigin.
QCoro::Task<> NorvAuth::setTokens(AuthTokens tokens) {
    if (!tokens.origin && !m_options.origin.isEmpty()) tokens.origin = m_options.origin;
    const QJsonValue value = encode(tokens);
    const QString key = m_options.key;
    co_await m_options.storage->set(key, value);
}

// Returns nothing only when the key is absent. A storage failure is raised as an unreadable
// sign-in, so that callers do not mistake it for a sign-out.
QCoro::Task<std::optional<AuthTokens>> NorvAuth::getTokens() {
    const QString key = m_options.key;
    std::optional<QJsonValue> stored;
    std::exception_ptr failure;
    try {
        auto reading = m_options.storage->get(key);
        stored = co_await reading;
        if (!stored) {
            // A text that is not JSON reads as nothing: tell it from a missing key.
            auto listing = m_options.storage->keys(key);
            const QStringList keys = co_await listing;
            if (keys.contains(key)) throw signInUnreadableError(QStringLiteral("the stored value is damaged"));
        }
    } catch (const NorvShareError& e) {
        // The error thrown just above for a damaged value lands here too; passing it on unchanged
        // keeps it from being wrapped and logged a second time.
        if (e.code() == kSignInUnreadableCode) throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw signInUnreadableError(toError(failure).message());
    if (!stored) co_return std::nullopt;
    co_return decode(*stored);
}

// A renewal under way is not stopped; its conditional write finds the key gone and stores nothing.
QCoro::Task<> NorvAuth::clear() {
    const QString key = m_options.key;
    co_await m_options.storage->remove(key);
}

// Expiry is not looked at: a set whose access token has run out still counts as logged in, since
// it may be renewable. An unreadable set raises instead of giving false.
QCoro::Task<bool> NorvAuth::isLoggedIn() {
    auto reading = getTokens();
    const std::optional<AuthTokens> tokens = co_await reading;
    co_return tokens && issuedHere(*tokens) && !tokens->accessToken.isEmpty();
}

QCoro::Task<std::optional<QString>> NorvAuth::getAccessToken() {
    auto reading = getTokens();
    std::optional<AuthTokens> tokens = co_await reading;
    if (!tokens || !issuedHere(*tokens) || tokens->accessToken.isEmpty()) co_return std::nullopt;
    // With expiresAt 1,000,000 and a skew of 60,000, renewal starts once now() reaches 940,000. A
    // set without an expiry is handed out as it is.
    if (tokens->expiresAt && *tokens->expiresAt - m_options.refreshSkewMs <= now()) {
        auto renewing = refresh();
        const std::optional<AuthTokens> renewed = co_await renewing;
        if (renewed) co_return renewed->accessToken;
        // No renewal, or one that lost to a sign-out or another sign-in: what is stored now decides.
        auto rereading = getTokens();
        tokens = co_await rereading;
        // If the same set is still stored, its old token is returned even though it is due or past
        // expiry.
        if (!tokens || !issuedHere(*tokens) || tokens->accessToken.isEmpty()) co_return std::nullopt;
    }
    const QString access = tokens->accessToken;
    co_return access;
}

// Renews whatever the stored expiry says, for a client whose token was turned down early; it still
// joins a renewal already under way.
QCoro::Task<std::optional<AuthTokens>> NorvAuth::refreshForClient() {
    co_return co_await refresh();
}

// Failures of the renewal come back as nothing, not as exceptions.
QCoro::Task<std::optional<AuthTokens>> NorvAuth::refresh() {
    if (m_renewal) {
        // A renewal is under way: its answer is this caller's too (a second one would spend the
        // refresh token again, which a rotating service treats as theft).
        const std::shared_ptr<Renewal> joined = m_renewal;
        // The local shared pointer keeps the result alive after the running caller has reset
        // m_renewal.
        QFuture<void> done = joined->done.future();
        co_await done;
        std::optional<AuthTokens> shared = joined->result;
        co_return shared;
    }
    const auto renewal = std::make_shared<Renewal>();
    renewal->done.start();
    // Published before the first co_await, so a caller arriving while this one is suspended finds
    // it and joins.
    m_renewal = renewal;
    std::optional<AuthTokens> result;
    try {
        auto renewing = renewOnce();
        result = co_await renewing;
    } catch (...) {
        // No renewal: the callers go on with the token they have, or sign in again.
        qCInfo(lcAuth).noquote() << "token renewal failed:"
                                 << logText(toError(std::current_exception()).message());
        result.reset();
    }
    // The order matters: the result must be in place before waiters wake, and m_renewal must be
    // cleared before that too, or a waiter that asks again would join a finished renewal and get
    // the old answer.
    renewal->result = result;
    if (m_renewal == renewal) m_renewal.reset();
    renewal->done.finish();
    co_return result;
}

// Gives nothing for each refusal along the way; an exception from reading the stored set is left
// to refresh.
QCoro::Task<std::optional<AuthTokens>> NorvAuth::renewOnce() {
    auto reading = getTokens();
    const std::optional<AuthTokens> current = co_await reading;
    if (!current || !issuedHere(*current) || !current->refreshToken || current->refreshToken->isEmpty())
        co_return std::nullopt;

    const QUrl url(m_options.refreshUrl);
    if (!url.isValid() || url.isRelative()) co_return std::nullopt;
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("refreshToken"), *current->refreshToken}})
            .toJson(QJsonDocument::Compact);
    HttpExchangeRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = std::make_shared<BufferSource>(body, QStringLiteral("application/json"), QString());
    // One limit over the whole exchange. A redirect is an answer (it would carry the refresh token to
    // whatever host it names) and fails the renewal below, like any other status.
    request.headMs = m_options.requestTimeoutMs;
    request.idleMs = m_options.requestTimeoutMs;
    request.answerMs = m_options.requestTimeoutMs;
    request.wholeMs = m_options.requestTimeoutMs;
    request.maxAnswerBytes = m_options.maxAnswerBytes;
    request.network = network();
    auto exchangeTask = exchange(std::move(request));
    const HttpExchangeResult result = co_await exchangeTask;
    if (!result.answered()) {
        qCInfo(lcAuth).noquote() << "the refresh request failed:" << logText(result.error->message());
        co_return std::nullopt;
    }
    // A cut answer is no renewal, even when what came parses.
    if (result.bodyCut) co_return std::nullopt;
    const int status = result.status;
    const QByteArray answer = result.body;
    if (status < 200 || status > 299) co_return std::nullopt;

    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(answer, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) co_return std::nullopt;
    const QJsonObject root = doc.object();
    // The answer may wrap its fields in "data" or carry tokens at the top level; the wrapped ones
    // are tried first.
    const QJsonValue dataValue = root.value(QStringLiteral("data"));
    const QJsonObject data = dataValue.isObject() ? dataValue.toObject() : QJsonObject();

    AuthTokens renewed;
    const QJsonValue dataToken = data.value(QStringLiteral("token"));
    // The top level is asked only when data holds no string token, so an empty string there ends
    // the renewal. The refresh token below differs: an empty one falls through to the next source.
    const std::optional<QString> access =
        nonEmptyString(dataToken.isString() ? dataToken : root.value(QStringLiteral("token")));
    if (!access) co_return std::nullopt;
    renewed.accessToken = *access;
    if (auto r = nonEmptyString(data.value(QStringLiteral("refreshToken"))))
        renewed.refreshToken = r;
    else if (auto top = nonEmptyString(root.value(QStringLiteral("refreshToken"))))
        renewed.refreshToken = top;
    else
        renewed.refreshToken = current->refreshToken;
    const Lifetime lifetime = lifetimeOf(data);
    if (!lifetime.valid) co_return std::nullopt;
    // A lifetime of 3600 seconds received at 1,000,000 gives 4,600,000. With an unknown lifetime
    // expiresAt stays unset.
    if (lifetime.seconds) renewed.expiresAt = now() + static_cast<std::int64_t>(std::llround(*lifetime.seconds * 1000.0));
    renewed.origin = current->origin;
    // A set without an origin passed issuedHere only because legacyOrigin equals the configured
    // origin, so marking it with that origin is accurate.
    if (!renewed.origin && !m_options.origin.isEmpty()) renewed.origin = m_options.origin;

    // Written only over the set this renewal started from: same refresh token, same origin.
    const QString key = m_options.key;
    const QString usedRefresh = *current->refreshToken;
    const QString usedOrigin = current->origin.value_or(m_options.legacyOrigin);
    const QString legacy = m_options.legacyOrigin;
    bool stored = false;
    try {
        // The comparison runs inside the update, on the value stored at that moment, because the
        // set read at the start may have been replaced during the exchange. The captured
        // references stay valid as this coroutine's frame outlives the awaited write.
        auto writing = m_options.storage->update(
            key, [this, &renewed, &usedRefresh, &usedOrigin, &legacy](const std::optional<QJsonValue>& value) {
                if (!value) return std::optional<QJsonValue>();
                std::optional<AuthTokens> now;
                try {
                    now = decode(*value);
                } catch (const NorvShareError&) {
                    return std::optional<QJsonValue>();
                }
                // If the renewal began with refresh token R1 and a new sign-in has stored R2, the
                // answer is discarded.
                if (!now || now->refreshToken != usedRefresh || now->origin.value_or(legacy) != usedOrigin)
                    return std::optional<QJsonValue>();
                return std::optional<QJsonValue>(encode(renewed));
            });
        stored = co_await writing;
    } catch (...) {
        qCWarning(lcAuth).noquote() << "the renewed sign-in could not be stored:"
                                    << logText(toError(std::current_exception()).message());
        stored = false;
    }
    // An unstored renewal is withheld from the callers, so they do not go on with a token that
    // storage does not hold.
    if (!stored) co_return std::nullopt;
    co_return renewed;
}

// Reads the user's id from the payload, the second dot-separated part of a JWT. The signature is
// not checked, so the id is only what the token claims.
std::optional<QString> tokenSubject(const std::optional<QString>& token) {
    if (!token || token->isEmpty()) return std::nullopt;
    const QStringList parts = token->split(QLatin1Char('.'));
    if (parts.size() < 2) return std::nullopt;

    // base64url: "-" and "_" read as "+" and "/", padding restored.
    QByteArray encoded = parts.at(1).toLatin1(); // anything outside Latin-1 becomes "?" and fails below
    encoded.replace('-', '+').replace('_', '/');
    // A part of 6 characters gets "==", one of 7 gets "=", and one of 8 gets nothing.
    while (encoded.size() % 4 != 0)
        encoded.append('=');
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const QString text = QString::fromUtf8(decoded.decoded); // invalid sequences become U+FFFD

    const std::optional<QJsonValue> payload = parseJsonText(text);
    if (!payload || !payload->isObject()) return std::nullopt;
    const QJsonObject claims = payload->toObject();

    std::optional<QString> subject;
    // The first usable claim wins, and an unusable one is passed over: {"user_id": -1, "sub":
    // "abc"} gives "abc".
    for (const QString& name : {QStringLiteral("user_id"), QStringLiteral("uid"), QStringLiteral("sub")}) {
        const QJsonValue v = claims.value(name);
        if (v.isDouble()) {
            const double n = v.toDouble();
            if (std::isfinite(n) && n >= 0 && std::trunc(n) == n) {
                subject = jsonNumberText(n);
                break;
            }
        } else if (v.isString() && !isBlank(v.toString())) {
            subject = trimmed(v.toString());
            break;
        }
    }
    // An overlong id is refused, not shortened, since two ids sharing their first 64 characters
    // would otherwise become one. The remaining claims are not tried in its place.
    if (!subject || subject->size() > 64) return std::nullopt;
    return subject;
}

} // namespace norv::core
