#pragma once
// The settings page: interface language, account (sign-in state, browser sign-in, sign-out), the
// plan's entitlements as the service reports them, and the service addresses with the share defaults.
#include "app/settings.h"
#include "core/api.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <optional>

namespace norv::core {
class NorvShareClient;
}

namespace norv::app {

class AppContext;

// What the plan panel shows, from GET /me. Absent limits mean unlimited.
struct PlanEntitlements {
    QString plan;
    std::optional<QString> planName;
    std::int64_t docsUsed = 0;
    std::optional<std::int64_t> docsLimit;
    std::int64_t linksUsed = 0;
    std::optional<std::int64_t> linksLimit;
    std::optional<std::int64_t> docFileSizeMB;
    std::optional<std::int64_t> docMaxExpDays;
    std::optional<std::int64_t> linkMaxExpirationDays;
    std::optional<QString> email; // the signed-in account, when the service names it
};

PlanEntitlements entitlementsFromMe(const core::MeResponse& me);
// Nothing when the client holds no access token (no request is made then); request failures raise.
QCoro::Task<std::optional<PlanEntitlements>> fetchEntitlements(std::shared_ptr<core::NorvShareClient> client,
                                                              core::CancelToken cancel = {});

struct PlanRow {
    QString label;
    QString value;
};
// The labelled values of the plan panel in a language.
QList<PlanRow> planRows(const QString& locale, const PlanEntitlements& plan);
// "hobby" has its own catalog text; any other plan id is shown with a capital first letter.
QString planLabel(const QString& locale, const QString& plan);

// The record a save stores for what the form holds: addresses normalized (raises for an address that
// is not an absolute http(s) URL), the app name trimmed or the product name, the current language.
AppSettings settingsToSave(const AppSettings& form, const QString& currentLocale);

class SettingsViewModel : public QObject {
    Q_OBJECT
    // The form: an editable copy of the stored settings.
    Q_PROPERTY(QString apiBase READ apiBase WRITE setApiBase NOTIFY formChanged)
    Q_PROPERTY(QString memApiBase READ memApiBase WRITE setMemApiBase NOTIFY formChanged)
    Q_PROPERTY(QString refreshUrl READ refreshUrl WRITE setRefreshUrl NOTIFY formChanged)
    Q_PROPERTY(QString appName READ appName WRITE setAppName NOTIFY formChanged)
    Q_PROPERTY(int expiresIndex READ expiresIndex WRITE setExpiresIndex NOTIFY formChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY formChanged)
    Q_PROPERTY(bool autoReplay READ autoReplay WRITE setAutoReplay NOTIFY formChanged)
    Q_PROPERTY(bool desktopNotifications READ desktopNotifications WRITE setDesktopNotifications NOTIFY formChanged)
    Q_PROPERTY(QString defaultApiBase READ defaultApiBase CONSTANT)
    Q_PROPERTY(QString defaultMemApiBase READ defaultMemApiBase CONSTANT)
    Q_PROPERTY(QString defaultRefreshUrl READ defaultRefreshUrl CONSTANT)
    Q_PROPERTY(QString refreshPlaceholder READ refreshPlaceholder NOTIFY formChanged)
    Q_PROPERTY(QVariantList expiresOptions READ expiresOptions NOTIFY textsChanged)
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)

    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)
    Q_PROPERTY(bool loginBusy READ loginBusy NOTIFY loginBusyChanged)
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY signingOutChanged)
    Q_PROPERTY(bool languageBusy READ languageBusy NOTIFY languageBusyChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)

    // Texts in the current language (re-announced when it changes).
    Q_PROPERTY(QString runtimeLabel READ runtimeLabel NOTIFY textsChanged)
    Q_PROPERTY(QString accountStatus READ accountStatus NOTIFY textsChanged)
    Q_PROPERTY(QString planState READ planState NOTIFY planChanged)
    Q_PROPERTY(QString planError READ planError NOTIFY planChanged)
    Q_PROPERTY(QVariantList planRows READ planRowsList NOTIFY textsChanged)

public:
    enum class TokenState { Unread, SignedOut, Expires, LongLived, Error };

    explicit SettingsViewModel(AppContext& context, QObject* parent = nullptr);

    QString apiBase() const { return m_form.apiBase; }
    QString memApiBase() const { return m_form.memApiBase; }
    QString refreshUrl() const { return m_form.refreshUrl; }
    // The refresh endpoint the form's service address gives, while the field is left empty.
    QString refreshPlaceholder() const;
    QString appName() const { return m_form.appName; }
    int expiresIndex() const;
    QString deviceId() const { return m_form.deviceId; }
    void setApiBase(const QString& value);
    void setMemApiBase(const QString& value);
    void setRefreshUrl(const QString& value);
    void setAppName(const QString& value);
    void setExpiresIndex(int index);
    bool autoReplay() const { return m_form.autoReplay; }
    bool desktopNotifications() const { return m_form.desktopNotifications; }
    void setAutoReplay(bool value);
    void setDesktopNotifications(bool value);
    const AppSettings& form() const { return m_form; }

    QString defaultApiBase() const { return DEFAULT_API_BASE(); }
    QString defaultMemApiBase() const { return DEFAULT_MEM_API_BASE(); }
    QString defaultRefreshUrl() const { return DEFAULT_REFRESH_URL(); }
    QVariantList expiresOptions() const;
    QVariantList languages() const;

    bool saving() const { return m_saving; }
    QString saveError() const { return m_saveError; }
    bool loginBusy() const { return m_loginBusy; }
    bool signingOut() const { return m_signingOut; }
    bool languageBusy() const { return m_languageBusy; }
    bool active() const { return m_active; }

    QString runtimeLabel() const;
    QString accountStatus() const;
    TokenState tokenState() const { return m_tokenState; }
    QString planState() const { return m_planState; }
    QString planError() const { return m_planError; }
    const std::optional<PlanEntitlements>& entitlements() const { return m_plan; }
    QVariantList planRowsList() const;

    Q_INVOKABLE void save();
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void setLanguage(const QString& locale);
    // Token state and plan again (what showing the page does).
    Q_INVOKABLE void reload();

    QCoro::Task<> doSave();
    QCoro::Task<> doSignIn();
    QCoro::Task<> doSignOut();
    QCoro::Task<> readTokenState();
    QCoro::Task<> loadEntitlements();
    QCoro::Task<> show();

Q_SIGNALS:
    void formChanged();
    void textsChanged();
    void savingChanged();
    void saveErrorChanged();
    void loginBusyChanged();
    void signingOutChanged();
    void languageBusyChanged();
    void activeChanged();
    void planChanged();

private:
    void setActive(bool active);
    void loadForm();
    void setForm(const AppSettings& form);
    void setSaving(bool value);
    void setSaveError(const QString& error);
    void setPlan(const QString& state, std::optional<PlanEntitlements> plan, const QString& error);
    QString locale() const;

    AppContext& m_context;
    AppSettings m_form;
    bool m_formLoaded = false;
    bool m_formEdited = false;
    bool m_saving = false;
    QString m_saveError;
    bool m_loginBusy = false;
    bool m_signingOut = false;
    bool m_languageBusy = false;
    bool m_active = false;
    QString m_platform;
    TokenState m_tokenState = TokenState::Unread;
    std::int64_t m_tokenExpiresAt = 0;
    QString m_tokenError;
    quint64 m_tokenGeneration = 0;
    QString m_planState = QStringLiteral("idle");
    std::optional<PlanEntitlements> m_plan;
    QString m_planError;
    quint64 m_planGeneration = 0;
};

} // namespace norv::app
