#pragma once
// The frame of the window: current page, start-up sequence, deep-link routing, language. QML binds to
// its properties and calls its invokables; the logic lives here.
#include "app/i18n.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <deque>
#include <functional>

namespace norv::app {

class AppSession;
class Binding;
class BrowserAuth;
class HostCommands;
class StatusStore;

inline constexpr int kDeepLinkBufferMax = 16;
inline constexpr int kDeepLinkMaxChars = 16 * 1024;

// The routes of the sidebar, in order.
const QStringList& shellRoutes();
// A path as the router takes it: "/" and unknown paths go to compose, "/history" to records.
QString resolveRoute(const QString& path);
// The parameters of a path's query, decoded ("/mem?tab=documents" gives {"tab": "documents"}).
QVariantMap routeQuery(const QString& path);
// A deep link as it may be shown: without query and fragment, cut to about 100 characters.
QString deepLinkForDisplay(const QString& raw);

class Shell : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString route READ route NOTIFY routeChanged)
    Q_PROPERTY(QString uiLocale READ uiLocale NOTIFY uiLocaleChanged)
    Q_PROPERTY(QString composeText READ composeText WRITE setComposeText NOTIFY composeTextChanged)
    Q_PROPERTY(QStringList composeFiles READ composeFiles NOTIFY composeFilesChanged)
    Q_PROPERTY(QString appTitle READ appTitle NOTIFY uiLocaleChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(bool started READ started NOTIFY startedChanged)
    Q_PROPERTY(bool fileDragActive READ fileDragActive NOTIFY fileDragActiveChanged)
    // Whether the sidebar shows the Admin entry: set by the role gate (signed in as an administrator).
    Q_PROPERTY(bool adminEntry READ adminEntry NOTIFY adminEntryChanged)

public:
    struct Deps {
        AppSession* session = nullptr;
        HostCommands* host = nullptr;
        StatusStore* status = nullptr;
        BrowserAuth* auth = nullptr;
        Binding* binding = nullptr;
        std::function<QCoro::Task<>()> extensionPass; // macOS only; empty elsewhere
        // Makes the view-model of a page (nullptr for a page without one); called once per route.
        std::function<QObject*(const QString& route)> makePageModel;
    };

    Shell(Deps deps, QString initialLocale, QObject* parent = nullptr);

    QString route() const { return m_route; }
    QString uiLocale() const { return m_locale; }
    QString composeText() const { return m_composeText; }
    void setComposeText(const QString& text);
    QStringList composeFiles() const { return m_composeFiles; }
    QString appTitle() const { return appName(m_locale); }
    QString version() const { return QStringLiteral(NORV_VERSION); }
    bool started() const { return m_started; }
    // Local files are being dragged over the window (the window highlights where they will go).
    bool fileDragActive() const { return m_fileDragActive; }
    void setFileDragActive(bool active);
    bool adminEntry() const { return m_adminEntry; }
    void setAdminEntry(bool shown);

    // A catalog text in the current language. QML bindings pass uiLocale along so that they
    // re-evaluate when the language changes.
    Q_INVOKABLE QString tr(const QString& key, const QVariantMap& vars = {}, const QString& locale = QString()) const;
    Q_INVOKABLE void navigate(const QString& path);
    // Switches the interface language: stored, and the tray and window title follow.
    Q_INVOKABLE void setLocale(const QString& locale);
    Q_INVOKABLE void beginSignIn();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void clearComposeFiles();
    // The page's view-model, made on first use and kept for the window's life (owned by the shell).
    Q_INVOKABLE QObject* pageModel(const QString& route);
    // What closing the window now would cut short: "publishing" (a share is being sent), "replaying"
    // (the offline queue is being sent) or empty.
    Q_INVOKABLE QString busyWork() const;
    // Asks whether to quit although work runs; a yes is answered with closeConfirmed(). A second call
    // while the question is open does nothing.
    Q_INVOKABLE void confirmClose();

    // The start-up sequence; runs once, after the first frame.
    QCoro::Task<> start();
    // Every deep link from the host comes here. Until start-up subscribes, links are kept (bounded)
    // and then delivered in order.
    void onDeepLink(const QString& raw);
    void onComposeRequested();
    void onFilesDropped(const QStringList& paths);
    QCoro::Task<> handleDeepLink(QString raw);

Q_SIGNALS:
    void routeChanged();
    void uiLocaleChanged();
    void composeTextChanged();
    void composeFilesChanged();
    void startedChanged();
    void fileDragActiveChanged();
    void adminEntryChanged();
    // Raised when the offline queue changed; answered with a status refresh.
    void queueChanged();
    // The person chose to quit while work ran.
    void closeConfirmed();
    // Every navigation, also to the page already shown, with the parameters of its address
    // ("/mem?tab=documents" gives {"tab": "documents"}; the first of a repeated name counts).
    void navigated(const QString& route, const QVariantMap& query);

private:
    QCoro::Task<> initLocale();
    QCoro::Task<> persistLocale(QString locale);
    QCoro::Task<> doSignIn();
    QCoro::Task<> doSignOut();
    QCoro::Task<> askToClose();
    void applyLocale(const QString& locale);

    Deps m_deps;
    QString m_route = QStringLiteral("compose");
    QString m_locale;
    QString m_composeText;
    QStringList m_composeFiles;
    bool m_started = false;
    bool m_adminEntry = false;
    bool m_subscribed = false;
    bool m_askingToClose = false;
    bool m_fileDragActive = false;
    std::deque<QString> m_buffered;
    QHash<QString, QObject*> m_pageModels;
};

} // namespace norv::app
