/*
 * Routes what reaches the window (navigation paths, deep links, dropped files) to a page, and
 * holds the state QML shows around the pages. Paths pass through navigate(), which reduces them to
 * a known route and signals it; deep links are offered to the sign-in code first, then parsed and
 * sent there. start() must run before links are handled: until its status refresh has ended,
 * onDeepLink() only queues them. Slow work runs in coroutines whose results come back as toasts or
 * signals. Since the shell may be destroyed while one waits, each holds a QPointer to it and tests
 * that before touching members again.
 */
#include "app/shell.h"

#include "app/binding.h"
#include "app/browser_auth.h"
#include "app/format.h"
#include "app/host_commands.h"
#include "app/session.h"
#include "app/status_store.h"
#include "core/error.h"
#include "core/url/url.h"

#include <QPointer>
#include <QRegularExpression>
#include <cstdio>

namespace norv::app {

namespace {

// The UTF-8 copy is a temporary that lives until fprintf returns, so the pointer into it stays
// valid for the call.
void logLine(const QString& text) { std::fprintf(stderr, "[norv-share] %s\n", text.toUtf8().constData()); }


} // namespace

// resolveRoute accepts only names in this list, so a page left out of it opens compose instead.
const QStringList& shellRoutes() {
    static const QStringList routes = {QStringLiteral("compose"), QStringLiteral("records"), QStringLiteral("links"),
                                       QStringLiteral("mem"),     QStringLiteral("devices"), QStringLiteral("queue"),
                                       QStringLiteral("admin"),   QStringLiteral("settings")};
    return routes;
}

// Cuts the query first, so that slashes before it count as trailing ones: "/history/?x=1" becomes
// "/history/", then "history", and gives "records". The comparison is case-sensitive, and an empty
// name falls through to compose.
QString resolveRoute(const QString& path) {
    QString name = path;
    const int query = name.indexOf(QLatin1Char('?'));
    if (query >= 0) name.truncate(query);
    while (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    if (name == QLatin1String("history")) return QStringLiteral("records");
    if (shellRoutes().contains(name)) return name;
    return QStringLiteral("compose");
}

QVariantMap routeQuery(const QString& path) {
    QVariantMap out;
    const int start = path.indexOf(QLatin1Char('?'));
    if (start < 0) return out;
    QString query = path.mid(start + 1);
    // Without this cut a fragment would become part of the last value: "/mem?tab=a#x" would give
    // "a#x".
    if (const int fragment = query.indexOf(QLatin1Char('#')); fragment >= 0) query.truncate(fragment);
    // QVariantMap::insert replaces an existing value, so the test is what makes the first of a
    // repeated name win: "?tab=a&tab=b" gives "a".
    for (const auto& [name, value] : core::url::parseFormUrlencoded(query.toUtf8()))
        if (!out.contains(name)) out.insert(name, value);
    return out;
}

QString deepLinkForDisplay(const QString& raw) {
    QString shown = raw;
    const int cut = shown.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0) shown.truncate(cut);
    QString clean;
    // Control and invisible format characters, such as line breaks and direction marks, become
    // spaces so that a link cannot break up or reorder the message around it. simplified() then
    // trims the ends and merges the runs of spaces this leaves.
    for (const QChar c : shown) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format || c.isSpace())
            clean += QLatin1Char(' ');
        else
            clean += c;
    }
    clean = clean.simplified();
    // Counted in UTF-16 units. If unit 100 is the first half of a surrogate pair, cutting there
    // would leave half a character, so 99 units are kept; with the ellipsis the result has at most
    // 101.
    if (clean.size() > 100) {
        int n = 100;
        if (clean.at(n - 1).isHighSurrogate()) --n;
        clean = clean.left(n) + QStringLiteral("…");
    }
    return clean;
}

Shell::Shell(Deps deps, QString initialLocale, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_locale(isUiLocale(initialLocale) ? initialLocale : DEFAULT_UI_LOCALE) {
    // The status store is the context object, so the connection ends with it and the captured
    // pointer is never used after its destruction.
    if (m_deps.status) connect(this, &Shell::queueChanged, m_deps.status, [status = m_deps.status] { status->refreshStatus(); });
}

void Shell::setComposeText(const QString& text) {
    // An equal text raises no signal, so a QML field bound in both directions does not set off an
    // endless round of updates.
    if (m_composeText == text) return;
    m_composeText = text;
    Q_EMIT composeTextChanged();
}

// Inside this class the name hides QObject::tr, so calls here read the text catalog and not Qt's
// translation files. An empty locale means the current one.
QString Shell::tr(const QString& key, const QVariantMap& vars, const QString& locale) const {
    return t(locale.isEmpty() ? m_locale : locale, key, textVarsFromMap(vars));
}

void Shell::navigate(const QString& path) {
    const QString route = resolveRoute(path);
    // routeChanged is raised only for a different page, while navigated below also fires for the
    // page already shown, so new parameters still reach it. m_route is set before either signal,
    // so handlers read the new page.
    if (route != m_route) {
        m_route = route;
        Q_EMIT routeChanged();
    }
    Q_EMIT navigated(route, routeQuery(path));
}

void Shell::applyLocale(const QString& locale) {
    // The host is told before the equality test, so it gets the language even when the interface
    // already uses it. Its failure is only logged and does not stop the interface from switching.
    if (m_deps.host) {
        try {
            m_deps.host->setAppLocale(locale);
        } catch (...) {
            logLine(QStringLiteral("set_app_locale failed"));
        }
    }
    if (locale == m_locale) return;
    m_locale = locale;
    Q_EMIT uiLocaleChanged();
}

void Shell::setLocale(const QString& locale) {
    if (!isUiLocale(locale)) return;
    // A toast shown now was worded in the language being left; what it said that matters stays on its
    // page, which speaks the new one.
    if (locale != m_locale && m_deps.status) m_deps.status->dismissToast();
    // Applied before it is stored, so the interface switches without waiting for the session. If
    // the save fails, the new language stays in use and the error is worded in it.
    applyLocale(locale);
    persistLocale(locale);
}

// The locale is taken by value: a reference could dangle once the coroutine waits and the caller
// has returned.
QCoro::Task<> Shell::persistLocale(QString locale) {
    QPointer<Shell> self(this);
    try {
        // Copied out of m_deps before the wait, so the load and save after it touch no member and
        // the choice is stored even if the shell is gone by then.
        AppSession* session = m_deps.session;
        auto opening = session->open();
        co_await opening;
        AppSettings settings = session->settings().load();
        if (settings.locale == locale) co_return;
        settings.locale = locale;
        session->settings().save(settings);
    } catch (...) {
        if (self && m_deps.status) m_deps.status->notify(QStringLiteral("error"), errorMessage(m_locale, std::current_exception()));
    }
}

QCoro::Task<> Shell::initLocale() {
    QPointer<Shell> self(this);
    try {
        AppSession* session = m_deps.session;
        auto opening = session->open();
        co_await opening;
        const QString stored = session->settings().load().locale;
        // Goes through applyLocale and not setLocale: the value was just read from the settings,
        // so there is nothing to store.
        if (self) applyLocale(stored);
    } catch (...) {
        // Background work logs and never shows its failures.
        logLine(QStringLiteral("locale sync failed"));
    }
}

// A QCoro task starts when called and runs on after its Task object is dropped. This wrapper
// therefore returns to QML at the first wait, and doSignIn has to catch its own failures, as
// nobody awaits it; signOut and confirmClose work the same way.
void Shell::beginSignIn() { doSignIn(); }

QCoro::Task<> Shell::doSignIn() {
    QPointer<Shell> self(this);
    try {
        auto starting = m_deps.auth->beginBrowserAuth();
        co_await starting;
        // Tells only that beginBrowserAuth has finished; loggedIn changes through the status
        // store's refresh, not here.
        if (self) m_deps.status->notify(QStringLiteral("info"), tr(QStringLiteral("compose.loginOpened")));
    } catch (...) {
        if (self) m_deps.status->notify(QStringLiteral("error"), errorMessage(m_locale, std::current_exception()));
    }
}

void Shell::signOut() { doSignOut(); }

QCoro::Task<> Shell::doSignOut() {
    QPointer<Shell> self(this);
    try {
        auto signingOut = m_deps.auth->signOut();
        co_await signingOut;
        if (self) m_deps.status->notify(QStringLiteral("info"), tr(QStringLiteral("settings.loggedOut")));
    } catch (...) {
        if (self) m_deps.status->notify(QStringLiteral("error"), errorMessage(m_locale, std::current_exception()));
    }
}

void Shell::setAdminEntry(bool shown) {
    if (m_adminEntry == shown) return;
    m_adminEntry = shown;
    Q_EMIT adminEntryChanged();
}

QObject* Shell::pageModel(const QString& route) {
    // Looks for the entry and not for a non-null value, because a page without a view-model is
    // stored as null too. That keeps makePageModel to one call per route.
    if (const auto it = m_pageModels.constFind(route); it != m_pageModels.constEnd()) return it.value();
    QObject* model = m_deps.makePageModel ? m_deps.makePageModel(route) : nullptr;
    // Parented: the QML engine never collects an object that has a parent.
    if (model) model->setParent(this);
    m_pageModels.insert(route, model);
    return model;
}

// Asks only the view-models pageModel has made so far. A model without the property yields an
// invalid QVariant, which reads as false, so other pages need not declare it.
QString Shell::busyWork() const {
    // The pages that run long work say so through these properties (compose: sending, queue: flushing).
    for (QObject* model : m_pageModels) {
        if (!model) continue;
        if (model->property("sending").toBool()) return QStringLiteral("publishing");
    }
    // A second pass, because QHash has no fixed order: with a single loop the answer would depend
    // on chance when one page sends and another flushes. This way "publishing" wins.
    for (QObject* model : m_pageModels) {
        if (model && model->property("flushing").toBool()) return QStringLiteral("replaying");
    }
    return {};
}

void Shell::confirmClose() { askToClose(); }

QCoro::Task<> Shell::askToClose() {
    const QString work = busyWork();
    if (m_askingToClose) co_return;
    // Answered after the close request that asked has been refused: a close from inside the window's
    // own closing handler would be undone by it.
    const auto confirmLater = [this] { QMetaObject::invokeMethod(this, &Shell::closeConfirmed, Qt::QueuedConnection); };
    // With nothing running there is no question to ask, but the answer still comes as
    // closeConfirmed.
    if (work.isEmpty()) {
        confirmLater();
        co_return;
    }
    QPointer<Shell> self(this);
    // Set before the wait, since a second confirmClose() can arrive while the dialog is open.
    m_askingToClose = true;
    ConfirmRequest request;
    request.title = appName(m_locale);
    request.text = tr(work == QLatin1String("publishing") ? QStringLiteral("app.closePublishing") : QStringLiteral("app.closeReplaying"));
    request.okText = tr(QStringLiteral("app.quitAnyway"));
    request.cancelText = tr(QStringLiteral("common.cancel"));
    bool yes = false;
    try {
        auto asking = m_deps.host->confirm(request);
        yes = co_await asking;
    } catch (...) {
        // A question that could not be asked counts as a no, so the running work is not cut short.
        yes = false;
    }
    // Must come before the next lines: both the flag and confirmLater, which captured this, need a
    // living shell.
    if (!self) co_return;
    m_askingToClose = false;
    if (yes) confirmLater();
}

void Shell::setFileDragActive(bool active) {
    if (m_fileDragActive == active) return;
    m_fileDragActive = active;
    Q_EMIT fileDragActiveChanged();
}

void Shell::clearComposeFiles() {
    if (m_composeFiles.isEmpty()) return;
    m_composeFiles.clear();
    Q_EMIT composeFilesChanged();
}

QCoro::Task<> Shell::start() {
    // The flag is set before the first wait, so a second call returns at once even while the first
    // is still running.
    if (m_started) co_return;
    m_started = true;
    Q_EMIT startedChanged();
    QPointer<Shell> self(this);

    // Not awaited: the stored language is fetched alongside, and a slow or failing session does
    // not hold up the rest.
    initLocale();
    auto refreshing = m_deps.status->refreshStatus();
    co_await refreshing;
    if (!self) co_return;
    // Read only after the refresh, because loggedIn() is false until a refresh has set it.
    if (m_deps.status->loggedIn() && m_deps.binding) m_deps.binding->bindAllLocalRecordsOnLogin(true);
    m_deps.status->refreshExtensionPending();

    // Deep links that came while the window was loading are delivered now, in order.
    m_subscribed = true;
    // m_subscribed is already true here, so a link arriving during the loop is handled directly.
    // Each link is copied and removed before it is handled, as pop_front ends the reference to it.
    // Handlers are started in order but not awaited, and self is tested each round because one may
    // lead to the shell's destruction.
    while (self && !m_buffered.empty()) {
        const QString link = m_buffered.front();
        m_buffered.pop_front();
        handleDeepLink(link);
    }
    if (self && m_deps.extensionPass) m_deps.extensionPass();
}

void Shell::onDeepLink(const QString& raw) {
    if (raw.isEmpty()) return;
    if (!m_subscribed) {
        // A link of exactly 16,384 characters is kept, a longer one dropped. With 16 links waiting
        // the 17th is lost and the older ones stay. The log line leaves the link out, as its query
        // may carry the user's text.
        if (raw.size() > kDeepLinkMaxChars || static_cast<int>(m_buffered.size()) >= kDeepLinkBufferMax) {
            logLine(QStringLiteral("deep link dropped while starting"));
            return;
        }
        m_buffered.push_back(raw);
        return;
    }
    handleDeepLink(raw);
}

void Shell::onComposeRequested() { navigate(QStringLiteral("/compose")); }

void Shell::onFilesDropped(const QStringList& paths) {
    if (paths.isEmpty()) return;
    navigate(QStringLiteral("/compose"));
    // Appended, so several drops add up until clearComposeFiles(). The page is opened first, so it
    // is the current one when composeFilesChanged arrives.
    m_composeFiles += paths;
    Q_EMIT composeFilesChanged();
}

QCoro::Task<> Shell::handleDeepLink(QString raw) {
    QPointer<Shell> self(this);
    // The sign-in code sees each link first; one it consumes is not routed to a page as well.
    if (m_deps.auth) {
        auto authTask = m_deps.auth->handleAuthDeepLink(raw);
        const bool consumed = co_await authTask;
        if (consumed || !self) co_return;
    }
    const std::optional<core::url::Url> url = core::url::parse(raw);
    // An unreadable link leaves the current page as it is and shows only its shortened form.
    if (!url) {
        m_deps.status->notify(QStringLiteral("error"),
                              tr(QStringLiteral("toast.deepLinkUnknown"), {{QStringLiteral("url"), deepLinkForDisplay(raw)}}));
        co_return;
    }
    QString hint = url->host.value_or(QString());
    if (hint.isEmpty()) {
        hint = url->hasOpaquePath() ? *url->opaquePath : url->pathname();
        while (hint.startsWith(QLatin1Char('/')))
            hint.remove(0, 1);
    }
    const core::url::FormPairs query =
        url->query ? core::url::parseFormUrlencoded(url->query->toUtf8()) : core::url::FormPairs{};
    // Gives the first value of a repeated name, as routeQuery does. A name without a value is
    // present with an empty text, so a bare "?id" counts as having an id.
    const auto param = [&query](const QString& name) -> std::optional<QString> {
        for (const auto& [k, v] : query)
            if (k == name) return v;
        return std::nullopt;
    };
    if (hint == QLatin1String("share") || hint == QLatin1String("s") || param(QStringLiteral("id"))) {
        navigate(QStringLiteral("/records"));
        m_deps.status->notify(QStringLiteral("info"), tr(QStringLiteral("toast.deepLinkRecords")));
        co_return;
    }
    // Unknown targets open compose as well, but only the two targets below may fill in text.
    navigate(QStringLiteral("/compose"));
    if (hint == QLatin1String("compose") || hint == QLatin1String("share-text")) {
        const std::optional<QString> text = param(QStringLiteral("text"));
        // A link never discards what the user has typed.
        if (text && !text->isEmpty() && m_composeText.trimmed().isEmpty()) setComposeText(*text);
    }
}

} // namespace norv::app
