/*
 * Turns user actions on short links into service calls and keeps the state the screen reads: the
 * list, one open detail with its statistics, and the create, edit, expiry, renew and delete
 * panels. An action typically starts a coroutine that checks its input, sets a busy flag, awaits a
 * client, applies the answer and emits signals. Loads that can be overtaken carry a generation
 * number, and an outdated answer is dropped. Messages are kept as key and parameters and worded
 * when read, so a language change needs signals but no reload. Administrator mode selects the
 * routes and scope.
 */
#include "manage/links_manager.h"

#include "core/error.h"
#include "core/records.h"
#include "core/text.h"
#include "core/url/url.h"
#include "manage/links_state.h"
#include "manage/log.h"
#include "manage/manage_errors.h"
#include "manage/manage_format.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <cmath>
#include <cstdio>

namespace norv::manage {

namespace {

const QString kAuthKey = QStringLiteral("error.unauthorized");

// A message without an exception, so render() looks up its key directly instead of wording an
// error.
ManageMessage text(const QString& key, ManagerParams params = {}) { return {key, std::move(params), nullptr}; }

// A failure that a new sign-in may cure: any 401, and every code that reads as "unauthorized".
bool needsSignIn(const std::exception_ptr& error) {
    // The label is checked first because some codes read as "unauthorized" without a 401; the
    // status check below then catches a 401 that carries another code. Exceptions of other types
    // that pass the label check answer false.
    if (manageErrorLabelKey(error) == kAuthKey) return true;
    try {
        std::rethrow_exception(error);
    } catch (const core::NorvShareError& e) {
        return e.status() == 401;
    } catch (...) {
        return false;
    }
}

// A number of the plan, or nothing when missing, null or not a number.
std::optional<double> planNumber(const std::optional<QJsonObject>& me, const char* key) {
    if (!me) return std::nullopt;
    const QJsonValue value = me->value(QLatin1String("planLimits")).toObject().value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble())) return std::nullopt;
    return value.toDouble();
}

// Turns a plan limit into a usable day ceiling. Without a number the general maximum applies;
// otherwise the fraction is cut and the value is held between 1 and 100000000 before the cast,
// since a double outside the range of int must not be converted. 30.9 gives 30, 0 gives 1.
int planCeiling(const std::optional<QJsonObject>& me, const char* key) {
    const auto value = planNumber(me, key);
    if (!value) return LINK_MAX_EXPIRATION_DAYS;
    return static_cast<int>(std::clamp(std::trunc(*value), 1.0, 1.0e8));
}

QVariantMap row(const QString& label, const QString& value, bool mono = false) {
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("mono"), mono}};
}

const int kLinkPasswordMaxLength = 128; // the service refuses longer ones
const int kStatRowsShown = 5;            // rows of a top list named one by one

// Which field of the link forms a refusal belongs to: the field the service names, else its code's.
QString fieldOfFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::NorvShareError& e) {
        // The service's own field name wins. Without one the code is used, the server's before the
        // client's: SLUG_TAKEN gives "slug". Both day names end up as "keepDays", the key under
        // which the form stores its message. An empty result means that no field could be named.
        QString field = e.details() ? e.details()->value(QStringLiteral("field")) : QString();
        const QString code = e.serverCode().value_or(e.code());
        if (field.isEmpty() && code.startsWith(QLatin1String("SLUG_"))) field = QStringLiteral("slug");
        if (field.isEmpty() && code == QLatin1String("URL_REQUIRED")) field = QStringLiteral("url");
        if (field == QLatin1String("keep_days") || field == QLatin1String("exp_days")) field = QStringLiteral("keepDays");
        return field;
    } catch (...) {
        return QString();
    }
}

// The text for a refusal at a field: what the code says about that field; a bare "invalid" names
// the field's own rule rather than "the submitted data".
ManageMessage fieldFailure(const std::exception_ptr& error, const QString& field, int slugMin, int maxDays) {
    // Specific codes are tested before the field, since they say more: SLUG_TAKEN on "slug" reads
    // as taken, while an unspecific code on "slug" falls through to the text about allowed
    // characters.
    const QString code = manageErrorCode(error).value_or(QString());
    if (code == QLatin1String("SLUG_TAKEN") || code == QLatin1String("SLUG_ALREADY_EXISTS") ||
        code == QLatin1String("conflict"))
        return text(QStringLiteral("links.error.slugTaken"));
    if (code == QLatin1String("SLUG_TOO_SHORT"))
        return text(QStringLiteral("links.error.slugTooShort"), {{QStringLiteral("min"), slugMin}});
    if (code == QLatin1String("SLUG_RESERVED")) return text(QStringLiteral("links.error.slugReserved"));
    if (code == QLatin1String("URL_REQUIRED")) return text(QStringLiteral("links.error.urlRequired"));
    if (field == QLatin1String("url")) return text(QStringLiteral("links.error.urlInvalid"));
    if (field == QLatin1String("slug")) return text(QStringLiteral("links.error.slugChars"));
    if (field == QLatin1String("password"))
        return text(QStringLiteral("links.error.passwordLength"),
                    {{QStringLiteral("min"), LINK_PASSWORD_MIN_LENGTH}, {QStringLiteral("max"), kLinkPasswordMaxLength}});
    if (field == QLatin1String("keepDays"))
        return text(QStringLiteral("links.error.daysWhole"), {{QStringLiteral("max"), maxDays}});
    return ManageMessage{QStringLiteral("error.validation"), {}, error};
}

// What is wrong with the URL field, or nothing.
std::optional<ManageMessage> urlProblem(const QString& raw, const QString& locale) {
    const QString t = core::trimmed(raw);
    if (t.isEmpty()) return text(QStringLiteral("links.error.urlRequired"));
    // A URL that normalizes to something is accepted at once; the rest of the function just picks
    // the reason for a refusal.
    if (!normalizeLinkUrlInput(t).isEmpty()) return std::nullopt;
    // Too long as typed, or once percent-encoded: the limit is named rather than "not a URL".
    const auto parsed = core::url::parse(t);
    // One é in the path is written as %C3%A9, so a text within the limit can exceed it after
    // parsing.
    if (t.size() > LINK_URL_MAX_LENGTH || (parsed && parsed->href().size() > LINK_URL_MAX_LENGTH))
        return text(QStringLiteral("links.error.urlTooLong"),
                    {{QStringLiteral("max"), formatStatNumber(LINK_URL_MAX_LENGTH, locale)}});
    return text(QStringLiteral("links.error.urlInvalid"));
}

// A blank slug is no problem, as the field is optional. validateCustomSlug() decides; the checks
// after it just find the reason, in the order characters, too long, too short. With a minimum of
// 6, "my_slug" is refused for its underscore and "abc" for its length.
std::optional<ManageMessage> slugProblem(const QString& raw, int min) {
    const QString slug = core::trimmed(raw);
    if (slug.isEmpty() || validateCustomSlug(slug, min)) return std::nullopt;
    const bool plain = std::all_of(slug.begin(), slug.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
    });
    if (!plain) return text(QStringLiteral("links.error.slugChars"));
    if (slug.size() > LINK_SLUG_MAX_LENGTH)
        return text(QStringLiteral("links.error.slugTooLong"), {{QStringLiteral("max"), LINK_SLUG_MAX_LENGTH}});
    return text(QStringLiteral("links.error.slugTooShort"), {{QStringLiteral("min"), min}});
}

std::optional<ManageMessage> passwordProblem(const QString& raw) {
    const QString p = core::trimmed(raw);
    if (p.isEmpty()) return std::nullopt;
    // The minimum counts the trimmed text, so blanks do not help to reach it, while the maximum
    // counts the text as typed. A blank field is accepted before this and means no password is
    // given.
    if (p.size() < LINK_PASSWORD_MIN_LENGTH || raw.size() > kLinkPasswordMaxLength)
        return text(QStringLiteral("links.error.passwordLength"),
                    {{QStringLiteral("min"), LINK_PASSWORD_MIN_LENGTH}, {QStringLiteral("max"), kLinkPasswordMaxLength}});
    return std::nullopt;
}

// A field read as a whole number of days from 1 to max, or nothing.
std::optional<int> wholeDays(const QString& raw, int max) {
    // Validation comes before the cast, which would otherwise drop a fraction or meet a value
    // outside the range of int.
    const double days = numberFromField(core::trimmed(raw));
    if (!validateLinkKeepDays(days, max)) return std::nullopt;
    return static_cast<int>(days);
}

// Renders at the time of reading, so stored messages come out in the language then in use.
QVariantMap renderFields(const QHash<QString, ManageMessage>& fields, const std::function<QString(const ManageMessage&)>& render) {
    QVariantMap out;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        out.insert(it.key(), render(it.value()));
    return out;
}

} // namespace

// m_shortOrigin is set from m_deps, not from the moved-from parameter, so m_deps has to be
// declared before it. The keep-days field starts from the general maximum, because no plan is
// loaded yet; loadMe() replaces it later.
LinksManager::LinksManager(LinksManagerDeps deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)),
      m_shortOrigin(m_deps.shortOrigin.isEmpty() ? linkShortOrigin() : m_deps.shortOrigin) {
    m_links = new LinkListModel(*this, this);
    // Starting a running single-shot timer restarts it, so a second copy keeps its mark for the
    // full time.
    m_copiedTimer.setSingleShot(true);
    connect(&m_copiedTimer, &QTimer::timeout, this, [this] {
        m_copiedKey.clear();
        Q_EMIT copiedKeyChanged();
    });
    m_createKeepDays = QString::number(defaultKeepDays(maxKeepDays()));
}

LinksManager::~LinksManager() = default;

// Milliseconds, from the injected clock when there is one; the lifetime calculations here go
// through it.
double LinksManager::now() const { return m_deps.now ? m_deps.now() : linkNowMs(); }

// Asked for again at each operation, so a client replaced in between is picked up. A null result
// becomes an "unavailable" error inside the try block of the operation and is handled like any
// other failure.
std::shared_ptr<LinksApi> LinksManager::api() const { return m_deps.api ? m_deps.api() : nullptr; }

// Translation for the interface, hiding QObject::tr(). An empty locale argument means the
// manager's current language.
QString LinksManager::tr(const QString& key, const QVariantMap& params, const QString& locale) const {
    ManagerParams list;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        list.append({it.key(), it.value()});
    return tManager(locale.isEmpty() ? m_locale : locale, key, list);
}

QString LinksManager::shortUrl(const QString& slug) const { return shortLinkUrl(slug, shortOrigin()); }
QString LinksManager::shortLabel(const QString& slug) const { return shortLinkLabel(slug, shortOrigin()); }

// With an exception attached the text is built from the error, and the stored key and parameters
// are handed along for it; without one the key is simply translated.
QString LinksManager::render(const ManageMessage& message) const {
    if (message.isEmpty()) return QString();
    if (message.error) return manageErrorText(m_locale, message.error, message.key, message.params);
    return tManager(m_locale, message.key, message.params);
}

// Builds the message for a failed operation and, as a side effect, may ask for a sign-in. Code
// that looks at m_authRequired after a failure depends on this call having run.
ManageMessage LinksManager::fail(std::exception_ptr error, const QString& fallback) {
    // Any failure that reads as "unauthorized" asks for a sign-in, whatever its exact code or status.
    if (needsSignIn(error)) setAuthRequired(true);
    ManageMessage message{fallback, {}, error};
    if (fallback == QLatin1String("links.error.create")) message.params = {{QStringLiteral("min"), slugMinLength()}};
    return message;
}

void LinksManager::setAuthRequired(bool required) {
    if (m_authRequired == required) return;
    m_authRequired = required;
    Q_EMIT authRequiredChanged();
}

// Emits even when the same notice is set again, so a repeated action is reported each time.
void LinksManager::setNotice(const QString& tone, ManageMessage message) {
    m_notice = std::move(message);
    m_noticeTone = tone;
    Q_EMIT noticeChanged();
}

void LinksManager::clearNotice() {
    if (m_notice.isEmpty()) return;
    m_notice = {};
    m_noticeTone.clear();
    Q_EMIT noticeChanged();
}

void LinksManager::setLocale(const QString& locale) {
    if (m_locale == locale) return;
    m_locale = locale;
    Q_EMIT localeChanged();
    // Every formatted text follows the language at once.
    m_links->textsChanged();
    Q_EMIT meChanged();
    Q_EMIT noticeChanged();
    Q_EMIT listStateChanged();
    Q_EMIT createChanged();
    Q_EMIT panelsChanged();
    Q_EMIT detailChanged();
    Q_EMIT statsChanged();
    Q_EMIT adminUidChanged();
}

void LinksManager::setSignedIn(bool signedIn) {
    if (m_signedIn == signedIn) return;
    m_signedIn = signedIn;
    Q_EMIT signedInChanged();
    Q_EMIT authRequiredChanged();
    // A sign-in loads everything anew; a sign-out empties the screen. clearAll() leaves the
    // created link and the notice, so both are dropped here.
    if (signedIn) {
        boot();
    } else {
        clearAll();
        m_created.reset();
        Q_EMIT createChanged();
        clearNotice();
    }
}

void LinksManager::setAdminMode(bool admin) {
    if (m_admin == admin) return;
    m_admin = admin;
    Q_EMIT adminModeChanged();
    m_links->textsChanged();
    clearAll();
    m_adminUid.clear();
    m_adminUidInput.clear();
    Q_EMIT adminUidInputChanged();
    Q_EMIT adminUidChanged();
    Q_EMIT meChanged();
    // Before the first boot nothing is requested, so the mode can be set early, as the
    // AdminConsole constructor does.
    if (m_booted) boot();
}

void LinksManager::setInitialSlug(const QString& slug) {
    if (m_initialSlug == slug) return;
    m_initialSlug = slug;
    m_initialHandled = false;
    Q_EMIT initialSlugChanged();
}

void LinksManager::showSlug(const QString& slug) {
    setInitialSlug(slug);
    // Opens the link now if the list is settled, else leaves it to loadList(). The comparison
    // matters because openDetail() on the slug already open would close it.
    if (m_booted && m_signedIn && !m_loadingList && listError().isEmpty()) {
        m_initialHandled = true;
        if (m_detailSlug != slug) openDetail(slug);
    }
}

// Empties the list and every panel; older answers in flight no longer apply.
void LinksManager::clearAll() {
    ++m_listGeneration;
    ++m_meGeneration;
    m_links->setRecords({});
    m_listStale = false;
    m_cursor.reset();
    // Marked complete so that loadMore() has nothing to ask for until a load from the start says
    // otherwise.
    m_listComplete = true;
    m_loadingList = m_loadingMore = false;
    m_listError = {};
    Q_EMIT listStateChanged();
    m_me.reset();
    m_meLoading = false;
    Q_EMIT meChanged();
    closeDetail();
    m_confirmSlug.clear();
    m_editingSlug.clear();
    m_expirySlug.clear();
    m_qrSlug.clear();
    Q_EMIT panelsChanged();
}

// Raises both generations, so a detail or statistics answer still on its way is dropped. The
// chosen period is kept for the next link.
void LinksManager::closeDetail() {
    ++m_detailGeneration;
    ++m_statsGeneration;
    m_detailSlug.clear();
    m_detailLink.reset();
    m_detailLoading = false;
    m_detailError = {};
    m_stats.reset();
    m_statsLoading = false;
    m_statsError = {};
    Q_EMIT detailChanged();
    Q_EMIT statsChanged();
}

// Records that the manager is in use even when signed out; setAdminMode() and showSlug() check
// that mark.
void LinksManager::boot() {
    m_booted = true;
    setAuthRequired(false);
    if (!m_signedIn) {
        clearAll();
        return;
    }
    refreshAll();
}

void LinksManager::refresh() { refreshAll(); }

QCoro::Task<> LinksManager::refreshAll() {
    clearNotice();
    // Both at once; each guards itself.
    loadMe();
    // Only the list is awaited: the task ends with it, while the plan request may still be
    // running.
    auto listTask = loadList(true);
    co_await listTask;
}

void LinksManager::loadMore() {
    // loadList() tests the same again. During a load from the start the list counts as complete,
    // so a request for more is ignored then.
    if (m_loadingMore || m_listComplete) return;
    loadList(false);
}

void LinksManager::retryList() { loadList(true); }

QCoro::Task<> LinksManager::loadMe() {
    if (!m_signedIn) co_return;
    // The manager can be destroyed while a request is pending. The coroutines here that use
    // members after an await therefore keep a QPointer and test it before they touch anything.
    QPointer<LinksManager> self(this);
    // This number is raised by clearAll(), not by another loadMe(), so an answer is dropped after
    // a sign-out or a change of mode, while a repeated load does not cancel the one before.
    const quint64 generation = m_meGeneration;
    m_meLoading = true;
    Q_EMIT meChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        auto meTask = client->me();
        const QJsonObject me = co_await meTask;
        if (!self || generation != m_meGeneration) co_return;
        m_me = me;
        // A new plan may change the default, so the field follows it, but not when the form is
        // open and holds text: that is the user's entry.
        if (core::trimmed(m_createKeepDays).isEmpty() || !m_showCreate)
            m_createKeepDays = QString::number(defaultKeepDays(maxKeepDays()));
        Q_EMIT createFieldsChanged();
    } catch (...) {
        if (!self || generation != m_meGeneration) co_return;
        // Any failure but a lost sign-in only hides plan and quota.
        qCInfo(lcLinks).noquote() << "the account's plan could not be read:"
                                  << core::logText(core::toError(std::current_exception()).message());
        if (needsSignIn(std::current_exception())) setAuthRequired(true);
    }
    m_meLoading = false;
    Q_EMIT meChanged();
}

QCoro::Task<> LinksManager::loadList(bool reset) {
    if (!m_signedIn) co_return;
    QPointer<LinksManager> self(this);
    // A load from the start raises the generation, which retires any load in flight. A further
    // page keeps the number, so it lands unless a restart or clearAll() overtakes it. Setting the
    // list complete and dropping the cursor blocks loadMore() until the first page is in.
    if (reset) {
        ++m_listGeneration;
        m_loadingList = true;
        m_loadingMore = false;
        m_cursor.reset();
        m_listComplete = true;
        m_listError = {};
    } else {
        if (m_loadingMore || m_listComplete) co_return;
        m_loadingMore = true;
    }
    Q_EMIT listStateChanged();
    // Taken after the increase above. Mode, uid and cursor are copied too, so the request is built
    // from one consistent state.
    const quint64 generation = m_listGeneration;
    const bool admin = m_admin;
    const QString uid = m_adminUid;
    const std::optional<QString> cursor = reset ? std::nullopt : m_cursor;
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        // One named task whose result initializes a local (GCC 12 at -O2 destroyed the result of a
        // task made in a branch and awaited into an outer variable twice).
        auto pageTask = admin ? client->adminListLinks(uid.isEmpty() ? std::nullopt : std::optional<QString>(uid), cursor)
                            : client->listLinks(cursor);
        const LinkListPage page = co_await pageTask;
        // An answer for an older load or another scope never lands on screen.
        if (!self || generation != m_listGeneration) co_return;
        m_links->setRecords(mergeLinkPages(reset ? QList<QJsonObject>{} : m_links->records(), page.links));
        m_listStale = false;
        m_cursor = page.cursor;
        m_listComplete = page.listComplete;
        m_loadingList = m_loadingMore = false;
        Q_EMIT listStateChanged();
        if (reset && !m_initialSlug.isEmpty() && !m_initialHandled) {
            // Marked before opening: on a later refresh a second call with the same slug would
            // close the panel again.
            m_initialHandled = true;
            openDetail(m_initialSlug);
        }
    } catch (...) {
        if (!self || generation != m_listGeneration) co_return;
        // fail() has to run before the test below, since it may set m_authRequired. A failed
        // further page leaves rows, cursor and completeness as they were, so loadMore() can try it
        // again.
        m_listError = fail(std::current_exception(), QStringLiteral("links.list.loadError"));
        // What was loaded stays, marked as such: a failed refresh must not take the list away. A lost
        // sign-in is the exception, as the list belongs to whoever signs in next.
        if (reset) {
            m_listStale = !m_links->records().isEmpty() && !m_authRequired;
            if (!m_listStale) m_links->setRecords({});
        }
        m_loadingList = m_loadingMore = false;
        Q_EMIT listStateChanged();
    }
}

// Administrator mode has no create form. Typed values survive closing; just the messages are
// cleared.
void LinksManager::toggleCreate() {
    if (m_admin) return;
    m_showCreate = !m_showCreate;
    m_createError = {};
    m_createFieldErrors.clear();
    Q_EMIT createChanged();
}

void LinksManager::placeFormError(std::exception_ptr error, const QString& fallback,
                                  QHash<QString, ManageMessage>& fields, ManageMessage& form,
                                  const QStringList& formFields) {
    // A failure that names a field of this form goes to that field; the rest goes to the form as a
    // whole through fail(), which may ask for a sign-in. SLUG_TAKEN lands at "slug" in the create
    // form, but the edit form has no such field and shows it as its own message.
    const QString field = fieldOfFailure(error);
    if (!formFields.contains(field)) {
        form = fail(error, fallback);
        return;
    }
    fields.insert(field, fieldFailure(error, field, slugMinLength(), maxKeepDays()));
}

QVariantMap LinksManager::createFieldErrors() const {
    return renderFields(m_createFieldErrors, [this](const ManageMessage& m) { return render(m); });
}

QVariantMap LinksManager::editFieldErrors() const {
    return renderFields(m_editFieldErrors, [this](const ManageMessage& m) { return render(m); });
}

// Writing a field clears its own message (and the form's, which may have been about it).
#define NORV_FORM_SETTER(name, member, errors, key, errorSignal, fieldsSignal) \
    void LinksManager::name(const QString& value) {                          \
        if (member == value) return;                                         \
        member = value;                                                      \
        Q_EMIT fieldsSignal();                                               \
        if (errors.remove(QStringLiteral(key)) > 0) Q_EMIT errorSignal();    \
    }
// The quoted key must equal the one under which doCreate(), doSubmitEdit() and placeFormError()
// store a message, as the message is removed by that text. The field signal goes out on each
// change, the error signal just when a message was removed.
NORV_FORM_SETTER(setCreateUrl, m_createUrl, m_createFieldErrors, "url", createChanged, createFieldsChanged)
NORV_FORM_SETTER(setCreateSlug, m_createSlug, m_createFieldErrors, "slug", createChanged, createFieldsChanged)
NORV_FORM_SETTER(setCreateKeepDays, m_createKeepDays, m_createFieldErrors, "keepDays", createChanged, createFieldsChanged)
NORV_FORM_SETTER(setCreatePassword, m_createPassword, m_createFieldErrors, "password", createChanged, createFieldsChanged)
NORV_FORM_SETTER(setEditUrl, m_editUrl, m_editFieldErrors, "url", panelsChanged, editFieldsChanged)
NORV_FORM_SETTER(setEditPassword, m_editPassword, m_editFieldErrors, "password", panelsChanged, editFieldsChanged)
#undef NORV_FORM_SETTER

void LinksManager::setExpiryDays(const QString& value) {
    if (m_expiryDays == value) return;
    m_expiryDays = value;
    Q_EMIT expiryFieldsChanged();
    if (!m_expiryError.isEmpty()) {
        m_expiryError = {};
        Q_EMIT panelsChanged();
    }
}

QString LinksManager::createExpiryPreview() const {
    const QString keepText = core::trimmed(m_createKeepDays);
    // A blank field previews the default, as doCreate() will use it. An entry that would be
    // refused gives no preview. 7 days means now() plus 7 times DAY_MS.
    const auto days = keepText.isEmpty() ? std::optional<int>(defaultKeepDays(maxKeepDays())) : wholeDays(keepText, maxKeepDays());
    if (!days) return QString();
    return tManager(m_locale, QStringLiteral("links.expiration.preview"),
                    {{QStringLiteral("time"), formatManageDateTime(m_locale, now() + *days * DAY_MS)}});
}

QString LinksManager::expiryPreview() const {
    if (m_expirySlug.isEmpty()) return QString();
    const auto days = wholeDays(m_expiryDays, maxExpirationDays());
    if (!days) return QString();
    return tManager(m_locale, QStringLiteral("links.expiration.preview"),
                    {{QStringLiteral("time"), formatManageDateTime(m_locale, now() + *days * DAY_MS)}});
}

QString LinksManager::passwordHint() const {
    return tManager(m_locale, QStringLiteral("links.form.passwordHint"), {{QStringLiteral("min"), LINK_PASSWORD_MIN_LENGTH}});
}

void LinksManager::setCreateForm(const QString& url, const QString& slug, const QString& keepDays,
                                 const QString& password) {
    setCreateUrl(url);
    setCreateSlug(slug);
    setCreateKeepDays(keepDays);
    setCreatePassword(password);
}

void LinksManager::submitCreate() { doCreate(); }

QCoro::Task<> LinksManager::doCreate() {
    if (m_creating || m_admin) co_return;
    QPointer<LinksManager> self(this);
    // The inputs are read before the first await, so typing during the request does not alter what
    // is sent.
    const QString url = normalizeLinkUrlInput(m_createUrl);
    const QString slug = core::trimmed(m_createSlug);
    const QString password = core::trimmed(m_createPassword);
    const QString keepText = core::trimmed(m_createKeepDays);
    const int maxKeep = maxKeepDays();
    // Every field is checked, so that each shows its own message at once.
    m_createError = {};
    m_createFieldErrors.clear();
    if (auto problem = urlProblem(m_createUrl, m_locale)) m_createFieldErrors.insert(QStringLiteral("url"), *problem);
    if (auto problem = slugProblem(slug, slugMinLength())) m_createFieldErrors.insert(QStringLiteral("slug"), *problem);
    if (auto problem = passwordProblem(m_createPassword))
        m_createFieldErrors.insert(QStringLiteral("password"), *problem);
    int keepDays = defaultKeepDays(maxKeep);
    if (!keepText.isEmpty()) {
        if (const auto days = wholeDays(keepText, maxKeep))
            keepDays = *days;
        else
            m_createFieldErrors.insert(QStringLiteral("keepDays"),
                                       text(QStringLiteral("links.error.daysWhole"), {{QStringLiteral("max"), maxKeep}}));
    }
    if (!m_createFieldErrors.isEmpty()) {
        Q_EMIT createChanged();
        co_return;
    }
    // From here a second submit returns at the guard; both outcomes below reset the flag.
    m_creating = true;
    Q_EMIT createChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        CreateLinkInput input;
        input.url = url;
        // A blank slug or password is left out of the request, not sent as an empty string.
        if (!slug.isEmpty()) input.slug = slug;
        input.keepDays = keepDays;
        if (!password.isEmpty()) input.password = password;
        auto createTask = client->createLink(input);
        const QJsonObject record = co_await createTask;
        if (!self) co_return;
        m_creating = false;
        m_created = record;
        m_showCreate = false;
        m_createUrl.clear();
        m_createSlug.clear();
        m_createPassword.clear();
        // The form is hidden by now, so loadMe() below may set this field again once the plan is
        // read.
        m_createKeepDays = QString::number(defaultKeepDays(maxKeepDays()));
        Q_EMIT createFieldsChanged();
        Q_EMIT createChanged();
        // A list shown for another scope (or not yet loaded) is left alone: the record belongs to this
        // account's own list only.
        if (!m_admin) m_links->setRecords(mergeLinkPages({record}, m_links->records()));
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.created")));
        Q_EMIT changed();
        // The used quota may have changed, so the account is read again.
        loadMe();
    } catch (...) {
        if (!self) co_return;
        m_creating = false;
        placeFormError(std::current_exception(), QStringLiteral("links.error.create"), m_createFieldErrors, m_createError,
                       {QStringLiteral("url"), QStringLiteral("slug"), QStringLiteral("keepDays"), QStringLiteral("password")});
        Q_EMIT createChanged();
    }
}

void LinksManager::closeCreated() {
    if (!m_created) return;
    m_created.reset();
    Q_EMIT createChanged();
    Q_EMIT panelsChanged();
}

QString LinksManager::createdSlug() const {
    const QString slug = m_created ? m_created->value(QLatin1String("slug")).toString() : QString();
    // A slug that the core does not accept reads as empty, like a missing one.
    return core::records::isServiceSlug(slug) ? slug : QString();
}

QString LinksManager::createdUrl() const { return m_created ? shortUrl(createdSlug()) : QString(); }

// Brings one changed record to each place that shows it: the list row, the open detail and the
// created link. A record without a slug cannot be matched and is ignored, which also covers an
// answer that brought none.
void LinksManager::applyRecord(const QJsonObject& record) {
    const QString slug = record.value(QLatin1String("slug")).toString();
    if (slug.isEmpty()) return;
    // Replaced where it is; a record that is no longer listed (the scope changed meanwhile) is not
    // added to a list it does not belong to.
    const QList<QJsonObject>& rows = m_links->records();
    if (std::any_of(rows.begin(), rows.end(),
                    [&slug](const QJsonObject& r) { return r.value(QLatin1String("slug")).toString() == slug; }))
        m_links->setRecords(replaceLinkRecord(rows, record));
    // A detail that is open but has no record yet is left to its own request.
    if (m_detailSlug == slug && m_detailLink) {
        m_detailLink = record;
        Q_EMIT detailChanged();
    }
    if (m_created && createdSlug() == slug) {
        m_created = record;
        Q_EMIT createChanged();
    }
    Q_EMIT panelsChanged();
}

void LinksManager::openDetail(const QString& slug) { doOpenDetail(slug); }

QCoro::Task<> LinksManager::doOpenDetail(QString slug) {
    // The same slug again closes the panel, so callers that mean to keep it open must compare
    // first. The slug is taken by value because the caller's string may change while the request
    // is pending.
    if (m_detailSlug == slug) {
        closeDetail();
        co_return;
    }
    QPointer<LinksManager> self(this);
    closeDetail();
    // closeDetail() has just raised this number; reading it before that call would make the answer
    // look outdated.
    const quint64 generation = m_detailGeneration;
    m_detailSlug = slug;
    m_editingSlug.clear();
    m_expirySlug.clear();
    m_confirmSlug.clear();
    Q_EMIT panelsChanged();
    // The listed record is shown at once and replaced when the full one arrives. A slug that is
    // not in the list starts without a record.
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) m_detailLink = r;
    Q_EMIT detailChanged();
    Q_EMIT openStats(slug);
    // When a uid is still needed no request is sent, and the panel stays with the listed record.
    if (needsAdminUid()) co_return;
    m_detailLoading = true;
    Q_EMIT detailChanged();
    bool failed = false;
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        // One named task whose result initializes a local (GCC 12 at -O2 destroyed the result of a
        // task made in a branch and awaited into an outer variable twice).
        auto linkTask = m_admin ? client->adminGetLink(slug, m_adminUid)
                              : client->getLink(slug);
        const QJsonObject record = co_await linkTask;
        // Details of link A never land in the panel of link B.
        if (!self || generation != m_detailGeneration) co_return;
        m_detailLink = record;
    } catch (...) {
        if (!self || generation != m_detailGeneration) co_return;
        m_detailError = fail(std::current_exception(), QStringLiteral("links.list.loadError"));
        failed = true;
    }
    m_detailLoading = false;
    Q_EMIT detailChanged();
    if (!failed) {
        auto statsTask = loadStats(m_statsPeriod);
        co_await statsTask;
    }
}

void LinksManager::selectPeriod(const QString& period) {
    // Names outside the known periods are ignored. Choosing the current one does nothing once its
    // figures are in, but starts again after a failure, as m_stats is empty then.
    if (!linkStatsPeriods().contains(period)) return;
    if (period == m_statsPeriod && m_stats && !m_statsLoading) return;
    loadStats(period);
}

QCoro::Task<> LinksManager::loadStats(QString period) {
    if (m_detailSlug.isEmpty()) co_return;
    QPointer<LinksManager> self(this);
    m_statsPeriod = period;
    // Raised on each load, so that with two quick choices just the later answer is shown.
    const quint64 generation = ++m_statsGeneration;
    const QString slug = m_detailSlug;
    if (needsAdminUid()) {
        Q_EMIT statsChanged();
        co_return;
    }
    m_statsLoading = true;
    m_statsError = {};
    // Old figures go before the request, so they are not read as those of the new period.
    m_stats.reset();
    Q_EMIT statsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        // One named task whose result initializes a local (GCC 12 at -O2 destroyed the result of a
        // task made in a branch and awaited into an outer variable twice).
        auto statsTask = m_admin ? client->adminGetLinkStats(slug, m_adminUid, period)
                               : client->getLinkStats(slug, period);
        const QJsonObject stats = co_await statsTask;
        // A quick period switch, or another link opened, supersedes this answer.
        if (!self || generation != m_statsGeneration) co_return;
        m_stats = stats;
    } catch (...) {
        if (!self || generation != m_statsGeneration) co_return;
        m_stats.reset();
        m_statsError = fail(std::current_exception(), QStringLiteral("links.error.stats"));
    }
    m_statsLoading = false;
    Q_EMIT statsChanged();
}

void LinksManager::openEdit(const QString& slug) {
    m_editingSlug = slug;
    m_editUrl.clear();
    // The form starts from the listed target. The password field starts blank, and blank later
    // means unchanged, since doSubmitEdit() then leaves the password out.
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) m_editUrl = r.value(QLatin1String("url")).toString();
    m_editPassword.clear();
    m_editError = {};
    m_editFieldErrors.clear();
    m_removePasswordAsked = false;
    // Opening this form closes the expiry panel and the delete and renewal questions, whichever
    // link they were open for.
    m_expirySlug.clear();
    m_confirmSlug.clear();
    m_renewConfirmSlug.clear();
    Q_EMIT editFieldsChanged();
    Q_EMIT panelsChanged();
}

void LinksManager::cancelEdit() {
    m_editingSlug.clear();
    m_editError = {};
    m_editFieldErrors.clear();
    m_removePasswordAsked = false;
    Q_EMIT panelsChanged();
}

void LinksManager::setEditForm(const QString& url, const QString& password) {
    setEditUrl(url);
    setEditPassword(password);
}

bool LinksManager::editHasPassword() const {
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == m_editingSlug) return hasPassword(r);
    return false;
}

void LinksManager::submitEdit() { doSubmitEdit(); }

QCoro::Task<> LinksManager::doSubmitEdit() {
    if (m_editingSlug.isEmpty() || m_editBusy) co_return;
    QPointer<LinksManager> self(this);
    const QString slug = m_editingSlug;
    QString stored;
    // The stored target is looked up again to tell whether the URL changed; for a link no longer
    // listed it stays empty, so the URL is sent.
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) stored = r.value(QLatin1String("url")).toString();
    const QString url = normalizeLinkUrlInput(m_editUrl);
    const QString password = core::trimmed(m_editPassword);
    m_editError = {};
    m_editFieldErrors.clear();
    if (auto problem = urlProblem(m_editUrl, m_locale)) m_editFieldErrors.insert(QStringLiteral("url"), *problem);
    if (auto problem = passwordProblem(m_editPassword)) m_editFieldErrors.insert(QStringLiteral("password"), *problem);
    if (!m_editFieldErrors.isEmpty()) {
        Q_EMIT panelsChanged();
        co_return;
    }
    UpdateLinkInput input;
    // Only what differs is sent. With the URL unchanged and the password blank the input is empty,
    // and the form closes without a request.
    if (url != stored) input.url = url;
    if (!password.isEmpty()) input.password = password;
    if (input.isEmpty()) {
        cancelEdit();
        co_return;
    }
    m_editBusy = true;
    m_editError = {};
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        auto updateTask = client->updateLink(slug, input);
        const QJsonObject record = co_await updateTask;
        if (!self) co_return;
        m_editBusy = false;
        applyRecord(record);
        // Another link's form may have been opened during the request; that one stays open.
        if (m_editingSlug == slug) m_editingSlug.clear();
        Q_EMIT panelsChanged();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.updated")));
        Q_EMIT changed();
    } catch (...) {
        if (!self) co_return;
        m_editBusy = false;
        placeFormError(std::current_exception(), QStringLiteral("links.error.update"), m_editFieldErrors, m_editError,
                       {QStringLiteral("url"), QStringLiteral("password")});
        Q_EMIT panelsChanged();
    }
}

// A protected link becomes public in one step, so the step asks first.
void LinksManager::removePassword() {
    if (m_editingSlug.isEmpty() || m_editBusy) return;
    m_removePasswordAsked = true;
    Q_EMIT panelsChanged();
}

void LinksManager::cancelRemovePassword() {
    if (!m_removePasswordAsked) return;
    m_removePasswordAsked = false;
    Q_EMIT panelsChanged();
}

void LinksManager::confirmRemovePassword() {
    if (!m_removePasswordAsked) return;
    doRemovePassword();
}

QCoro::Task<> LinksManager::doRemovePassword() {
    if (m_editingSlug.isEmpty() || m_editBusy) co_return;
    QPointer<LinksManager> self(this);
    const QString slug = m_editingSlug;
    // Withdrawing the question first means a second confirmation finds nothing to confirm.
    m_removePasswordAsked = false;
    m_editBusy = true;
    m_editError = {};
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        UpdateLinkInput input;
        // The optional is set but empty. updateLink() then writes "" for the password, whereas an
        // unset one would be left out of the request.
        input.password = QString(QLatin1String(""));
        auto updateTask = client->updateLink(slug, input);
        const QJsonObject record = co_await updateTask;
        if (!self) co_return;
        m_editBusy = false;
        applyRecord(record);
        // The form stays open for this link, with the password field blank.
        m_editPassword.clear();
        Q_EMIT editFieldsChanged();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.passwordRemoved")));
        Q_EMIT changed();
    } catch (...) {
        if (!self) co_return;
        m_editBusy = false;
        // No form field caused this request, so the failure goes to the form as a whole.
        m_editError = fail(std::current_exception(), QStringLiteral("links.error.update"));
        Q_EMIT panelsChanged();
    }
}

void LinksManager::renew(const QString& slug) { doRenew(slug); }

void LinksManager::confirmRenew() {
    if (m_renewConfirmSlug.isEmpty()) return;
    // doRenew() clears m_renewConfirmSlug, the very string passed here; its by-value parameter
    // keeps the slug.
    doRenew(m_renewConfirmSlug, true);
}

void LinksManager::cancelRenew() {
    if (m_renewConfirmSlug.isEmpty()) return;
    m_renewConfirmSlug.clear();
    m_renewConfirm = {};
    Q_EMIT panelsChanged();
}

QString LinksManager::renewConfirmText() const { return m_renewConfirmSlug.isEmpty() ? QString() : render(m_renewConfirm); }

std::optional<QJsonObject> LinksManager::listedRecord(const QString& slug) const {
    // The open detail comes first: it also covers a link opened by slug that is not among the
    // loaded rows.
    if (m_detailLink && m_detailLink->value(QLatin1String("slug")).toString() == slug) return m_detailLink;
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) return r;
    return std::nullopt;
}

std::optional<int> LinksManager::renewalDays() const {
    if (m_admin) return LINK_MAX_EXPIRATION_DAYS; // the service's fixed administrator renewal
    // The plan's figure counts from 1 up; a smaller or missing one falls back to what an earlier
    // renewal reported, which may be nothing. 30.5 gives 30, and the cap keeps the cast within
    // int.
    if (const auto days = planNumber(m_me, "linkRenewDays"); days && *days >= 1)
        return static_cast<int>(std::min(std::trunc(*days), 1.0e8));
    return m_learnedRenewDays;
}

QCoro::Task<> LinksManager::doRenew(QString slug, bool confirmed) {
    if (needsAdminUid()) {
        setNotice(QStringLiteral("danger"), text(QStringLiteral("admin.uidRequired")));
        co_return;
    }
    // One renewal at a time, for the whole list.
    if (!m_renewingSlug.isEmpty()) co_return;
    QPointer<LinksManager> self(this);
    const std::optional<QJsonObject> listed = listedRecord(slug);
    const std::optional<double> expiresBefore = listed ? linkExpiresAt(*listed) : std::nullopt;
    // One reading of the clock serves the whole decision, so the comparison and the date shown
    // agree.
    const double startedAt = now();
    // A link that has expired or has no known expiry cannot lose time, so it goes straight to the
    // request.
    if (!confirmed && expiresBefore && *expiresBefore > startedAt) {
        // A renewal restarts the lifetime today: on a link with more time left than one renewal grants
        // it would bring the expiry earlier, which is said before anything is sent.
        const QString current = formatManageDateTime(m_locale, *expiresBefore);
        ManageMessage question;
        // With 30 days per renewal, a link with 45 days left would drop to 30, so the question is
        // asked; with 20 days left it gains and nothing is asked.
        if (const auto days = renewalDays()) {
            if (startedAt + *days * DAY_MS < *expiresBefore)
                question = text(QStringLiteral("links.renew.ask"),
                                {{QStringLiteral("days"), *days},
                                 {QStringLiteral("time"), formatManageDateTime(m_locale, startedAt + *days * DAY_MS)},
                                 {QStringLiteral("current"), current}});
        } else {
            // Not reported yet: the plan's longest keep is the best guess (the plans grant that much per
            // renewal); without a plan, anything beyond the last days may be longer than a renewal.
            const auto keep = planNumber(m_me, "linkMaxKeepDays");
            // A longest keep of 90 days asks about a link with 120 days left and lets one with 60
            // pass.
            const bool mayShorten = keep ? startedAt + std::trunc(*keep) * DAY_MS < *expiresBefore
                                         : *expiresBefore - startedAt > LINK_EXPIRING_SOON_DAYS * DAY_MS;
            if (mayShorten)
                question = text(QStringLiteral("links.renew.askUnknown"), {{QStringLiteral("current"), current}});
        }
        // The question is stored with its slug and nothing is sent. confirmRenew() calls this
        // method again with confirmed set, which skips the whole comparison.
        if (!question.isEmpty()) {
            m_renewConfirmSlug = slug;
            m_renewConfirm = std::move(question);
            m_confirmSlug.clear();
            clearNotice();
            Q_EMIT panelsChanged();
            co_return;
        }
    }
    clearNotice();
    m_renewConfirmSlug.clear();
    m_renewConfirm = {};
    m_renewingSlug = slug;
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        // One named task whose result initializes a local (GCC 12 at -O2 destroyed the result of a
        // task made in a branch and awaited into an outer variable twice).
        auto renewTask = m_admin ? client->adminRenewLink(slug, m_adminUid)
                               : client->renewLink(slug);
        const LinkRenewal renewal = co_await renewTask;
        if (!self) co_return;
        // The reported days serve later questions when the plan names none. An administrator's
        // renewal is left out, as its length is not that of the user's plan.
        if (!m_admin && renewal.renewedDays >= 1) m_learnedRenewDays = static_cast<int>(std::min(renewal.renewedDays, 1.0e8));
        applyRecord(renewal.link);
        const std::optional<double> expiresAfter = linkExpiresAt(renewal.link);
        // The dates are compared again after the fact, because the days used for the question may
        // have been a guess or the user may have confirmed a loss: day 45 before and day 30 after
        // gives the warning.
        if (expiresBefore && expiresAfter && *expiresAfter < *expiresBefore)
            setNotice(QStringLiteral("warning"),
                      text(QStringLiteral("links.success.renewedEarlier"),
                           {{QStringLiteral("days"), renewal.renewedDays},
                            {QStringLiteral("time"), formatManageDateTime(m_locale, *expiresAfter)}}));
        else
            setNotice(QStringLiteral("ok"),
                      text(QStringLiteral("links.success.renewed"), {{QStringLiteral("days"), renewal.renewedDays}}));
        Q_EMIT changed();
        loadMe();
    } catch (...) {
        if (!self) co_return;
        setNotice(QStringLiteral("danger"), fail(std::current_exception(), QStringLiteral("links.error.renew")));
    }
    // Success and failure both end here, which frees the guard for the next renewal.
    m_renewingSlug.clear();
    Q_EMIT panelsChanged();
}

void LinksManager::openExpiry(const QString& slug) {
    if (needsAdminUid()) {
        setNotice(QStringLiteral("danger"), text(QStringLiteral("admin.uidRequired")));
        return;
    }
    m_expirySlug = slug;
    m_renewConfirmSlug.clear();
    QJsonObject record;
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) record = r;
    // Saving the prefill unchanged keeps today's expiry (rounded up to the next whole day), never an
    // earlier one.
    const auto remaining = linkRemainingDays(record, now());
    // An expired link, or one whose remaining days are unknown, is prefilled with its lifetime. 12
    // days left gives 12; an expired link of 30 days under a ceiling of 20 gives 20.
    std::int64_t days = remaining && *remaining > 0 ? *remaining : linkLifetimeDays(record);
    // The prefill is always a value the form accepts.
    days = std::clamp<std::int64_t>(days, LINK_MIN_EXPIRATION_DAYS, maxExpirationDays());
    m_expiryDays = QString::number(days);
    m_expiryError = {};
    m_editingSlug.clear();
    m_confirmSlug.clear();
    Q_EMIT expiryFieldsChanged();
    Q_EMIT panelsChanged();
}

void LinksManager::cancelExpiry() {
    m_expirySlug.clear();
    m_expiryError = {};
    Q_EMIT panelsChanged();
}

void LinksManager::submitExpiry() { doSubmitExpiry(); }

QCoro::Task<> LinksManager::doSubmitExpiry() {
    if (m_expirySlug.isEmpty() || m_expiryBusy) co_return;
    QPointer<LinksManager> self(this);
    const QString slug = m_expirySlug;
    const int maxDays = maxExpirationDays();
    const std::optional<int> days = wholeDays(m_expiryDays, maxDays);
    if (!days) {
        m_expiryError = text(QStringLiteral("links.error.daysWhole"), {{QStringLiteral("max"), maxDays}});
        Q_EMIT panelsChanged();
        co_return;
    }
    const int n = *days;
    m_expiryBusy = true;
    m_expiryError = {};
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        if (m_admin) {
            QJsonObject card;
            // The listed record is copied before the request, since the answer carries just plan
            // and days and the row may be gone by then.
            for (const QJsonObject& r : m_links->records())
                if (r.value(QLatin1String("slug")).toString() == slug) card = r;
            auto expiryTask = client->adminSetLinkExpiration(slug, m_adminUid, n);
            const LinkExpiration result = co_await expiryTask;
            if (!self) co_return;
            // No record comes back: the service restarted the lifetime now, for the days it reports (the
            // days asked for when it reports none).
            const double nowSeconds = std::floor(now() / 1000.0);
            // Record times are whole seconds while now() is in milliseconds: 1700000000500 is
            // stored as 1700000000. Setting the slug also covers a link that was not in the list.
            card.insert(QStringLiteral("slug"), slug);
            card.insert(QStringLiteral("ctime"), nowSeconds);
            card.insert(QStringLiteral("mtime"), nowSeconds);
            card.insert(QStringLiteral("exp_days"), result.expDays > 0 ? result.expDays : double(n));
            applyRecord(card);
        } else {
            auto expiryTask = client->setLinkExpiration(slug, n);
            const LinkExpiration result = co_await expiryTask;
            if (!self) co_return;
            if (result.link) applyRecord(*result.link);
        }
        m_expiryBusy = false;
        if (m_expirySlug == slug) m_expirySlug.clear();
        Q_EMIT panelsChanged();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.expiration"), {{QStringLiteral("days"), n}}));
        Q_EMIT changed();
    } catch (...) {
        if (!self) co_return;
        m_expiryBusy = false;
        m_expiryError = fail(std::current_exception(), QStringLiteral("links.error.expiration"));
        Q_EMIT panelsChanged();
    }
}

// This just asks; confirmDelete() sends. The edit, expiry and renewal panels close with it.
void LinksManager::askDelete(const QString& slug) {
    m_confirmSlug = slug;
    m_renewConfirmSlug.clear();
    m_editingSlug.clear();
    m_expirySlug.clear();
    Q_EMIT panelsChanged();
    clearNotice();
}

void LinksManager::cancelDelete() {
    m_confirmSlug.clear();
    Q_EMIT panelsChanged();
}

void LinksManager::confirmDelete() { doDelete(); }

QCoro::Task<> LinksManager::doDelete() {
    // Needs an open question and no deletion under way. The slug is copied because the question
    // may move to another link during the request.
    if (m_confirmSlug.isEmpty() || !m_deletingSlug.isEmpty()) co_return;
    QPointer<LinksManager> self(this);
    const QString slug = m_confirmSlug;
    m_deletingSlug = slug;
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        // Deletion names the link by slug alone in both modes, so no uid is needed here.
        if (m_admin) {
            auto deleteTask = client->adminDeleteLink(slug);
            co_await deleteTask;
        } else {
            auto deleteTask = client->deleteLink(slug);
            co_await deleteTask;
        }
        if (!self) co_return;
        QList<QJsonObject> rows = m_links->records();
        // The link is taken out of the rows as they are now, after the await, and setRecords()
        // turns that into a row removal.
        rows.removeIf([&slug](const QJsonObject& r) { return r.value(QLatin1String("slug")).toString() == slug; });
        m_links->setRecords(rows);
        if (m_detailSlug == slug) closeDetail();
        if (m_created && createdSlug() == slug) {
            m_created.reset();
            Q_EMIT createChanged();
        }
        // Each mark is cleared only if it still points to the deleted link.
        if (m_qrSlug == slug) m_qrSlug.clear();
        if (m_editingSlug == slug) m_editingSlug.clear();
        if (m_expirySlug == slug) m_expirySlug.clear();
        if (m_confirmSlug == slug) m_confirmSlug.clear();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.deleted")));
        Q_EMIT changed();
        loadMe();
    } catch (...) {
        if (!self) co_return;
        // After a failure the question stays open, so the deletion can be tried again.
        setNotice(QStringLiteral("danger"), fail(std::current_exception(), QStringLiteral("links.error.delete")));
    }
    m_deletingSlug.clear();
    Q_EMIT panelsChanged();
}

void LinksManager::applyAdminUid() {
    // A typed uid takes effect here, not while typing. The open detail belongs to the old scope
    // and is closed before the list loads anew.
    m_adminUid = core::trimmed(m_adminUidInput);
    Q_EMIT adminUidChanged();
    closeDetail();
    clearNotice();
    loadList(true);
}

void LinksManager::clearAdminUid() {
    m_adminUidInput.clear();
    m_adminUid.clear();
    Q_EMIT adminUidInputChanged();
    Q_EMIT adminUidChanged();
    closeDetail();
    clearNotice();
    loadList(true);
}

void LinksManager::copy(const QString& key, const QString& slug) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Only a slug the core accepts makes a short URL: nothing else reaches the clipboard.
    if (!clipboard || !core::records::isServiceSlug(slug)) return;
    const QString url = shortUrl(slug);
    clipboard->setText(url);
    // Only a copy that reads back counts.
    if (clipboard->text() != url) return;
    m_copiedKey = key;
    Q_EMIT copiedKeyChanged();
    m_copiedTimer.start(m_deps.copiedMs);
}

void LinksManager::toggleQr(const QString& slug) {
    m_qrSlug = m_qrSlug == slug ? QString() : slug;
    Q_EMIT panelsChanged();
}

void LinksManager::openShortUrl(const QString& slug) {
    if (!m_deps.openUrl || !core::records::isServiceSlug(slug)) return;
    QPointer<LinksManager> self(this);
    const QString url = shortUrl(slug);
    // The lambda has no captures: parameters are copied into the coroutine's frame, while captures
    // would live in the lambda object, which is gone after this statement. The manager is needed
    // again just for reporting a failure, so that is where self is tested.
    [](QPointer<LinksManager> self, std::function<QCoro::Task<>(QString)> open, QString url) -> QCoro::Task<> {
        try {
            auto openTask = open(url);
            co_await openTask;
        } catch (...) {
            if (self) self->setNotice(QStringLiteral("danger"), ManageMessage{QStringLiteral("error.unknown"), {}, std::current_exception()});
        }
    }(self, m_deps.openUrl, url);
}

void LinksManager::signIn() {
    if (m_deps.signIn) m_deps.signIn();
}

QString LinksManager::planText() const {
    if (!m_me) return QString();
    // planName comes first and plan stands in for it; with neither, no text is shown.
    QString plan = m_me->value(QLatin1String("planName")).toString();
    if (plan.isEmpty()) plan = m_me->value(QLatin1String("plan")).toString();
    if (plan.isEmpty()) return QString();
    return tManager(m_locale, QStringLiteral("links.plan"), {{QStringLiteral("plan"), plan}});
}

QString LinksManager::quotaText() const {
    if (!m_me) return QString();
    const QJsonValue usage = m_me->value(QLatin1String("usage")).toObject().value(QLatin1String("links"));
    if (!usage.isObject()) return QString();
    const QJsonObject links = usage.toObject();
    const double used = links.value(QLatin1String("used")).toDouble();
    const QJsonValue limit = links.value(QLatin1String("limit"));
    // A limit that is missing or null reads as unlimited: 3 used with no limit shows 3 alone, with
    // a limit of 50 both numbers.
    if (!limit.isDouble())
        return tManager(m_locale, QStringLiteral("links.usageUnlimited"), {{QStringLiteral("used"), used}});
    return tManager(m_locale, QStringLiteral("links.usage"),
                    {{QStringLiteral("used"), used}, {QStringLiteral("limit"), limit.toDouble()}});
}

int LinksManager::maxKeepDays() const { return planCeiling(m_me, "linkMaxKeepDays"); }

int LinksManager::maxExpirationDays() const {
    // The plan read here is that of the signed-in account, not of the link's owner, so in
    // administrator mode it sets no ceiling.
    if (m_admin) return LINK_MAX_EXPIRATION_DAYS;
    return planCeiling(m_me, "linkMaxExpirationDays");
}

int LinksManager::slugMinLength() const {
    const auto value = planNumber(m_me, "slugMinLength");
    if (!value) return LINK_SLUG_MIN_LENGTH;
    // Held to the maximum length as well, since a minimum above it would leave no slug that
    // passes.
    return static_cast<int>(std::clamp(std::trunc(*value), 1.0, double(LINK_SLUG_MAX_LENGTH)));
}

QVariantList LinksManager::detailRows() const {
    QVariantList rows;
    if (!m_detailLink) return rows;
    const QJsonObject& r = *m_detailLink;
    const auto t = [this](const char* key, ManagerParams params = {}) {
        return tManager(m_locale, QLatin1String(key), params);
    };
    rows << row(t("links.meta.slug"), r.value(QLatin1String("slug")).toString(), true);
    rows << row(t("links.meta.target"), core::escapeControls(r.value(QLatin1String("url")).toString()));
    // The service restarts a link's lifetime when it is renewed or re-dated and keeps no creation
    // time: its start is shown as the lifetime's, not as the link's creation.
    const auto started = linkCreatedAt(r);
    const auto expires = linkExpiresAt(r);
    // Optional rows are left out, not shown empty: expiry, rules, ab_targets and last change
    // appear only when the record has them.
    if (expires) rows << row(t("links.meta.expiresLabel"), formatManageDateTime(m_locale, *expires));
    rows << row(t("links.meta.lifetimeLabel"),
                started ? t("links.meta.lifetimeSince", {{QStringLiteral("days"), linkLifetimeDays(r)},
                                                         {QStringLiteral("time"), formatManageDateTime(m_locale, *started)}})
                        : t("links.meta.lifetimeDays", {{QStringLiteral("days"), linkLifetimeDays(r)}}));
    rows << row(t("links.meta.password"), hasPassword(r) ? t("links.meta.passwordSet") : t("links.meta.passwordNone"));
    if (hasRules(r))
        rows << row(t("links.meta.rules"),
                    t("links.meta.rulesCount", {{QStringLiteral("count"), r.value(QLatin1String("rules")).toArray().size()}}));
    if (hasAbTargets(r))
        rows << row(t("links.meta.ab"),
                    t("links.meta.abCount", {{QStringLiteral("count"), r.value(QLatin1String("ab_targets")).toArray().size()}}));
    // mtime is in seconds, so it is multiplied by 1000 for the formatter; zero, negative or
    // non-finite values are treated as missing.
    if (const auto mtime = r.value(QLatin1String("mtime")); mtime.isDouble() && mtime.toDouble() > 0 &&
                                                             std::isfinite(mtime.toDouble()))
        rows << row(t("links.meta.changedLabel"), formatManageDateTime(m_locale, mtime.toDouble() * 1000.0));
    return rows;
}

bool LinksManager::statsUnavailableFlag() const { return m_stats && statsUnavailable(*m_stats); }

QVariantList LinksManager::statsFigures() const {
    QVariantList figures;
    if (!m_stats) return figures;
    const StatsOverview o = statsOverview(*m_stats);
    const auto figure = [this](const char* key, double value) {
        return QVariantMap{{QStringLiteral("label"), tManager(m_locale, QLatin1String(key))},
                           {QStringLiteral("value"), formatStatNumber(value, m_locale)}};
    };
    figures << figure("links.stats.totalVisits", o.totalVisits) << figure("links.stats.countries", o.uniqueCountries)
            << figure("links.stats.referers", o.uniqueReferers);
    return figures;
}

QString LinksManager::statsCaption() const {
    if (!m_stats) return QString();
    return tManager(m_locale, QStringLiteral("links.stats.timeSeries")) + QStringLiteral(" · ") +
           tManager(m_locale, QStringLiteral("links.stats.totalVisits")) + QLatin1Char(' ') +
           formatStatNumber(statsTotalVisits(*m_stats), m_locale);
}

QVariantList LinksManager::statsBarList() const {
    QVariantList bars;
    if (!m_stats) return bars;
    for (const StatsBar& bar : statsBars(m_stats->value(QLatin1String("time_series")).toArray())) {
        // Days as the language writes them, on the axis and in the tooltip.
        const QString day = formatStatDay(bar.date, m_locale);
        // The map carries the day twice: as the service gave it and as the language writes it. The
        // height comes from the bar's ratio, the tooltip from its count.
        bars << QVariantMap{{QStringLiteral("date"), bar.date},
                            {QStringLiteral("label"), day},
                            {QStringLiteral("value"), bar.value},
                            {QStringLiteral("heightPercent"), statsBarHeightPercent(bar.ratio)},
                            {QStringLiteral("tooltip"),
                             tManager(m_locale, QStringLiteral("links.stats.barTitle"),
                                      {{QStringLiteral("date"), day}, {QStringLiteral("count"), bar.value}})}};
    }
    return bars;
}

QString LinksManager::statsScaleText() const {
    if (!m_stats) return QString();
    // The largest bar value names the scale. With no bars, or all of them zero, there is no scale
    // to name and the text is empty.
    double largest = 0;
    const QList<StatsBar> bars = statsBars(m_stats->value(QLatin1String("time_series")).toArray());
    for (const StatsBar& bar : bars)
        largest = std::max(largest, bar.value);
    if (bars.isEmpty() || largest <= 0) return QString();
    return tManager(m_locale, QStringLiteral("links.stats.scale"), {{QStringLiteral("count"), formatStatNumber(largest, m_locale)}});
}

// Checks run in this order: "Unknown" in any list, "Direct" among referers, device classes, then
// country names. The first two and the classes match exactly, and a label that nothing claims is
// shown as the service sent it.
QString LinksManager::statLabel(const QString& field, const QString& label) const {
    // The service's words for the absence of a value, and its device classes, are the interface's.
    if (label == QLatin1String("Unknown")) return tManager(m_locale, QStringLiteral("links.stats.unknown"));
    if (field == QLatin1String("top_referers") && label == QLatin1String("Direct"))
        return tManager(m_locale, QStringLiteral("links.stats.direct"));
    if (field == QLatin1String("devices")) {
        static const QStringList classes = {QStringLiteral("desktop"), QStringLiteral("mobile"), QStringLiteral("tablet"),
                                            QStringLiteral("bot"), QStringLiteral("other")};
        if (classes.contains(label)) return tManager(m_locale, QStringLiteral("links.stats.device.") + label);
    }
    if (field == QLatin1String("top_countries")) {
        if (const QString name = countryName(label, m_locale); !name.isEmpty()) return name;
    }
    return label;
}

QVariantList LinksManager::statsTopLists() const {
    QVariantList lists;
    if (!m_stats) return lists;
    const QList<QPair<const char*, const char*>> sources = {{"links.stats.topCountries", "top_countries"},
                                                            {"links.stats.topReferers", "top_referers"},
                                                            {"links.stats.devices", "devices"}};
    for (const auto& [title, field] : sources) {
        QStringList rows;
        // Up to 1000 rows are taken although five are named, so that the remainder can be summed.
        const QList<StatRow> all = topStatRows(m_stats->value(QLatin1String(field)).toArray(), 1000);
        // The first rows by name, the rest as one "Other" row, so that the rows add up to the whole.
        StatRow other{tManager(m_locale, QStringLiteral("links.stats.other")), 0, 0};
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (i < kStatRowsShown) {
                StatRow r = all.at(i);
                r.label = statLabel(QLatin1String(field), r.label);
                rows << formatStatRow(m_locale, r);
            } else {
                other.count += all.at(i).count;
                other.percentage += all.at(i).percentage;
            }
        }
        if (all.size() > kStatRowsShown) {
            // Sums of doubles carry noise, as 0.1 + 0.2 gives 0.30000000000000004; multiplying by
            // 10, rounding and dividing leaves one decimal. With eight rows, five are named and
            // three end up here.
            other.percentage = std::round(other.percentage * 10) / 10;
            rows << formatStatRow(m_locale, other);
        }
        if (rows.isEmpty()) continue;
        lists << QVariantMap{{QStringLiteral("title"), tManager(m_locale, QLatin1String(title))},
                             {QStringLiteral("rows"), rows}};
    }
    return lists;
}

// shortLabel() of an empty slug is taken as the host and one separator, which chopped(1) removes;
// the label must not be empty, since chopping more than the length is undefined.
QString LinksManager::emptyHint() const {
    if (m_admin) return tManager(m_locale, QStringLiteral("links.list.emptyAdminHint"));
    // The host of the service in use now, not the one the program was built for.
    return tManager(m_locale, QStringLiteral("links.list.emptyHintHost"), {{QStringLiteral("host"), shortLabel(QString()).chopped(1)}});
}

QString LinksManager::scopeText() const {
    // Names the uid in effect, which can differ from text still being typed.
    if (!m_adminUid.isEmpty()) return tManager(m_locale, QStringLiteral("admin.scopeUid"), {{QStringLiteral("uid"), m_adminUid}});
    return tManager(m_locale, QStringLiteral("admin.scopeAll"));
}

} // namespace norv::manage
