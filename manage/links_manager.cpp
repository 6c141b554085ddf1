#include "manage/links_manager.h"

#include "core/error.h"
#include "core/text.h"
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

ManageMessage text(const QString& key, ManagerParams params = {}) { return {key, std::move(params), nullptr}; }

// A failure that a new sign-in may cure: any 401, and every code that reads as "unauthorized".
bool needsSignIn(const std::exception_ptr& error) {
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

int planCeiling(const std::optional<QJsonObject>& me, const char* key) {
    const auto value = planNumber(me, key);
    if (!value) return LINK_MAX_EXPIRATION_DAYS;
    return static_cast<int>(std::clamp(std::trunc(*value), 1.0, 1.0e8));
}

QVariantMap row(const QString& label, const QString& value, bool mono = false) {
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("mono"), mono}};
}

} // namespace

LinksManager::LinksManager(LinksManagerDeps deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)),
      m_shortOrigin(m_deps.shortOrigin.isEmpty() ? linkShortOrigin() : m_deps.shortOrigin) {
    m_links = new LinkListModel(*this, this);
    m_copiedTimer.setSingleShot(true);
    connect(&m_copiedTimer, &QTimer::timeout, this, [this] {
        m_copiedKey.clear();
        Q_EMIT copiedKeyChanged();
    });
    m_createKeepDays = QString::number(defaultKeepDays(maxKeepDays()));
}

LinksManager::~LinksManager() = default;

double LinksManager::now() const { return m_deps.now ? m_deps.now() : linkNowMs(); }

std::shared_ptr<LinksApi> LinksManager::api() const { return m_deps.api ? m_deps.api() : nullptr; }

QString LinksManager::tr(const QString& key, const QVariantMap& params, const QString& locale) const {
    ManagerParams list;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        list.append({it.key(), it.value()});
    return tManager(locale.isEmpty() ? m_locale : locale, key, list);
}

QString LinksManager::shortUrl(const QString& slug) const { return shortLinkUrl(slug, shortOrigin()); }
QString LinksManager::shortLabel(const QString& slug) const { return shortLinkLabel(slug, shortOrigin()); }

QString LinksManager::render(const ManageMessage& message) const {
    if (message.isEmpty()) return QString();
    if (message.error) return manageErrorText(m_locale, message.error, message.key, message.params);
    return tManager(m_locale, message.key, message.params);
}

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
    m_cursor.reset();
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
    auto listTask = loadList(true);
    co_await listTask;
}

void LinksManager::loadMore() {
    if (m_loadingMore || m_listComplete) return;
    loadList(false);
}

void LinksManager::retryList() { loadList(true); }

QCoro::Task<> LinksManager::loadMe() {
    if (!m_signedIn) co_return;
    QPointer<LinksManager> self(this);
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
        m_cursor = page.cursor;
        m_listComplete = page.listComplete;
        m_loadingList = m_loadingMore = false;
        Q_EMIT listStateChanged();
        if (reset && !m_initialSlug.isEmpty() && !m_initialHandled) {
            m_initialHandled = true;
            openDetail(m_initialSlug);
        }
    } catch (...) {
        if (!self || generation != m_listGeneration) co_return;
        m_listError = fail(std::current_exception(), QStringLiteral("links.list.loadError"));
        if (reset) m_links->setRecords({});
        m_loadingList = m_loadingMore = false;
        Q_EMIT listStateChanged();
    }
}

void LinksManager::toggleCreate() {
    if (m_admin) return;
    m_showCreate = !m_showCreate;
    m_createError = {};
    Q_EMIT createChanged();
}

void LinksManager::setCreateForm(const QString& url, const QString& slug, const QString& keepDays,
                                 const QString& password) {
    m_createUrl = url;
    m_createSlug = slug;
    m_createKeepDays = keepDays;
    m_createPassword = password;
    Q_EMIT createFieldsChanged();
}

void LinksManager::submitCreate() { doCreate(); }

QCoro::Task<> LinksManager::doCreate() {
    if (m_creating || m_admin) co_return;
    QPointer<LinksManager> self(this);
    const QString url = normalizeLinkUrlInput(m_createUrl);
    const QString slug = core::trimmed(m_createSlug);
    const QString password = core::trimmed(m_createPassword);
    const QString keepText = core::trimmed(m_createKeepDays);
    const int maxKeep = maxKeepDays();
    auto refuse = [this](ManageMessage message) {
        m_createError = std::move(message);
        Q_EMIT createChanged();
    };
    if (url.isEmpty()) {
        refuse(text(QStringLiteral("links.error.urlInvalid")));
        co_return;
    }
    if (!validateCustomSlug(slug, slugMinLength())) {
        refuse(text(QStringLiteral("links.error.slugTooShort"), {{QStringLiteral("min"), slugMinLength()}}));
        co_return;
    }
    if (!validateLinkPassword(m_createPassword)) {
        refuse(text(QStringLiteral("links.error.passwordTooShort"), {{QStringLiteral("min"), LINK_PASSWORD_MIN_LENGTH}}));
        co_return;
    }
    int keepDays = defaultKeepDays(maxKeep);
    if (!keepText.isEmpty()) {
        const double days = numberFromField(keepText);
        if (!validateLinkKeepDays(days, maxKeep)) {
            refuse(text(QStringLiteral("links.error.keepDaysRange"), {{QStringLiteral("max"), maxKeep}}));
            co_return;
        }
        keepDays = clampKeepDays(days, maxKeep);
    }
    m_creating = true;
    m_createError = {};
    Q_EMIT createChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        CreateLinkInput input;
        input.url = url;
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
        m_createKeepDays = QString::number(defaultKeepDays(maxKeepDays()));
        Q_EMIT createFieldsChanged();
        Q_EMIT createChanged();
        // A list shown for another scope (or not yet loaded) is left alone: the record belongs to this
        // account's own list only.
        if (!m_admin) m_links->setRecords(mergeLinkPages({record}, m_links->records()));
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.created")));
        Q_EMIT changed();
        loadMe();
    } catch (...) {
        if (!self) co_return;
        m_creating = false;
        m_createError = fail(std::current_exception(), QStringLiteral("links.error.create"));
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
    return m_created ? m_created->value(QLatin1String("slug")).toString() : QString();
}

QString LinksManager::createdUrl() const { return m_created ? shortUrl(createdSlug()) : QString(); }

void LinksManager::applyRecord(const QJsonObject& record) {
    const QString slug = record.value(QLatin1String("slug")).toString();
    if (slug.isEmpty()) return;
    // Replaced where it is; a record that is no longer listed (the scope changed meanwhile) is not
    // added to a list it does not belong to.
    const QList<QJsonObject>& rows = m_links->records();
    if (std::any_of(rows.begin(), rows.end(),
                    [&slug](const QJsonObject& r) { return r.value(QLatin1String("slug")).toString() == slug; }))
        m_links->setRecords(replaceLinkRecord(rows, record));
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
    if (m_detailSlug == slug) {
        closeDetail();
        co_return;
    }
    QPointer<LinksManager> self(this);
    closeDetail();
    const quint64 generation = m_detailGeneration;
    m_detailSlug = slug;
    m_editingSlug.clear();
    m_expirySlug.clear();
    m_confirmSlug.clear();
    Q_EMIT panelsChanged();
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) m_detailLink = r;
    Q_EMIT detailChanged();
    Q_EMIT openStats(slug);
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
    if (!linkStatsPeriods().contains(period)) return;
    if (period == m_statsPeriod && m_stats && !m_statsLoading) return;
    loadStats(period);
}

QCoro::Task<> LinksManager::loadStats(QString period) {
    if (m_detailSlug.isEmpty()) co_return;
    QPointer<LinksManager> self(this);
    m_statsPeriod = period;
    const quint64 generation = ++m_statsGeneration;
    const QString slug = m_detailSlug;
    if (needsAdminUid()) {
        Q_EMIT statsChanged();
        co_return;
    }
    m_statsLoading = true;
    m_statsError = {};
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
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) m_editUrl = r.value(QLatin1String("url")).toString();
    m_editPassword.clear();
    m_editError = {};
    m_expirySlug.clear();
    m_confirmSlug.clear();
    Q_EMIT editFieldsChanged();
    Q_EMIT panelsChanged();
}

void LinksManager::cancelEdit() {
    m_editingSlug.clear();
    m_editError = {};
    Q_EMIT panelsChanged();
}

void LinksManager::setEditForm(const QString& url, const QString& password) {
    m_editUrl = url;
    m_editPassword = password;
    Q_EMIT editFieldsChanged();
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
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) stored = r.value(QLatin1String("url")).toString();
    const QString url = normalizeLinkUrlInput(m_editUrl);
    if (url.isEmpty()) {
        m_editError = text(QStringLiteral("links.error.urlInvalid"));
        Q_EMIT panelsChanged();
        co_return;
    }
    UpdateLinkInput input;
    if (url != stored) input.url = url;
    const QString password = core::trimmed(m_editPassword);
    if (!password.isEmpty()) {
        if (!validateLinkPassword(password)) {
            m_editError = text(QStringLiteral("links.error.passwordTooShort"), {{QStringLiteral("min"), LINK_PASSWORD_MIN_LENGTH}});
            Q_EMIT panelsChanged();
            co_return;
        }
        input.password = password;
    }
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
        if (m_editingSlug == slug) m_editingSlug.clear();
        Q_EMIT panelsChanged();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.updated")));
        Q_EMIT changed();
    } catch (...) {
        if (!self) co_return;
        m_editBusy = false;
        m_editError = fail(std::current_exception(), QStringLiteral("links.error.update"));
        Q_EMIT panelsChanged();
    }
}

void LinksManager::removePassword() { doRemovePassword(); }

QCoro::Task<> LinksManager::doRemovePassword() {
    if (m_editingSlug.isEmpty() || m_editBusy) co_return;
    QPointer<LinksManager> self(this);
    const QString slug = m_editingSlug;
    m_editBusy = true;
    m_editError = {};
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        UpdateLinkInput input;
        input.password = QString(QLatin1String(""));
        auto updateTask = client->updateLink(slug, input);
        const QJsonObject record = co_await updateTask;
        if (!self) co_return;
        m_editBusy = false;
        applyRecord(record);
        m_editPassword.clear();
        Q_EMIT editFieldsChanged();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.updated")));
        Q_EMIT changed();
    } catch (...) {
        if (!self) co_return;
        m_editBusy = false;
        m_editError = fail(std::current_exception(), QStringLiteral("links.error.update"));
        Q_EMIT panelsChanged();
    }
}

void LinksManager::renew(const QString& slug) { doRenew(slug); }

QCoro::Task<> LinksManager::doRenew(QString slug) {
    if (needsAdminUid()) {
        setNotice(QStringLiteral("danger"), text(QStringLiteral("admin.uidRequired")));
        co_return;
    }
    if (!m_renewingSlug.isEmpty()) co_return;
    QPointer<LinksManager> self(this);
    clearNotice();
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
        applyRecord(renewal.link);
        setNotice(QStringLiteral("ok"),
                  text(QStringLiteral("links.success.renewed"), {{QStringLiteral("days"), renewal.renewedDays}}));
        Q_EMIT changed();
        loadMe();
    } catch (...) {
        if (!self) co_return;
        setNotice(QStringLiteral("danger"), fail(std::current_exception(), QStringLiteral("links.error.renew")));
    }
    m_renewingSlug.clear();
    Q_EMIT panelsChanged();
}

void LinksManager::openExpiry(const QString& slug) {
    if (needsAdminUid()) {
        setNotice(QStringLiteral("danger"), text(QStringLiteral("admin.uidRequired")));
        return;
    }
    m_expirySlug = slug;
    QJsonObject record;
    for (const QJsonObject& r : m_links->records())
        if (r.value(QLatin1String("slug")).toString() == slug) record = r;
    const auto remaining = linkRemainingDays(record, now());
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
    const double days = numberFromField(core::trimmed(m_expiryDays));
    if (!validateLinkKeepDays(days, maxDays)) {
        m_expiryError = text(QStringLiteral("links.error.keepDaysRange"), {{QStringLiteral("max"), maxDays}});
        Q_EMIT panelsChanged();
        co_return;
    }
    const int n = static_cast<int>(std::trunc(days));
    m_expiryBusy = true;
    m_expiryError = {};
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        if (m_admin) {
            QJsonObject card;
            for (const QJsonObject& r : m_links->records())
                if (r.value(QLatin1String("slug")).toString() == slug) card = r;
            auto expiryTask = client->adminSetLinkExpiration(slug, m_adminUid, n);
            const LinkExpiration result = co_await expiryTask;
            if (!self) co_return;
            // No record comes back: the service restarted the lifetime now, for the days it reports (the
            // days asked for when it reports none).
            const double nowSeconds = std::floor(now() / 1000.0);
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

void LinksManager::askDelete(const QString& slug) {
    m_confirmSlug = slug;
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
    if (m_confirmSlug.isEmpty() || !m_deletingSlug.isEmpty()) co_return;
    QPointer<LinksManager> self(this);
    const QString slug = m_confirmSlug;
    m_deletingSlug = slug;
    Q_EMIT panelsChanged();
    try {
        auto client = api();
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        if (m_admin) {
            auto deleteTask = client->adminDeleteLink(slug);
            co_await deleteTask;
        } else {
            auto deleteTask = client->deleteLink(slug);
            co_await deleteTask;
        }
        if (!self) co_return;
        QList<QJsonObject> rows = m_links->records();
        rows.removeIf([&slug](const QJsonObject& r) { return r.value(QLatin1String("slug")).toString() == slug; });
        m_links->setRecords(rows);
        if (m_detailSlug == slug) closeDetail();
        if (m_created && createdSlug() == slug) {
            m_created.reset();
            Q_EMIT createChanged();
        }
        if (m_qrSlug == slug) m_qrSlug.clear();
        if (m_editingSlug == slug) m_editingSlug.clear();
        if (m_expirySlug == slug) m_expirySlug.clear();
        if (m_confirmSlug == slug) m_confirmSlug.clear();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("links.success.deleted")));
        Q_EMIT changed();
        loadMe();
    } catch (...) {
        if (!self) co_return;
        setNotice(QStringLiteral("danger"), fail(std::current_exception(), QStringLiteral("links.error.delete")));
    }
    m_deletingSlug.clear();
    Q_EMIT panelsChanged();
}

void LinksManager::applyAdminUid() {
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
    if (!clipboard) return;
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
    if (!m_deps.openUrl) return;
    QPointer<LinksManager> self(this);
    const QString url = shortUrl(slug);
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
    if (!limit.isDouble())
        return tManager(m_locale, QStringLiteral("links.usageUnlimited"), {{QStringLiteral("used"), used}});
    return tManager(m_locale, QStringLiteral("links.usage"),
                    {{QStringLiteral("used"), used}, {QStringLiteral("limit"), limit.toDouble()}});
}

int LinksManager::maxKeepDays() const { return planCeiling(m_me, "linkMaxKeepDays"); }

int LinksManager::maxExpirationDays() const {
    if (m_admin) return LINK_MAX_EXPIRATION_DAYS;
    return planCeiling(m_me, "linkMaxExpirationDays");
}

int LinksManager::slugMinLength() const {
    const auto value = planNumber(m_me, "slugMinLength");
    if (!value) return LINK_SLUG_MIN_LENGTH;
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
    rows << row(t("links.meta.target"), r.value(QLatin1String("url")).toString());
    rows << row(t("links.meta.lifetimeLabel"), t("links.meta.lifetime", {{QStringLiteral("days"), linkLifetimeDays(r)}}));
    rows << row(t("links.meta.password"), hasPassword(r) ? t("links.meta.passwordSet") : t("links.meta.passwordNone"));
    if (hasRules(r))
        rows << row(t("links.meta.rules"),
                    t("links.meta.rulesCount", {{QStringLiteral("count"), r.value(QLatin1String("rules")).toArray().size()}}));
    if (hasAbTargets(r))
        rows << row(t("links.meta.ab"),
                    t("links.meta.abCount", {{QStringLiteral("count"), r.value(QLatin1String("ab_targets")).toArray().size()}}));
    rows << row(t("links.meta.created"), linkCreatedText(m_locale, r));
    if (const QString updated = linkUpdatedText(m_locale, r); !updated.isEmpty())
        rows << row(t("links.meta.updated"), updated);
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
    for (const StatsBar& bar : statsBars(m_stats->value(QLatin1String("time_series")).toArray()))
        bars << QVariantMap{{QStringLiteral("date"), bar.date},
                            {QStringLiteral("label"), bar.label},
                            {QStringLiteral("value"), bar.value},
                            {QStringLiteral("heightPercent"), statsBarHeightPercent(bar.ratio)},
                            {QStringLiteral("tooltip"),
                             tManager(m_locale, QStringLiteral("links.stats.barTitle"),
                                      {{QStringLiteral("date"), bar.date}, {QStringLiteral("count"), bar.value}})}};
    return bars;
}

QVariantList LinksManager::statsTopLists() const {
    QVariantList lists;
    if (!m_stats) return lists;
    const QList<QPair<const char*, const char*>> sources = {{"links.stats.topCountries", "top_countries"},
                                                            {"links.stats.topReferers", "top_referers"},
                                                            {"links.stats.devices", "devices"}};
    for (const auto& [title, field] : sources) {
        QStringList rows;
        for (const StatRow& r : topStatRows(m_stats->value(QLatin1String(field)).toArray()))
            rows << formatStatRow(m_locale, r);
        if (rows.isEmpty()) continue;
        lists << QVariantMap{{QStringLiteral("title"), tManager(m_locale, QLatin1String(title))},
                             {QStringLiteral("rows"), rows}};
    }
    return lists;
}

QString LinksManager::scopeText() const {
    if (!m_adminUid.isEmpty()) return tManager(m_locale, QStringLiteral("admin.scopeUid"), {{QStringLiteral("uid"), m_adminUid}});
    return tManager(m_locale, QStringLiteral("admin.scopeAll"));
}

} // namespace norv::manage
