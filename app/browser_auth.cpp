/*
 * Signs the user in through the browser: a random state is stored, the login page is opened, and
 * the link that comes back is matched to that state before its tokens reach the session. The
 * pending request is kept in the session store and in m_pending, so a store that fails does not
 * break the sign-in. The callback is checked in a fixed order, state first, then error, age and
 * token shape. After a success the status is refreshed, signedIn is sent and the claim pass is
 * started.
 */
#include "app/browser_auth.h"

#include "app/format.h"
#include "app/relay.h"
#include "app/session.h"
#include "app/status_store.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/url/url.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <cmath>

namespace norv::app {

namespace {

// Texts from a callback are shown in a toast: one line, bounded.
QString displayable(const QString& text) {
    QString out;
    for (const QChar c : text) {
        // Line breaks are control characters, and invisible marks that change the text direction
        // are format characters; both become spaces.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            out += QLatin1Char(' ');
        else
            out += c;
        // The length is tested after each character, so a text of exactly 200 already gets the
        // ellipsis and the result has at most 201 characters.
        if (out.size() >= 200) {
            out += QStringLiteral("…");
            break;
        }
    }
    return out.trimmed();
}

} // namespace

std::int64_t monotonicNowMs() {
    // The timer starts with the first call and is shared by all later ones, so readings can be
    // subtracted from each other but say nothing about the time of day.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // Offset so that the first reading is far from zero (a zero would look like "never").
    return timer.elapsed() + 1'000'000'000LL;
}

// 32 random bytes become 43 characters of URL-safe Base64 once the padding is dropped.
QString createAuthState() {
    return QString::fromLatin1(
        core::secureRandomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString buildAuthUrl(const QString& state, const QString& consoleBase) {
    QString base = consoleBase;
    // Without this, a base that ends in slashes would put a double slash before the login path.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const core::url::FormPairs query = {{QStringLiteral("redirect_uri"), AUTH_CALLBACK_URL},
                                        {QStringLiteral("state"), state},
                                        {QStringLiteral("client"), kAuthClientName}};
    return base + QStringLiteral("/login?") + core::url::serializeFormUrlencoded(query);
}

// Allows the visible ASCII characters 0x21 to 0x7e, which keeps out spaces, line breaks and
// non-ASCII text. An empty token is refused.
bool isAcceptableToken(const QString& token) {
    if (token.isEmpty() || token.size() > kMaxTokenChars) return false;
    for (const QChar c : token)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return false;
    return true;
}

// An empty result means the link is no sign-in callback at all. A returned one may still lack a
// token or state, or carry an error; handleAuthDeepLink judges that.
std::optional<AuthCallback> parseAuthCallback(const QString& raw) {
    const std::optional<core::url::Url> url = core::url::parse(raw);
    if (!url || url->scheme != QLatin1String("norvshare") || url->host != std::optional<QString>(QStringLiteral("auth")))
        return std::nullopt;
    // Trailing slashes do not matter: an empty path, a lone slash and the callback path with or
    // without a slash at its end are all accepted.
    QString path = url->hasOpaquePath() ? *url->opaquePath : url->pathname();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!path.isEmpty() && path != QLatin1String("/callback")) return std::nullopt;

    // Within the query the first of several equal names wins, and the same holds within the
    // fragment. The fragment then overrides the query: with state=a and state=b in the query and
    // state=c in the fragment, the state is c.
    QMap<QString, QString> params;
    if (url->query)
        for (const auto& [name, value] : core::url::parseFormUrlencoded(url->query->toUtf8()))
            if (!params.contains(name)) params.insert(name, value);
    if (url->fragment) {
        QMap<QString, QString> fromFragment;
        for (const auto& [name, value] : core::url::parseFormUrlencoded(url->fragment->toUtf8()))
            if (!fromFragment.contains(name)) fromFragment.insert(name, value);
        for (auto it = fromFragment.begin(); it != fromFragment.end(); ++it)
            params.insert(it.key(), it.value());
    }
    // Names are tried in the given order, and a name that is present with an empty value still
    // ends the search.
    const auto first = [&params](std::initializer_list<const char*> names) -> std::optional<QString> {
        for (const char* name : names)
            if (params.contains(QLatin1String(name))) return params.value(QLatin1String(name));
        return std::nullopt;
    };

    AuthCallback callback;
    callback.error = first({"error"});
    callback.accessToken = first({"access_token", "accessToken", "token"}).value_or(QString());
    // A lifetime that is not a finite number above zero, such as 0, -5 or plain text, is left
    // unset and does not spoil the callback.
    if (auto expires = first({"expires_in", "expiresIn"})) {
        bool ok = false;
        const double seconds = expires->trimmed().toDouble(&ok);
        if (ok && std::isfinite(seconds) && seconds > 0) callback.expiresIn = seconds;
    }
    // An empty state counts as missing, so it fails the state check later on.
    if (auto state = first({"state"}); state && !state->isEmpty()) callback.state = state;
    if (auto refresh = first({"refresh_token", "refreshToken"}); refresh && !refresh->isEmpty())
        callback.refreshToken = refresh;
    return callback;
}

BrowserAuth::BrowserAuth(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {}

std::int64_t BrowserAuth::monotonic() const { return m_deps.monotonic ? m_deps.monotonic() : monotonicNowMs(); }

QString BrowserAuth::text(const QString& key, const TextVars& vars) const {
    return t(m_deps.locale ? m_deps.locale() : DEFAULT_UI_LOCALE, key, vars);
}

// The session store comes first; the memory copy serves when the store raises, has no entry or
// holds one that lacks its state or creation time.
std::optional<BrowserAuth::Pending> BrowserAuth::readPending() {
    try {
        if (const auto stored = m_deps.session->sessionStore().get(kPendingAuthKey)) {
            const QJsonObject o = QJsonDocument::fromJson(stored->toUtf8()).object();
            if (o.value(QStringLiteral("state")).isString() && o.value(QStringLiteral("createdAt")).isDouble()) {
                Pending p;
                p.state = o.value(QStringLiteral("state")).toString();
                p.createdAt = static_cast<std::int64_t>(o.value(QStringLiteral("createdAt")).toDouble());
                // An entry without a monotonic time borrows it from the memory copy of the same
                // request, or else takes the current reading.
                p.monotonicAt = o.value(QStringLiteral("monotonicAt")).isDouble()
                                    ? static_cast<std::int64_t>(o.value(QStringLiteral("monotonicAt")).toDouble())
                                    : (m_pending && m_pending->state == p.state ? m_pending->monotonicAt : monotonic());
                return p;
            }
        }
    } catch (...) {
    }
    return m_pending;
}

void BrowserAuth::writePending(const Pending& pending) {
    // Set before the store is tried, so the request is remembered even when writing fails.
    m_pending = pending;
    try {
        const QJsonObject o{{QStringLiteral("state"), pending.state},
                            {QStringLiteral("createdAt"), static_cast<double>(pending.createdAt)},
                            {QStringLiteral("monotonicAt"), static_cast<double>(pending.monotonicAt)}};
        m_deps.session->sessionStore().set(kPendingAuthKey, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    } catch (...) {
        // The memory copy serves.
    }
}

// Both copies have to go, because readPending would otherwise find the request again in the other
// one.
void BrowserAuth::forgetPending() {
    m_pending.reset();
    try {
        m_deps.session->sessionStore().remove(kPendingAuthKey);
    } catch (...) {
    }
}

QCoro::Task<> BrowserAuth::beginBrowserAuth() {
    auto opening = m_deps.session->open();
    co_await opening;
    const AppSettings settings = m_deps.session->settings().load();
    const core::Endpoints endpoints = endpointsFor(settings);
    const QString state = createAuthState();
    const QString address = buildAuthUrl(state, endpoints.consoleBase);
    // Written before the browser is opened, since the callback can arrive while the opening is
    // still being awaited.
    writePending(Pending{state, m_deps.session->now(), monotonic()});
    m_deps.host->setConsoleOrigin(endpoints.consoleBase);
    QPointer<BrowserAuth> self(this);
    try {
        auto opener = m_deps.host->openAuthUrl(address);
        co_await opener;
    } catch (...) {
        // A second sign-in begun during the wait has replaced the pending state, and its request
        // must stay. The error goes on to the caller either way.
        if (self && m_pending && m_pending->state == state) forgetPending();
        throw;
    }
}

// The result says whether the link was a sign-in callback, not whether the sign-in worked: refused
// and failed callbacks return true as well, after a toast.
QCoro::Task<bool> BrowserAuth::handleAuthDeepLink(QString raw) {
    std::optional<AuthCallback> callback;
    try {
        callback = parseAuthCallback(raw);
    } catch (...) {
        co_return false;
    }
    if (!callback) co_return false;

    const std::optional<Pending> pending = readPending();
    if (!pending) {
        m_deps.status->notify(QStringLiteral("error"), text(QStringLiteral("auth.callbackUnmatched")));
        co_return true;
    }
    // Only a callback that answers our own request may change anything: a link any page can open
    // must neither cancel a sign-in in progress nor put its own text on screen.
    if (!callback->state || *callback->state != pending->state) {
        m_deps.status->notify(QStringLiteral("error"), text(QStringLiteral("auth.stateMismatch")));
        co_return true;
    }
    if (callback->error) {
        forgetPending();
        m_deps.status->notify(QStringLiteral("error"),
                              text(QStringLiteral("auth.loginFailed"), {{QStringLiteral("error"), displayable(*callback->error)}}));
        co_return true;
    }
    // Measured on the monotonic clock, so changing the system time neither extends nor shortens
    // the period. An age equal to the limit is still accepted.
    if (monotonic() - pending->monotonicAt > kAuthStateLifetimeMs) {
        forgetPending();
        m_deps.status->notify(QStringLiteral("error"), text(QStringLiteral("auth.callbackExpired")));
        co_return true;
    }
    // The refresh token may be missing, but a malformed one has the whole callback refused, even
    // with a good access token.
    if (!isAcceptableToken(callback->accessToken) ||
        (callback->refreshToken && !isAcceptableToken(*callback->refreshToken))) {
        forgetPending();
        m_deps.status->notify(QStringLiteral("error"), text(QStringLiteral("auth.missingToken")));
        co_return true;
    }

    // Taken before the first wait: the same link delivered twice signs in once.
    forgetPending();
    QPointer<BrowserAuth> self(this);
    // Copied to locals so that the steps between the waits do not go through this object, which
    // may be destroyed meanwhile. After the last wait self is tested before members are used
    // again.
    AppSession* session = m_deps.session;
    HostCommands* host = m_deps.host;
    StatusStore* status = m_deps.status;
    try {
        auto storing = session->setAccessToken(callback->accessToken, callback->refreshToken, callback->expiresIn);
        co_await storing;
        const TokenTiming timing = tokenTiming(callback->accessToken, callback->expiresIn, session->now());
        const bool mirrored = mirrorTokenToAppGroup(*host, callback->accessToken, callback->refreshToken, timing);
        // Done after the new tokens are stored and before the status is refreshed.
        session->resetClient();
        auto refreshing = status->refreshStatus();
        co_await refreshing;
        if (!self) co_return true;
        m_deps.status->notify(QStringLiteral("success"),
                              text(mirrored ? QStringLiteral("auth.successMirrored") : QStringLiteral("auth.success")));
        Q_EMIT signedIn();
        if (m_deps.startClaimPass) m_deps.startClaimPass();
    } catch (const core::NorvShareError& e) {
        if (!self) co_return true;
        // The user may open the same link again while it is still valid.
        if (!m_pending) writePending(*pending);
        m_deps.status->notify(QStringLiteral("error"),
                              errorMessage(m_deps.locale ? m_deps.locale() : DEFAULT_UI_LOCALE, e));
    } catch (const std::exception& e) {
        if (!self) co_return true;
        // A sign-in begun during the waits has its own pending request, which must not be
        // overwritten. The restored one keeps its first timestamps, so a retry does not prolong
        // its lifetime.
        if (!m_pending) writePending(*pending);
        m_deps.status->notify(QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
    co_return true;
}

QCoro::Task<> BrowserAuth::signOut() {
    auto signingOut = m_deps.session->signOut();
    co_await signingOut;
    clearAppGroupToken(*m_deps.host);
    // Comes last, so the status is read after the session and the app group have both given up the
    // token.
    auto refreshing = m_deps.status->refreshStatus();
    co_await refreshing;
}

} // namespace norv::app
