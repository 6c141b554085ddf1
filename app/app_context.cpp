/*
 * Builds the session, status store, claim pass, browser sign-in, shell and optional replayer, and
 * wires them to each other and to the host's signals. Later objects are handed the earlier ones,
 * so the construction order is a dependency order, while the callbacks passed along look members
 * up when they are called. start() opens the data folder, runs the shell's own start-up, creates
 * the desktop notifications and has the replayer look for work. The offline queue is made on first
 * use, because it needs an open session.
 */
#include "app/app_context.h"

#include "app/compose_view_model.h"
#include "app/event_log.h"
#include "app/format.h"
#include "app/page_models.h"
#include "app/queue_view_model.h"
#include "app/relay.h"
#include "core/error.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <cstdio>

namespace norv::app {

AppContext::AppContext(HostCommands& host, AppContextOptions options, QObject* parent)
    : QObject(parent), m_host(host), m_options(std::move(options)) {
    AppSessionOptions sessionOptions;
    sessionOptions.dataDir = m_options.dataDir;
    sessionOptions.host = &m_host;
    sessionOptions.now = m_options.now;
    sessionOptions.openSealer = m_options.openSealer;
    sessionOptions.systemLanguage = m_options.systemLanguage;
    sessionOptions.limits = m_options.limits;
    m_session = std::make_unique<AppSession>(std::move(sessionOptions));

    StatusStore::Sources sources;
    sources.isLoggedIn = [this]() { return m_session->isLoggedIn(); };
    // queue() raises while the data folder is closed, so a closed session counts as 0 here and is
    // not asked.
    sources.queuedCount = [this]() { return m_session->isOpen() ? queue().queuedCount() : 0; };
    sources.extensionPendingCount = [this]() { return isMacHost(m_host) ? extensionPendingCount(m_host) : 0; };
    sources.platform = [this]() { return m_session->resolvePlatform(); };
    m_status = new StatusStore(std::move(sources), this);

    // The language the user chose, from the first frame on; the system's only when none was stored.
    const QString initialLocale = peekStoredLocale(m_session->dataDir()).value_or(detectUiLocale(
        m_options.systemLanguage ? m_options.systemLanguage
                                 : std::optional<QString>(QLocale::system().uiLanguages().join(QLatin1Char(',')))));

    // The locale goes in as a function because the shell that knows it is made further down, and
    // because the user may change it later.
    m_binding = new Binding(*m_session, m_host, *m_status, [this] { return locale(); }, this);

    BrowserAuth::Deps authDeps;
    authDeps.session = m_session.get();
    authDeps.host = &m_host;
    authDeps.status = m_status;
    authDeps.locale = [this] { return locale(); };
    // Not silent, so the claims that follow a sign-in are told in a toast. The task is not
    // awaited: the sign-in is finished without waiting for the claims.
    authDeps.startClaimPass = [this] { m_binding->bindAllLocalRecordsOnLogin(false); };
    authDeps.monotonic = m_options.monotonic;
    m_auth = new BrowserAuth(std::move(authDeps), this);

    Shell::Deps shellDeps;
    shellDeps.session = m_session.get();
    shellDeps.host = &m_host;
    shellDeps.status = m_status;
    shellDeps.auth = m_auth;
    shellDeps.binding = m_binding;
    // The built-in models come first, so a factory registered for a route they already answer is
    // not reached. A route known to neither gives a null pointer.
    shellDeps.makePageModel = [this](const QString& route) -> QObject* {
        if (QObject* model = makePageModel(*this, route)) {
            // A publication that ends out of sight is told through the desktop.
            if (auto* compose = qobject_cast<ComposeViewModel*>(model))
                connect(compose, &ComposeViewModel::published, this, [this, compose] {
                    if (m_notifications) m_notifications->published(compose->resultShortUrl(), compose->resultHeading());
                });
            return model;
        }
        // The second test guards against an empty function having been registered for the route,
        // since calling one would throw.
        const auto factory = m_pageFactories.constFind(route);
        return factory != m_pageFactories.constEnd() && *factory ? (*factory)(*this) : nullptr;
    };
    if (isMacHost(m_host)) {
        // One pass at a time: a pass asked for while one runs is dropped.
        auto running = std::make_shared<bool>(false);
        shellDeps.extensionPass = [this, running]() -> QCoro::Task<> {
            if (*running) co_return;
            *running = true;
            QPointer<AppContext> self(this);
            // Every failure of the pass ends in the handler below, so the flag is still cleared
            // after it. Without that, one failed pass would have all later ones dropped.
            try {
                auto clientTask = m_session->getClient();
                std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
                RelayOptions relay;
                relay.text = [this](const QString& key, const TextVars& vars) { return t(locale(), key, vars); };
                relay.onProgress = [this](const QString& label) { m_status->notify(QStringLiteral("info"), label); };
                auto relaying = relayExtensionPending(m_host, client, relay);
                const RelayResult result = co_await relaying;
                if (self) {
                    m_status->refreshExtensionPending();
                    // One toast per pass, and success wins: with 3 uploaded and 1 failed the user
                    // reads about the 3. The failure text needs a pass that uploaded nothing.
                    if (result.uploaded > 0) {
                        m_status->notify(QStringLiteral("success"),
                                         t(locale(), QStringLiteral("toast.relayUploaded"), {{QStringLiteral("count"), result.uploaded}}));
                        // Refreshed first because loggedIn() is read right after it. The claim
                        // pass is silent, as the upload toast has already told the user about
                        // these files.
                        auto refreshing = m_status->refreshStatus();
                        co_await refreshing;
                        if (self && m_status->loggedIn()) m_binding->bindAllLocalRecordsOnLogin(true);
                    } else if (result.failed > 0) {
                        m_status->notify(QStringLiteral("error"),
                                         t(locale(), QStringLiteral("toast.relayFailed"), {{QStringLiteral("count"), result.failed}}));
                    }
                }
            } catch (...) {
            }
            *running = false;
        };
    }
    // Comes after the status store, binding and sign-in objects, because its dependencies hold
    // pointers to them.
    m_shell = new Shell(std::move(shellDeps), initialLocale, this);

    // With automatic replay off m_replayer stays null, which is why the other methods test it
    // before use.
    if (m_options.autoReplay) {
        QueueReplayer::Deps replay;
        replay.session = m_session.get();
        replay.status = m_status;
        replay.shell = m_shell;
        // A closed session is answered with a null pointer, where calling queue() straight away
        // would raise.
        replay.queue = [this]() -> OfflineQueue* {
            if (!m_session->isOpen()) return nullptr;
            return &queue();
        };
        replay.tickMs = m_options.replayTickMs;
        m_replayer = new QueueReplayer(std::move(replay), this);
        // Whatever can make a draft due or a replay possible has the replayer look again.
        connect(m_status, &StatusStore::loggedInChanged, m_replayer, &QueueReplayer::check);
        connect(m_status, &StatusStore::queueSizeChanged, m_replayer, &QueueReplayer::check);
        connect(m_status, &StatusStore::settingsSaved, m_replayer, &QueueReplayer::check);
        connect(m_shell, &Shell::queueChanged, m_replayer, &QueueReplayer::check);
        connect(m_replayer, &QueueReplayer::replayed, this, [this](const QueueFlushResult& result) {
            // A pass that only failed again changes nothing the user can act on: the queue page shows
            // the attempts, and a toast every few minutes would only interrupt.
            if (result.succeeded == 0 && result.settled == 0 && result.removalErrors.isEmpty() &&
                result.writeErrors.isEmpty())
                return;
            const ReplayOutcome outcome = replayOutcome(locale(), result);
            m_status->notify(outcome.kind, outcome.text);
        });
    }

    // The event log exists only when its environment variable is set and not empty.
    if (const QString eventLog = qEnvironmentVariable(kEventLogEnv); !eventLog.isEmpty())
        new EventLog(*this, eventLog, this);
    connect(&m_host, &HostCommands::deepLinkReceived, m_shell, &Shell::onDeepLink);
    connect(&m_host, &HostCommands::composeRequested, m_shell, &Shell::onComposeRequested);
    connect(&m_host, &HostCommands::signInRequested, m_shell, &Shell::beginSignIn);
    // The drop position is left out, since the shell takes the paths alone.
    connect(&m_host, &HostCommands::filesDropped, m_shell,
            [this](const QStringList& paths, std::optional<QPointF>) { m_shell->onFilesDropped(paths); });
    connect(&m_host, &HostCommands::fileDragChanged, m_shell, &Shell::setFileDragActive);
}

// Qt deletes child objects in the QObject base destructor, which runs after this class's own
// members, m_queue and m_session among them, are destroyed. Deleting the replayer by hand puts it
// ahead of them. With replay off the pointer is null and the delete does nothing.
AppContext::~AppContext() {
    // Before the queue and the session it works on.
    delete m_replayer;
}

// A second registration for the same route replaces the first.
void AppContext::registerPageModel(const QString& route, PageModelFactory factory) {
    m_pageFactories.insert(route, std::move(factory));
}

// The default covers the time inside the constructor when the shell is not made yet but the locale
// callbacks are already handed out.
QString AppContext::locale() const { return m_shell ? m_shell->uiLocale() : DEFAULT_UI_LOCALE; }

// Made once and then kept, so callers may hold the reference as long as the context lives. A
// failed call leaves m_queue empty, and a later call tries again once the folder is open.
OfflineQueue& AppContext::queue() {
    if (!m_queue) {
        if (!m_session->isOpen())
            throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("The data folder is not open"));
        m_queue = std::make_unique<OfflineQueue>(
            m_session->store(), [this] { return m_session->sealer(); }, m_options.now,
            core::ShareLogger{{}, [](const QString& event, const QVariantMap&) {
                                  std::fprintf(stderr, "[norv-share] %s\n", event.toUtf8().constData());
                              }, {}},
            [this](const QString& key) { return t(locale(), key); });
    }
    return *m_queue;
}

// A data folder that cannot be opened is reported but does not end the start-up: the shell still
// starts, so the window can show the error. The context may be destroyed during either wait, so
// self is tested after each before a member is used.
QCoro::Task<> AppContext::start() {
    QPointer<AppContext> self(this);
    try {
        auto opening = m_session->open();
        co_await opening;
    } catch (const core::NorvShareError& e) {
        if (self) m_status->notify(QStringLiteral("error"), errorMessage(m_shell->uiLocale(), e));
        std::fprintf(stderr, "[norv-share] cannot open the data folder: %s\n", e.message().toUtf8().constData());
    }
    if (!self) co_return;
    auto starting = m_shell->start();
    co_await starting;
    if (!self) co_return;
    // The notifications connect to their signals here, so a sign-in or replay that ends earlier
    // raises no desktop notification.
    startNotifications();
    // A first look at the queue; later ones are set off by the signals connected in the
    // constructor.
    if (m_replayer) m_replayer->check();
}

namespace {

// Opens a link from a notification; a failure is told in the window, as the pages' own openers do.
QCoro::Task<> openFromNotification(HostCommands* host, QPointer<StatusStore> status, QString url) {
    try {
        auto opening = host->openSharePage(url);
        co_await opening;
    } catch (...) {
        // The status store is held by a QPointer because it can be gone by the time the opening
        // fails. The host is a plain pointer and must outlive the wait.
        if (status) status->notify(QStringLiteral("error"), errorMessage(std::current_exception()));
    }
}

} // namespace

void AppContext::startNotifications() {
    // A second call must not build another object, or each event would be announced twice.
    if (m_notifications) return;
    DesktopNotifications::Deps deps;
    deps.locale = [this] { return locale(); };
    // Notifications count as switched on whenever the setting cannot be read, be it a closed
    // session or a failing load.
    deps.enabled = [this] {
        if (!m_session->isOpen()) return true;
        try {
            return m_session->settings().load().desktopNotifications;
        } catch (const core::NorvShareError&) {
            return true;
        }
    };
    // Without a test from the options, the window counts as in the background when the application
    // is not active or when none of its windows has the focus.
    deps.windowInBackground = m_options.windowInBackground ? m_options.windowInBackground : [] {
        return QGuiApplication::applicationState() != Qt::ApplicationActive || !QGuiApplication::focusWindow();
    };
    deps.copy = [](const QString& text) {
        // Written and read back: a clipboard that did not take the link is not reported as copied.
        QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
        // A process without a QGuiApplication has no clipboard, so the copy is reported as not
        // done.
        if (!clipboard) return false;
        clipboard->setText(text);
        return clipboard->text() == text;
    };
    deps.open = [this](const QString& url) { openFromNotification(&m_host, m_status, url); };
    m_notifications = new DesktopNotifications(std::move(deps),
                                               m_options.notificationBus.value_or(QDBusConnection::sessionBus()), this);
    connect(m_auth, &BrowserAuth::signedIn, m_notifications, &DesktopNotifications::signedIn);
    if (m_replayer)
        connect(m_replayer, &QueueReplayer::replayed, m_notifications, &DesktopNotifications::replayFinished);
}

} // namespace norv::app
