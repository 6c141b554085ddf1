#include "core/auth.h"

#include "core/error.h"
#include "core/text.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <cmath>

namespace norv::core {

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        if (reply) reply->deleteLater();
    }
};

std::optional<QString> nonEmptyString(const QJsonValue& value) {
    if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
    return value.toString();
}

// Lifetime in seconds from `data`: expires_in, else expiresIn; nothing when absent or zero.
std::optional<double> lifetimeOf(const QJsonObject& data) {
    for (const QString& name : {QStringLiteral("expires_in"), QStringLiteral("expiresIn")}) {
        const QJsonValue v = data.value(name);
        if (!v.isDouble()) continue;
        const double seconds = v.toDouble();
        if (!std::isfinite(seconds) || seconds == 0) return std::nullopt;
        return seconds;
    }
    return std::nullopt;
}

} // namespace

QJsonObject authTokensToJson(const AuthTokens& tokens) {
    QJsonObject o{{QStringLiteral("accessToken"), tokens.accessToken}};
    if (tokens.refreshToken) o.insert(QStringLiteral("refreshToken"), *tokens.refreshToken);
    if (tokens.expiresAt) o.insert(QStringLiteral("expiresAt"), double(*tokens.expiresAt));
    return o;
}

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
    if (expires.isDouble() && std::isfinite(expires.toDouble()))
        tokens.expiresAt = static_cast<std::int64_t>(expires.toDouble());
    return tokens;
}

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

QCoro::Task<> NorvAuth::setTokens(AuthTokens tokens) {
    QJsonValue value = authTokensToJson(tokens);
    if (m_options.sealer) {
        const QString text =
            QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        value = m_options.sealer->seal(text);
    }
    const QString key = m_options.key;
    co_await m_options.storage->set(key, value);
}

QCoro::Task<std::optional<AuthTokens>> NorvAuth::getTokens() {
    std::optional<QJsonValue> stored;
    try {
        const QString key = m_options.key;
        stored = co_await m_options.storage->get(key);
    } catch (...) {
        co_return std::nullopt;
    }
    if (!stored) co_return std::nullopt;
    if (stored->isObject()) co_return authTokensFromJson(*stored); // written before sealing existed
    if (!stored->isString()) co_return std::nullopt;
    QString text = stored->toString();
    if (m_options.sealer) {
        try {
            text = m_options.sealer->unseal(text);
        } catch (...) {
            co_return std::nullopt;
        }
    }
    const std::optional<QJsonValue> parsed = parseJsonText(text);
    if (!parsed) co_return std::nullopt;
    co_return authTokensFromJson(*parsed);
}

QCoro::Task<> NorvAuth::clear() {
    const QString key = m_options.key;
    co_await m_options.storage->remove(key);
}

QCoro::Task<bool> NorvAuth::isLoggedIn() {
    const std::optional<AuthTokens> tokens = co_await getTokens();
    co_return tokens && !tokens->accessToken.isEmpty();
}

QCoro::Task<std::optional<QString>> NorvAuth::getAccessToken() {
    const std::optional<AuthTokens> tokens = co_await getTokens();
    if (!tokens || tokens->accessToken.isEmpty()) co_return std::nullopt;
    if (tokens->expiresAt && *tokens->expiresAt - m_options.refreshSkewMs <= now()) {
        const std::optional<AuthTokens> renewed = co_await refresh();
        if (renewed) co_return renewed->accessToken;
    }
    co_return tokens->accessToken;
}

QCoro::Task<std::optional<AuthTokens>> NorvAuth::refreshForClient() {
    co_return co_await refresh();
}

QCoro::Task<std::optional<AuthTokens>> NorvAuth::refresh() {
    const std::optional<AuthTokens> current = co_await getTokens();
    if (!current || !current->refreshToken || current->refreshToken->isEmpty()) co_return std::nullopt;

    const QUrl url(m_options.refreshUrl);
    if (!url.isValid() || url.isRelative()) co_return std::nullopt;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("refreshToken"), *current->refreshToken}})
            .toJson(QJsonDocument::Compact);

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(network()->post(request, body));
    if (!reply) co_return std::nullopt;
    QNetworkReply* pending = reply.get();
    co_await pending;

    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) co_return std::nullopt; // no answer at all
    const int status = statusAttr.toInt();
    if (status < 200 || status > 299) co_return std::nullopt;

    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) co_return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue dataValue = root.value(QStringLiteral("data"));
    const QJsonObject data = dataValue.isObject() ? dataValue.toObject() : QJsonObject();

    AuthTokens renewed;
    const QJsonValue dataToken = data.value(QStringLiteral("token"));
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
    if (const std::optional<double> seconds = lifetimeOf(data))
        renewed.expiresAt = now() + static_cast<std::int64_t>(std::llround(*seconds * 1000.0));

    try {
        co_await setTokens(renewed);
    } catch (...) {
        co_return std::nullopt;
    }
    co_return renewed;
}

std::optional<QString> tokenSubject(const std::optional<QString>& token) {
    if (!token || token->isEmpty()) return std::nullopt;
    const QStringList parts = token->split(QLatin1Char('.'));
    if (parts.size() < 2) return std::nullopt;

    // base64url: "-" and "_" read as "+" and "/", padding restored.
    QByteArray encoded = parts.at(1).toLatin1(); // anything outside Latin-1 becomes "?" and fails below
    encoded.replace('-', '+').replace('_', '/');
    while (encoded.size() % 4 != 0)
        encoded.append('=');
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const QString text = QString::fromUtf8(decoded.decoded); // invalid sequences become U+FFFD

    const std::optional<QJsonValue> payload = parseJsonText(text);
    if (!payload || !payload->isObject()) return std::nullopt;
    const QJsonObject claims = payload->toObject();

    std::optional<QString> subject;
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
    if (!subject || subject->size() > 64) return std::nullopt;
    return subject;
}

} // namespace norv::core
