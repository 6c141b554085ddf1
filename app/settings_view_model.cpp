/*
 * Keeps an editable copy of the stored settings for the settings page, together with the sign-in
 * state and the plan's entitlements. Shell's route decides whether the page is active; becoming
 * active refreshes the login status, then reads the token state and the plan. Edits change only
 * the form in memory until a save normalizes it, asks first if the service change would end the
 * sign-in, and hands the record to the session. The asynchronous methods can outlive the object,
 * so they hold a QPointer to it and test that before touching members after a suspension.
 * Generation counters drop token and plan answers that a newer request has overtaken.
 */
#include "app/settings_view_model.h"

#include "app/app_context.h"
#include "app/format.h"
#include "app/i18n.h"
#include "core/auth.h"
#include "core/share_client.h"
#include "core/text.h"

#include <QDateTime>
#include <algorithm>
#include <QLocale>
#include <QPointer>
#include <QVariantMap>

namespace norv::app {

namespace {

// Compared with Shell::route(); the page counts as active exactly while the two are equal.
const QString kRoute = QStringLiteral("settings");

// Used amount beside its limit: 3 with a limit of 10 gives "3 / 10". A missing limit puts the
// catalog's word for unlimited after the slash, while a limit of 0 is still printed as 0.
QString countOf(const QString& locale, std::int64_t used, const std::optional<std::int64_t>& limit) {
    const QString bound = limit ? QString::number(*limit) : t(locale, QStringLiteral("common.unlimited"));
    return QString::number(used) + QStringLiteral(" / ") + bound;
}

// Absent days mean no limit and are worded so; they are not the same as 0 days, which goes through
// the unit text like any other count.
QString daysOf(const QString& locale, const std::optional<std::int64_t>& days) {
    if (!days) return t(locale, QStringLiteral("common.unlimited"));
    return t(locale, QStringLiteral("unit.days"), {{QStringLiteral("count"), static_cast<qlonglong>(*days)}});
}

} // namespace

// Reduces the account answer to what the panel shows. A usage entry the service left out keeps the
// struct's defaults, 0 used and no limit, so countOf() later shows it as 0 of unlimited.
PlanEntitlements entitlementsFromMe(const core::MeResponse& me) {
    PlanEntitlements plan;
    plan.plan = me.plan;
    // An empty name is treated as no name, so planRows() does not have to handle a blank text
    // beside the plan.
    if (me.planName && !me.planName->isEmpty()) plan.planName = me.planName;
    if (const auto docs = me.usage.constFind(QStringLiteral("docs")); docs != me.usage.constEnd()) {
        plan.docsUsed = docs->used;
        plan.docsLimit = docs->limit;
    }
    if (const auto links = me.usage.constFind(QStringLiteral("links")); links != me.usage.constEnd()) {
        plan.linksUsed = links->used;
        plan.linksLimit = links->limit;
    }
    plan.docFileSizeMB = me.planLimits.docFileSizeMB;
    plan.docMaxExpDays = me.planLimits.docMaxExpDays;
    plan.linkMaxExpirationDays = me.planLimits.linkMaxExpirationDays;
    // Shown as the service wrote it, unless it carries control or direction characters (which could make
    // it read as another address) or is too long to be one.
    const QString email = me.raw.value(QStringLiteral("email")).toString().trimmed();
    // trimmed() removes white space only at the ends, so a line break or a right-to-left override
    // inside the text is still found here. One such character drops the whole address; it is not
    // shortened or repaired.
    const bool plain = std::none_of(email.cbegin(), email.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    });
    if (!email.isEmpty() && email.size() <= 254 && plain) plan.email = email;
    return plan;
}

// The client is taken by value: the coroutine's own shared pointer keeps it alive across both
// waits, even if the session replaces its client meanwhile.
QCoro::Task<std::optional<PlanEntitlements>> fetchEntitlements(std::shared_ptr<core::NorvShareClient> client,
                                                              core::CancelToken cancel) {
    std::optional<QString> token;
    // A client without a token provider ends up like one whose provider gives nothing or an empty
    // text: the token stays unset and the function returns before getAccount(). The cancel token
    // reaches only that request, not the token lookup.
    if (client->config().tokenProvider) {
        auto tokenTask = client->config().tokenProvider();
        token = co_await tokenTask;
    }
    if (!token || token->isEmpty()) co_return std::nullopt;
    auto meTask = client->getAccount(cancel);
    const core::MeResponse me = co_await meTask;
    std::optional<PlanEntitlements> plan = entitlementsFromMe(me);
    co_return plan;
}

// Only the first character is changed, so "proPlus" becomes "ProPlus". An empty id stays empty.
QString planLabel(const QString& locale, const QString& plan) {
    if (plan == QLatin1String("hobby")) return t(locale, QStringLiteral("settings.plan.hobby"));
    if (plan.isEmpty()) return plan;
    return plan.left(1).toUpper() + plan.mid(1);
}

QList<PlanRow> planRows(const QString& locale, const PlanEntitlements& plan) {
    // The label is built first because the test for a redundant name compares against it as well
    // as against the raw plan id. With plan "pro", the name "Pro" is dropped, but "Pro Annual" is
    // kept, since the label "Pro" does not contain it.
    const QString label = planLabel(locale, plan.plan);
    // A display name that only repeats the plan ("Hobby" beside "Hobby (free)") is not shown twice.
    const bool nameAddsNothing = plan.planName && (plan.planName->compare(plan.plan, Qt::CaseInsensitive) == 0 ||
                                                   label.contains(*plan.planName, Qt::CaseInsensitive));
    const QString planText = plan.planName && !nameAddsNothing ? t(locale, QStringLiteral("settings.planWithName"),
                                               {{QStringLiteral("plan"), label}, {QStringLiteral("name"), *plan.planName}})
                                           : label;
    const QString fileLimit = plan.docFileSizeMB ? QString::number(*plan.docFileSizeMB) + QStringLiteral(" MB")
                                                 : t(locale, QStringLiteral("common.unlimited"));
    // The order here is the order on the page; planRowsList() passes the rows on unchanged.
    return {
        {t(locale, QStringLiteral("settings.planField")), planText},
        {t(locale, QStringLiteral("settings.docsUsed")), countOf(locale, plan.docsUsed, plan.docsLimit)},
        {t(locale, QStringLiteral("settings.linksUsed")), countOf(locale, plan.linksUsed, plan.linksLimit)},
        {t(locale, QStringLiteral("settings.docFileLimit")), fileLimit},
        {t(locale, QStringLiteral("settings.docMaxExpiry")), daysOf(locale, plan.docMaxExpDays)},
        {t(locale, QStringLiteral("settings.linkMaxExpiry")), daysOf(locale, plan.linkMaxExpirationDays)},
    };
}

// Works on a copy, so an address that fails to normalize raises before anything is stored and
// leaves the form as typed.
AppSettings settingsToSave(const AppSettings& form, const QString& currentLocale) {
    AppSettings out = form;
    out.apiBase = normalizeApiBase(form.apiBase);
    out.memApiBase = normalizeMemApiBase(form.memApiBase);
    // Turns an empty field back into the default endpoint. This is the counterpart of setForm(),
    // which empties the field when the stored value is that default.
    out.refreshUrl = normalizeRefreshUrl(form.refreshUrl);
    out.appName = core::trimmed(form.appName);
    if (out.appName.isEmpty()) out.appName = APP_CANONICAL_NAME;
    // The language switch of this page stores the language itself; the form's copy may be older.
    out.locale = isUiLocale(currentLocale) ? currentLocale : form.locale;
    // A retention that is not among the presets is replaced by the default of 604,800 seconds,
    // which is 7 × 86,400, or seven days.
    if (!isExpiresPreset(out.defaultExpiresIn)) out.defaultExpiresIn = DEFAULT_EXPIRES_IN;
    return out;
}

SettingsViewModel::SettingsViewModel(AppContext& context, QObject* parent) : QObject(parent), m_context(context) {
    // The connections are made before the form is loaded and the first route is read, so a change
    // announced during either is not missed.
    Shell* shell = m_context.shell();
    connect(shell, &Shell::routeChanged, this, [this, shell] { setActive(shell->route() == kRoute); });
    connect(shell, &Shell::uiLocaleChanged, this, &SettingsViewModel::textsChanged);
    // The account text depends on the login state even while the page is hidden, so it is
    // announced in both cases. Token and plan are fetched only for an active page; a hidden one
    // catches up in show().
    connect(m_context.status(), &StatusStore::loggedInChanged, this, [this] {
        Q_EMIT textsChanged();
        if (m_active) reload();
    });
    loadForm();
    // routeChanged reports later changes only, so a page created while its route is already open
    // has to be activated here.
    setActive(shell->route() == kRoute);
}

QString SettingsViewModel::locale() const { return m_context.locale(); }

// Fills the form once the session has opened its store. A failure is shown as the save error, the
// page's place for trouble with the stored settings.
void SettingsViewModel::loadForm() {
    QPointer<SettingsViewModel> self(this);
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine frame, whereas captures would live in the lambda object, which is
    // destroyed at the end of this statement while the coroutine may still be waiting.
    [](QPointer<SettingsViewModel> self, AppSession* session) -> QCoro::Task<> {
        try {
            auto opening = session->open();
            co_await opening;
            if (!self) co_return;
            const AppSettings stored = session->settings().load();
            // Typing that began before the store answered is kept.
            if (!self->m_formEdited) self->setForm(stored);
            self->m_formLoaded = true;
        } catch (const std::exception& e) {
            if (self) self->setSaveError(errorMessage(e));
        }
    }(self, &m_context.session());
}

// Replaces the whole form without marking it as edited; loadForm() and doSave() use it for values
// that did not come from typing.
void SettingsViewModel::setForm(const AppSettings& stored) {
    AppSettings form = stored;
    // The default refresh endpoint follows the service address: the field stays empty and its
    // placeholder names the endpoint in use; saving it empty keeps it following.
    if (form.refreshUrl == DEFAULT_REFRESH_URL()) form.refreshUrl.clear();
    // Compared after the refresh address was cleared, so a stored default and an already empty
    // field count as equal and no change is announced.
    if (m_form == form) return;
    m_form = form;
    Q_EMIT formChanged();
}

// The form holds seconds while the selector needs a position, so the value is looked up in the
// presets. A value that matches none selects the second entry without changing the form.
int SettingsViewModel::expiresIndex() const {
    const auto& presets = EXPIRES_PRESETS();
    for (int i = 0; i < presets.size(); ++i)
        if (presets.at(i).seconds == m_form.defaultExpiresIn) return i;
    return 1;
}

// The form's setters share this shape. An equal value returns early, so a binding that writes back
// what it just read neither marks the form as edited nor starts another round of signals. The
// edited mark keeps loadForm() from replacing what was typed, and the text stays unnormalized
// until a save.
void SettingsViewModel::setApiBase(const QString& value) {
    if (m_form.apiBase == value) return;
    m_formEdited = true;
    m_form.apiBase = value;
    Q_EMIT formChanged();
}

void SettingsViewModel::setMemApiBase(const QString& value) {
    if (m_form.memApiBase == value) return;
    m_formEdited = true;
    m_form.memApiBase = value;
    Q_EMIT formChanged();
}

// Read again on each formChanged, so it follows the service address while that is being typed. The
// address goes through the normalization a save would use, which raises for an incomplete one.
QString SettingsViewModel::refreshPlaceholder() const {
    try {
        return core::endpointsFor(normalizeApiBase(m_form.apiBase)).refreshUrl;
    } catch (const std::exception&) {
        // An address still being typed: the placeholder stays the default until it reads as one.
        return DEFAULT_REFRESH_URL();
    }
}

void SettingsViewModel::setRefreshUrl(const QString& value) {
    if (m_form.refreshUrl == value) return;
    m_formEdited = true;
    m_form.refreshUrl = value;
    Q_EMIT formChanged();
}

void SettingsViewModel::setAppName(const QString& value) {
    if (m_form.appName == value) return;
    m_formEdited = true;
    m_form.appName = value;
    Q_EMIT formChanged();
}

void SettingsViewModel::setExpiresIndex(int index) {
    const auto& presets = EXPIRES_PRESETS();
    // Selectors commonly report -1 for no selection; that and positions past the end leave the
    // form unchanged.
    if (index < 0 || index >= presets.size()) return;
    if (m_form.defaultExpiresIn == presets.at(index).seconds) return;
    m_formEdited = true;
    m_form.defaultExpiresIn = presets.at(index).seconds;
    Q_EMIT formChanged();
}

void SettingsViewModel::setAutoReplay(bool value) {
    if (m_form.autoReplay == value) return;
    m_formEdited = true;
    m_form.autoReplay = value;
    Q_EMIT formChanged();
}

void SettingsViewModel::setDesktopNotifications(bool value) {
    if (m_form.desktopNotifications == value) return;
    m_formEdited = true;
    m_form.desktopNotifications = value;
    Q_EMIT formChanged();
}

QVariantList SettingsViewModel::expiresOptions() const {
    QVariantList out;
    // The entries keep the order of the presets, because expiresIndex() and setExpiresIndex() use
    // positions in that list. The cast picks a type QVariant stores directly on platforms where
    // std::int64_t is a plain long.
    for (const ExpiresPreset& preset : EXPIRES_PRESETS())
        out.append(QVariantMap{{QStringLiteral("seconds"), static_cast<qlonglong>(preset.seconds)},
                               {QStringLiteral("label"), t(locale(), preset.labelKey)}});
    return out;
}

// The names are asked for by language code alone, not by the current interface language, which is
// why the property can be constant.
QVariantList SettingsViewModel::languages() const {
    QVariantList out;
    for (const QString& code : UI_LOCALES)
        out.append(QVariantMap{{QStringLiteral("code"), code}, {QStringLiteral("name"), uiLanguageName(code)}});
    return out;
}

// Moving between two other routes changes nothing here. The flag is set before show() runs,
// because the login handler tests it when show() brings news of a changed sign-in.
void SettingsViewModel::setActive(bool active) {
    if (m_active == active) return;
    m_active = active;
    Q_EMIT activeChanged();
    if (active) show();
}

QCoro::Task<> SettingsViewModel::show() {
    QPointer<SettingsViewModel> self(this);
    try {
        HostCommands& host = m_context.host();
        QString platform;
        try {
            platform = host.getPlatform();
        } catch (...) {
            // Without an answer the tag names the desktop host alone.
        }
        // The platform appears only inside runtimeLabel(), which is computed on reading, so texts
        // are announced again only when it differs.
        if (platform != m_platform) {
            m_platform = platform;
            Q_EMIT textsChanged();
        }
        StatusStore* status = m_context.status();
        // Remembered before the refresh to tell the two cases apart afterwards. If the state
        // flips, loggedInChanged has already led to a reload, and a second one here would request
        // token and plan twice.
        const bool before = status->loggedIn();
        auto refreshing = status->refreshStatus();
        co_await refreshing;
        if (!self) co_return;
        // A change of the sign-in state reloads through its own signal.
        if (status->loggedIn() == before) reload();
    } catch (...) {
    }
}

// Starts both reads without waiting for either. They are independent, and each has its own
// generation counter, so repeated calls are harmless: the newest answer wins.
void SettingsViewModel::reload() {
    readTokenState();
    loadEntitlements();
}

// Gathers the outcome in local variables and writes the members together at the end, so
// accountStatus() never sees a new state with an old expiry time or error.
QCoro::Task<> SettingsViewModel::readTokenState() {
    QPointer<SettingsViewModel> self(this);
    // Each call takes the next number. If call 1 is still waiting when call 2 starts, the counter
    // stands at 2 when call 1 resumes, and its answer is dropped as outdated.
    const quint64 generation = ++m_tokenGeneration;
    TokenState state = TokenState::SignedOut;
    std::int64_t expiresAt = 0;
    QString failure;
    try {
        auto authTask = m_context.session().getAuth();
        // From here to the final check only locals are used, so the waits in between need no test
        // of self. The shared pointer keeps the auth object alive meanwhile.
        std::shared_ptr<core::NorvAuth> auth = co_await authTask;
        auto tokensTask = auth->getTokens();
        const std::optional<core::AuthTokens> tokens = co_await tokensTask;
        if (!tokens) {
            state = TokenState::SignedOut;
        } else if (tokens->expiresAt) {
            state = TokenState::Expires;
            expiresAt = *tokens->expiresAt;
        } else {
            state = TokenState::LongLived;
        }
    } catch (...) {
        state = TokenState::Error;
        failure = errorMessage(std::current_exception());
    }
    if (!self || generation != m_tokenGeneration) co_return;
    m_tokenState = state;
    m_tokenExpiresAt = expiresAt;
    m_tokenError = failure;
    // The token state has no signal of its own; the page sees it through accountStatus, which is
    // announced with the texts.
    Q_EMIT textsChanged();
}

// Moves the plan panel through its states: "loggedOut" without a request, "loading" while waiting,
// then "idle" with a plan, "unavailable" when the client has no access token, or "error" with a
// message.
QCoro::Task<> SettingsViewModel::loadEntitlements() {
    QPointer<SettingsViewModel> self(this);
    // Counted up before the login test, so that signing out also invalidates a request still under
    // way and its late answer cannot put the old plan back.
    const quint64 generation = ++m_planGeneration;
    if (!m_context.status()->loggedIn()) {
        setPlan(QStringLiteral("loggedOut"), std::nullopt, QString());
        co_return;
    }
    // Clears the previous plan as well, so neither its rows nor its e-mail address stay visible
    // while another account may be loading.
    setPlan(QStringLiteral("loading"), std::nullopt, QString());
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        // Checked after each wait and again in the handler, because setPlan() writes members at
        // once and does not test for itself whether the object is alive or the answer current.
        if (!self || generation != m_planGeneration) co_return;
        auto fetching = fetchEntitlements(client);
        const std::optional<PlanEntitlements> plan = co_await fetching;
        if (!self || generation != m_planGeneration) co_return;
        if (plan)
            setPlan(QStringLiteral("idle"), plan, QString());
        else
            setPlan(QStringLiteral("unavailable"), std::nullopt, QString());
    } catch (...) {
        if (!self || generation != m_planGeneration) co_return;
        setPlan(QStringLiteral("error"), std::nullopt, errorMessage(std::current_exception()));
    }
}

// Sets state, plan and error as one unit before any signal goes out, so a reader never finds a
// mixture.
void SettingsViewModel::setPlan(const QString& state, std::optional<PlanEntitlements> plan, const QString& error) {
    m_planState = state;
    m_plan = std::move(plan);
    m_planError = error;
    Q_EMIT planChanged();
    // planRows and accountStatus are announced through textsChanged, so planChanged alone would
    // leave the rows and the e-mail address stale.
    Q_EMIT textsChanged();
}

// The three known platform ids are looked up in the catalog, "linux" as app.platform.linux;
// another id is shown as the host gave it. Until a platform is known, only the host mode is named.
QString SettingsViewModel::runtimeLabel() const {
    const QString mode = t(locale(), QStringLiteral("runtime.host"));
    if (m_platform.isEmpty()) return mode;
    const QString key = QStringLiteral("app.platform.") + m_platform;
    const QString platform = (m_platform == QLatin1String("windows") || m_platform == QLatin1String("macos") ||
                              m_platform == QLatin1String("linux"))
                                 ? t(locale(), key)
                                 : m_platform;
    return t(locale(), QStringLiteral("runtime.mode"), {{QStringLiteral("mode"), mode}, {QStringLiteral("platform"), platform}});
}

QString SettingsViewModel::accountStatus() const {
    const QString lang = locale();
    const QString signedIn = t(lang, m_context.status()->loggedIn() ? QStringLiteral("common.signedIn")
                                                                    : QStringLiteral("common.signedOut"));
    // Signed out is one fact, said once.
    if (!m_context.status()->loggedIn() || m_tokenState == TokenState::SignedOut)
        return t(lang, QStringLiteral("common.signedOut"));
    QString token;
    switch (m_tokenState) {
    case TokenState::Unread:
        token = t(lang, QStringLiteral("settings.tokenUnset"));
        break;
    case TokenState::SignedOut:
        token = t(lang, QStringLiteral("common.signedOut"));
        break;
    case TokenState::Expires: {
        // What expires is the access token, which the sign-in renews by itself, not the account.
        const QLocale conventions(localeTag(lang));
        // The expiry is kept in milliseconds since the epoch and shown in local time, written by
        // the conventions of the interface language rather than those of the system.
        const QString time = conventions.toString(QDateTime::fromMSecsSinceEpoch(m_tokenExpiresAt), QLocale::ShortFormat);
        token = t(lang, QStringLiteral("settings.tokenRenews"), {{QStringLiteral("time"), time}});
        break;
    }
    case TokenState::LongLived:
        token = t(lang, QStringLiteral("settings.tokenLongLived"));
        break;
    case TokenState::Error:
        token = m_tokenError;
        break;
    }
    // The account by its e-mail address, once the service has named it.
    const QString account = m_plan && m_plan->email ? QStringLiteral(" · ") + *m_plan->email : QString();
    // The address part brings its own separator, so without a known address the line has two parts
    // and not an empty middle one.
    return signedIn + account + QStringLiteral(" · ") + token;
}

QVariantList SettingsViewModel::planRowsList() const {
    QVariantList out;
    // Both tests are needed: a new object starts as "idle" before any plan was fetched.
    if (m_planState != QLatin1String("idle") || !m_plan) return out;
    for (const PlanRow& row : planRows(locale(), *m_plan))
        out.append(QVariantMap{{QStringLiteral("label"), row.label}, {QStringLiteral("value"), row.value}});
    return out;
}

void SettingsViewModel::setSaving(bool value) {
    if (m_saving == value) return;
    m_saving = value;
    Q_EMIT savingChanged();
}

void SettingsViewModel::setSaveError(const QString& error) {
    if (m_saveError == error) return;
    m_saveError = error;
    Q_EMIT saveErrorChanged();
}

// Starts the work and returns at once. A QCoro task begins running when called and continues after
// its handle is dropped; code that needs the end awaits doSave() instead.
void SettingsViewModel::save() { doSave(); }

QCoro::Task<> SettingsViewModel::doSave() {
    // The flag stays set while the confirmation is open too, so a second press during the question
    // is ignored.
    if (m_saving) co_return;
    QPointer<SettingsViewModel> self(this);
    StatusStore* status = m_context.status();
    setSaving(true);
    setSaveError(QString());
    try {
        // The settings can be read only through an opened session, so this wait comes before the
        // comparison with the stored service below.
        auto opening = m_context.session().open();
        co_await opening;
        if (!self) co_return;
        AppSettings form = m_form;
        // A form whose stored copy never arrived has no device identity of its own to write.
        if (!m_formLoaded) form.deviceId = m_context.session().settings().load().deviceId;
        const AppSettings record = settingsToSave(form, locale());
        // Another service ends the sign-in (it belongs to the service that issued it): say so first.
        if (status->loggedIn() && originOf(m_context.session().settings().load().apiBase) != originOf(record.apiBase)) {
            // Origins are compared, meaning scheme, host and port in lower case: a different port
            // asks the question, a different path alone does not.
            const QString lang = locale();
            ConfirmRequest request;
            request.title = norv::app::appName(lang);
            request.text = t(lang, QStringLiteral("settings.serviceChangeSignsOut"));
            request.okText = t(lang, QStringLiteral("settings.serviceChangeConfirm"));
            request.cancelText = t(lang, QStringLiteral("common.cancel"));
            auto asking = m_context.host().confirm(request);
            const bool yes = co_await asking;
            if (!self) co_return;
            if (!yes) {
                // This exit leaves before the reset at the end of the method, so it has to release
                // the flag itself. Nothing was stored, and the form still holds the typed values.
                setSaving(false);
                co_return;
            }
        }
        auto saving = m_context.session().saveSettings(record);
        co_await saving;
        if (!self) co_return;
        // Only now, with the record on disk, does the form show what was stored.
        setForm(record);
        // Reset only after the save succeeded; a failed one leaves the form marked as edited.
        m_formEdited = false;
        m_formLoaded = true;
        Q_EMIT status->settingsSaved();
        // The login status is read again because the saved record may point to another service.
        auto refreshing = status->refreshStatus();
        co_await refreshing;
        if (!self) co_return;
        status->notify(QStringLiteral("success"), t(locale(), QStringLiteral("settings.saved")));
    } catch (...) {
        if (!self) co_return;
        // The form keeps what the user typed, so nothing is lost and the error can be corrected.
        const QString message = errorMessage(std::current_exception());
        setSaveError(message);
        status->notify(QStringLiteral("error"), message);
    }
    // Reached after success and after a reported error alike, so the page can save again in either
    // case.
    setSaving(false);
}

void SettingsViewModel::signIn() { doSignIn(); }

// The busy flag covers only the start of the browser sign-in. The page learns of a changed login
// later, through the loggedInChanged connection made in the constructor.
QCoro::Task<> SettingsViewModel::doSignIn() {
    if (m_loginBusy) co_return;
    QPointer<SettingsViewModel> self(this);
    StatusStore* status = m_context.status();
    m_loginBusy = true;
    Q_EMIT loginBusyChanged();
    try {
        auto starting = m_context.auth()->beginBrowserAuth();
        co_await starting;
        if (!self) co_return;
        status->notify(QStringLiteral("info"), t(locale(), QStringLiteral("settings.loginOpened")));
    } catch (...) {
        if (!self) co_return;
        status->notify(QStringLiteral("error"), errorMessage(std::current_exception()));
    }
    m_loginBusy = false;
    Q_EMIT loginBusyChanged();
}

void SettingsViewModel::signOut() { doSignOut(); }

// Waits for sign-out, token state and plan in turn, so the notice appears once the page shows the
// new state. If loggedInChanged has already started a reload, the generation counters let these
// later reads win.
QCoro::Task<> SettingsViewModel::doSignOut() {
    if (m_signingOut) co_return;
    QPointer<SettingsViewModel> self(this);
    StatusStore* status = m_context.status();
    m_signingOut = true;
    Q_EMIT signingOutChanged();
    try {
        auto signingOut = m_context.auth()->signOut();
        co_await signingOut;
        if (!self) co_return;
        auto reading = readTokenState();
        co_await reading;
        if (!self) co_return;
        auto loading = loadEntitlements();
        co_await loading;
        if (!self) co_return;
        status->notify(QStringLiteral("info"), t(locale(), QStringLiteral("settings.loggedOut")));
    } catch (...) {
        // Errors of the two reads do not arrive here, since those methods turn them into their own
        // error states; this reports a failed sign-out.
        if (!self) co_return;
        status->notify(QStringLiteral("error"), errorMessage(std::current_exception()));
    }
    m_signingOut = false;
    Q_EMIT signingOutChanged();
}

// Ignores unknown codes and the language already in use. The form's own locale is left alone,
// since settingsToSave() takes the current language instead.
void SettingsViewModel::setLanguage(const QString& locale) {
    if (!isUiLocale(locale) || locale == this->locale() || m_languageBusy) return;
    // Set around the call so that a handler of the change which calls setLanguage() again is
    // turned away.
    m_languageBusy = true;
    Q_EMIT languageBusyChanged();
    m_context.shell()->setLocale(locale);
    m_languageBusy = false;
    Q_EMIT languageBusyChanged();
}

} // namespace norv::app
