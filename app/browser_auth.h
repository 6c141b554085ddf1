#pragma once
// Sign-in through the system browser: a one-time state, the console's sign-in page, and the
// norvshare://auth callback that brings the tokens back.
#include "app/host_commands.h"
#include "app/i18n.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace norv::app {

class AppSession;
class StatusStore;

inline const QString AUTH_CALLBACK_URL = QStringLiteral("norvshare://auth");
inline const QString kPendingAuthKey = QStringLiteral("norv-share:auth:pending");
inline const QString kAuthClientName = QStringLiteral("desktop");
inline constexpr std::int64_t kAuthStateLifetimeMs = 600'000;
// Tokens longer than this, or with anything but visible ASCII, are not tokens.
inline constexpr int kMaxTokenChars = 8192;

struct AuthCallback {
    QString accessToken;
    std::optional<QString> refreshToken;
    std::optional<double> expiresIn;
    std::optional<QString> state;
    std::optional<QString> error;
};

QString createAuthState();
// The login page (consoleBase + "/login") with redirect_uri, state and client, form-encoded.
QString buildAuthUrl(const QString& state, const QString& consoleBase);
// Nothing when raw is not a sign-in callback (norvshare://auth or norvshare://auth/callback).
std::optional<AuthCallback> parseAuthCallback(const QString& raw);
bool isAcceptableToken(const QString& token);

// A monotonic clock in milliseconds (wall-clock changes must not stretch or shorten the window).
using MonotonicClock = std::function<std::int64_t()>;
std::int64_t monotonicNowMs();

class BrowserAuth : public QObject {
    Q_OBJECT
public:
    struct Deps {
        AppSession* session = nullptr;
        HostCommands* host = nullptr;
        StatusStore* status = nullptr;
        std::function<QString()> locale;              // current interface language
        std::function<void()> startClaimPass;         // the non-silent claim pass after a sign-in
        MonotonicClock monotonic;                     // monotonicNowMs when empty
    };

    explicit BrowserAuth(Deps deps, QObject* parent = nullptr);

    // Opens the sign-in page; raises the host's failure (the pending state is dropped then).
    QCoro::Task<> beginBrowserAuth();
    // True when raw was a sign-in callback and has been dealt with; never raises.
    QCoro::Task<bool> handleAuthDeepLink(QString raw);
    // Signs out: token set deleted, extension mirror cleared, status refreshed.
    QCoro::Task<> signOut();

    bool hasPending() const { return m_pending.has_value(); }

Q_SIGNALS:
    void signedIn();

private:
    struct Pending {
        QString state;
        std::int64_t createdAt = 0;   // wall clock, as stored
        std::int64_t monotonicAt = 0; // what the lifetime is measured on
    };
    std::optional<Pending> readPending();
    void writePending(const Pending& pending);
    void forgetPending();
    QString text(const QString& key, const TextVars& vars = {}) const;
    std::int64_t monotonic() const;

    Deps m_deps;
    std::optional<Pending> m_pending; // the memory copy
};

} // namespace norv::app
