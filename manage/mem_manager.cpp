/*
 * Holds the state behind the memory and document screens: user actions start coroutines that call
 * the client, store the result and emit change signals. Loads that can be overtaken copy a
 * generation counter before awaiting and give up if it has moved on, so a late answer cannot
 * overwrite newer state. Saves and uploads compare m_scope instead, and only to decide whether the
 * record joins the list. After an await the QPointer is tested before any member is touched, since
 * the manager may be gone. Failures are stored as keys with their error and turned into text when
 * read.
 */
#include "manage/mem_manager.h"

#include "core/error.h"
#include "core/text.h"
#include "manage/log.h"
#include "manage/manage_errors.h"
#include "manage/manage_format.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>

namespace norv::manage {

namespace {

// A message without an error, so render() looks up its key directly.
ManageMessage text(const QString& key, ManagerParams params = {}) { return {key, std::move(params), nullptr}; }

// Two tests, because an error can carry status 401 and still map to another label. An
// exception_ptr can be looked into only by rethrowing it; types other than NorvShareError end in
// the catch-all and count as "no". The pointer must not be null, which std::rethrow_exception
// requires.
bool needsSignIn(const std::exception_ptr& error) {
    if (manageErrorLabelKey(error) == QLatin1String("error.unauthorized")) return true;
    try {
        std::rethrow_exception(error);
    } catch (const core::NorvShareError& e) {
        return e.status() == 401;
    } catch (...) {
        return false;
    }
}

// Thrown inside the try blocks when api() gives nothing, so a missing client takes the same path
// as a failed request and reaches the user the same way.
core::NorvShareError noClient() {
    return core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
}

// The upload form's text for an encodeDocumentUpload refusal.
ManageMessage uploadErrorMessage(const QString& error) {
    // Two codes have their own text; any other is worded as missing content.
    if (error == QLatin1String("filename_required")) return text(QStringLiteral("mem.doc.error.filenameRequired"));
    if (error == QLatin1String("content_too_large"))
        return text(QStringLiteral("mem.doc.error.tooLarge"), {{QStringLiteral("max"), MAX_DOCUMENT_CONTENT_CHARS}});
    return text(QStringLiteral("mem.doc.error.contentRequired"));
}

// A record whose id is missing or not a string gives an empty string, so two such records compare
// as equal. That is why replies are tested with isUsableId() before they are put into a list by
// id.
QString idOf(const QJsonObject& record) { return record.value(QLatin1String("id")).toString(); }

// value is the untranslated name that goes back to the setters, text the label in the current
// language.
QVariantMap option(const QString& value, const QString& label) {
    return {{QStringLiteral("value"), value}, {QStringLiteral("text"), label}};
}

// Each name has to be a key of the map memoryRow() returns. A name without one raises no error:
// the role simply reads as an invalid value.
QStringList memoryRoles() {
    return {QStringLiteral("memoryId"), QStringLiteral("content"),      QStringLiteral("preview"),
            QStringLiteral("isLong"),   QStringLiteral("typeText"),     QStringLiteral("ttlText"),
            QStringLiteral("superseded"), QStringLiteral("ownerText"),  QStringLiteral("importancePercent"),
            QStringLiteral("importanceText"), QStringLiteral("metaLine")};
}

// The same agreement holds between these names and the keys of documentRow().
QStringList documentRoles() {
    return {QStringLiteral("documentId"), QStringLiteral("filename"), QStringLiteral("statusText"),
            QStringLiteral("statusTone"), QStringLiteral("ownerText"), QStringLiteral("metaLine")};
}

} // namespace

// The formatters call back into the manager and read m_locale and m_admin when a role is read. The
// models cannot notice a change of either, so whoever changes one has to call textsChanged() on
// both.
MemManager::MemManager(MemManagerDeps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {
    m_memories = new MemListModel(memoryRoles(), [this](const QJsonObject& r) { return memoryRow(r); }, this);
    m_documents = new MemListModel(documentRoles(), [this](const QJsonObject& r) { return documentRow(r); }, this);
}

MemManager::~MemManager() = default;

// Asked for anew by each operation. The shared pointer is then kept in the coroutine's frame, so
// the client lives until the answer is in, even if the provider has moved to another one by then.
std::shared_ptr<MemApi> MemManager::api() const { return m_deps.api ? m_deps.api() : nullptr; }

// An empty user id means all users, so it becomes "no filter" and not a filter for an empty id.
std::optional<QString> MemManager::uidFilter() const {
    return m_adminUid.isEmpty() ? std::nullopt : std::optional<QString>(m_adminUid);
}

namespace {
// Large whole numbers (limits such as 500,000 characters) in the language's own number format; the
// catalog reads a formatted numeral back for its plural choice.
ManagerParams withFormattedLimits(ManagerParams params, const QString& locale) {
    for (auto& [name, value] : params) {
        const int type = value.metaType().id();
        // Only numeric types are considered. A user id made of digits comes as a string and stays
        // as it is.
        if (type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::Double) continue;
        const double n = value.toDouble();
        // Whole numbers of 1000 and more in size are formatted: 500000 is, while 999 and 1234.5
        // stay numbers. The finite test keeps infinity out, which equals its own truncation and
        // would pass the other two.
        if (std::isfinite(n) && std::abs(n) >= 1000 && std::trunc(n) == n) value = formatStatNumber(n, locale);
    }
    return params;
}
} // namespace

QString MemManager::tr(const QString& key, const QVariantMap& params, const QString& locale) const {
    ManagerParams list;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        list.append({it.key(), it.value()});
    // An empty locale stands for the manager's current one. The same language has to serve the
    // lookup and the number format.
    const QString language = locale.isEmpty() ? m_locale : locale;
    return tManager(language, key, withFormattedLimits(list, language));
}

QString MemManager::render(const ManageMessage& message) const {
    if (message.isEmpty()) return QString();
    // Of the messages that remain, one with an error hands both the error and the key of the
    // failed action to manageErrorText(); one without is looked up by key alone.
    if (message.error) {
        // The service's "too large" names no limit; the upload's own one is the limit it means.
        if (message.key == QLatin1String("mem.doc.error.upload") &&
            manageErrorLabelKey(message.error) == QLatin1String("error.tooLarge"))
            return tManager(m_locale, QStringLiteral("mem.doc.error.tooLarge"),
                            withFormattedLimits({{QStringLiteral("max"), MAX_DOCUMENT_CONTENT_CHARS}}, m_locale));
        return manageErrorText(m_locale, message.error, message.key, withFormattedLimits(message.params, m_locale));
    }
    return tManager(m_locale, message.key, withFormattedLimits(message.params, m_locale));
}

// Besides building the message this raises authRequired when the error calls for a sign-in.
// loadMemories() relies on that: it reads m_authRequired right after this call to decide whether
// to keep its rows.
ManageMessage MemManager::fail(std::exception_ptr error, const QString& fallback) {
    if (needsSignIn(error)) setAuthRequired(true);
    return ManageMessage{fallback, {}, error};
}

void MemManager::setAuthRequired(bool required) {
    if (m_authRequired == required) return;
    m_authRequired = required;
    Q_EMIT authRequiredChanged();
}

// Signals even when the same notice is set again, so that a second success in a row is announced
// too.
void MemManager::setNotice(const QString& tone, ManageMessage message) {
    m_notice = std::move(message);
    m_noticeTone = tone;
    Q_EMIT noticeChanged();
}

void MemManager::clearNotice() {
    if (m_notice.isEmpty()) return;
    m_notice = {};
    m_noticeTone.clear();
    Q_EMIT noticeChanged();
}

// Nothing is fetched again. The rows are formatted anew by the models, and the signals below make
// bindings read their translated texts again; a new property with translated text needs its signal
// in this list. m_locale is set first because directly connected handlers read it at once.
void MemManager::setLocale(const QString& locale) {
    if (m_locale == locale) return;
    m_locale = locale;
    Q_EMIT localeChanged();
    m_memories->textsChanged();
    m_documents->textsChanged();
    Q_EMIT noticeChanged();
    Q_EMIT adminUidChanged();
    Q_EMIT statsChanged();
    Q_EMIT memoriesStateChanged();
    Q_EMIT formChanged();
    Q_EMIT versionsChanged();
    Q_EMIT documentsStateChanged();
    Q_EMIT docDetailChanged();
    Q_EMIT uploadChanged();
    Q_EMIT docSearchChanged();
}

void MemManager::setSignedIn(bool signedIn) {
    if (m_signedIn == signedIn) return;
    m_signedIn = signedIn;
    Q_EMIT signedInChanged();
    Q_EMIT authRequiredChanged();
    if (signedIn) {
        boot();
    } else {
        // A save or upload still under way compares this number and then keeps its record out of
        // the next account's list. Loads under way are dropped by the generations raised in the
        // clear functions.
        ++m_scope;
        clearMemories();
        clearDocuments();
        m_stats.reset();
        // Discards figures still on their way. The overtaken loadStats() returns without resetting
        // its flag, so the flag is cleared here.
        ++m_statsGeneration;
        m_statsLoading = false;
        Q_EMIT statsChanged();
        clearNotice();
    }
}

void MemManager::setAdminMode(bool admin) {
    if (m_admin == admin) return;
    m_admin = admin;
    Q_EMIT adminModeChanged();
    // Both modes start without a user filter, and the text in the field goes with it.
    m_adminUid.clear();
    m_adminUidInput.clear();
    Q_EMIT adminUidInputChanged();
    Q_EMIT adminUidChanged();
    closeVersions();
    // The forms close because saving and uploading are refused in administrator mode.
    m_formOpen = false;
    m_uploadOpen = false;
    Q_EMIT formChanged();
    Q_EMIT uploadChanged();
    m_memories->textsChanged();
    m_documents->textsChanged();
    // Comes last, so the requests it starts see the new mode and the emptied filter.
    boot();
}

void MemManager::setTab(const QString& tab) {
    // Any name other than "documents" selects the memories, so m_tab holds one of two values.
    const QString next = tab == QLatin1String("documents") ? tab : QStringLiteral("memories");
    if (m_tab == next) return;
    m_tab = next;
    Q_EMIT tabChanged();
    // A tab whose list is empty (never loaded, or emptied by a change of scope) loads on arrival.
    if (!m_signedIn) return;
    // The loading flag keeps a quick switch back and forth from starting the request twice. A list
    // that is empty at the service too is asked for again on each arrival.
    if (m_tab == QLatin1String("documents") && m_documents->count() == 0 && !m_documentsLoading)
        loadDocuments(true);
    if (m_tab == QLatin1String("memories") && m_memories->count() == 0 && !m_memoriesLoading) {
        loadMemories(true);
        if (!m_stats) loadStats();
    }
}

// Changes the text of the field only; the lists follow m_adminUid, which applyAdminUid() sets from
// it.
void MemManager::setAdminUidInput(const QString& value) {
    if (m_adminUidInput == value) return;
    m_adminUidInput = value;
    Q_EMIT adminUidInputChanged();
}

QString MemManager::scopeText() const {
    if (m_adminUid.isEmpty()) return tManager(m_locale, QStringLiteral("admin.scopeAll"));
    return tManager(m_locale, QStringLiteral("admin.scopeUid"), {{QStringLiteral("uid"), m_adminUid}});
}

// Raising the generation makes a load under way drop its answer. That load then leaves the loading
// flags alone, so they are cleared here. An empty list counts as complete, which keeps "load more"
// away until a first page has said otherwise. The type filter and the search text are kept, and
// the next load applies them again.
void MemManager::clearMemories() {
    ++m_memoryGeneration;
    m_memories->setRecords({});
    m_memoriesStale = false;
    m_memoryCursor.reset();
    m_memoryComplete = true;
    m_memoryOffset = 0;
    m_memoryTotal = 0;
    m_memoriesLoading = m_memoriesMore = false;
    m_memoryError = {};
    m_confirmMemoryId.clear();
    m_expandedMemoryId.clear();
    Q_EMIT memoriesStateChanged();
    Q_EMIT panelsChanged();
    closeVersions();
}

// Works like clearMemories() for the document list, closes the open detail, and also discards the
// search hits together with any search still under way.
void MemManager::clearDocuments() {
    ++m_documentGeneration;
    m_documents->setRecords({});
    m_documentOffset = 0;
    m_documentTotal = 0;
    m_documentsComplete = true;
    m_documentsLoading = m_documentsMore = false;
    m_documentError = {};
    m_confirmDocId.clear();
    Q_EMIT documentsStateChanged();
    Q_EMIT panelsChanged();
    closeDocDetail();
    ++m_docSearchGeneration;
    m_docHits.clear();
    m_docSearchLoading = false;
    m_docSearchError = {};
    Q_EMIT docSearchChanged();
}

// Raises the generation even when no history is open. doToggleVersions() builds on this: it closes
// first and then takes the number left here as its own.
void MemManager::closeVersions() {
    ++m_versionsGeneration;
    m_versionsForId.clear();
    m_versions.clear();
    m_versionsLoading = false;
    m_versionsError = {};
    Q_EMIT versionsChanged();
}

// The same arrangement for the document detail, used by doToggleDocDetail().
void MemManager::closeDocDetail() {
    ++m_docDetailGeneration;
    m_docDetailId.clear();
    m_docDetail.reset();
    m_docDetailLoading = false;
    m_docDetailError = {};
    Q_EMIT docDetailChanged();
}

// Another scope (mode or user id): both lists go, so no tab ever shows one scope's items under the
// other's badge; the active one reloads now, the other when it is next shown.
void MemManager::scopeChanged() {
    // A save or upload started before this finds another number when it ends: its record is not
    // put into the new lists, though its success notice still appears.
    ++m_scope;
    clearMemories();
    clearDocuments();
    // loadStats() leaves the old figures up while it runs, so without this the other scope's
    // numbers would show until the new ones arrive.
    m_stats.reset();
    Q_EMIT statsChanged();
}

// Neither task is awaited: figures and list are requested side by side, and each reports through
// its own signals when it ends.
void MemManager::reloadActiveTab() {
    loadStats();
    if (m_tab == QLatin1String("documents"))
        loadDocuments(true);
    else
        loadMemories(true);
}

// The order matters. The sign-in flag is lowered before the loads start, because one of them may
// raise it again, and the lists are emptied even when nobody is signed in and nothing will be
// loaded.
void MemManager::boot() {
    setAuthRequired(false);
    scopeChanged();
    if (!m_signedIn) return;
    reloadActiveTab();
}

void MemManager::signIn() {
    if (m_deps.signIn) m_deps.signIn();
}

void MemManager::applyAdminUid() {
    if (!m_admin) return;
    // A field with nothing but spaces trims to an empty id and so selects all users. There is no
    // test for an unchanged id, so applying the same one again works as a reload.
    m_adminUid = core::trimmed(m_adminUidInput);
    Q_EMIT adminUidChanged();
    clearNotice();
    scopeChanged();
    if (m_signedIn) reloadActiveTab();
}

// The same steps as applyAdminUid() with an empty id, with the input field emptied as well.
void MemManager::clearAdminUid() {
    if (!m_admin) return;
    m_adminUidInput.clear();
    Q_EMIT adminUidInputChanged();
    m_adminUid.clear();
    Q_EMIT adminUidChanged();
    clearNotice();
    scopeChanged();
    if (m_signedIn) reloadActiveTab();
}

// ---- statistics

QCoro::Task<> MemManager::loadStats() {
    if (!m_signedIn) co_return;
    QPointer<MemManager> self(this);
    // Each call raises the number, so of several overlapping loads only the last may write. The
    // earlier ones return without touching m_statsLoading, which by then belongs to the last.
    const quint64 generation = ++m_statsGeneration;
    const bool admin = m_admin;
    const std::optional<QString> uid = uidFilter();
    m_statsLoading = true;
    Q_EMIT statsChanged();
    try {
        auto client = api();
        if (!client) throw noClient();
        // One named task, awaited once, whose result initializes a local: GCC 12 at -O2 destroyed the
        // result twice when a task made inside a branch was awaited into a variable declared before it.
        auto statsTask = admin ? client->adminMemoryStats(uid) : client->memoryStats();
        const QJsonObject stats = co_await statsTask;
        if (!self || generation != m_statsGeneration) co_return;
        m_stats = stats;
    } catch (...) {
        // A failure that has been overtaken is dropped without a log line, as a newer request is
        // already under way.
        if (!self || generation != m_statsGeneration) co_return;
        // Figures keep their values; only a lost sign-in is shown.
        qCInfo(lcMem).noquote() << "the memory figures could not be read:"
                                << core::logText(core::toError(std::current_exception()).message());
        if (needsSignIn(std::current_exception())) setAuthRequired(true);
    }
    m_statsLoading = false;
    Q_EMIT statsChanged();
}

// total, active and archived are listed in both modes and show 0 when the figure is not known. The
// average importance is added for an administrator, and only if the service sent it: an absent
// average gives no entry at all.
QVariantList MemManager::statsFigures() const {
    const auto figure = [this](const char* key, const char* field) {
        const QJsonValue value = m_stats ? m_stats->value(QLatin1String(field)) : QJsonValue();
        const double n = value.isDouble() && std::isfinite(value.toDouble()) ? value.toDouble() : 0;
        return QVariant(QVariantMap{{QStringLiteral("label"), tManager(m_locale, QLatin1String(key))},
                                    {QStringLiteral("value"), formatStatNumber(n, m_locale)}});
    };
    QVariantList out{figure("mem.stats.total", "total"), figure("mem.stats.active", "active"),
                     figure("mem.stats.archived", "archived")};
    if (m_admin && m_stats && m_stats->value(QLatin1String("avg_importance")).isDouble())
        out.append(QVariantMap{{QStringLiteral("label"), tManager(m_locale, QStringLiteral("mem.stats.avgImportance"))},
                               {QStringLiteral("value"),
                                formatImportance(m_locale, m_stats->value(QLatin1String("avg_importance")))}});
    return out;
}

// Before the first answer an empty object is passed on, so the row is whatever memoryTypeCounts()
// makes of no data. statsTtlRow() does the same with the retention levels.
QVariantList MemManager::statsTypeRow() const {
    QVariantList out;
    for (const auto& [type, count] : memoryTypeCounts(m_stats.value_or(QJsonObject())))
        out.append(QVariantMap{{QStringLiteral("label"), memoryTypeText(m_locale, type)},
                               {QStringLiteral("value"), formatStatNumber(count, m_locale)}});
    return out;
}

QVariantList MemManager::statsTtlRow() const {
    QVariantList out;
    for (const auto& [level, count] : ttlCounts(m_stats.value_or(QJsonObject())))
        out.append(QVariantMap{{QStringLiteral("label"), ttlLevelText(m_locale, level)},
                               {QStringLiteral("value"), formatStatNumber(count, m_locale)}});
    return out;
}

// ---- memories

void MemManager::setMemoryFilter(const QString& filter) {
    // An unknown name falls back to "all", which loadMemories() turns into a request without a
    // type.
    const QString next = memoryFilters().contains(filter) ? filter : QStringLiteral("all");
    if (m_memoryFilter == next) return;
    m_memoryFilter = next;
    Q_EMIT memoryFilterChanged();
    // The reset raises the generation, so a page requested under the old filter is not added to
    // the new list.
    if (m_signedIn) loadMemories(true);
}

// The value "all" is also what setMemoryFilter() falls back to and what loadMemories() tests for,
// so the three places have to agree.
QVariantList MemManager::filterOptions() const {
    QVariantList out{option(QStringLiteral("all"), tManager(m_locale, QStringLiteral("mem.filter.all")))};
    for (const QString& type : memoryTypes())
        out.append(option(type, memoryTypeText(m_locale, type)));
    return out;
}

// For choosing the type of one memory, hence without the "all" entry of the filter.
QVariantList MemManager::typeOptions() const {
    QVariantList out;
    for (const QString& type : memoryTypes())
        out.append(option(type, memoryTypeText(m_locale, type)));
    return out;
}

QVariantList MemManager::ttlOptions() const {
    QVariantList out;
    for (const QString& level : ttlLevels())
        out.append(option(level, ttlLevelText(m_locale, level)));
    return out;
}

// Typing changes this text only. The list follows m_activeQuery, which submitSearch() takes from
// here, so no request goes out with each letter.
void MemManager::setMemoryQuery(const QString& query) {
    if (m_memoryQuery == query) return;
    m_memoryQuery = query;
    Q_EMIT memoryQueryChanged();
}

void MemManager::submitSearch() {
    if (m_admin) return;
    // A blank text trims to an empty query, and loadMemories() then reads the plain list, so
    // submitting an empty field also leaves the search.
    m_activeQuery = core::trimmed(m_memoryQuery);
    clearNotice();
    Q_EMIT memoriesStateChanged();
    loadMemories(true);
}

// Empties both the field and the query in force, then loads the first page of the plain list.
void MemManager::clearSearch() {
    m_memoryQuery.clear();
    Q_EMIT memoryQueryChanged();
    m_activeQuery.clear();
    Q_EMIT memoriesStateChanged();
    loadMemories(true);
}

QString MemManager::searchSummary() const {
    // No count while it is not known: a failed search found nothing, it did not find zero.
    if (!searchingMemories() || m_memoriesLoading || !m_memoryError.isEmpty()) return QString();
    // A total of 0 is taken as "not reported", and the rows on screen are counted instead: with a
    // total of 0 and 12 rows the summary says 12.
    const double count = m_memoryTotal != 0 ? m_memoryTotal : m_memories->count();
    return tManager(m_locale, QStringLiteral("mem.search.results"),
                    {{QStringLiteral("query"), m_activeQuery}, {QStringLiteral("count"), count}}) +
           QStringLiteral(" · ") +
           tManager(m_locale, QStringLiteral("mem.search.threshold"),
                    {{QStringLiteral("value"), formatThreshold(MEMORY_SEARCH_THRESHOLD)}});
}

// False while a load runs, which is what stops two pages from being fetched at once, and false
// during a search, whose results come as a single page.
bool MemManager::hasMoreMemories() const {
    if (m_memoriesLoading || m_memoriesMore || searchingMemories()) return false;
    return !m_memoryComplete;
}

void MemManager::loadMoreMemories() {
    if (hasMoreMemories()) loadMemories(false);
}

void MemManager::retryMemories() { loadMemories(true); }

// With reset the first page is loaded and loads under way are overtaken; without it the next page
// is added. The rows come from one of three calls: the administrator's list, paged by cursor; a
// search, one page only; or the user's own list, paged by offset. A next page uses the current
// generation without raising it, so a reset started later invalidates it.
QCoro::Task<> MemManager::loadMemories(bool reset) {
    if (!m_signedIn) co_return;
    QPointer<MemManager> self(this);
    if (reset) {
        ++m_memoryGeneration;
        m_memoriesLoading = true;
        m_memoriesMore = false;
        // What is shown stays until the answer replaces it: a failed load must not take it away.
        m_memoryOffset = 0;
        m_memoryCursor.reset();
        // Complete until an answer says otherwise, so a failed first page offers no second one;
        // the way on is a retry from the start.
        m_memoryComplete = true;
        m_memoryTotal = 0;
        m_memoryError = {};
    } else {
        // Has to be tested before m_memoriesMore is set, because hasMoreMemories() is false while
        // that flag is up.
        if (!hasMoreMemories()) co_return;
        m_memoriesMore = true;
    }
    Q_EMIT memoriesStateChanged();
    // Copied after the reset branch has raised it. Taken any earlier, a reset would find itself
    // overtaken and drop its own answer.
    const quint64 generation = m_memoryGeneration;
    const bool admin = m_admin;
    const std::optional<QString> type =
        m_memoryFilter == QLatin1String("all") ? std::nullopt : std::optional<QString>(m_memoryFilter);
    const QString query = m_activeQuery;
    const int offset = reset ? 0 : m_memoryOffset;
    const std::optional<QString> cursor = reset ? std::nullopt : m_memoryCursor;
    try {
        auto client = api();
        if (!client) throw noClient();
        if (admin) {
            auto pageTask = client->adminListMemories({uidFilter(), type, MEMORY_PAGE_SIZE, cursor});
            const AdminMemoryListPage page = co_await pageTask;
            if (!self || generation != m_memoryGeneration) co_return;
            m_memories->setRecords(mergeMemories(reset ? QList<QJsonObject>{} : m_memories->records(), page.results));
            m_memoryCursor = page.cursor;
            // A page that ends without a cursor to go on cannot be followed, whatever it says.
            m_memoryComplete = page.listComplete || !page.cursor;
            m_memoryTotal = page.count;
        } else if (!query.isEmpty()) {
            auto pageTask = client->searchMemories(query, {type, MEMORY_PAGE_SIZE, MEMORY_SEARCH_THRESHOLD});
            const MemorySearchPage page = co_await pageTask;
            if (!self || generation != m_memoryGeneration) co_return;
            m_memories->setRecords(mergeMemories({}, page.results));
            m_memoryTotal = page.count;
            // The search call takes no offset, so there is nothing further to ask for, even if the
            // count is higher than the number of rows.
            m_memoryComplete = true;
        } else {
            auto pageTask = client->listMemories({type, MEMORY_PAGE_SIZE, offset});
            const MemoryListPage page = co_await pageTask;
            if (!self || generation != m_memoryGeneration) co_return;
            // A reset measures against an empty list. Compared with the rows still on screen, a
            // reload that brings the same 30 rows would look like a page that added nothing and
            // would end the paging.
            const qsizetype before = reset ? 0 : m_memories->count();
            m_memories->setRecords(mergeMemories(reset ? QList<QJsonObject>{} : m_memories->records(), page.results));
            // The offset counts the service's rows consumed, so a deletion in between loses nothing and a
            // page that brings nothing new ends the paging.
            m_memoryOffset = offset + page.rows;
            m_memoryTotal = page.count;
            const bool addedNothing = m_memories->count() <= before;
            // Any of three things ends the paging: as many rows held as the service counts, a page
            // shorter than asked for, or a page that added nothing. With pages of 50 and a count
            // of 120, paging goes on at 50 and at 100 rows held, and the third page, with 20, ends
            // it.
            m_memoryComplete = m_memories->count() >= page.count || page.rows < MEMORY_PAGE_SIZE || addedNothing;
        }
        m_memoriesStale = false;
    } catch (...) {
        if (!self || generation != m_memoryGeneration) co_return;
        m_memoryError = fail(std::current_exception(), QStringLiteral("mem.error.load"));
        // Kept and marked as loaded earlier, except after a lost sign-in (the next account's list).
        if (reset && m_authRequired) m_memories->setRecords({});
        // Only a failed reload marks the rows as old. After a failed next page the rows already
        // shown are as current as they were before it.
        m_memoriesStale = reset && m_memories->count() > 0;
    }
    // Reached only by the load that is still current. An overtaken one has returned above and left
    // the flags to its successor.
    m_memoriesLoading = m_memoriesMore = false;
    Q_EMIT memoriesStateChanged();
}

// One memory at most is expanded: opening another folds the first, and a second call for the same
// one folds it.
void MemManager::toggleExpanded(const QString& id) {
    m_expandedMemoryId = m_expandedMemoryId == id ? QString() : id;
    Q_EMIT panelsChanged();
}

// The model calls this for each role it reads and takes a single entry from the map, so a card
// that shows all eleven roles builds the row eleven times. It should stay cheap and free of side
// effects, and its keys have to match memoryRoles().
QVariantMap MemManager::memoryRow(const QJsonObject& memory) const {
    const QString content = memory.value(QLatin1String("content")).toString();
    const QString superseded = memory.value(QLatin1String("superseded_by")).toString();
    // Owners and names come from the service: control and direction characters show escaped.
    const QString owner = core::escapeControls(memory.value(QLatin1String("user_id")).toString());
    QStringList meta{formatImportance(m_locale, memory.value(QLatin1String("importance"))),
                     memoryAccessText(m_locale, memory)};
    // The creation time is preferred and the update time stands in for it. With neither, nothing
    // is added, so the line shows no empty part between two separators.
    QString when = memoryCreatedText(m_locale, memory);
    if (when.isEmpty()) when = memoryUpdatedText(m_locale, memory);
    if (!when.isEmpty()) meta << when;
    meta << memoryExpiryText(m_locale, memory);
    return {{QStringLiteral("memoryId"), idOf(memory)},
            {QStringLiteral("content"), content},
            {QStringLiteral("preview"), contentPreview(content)},
            {QStringLiteral("isLong"), isLongContent(content)},
            {QStringLiteral("typeText"), memoryTypeText(m_locale, memory.value(QLatin1String("memory_type")).toString())},
            {QStringLiteral("ttlText"), ttlLevelText(m_locale, memory.value(QLatin1String("ttl_level")).toString())},
            {QStringLiteral("superseded"), !superseded.isEmpty()},
            {QStringLiteral("ownerText"), m_admin && !owner.isEmpty()
                                              ? tManager(m_locale, QStringLiteral("mem.memory.owner"),
                                                         {{QStringLiteral("uid"), owner}})
                                              : QString()},
            {QStringLiteral("importancePercent"), importancePercent(memory.value(QLatin1String("importance")))},
            {QStringLiteral("importanceText"), formatImportance(m_locale, memory.value(QLatin1String("importance")))},
            {QStringLiteral("metaLine"), meta.join(QStringLiteral(" · "))}};
}

// ---- memory form

void MemManager::openNewMemory() {
    // Creating and editing exist only among the user's calls of the client, so the form does not
    // open for an administrator.
    if (m_admin) return;
    m_formOpen = true;
    m_formMode = QStringLiteral("create");
    m_formId.clear();
    m_formContent.clear();
    m_formType = QStringLiteral("semantic");
    // Held as text because it is a field being edited; doSubmitForm() parses it and checks its
    // range.
    m_formImportance = QStringLiteral("0.5");
    m_formTtl = QStringLiteral("working");
    m_formError = {};
    // The first signal covers what the fields contain, the second whether the form is open or busy
    // and what error it shows. Typing emits only the first.
    Q_EMIT formFieldsChanged();
    Q_EMIT formChanged();
}

void MemManager::openEditMemory(const QString& id) {
    if (m_admin) return;
    // The form is filled from the row already in the list and not from the service. An id that is
    // no longer listed opens nothing.
    for (const QJsonObject& memory : m_memories->records()) {
        if (idOf(memory) != id) continue;
        m_formOpen = true;
        m_formMode = QStringLiteral("edit");
        m_formId = id;
        m_formContent = memory.value(QLatin1String("content")).toString();
        // Filled in for the form only: doSubmitForm() sends a type when it creates a memory and
        // not when it edits one.
        m_formType = memory.value(QLatin1String("memory_type")).toString();
        const QString ttl = memory.value(QLatin1String("ttl_level")).toString();
        // A record without a retention level is shown as "working", and saving the form then
        // writes that level to it. An importance that is not a number is treated likewise, with
        // 0.5.
        m_formTtl = ttl.isEmpty() ? QStringLiteral("working") : ttl;
        const QJsonValue importance = memory.value(QLatin1String("importance"));
        m_formImportance = importance.isDouble() ? core::jsonNumberText(importance.toDouble()) : QStringLiteral("0.5");
        m_formError = {};
        m_confirmMemoryId.clear();
        Q_EMIT panelsChanged();
        Q_EMIT formFieldsChanged();
        Q_EMIT formChanged();
        return;
    }
}

// A save under way is not stopped by this. It runs to its end and still updates the list and sets
// the notice.
void MemManager::closeForm() {
    m_formOpen = false;
    m_formError = {};
    Q_EMIT formChanged();
}

// The comparison here and in the setters below keeps a field bound in both directions from
// signalling back and forth.
void MemManager::setFormContent(const QString& v) {
    if (m_formContent == v) return;
    m_formContent = v;
    Q_EMIT formFieldsChanged();
}
void MemManager::setFormType(const QString& v) {
    if (m_formType == v) return;
    m_formType = v;
    Q_EMIT formFieldsChanged();
}
void MemManager::setFormImportance(const QString& v) {
    if (m_formImportance == v) return;
    m_formImportance = v;
    Q_EMIT formFieldsChanged();
}
void MemManager::setFormTtl(const QString& v) {
    if (m_formTtl == v) return;
    m_formTtl = v;
    Q_EMIT formFieldsChanged();
}

// The task is started and not awaited, so nobody would receive an exception from it;
// doSubmitForm() has to turn failures into form errors itself.
void MemManager::submitForm() { doSubmitForm(); }

QCoro::Task<> MemManager::doSubmitForm() {
    // The busy flag also absorbs a second press of the button while the first save is running,
    // which would otherwise create the memory twice.
    if (m_formBusy || m_admin || !m_formOpen) co_return;
    QPointer<MemManager> self(this);
    const QString content = core::trimmed(m_formContent);
    if (content.isEmpty()) {
        m_formError = text(QStringLiteral("mem.error.contentRequired"));
        Q_EMIT formChanged();
        co_return;
    }
    const double importance = numberFromField(m_formImportance);
    // The finite test is needed for text that parses to NaN: both comparisons are false for it,
    // and it would pass as valid. The bounds themselves, 0 and 1, are allowed.
    if (!std::isfinite(importance) || importance < 0 || importance > 1) {
        m_formError = text(QStringLiteral("mem.error.importanceRange"));
        Q_EMIT formChanged();
        co_return;
    }
    // Mode, id and scope are copied now because the members can change while the request is under
    // way.
    const bool creating = m_formMode == QLatin1String("create");
    const QString id = m_formId;
    const quint64 scope = m_scope;
    MemoryInput input;
    input.content = content;
    input.importance = importance;
    input.ttlLevel = m_formTtl;
    if (creating) input.memoryType = m_formType;
    m_formBusy = true;
    m_formError = {};
    Q_EMIT formChanged();
    try {
        auto client = api();
        if (!client) throw noClient();
        // See loadStats: one task, its result initializing a local.
        auto savingTask = creating ? client->createMemory(input) : client->updateMemory(id, input);
        const QJsonObject memory = co_await savingTask;
        // A changed scope does not end the work here: the save has taken place, so the form closes
        // and the notice appears in any case. Only the change to the list below depends on the
        // scope.
        if (!self) co_return;
        m_formBusy = false;
        m_formOpen = false;
        Q_EMIT formChanged();
        if (scope == m_scope && isUsableId(memory.value(QLatin1String("id")))) {
            if (creating) {
                // Shown first; the service now holds one more row ahead of the offset.
                const bool listed = m_memories->count() > 0 || !m_memoriesLoading;
                // Not listed means that a load is running over an empty list, and its answer will
                // replace the list anyway. In a search the new memory is left out because it need
                // not match the query.
                if (listed && !searchingMemories()) {
                    m_memories->setRecords(mergeMemories({memory}, m_memories->records()));
                    // With 50 rows read, they sit at positions 0 to 49 of the service's list. The
                    // new one moves them to 1 to 50, so the next page has to start at 51.
                    m_memoryOffset += 1;
                    m_memoryTotal += 1;
                }
            } else {
                // The rows held come first here, the reverse of the create case, where the new
                // memory leads.
                m_memories->setRecords(mergeMemories(m_memories->records(), {memory}));
                // The history on screen was read before this edit, so it is closed; opening it
                // again reads it anew.
                if (m_versionsForId == id) closeVersions();
            }
            Q_EMIT memoriesStateChanged();
        }
        setNotice(QStringLiteral("ok"),
                  text(creating ? QStringLiteral("mem.memory.createSuccess") : QStringLiteral("mem.memory.updateSuccess")));
        Q_EMIT changed();
        // Not awaited: the save neither waits for the new figures nor fails with them, as
        // loadStats() handles its own errors.
        loadStats();
    } catch (...) {
        if (!self) co_return;
        m_formBusy = false;
        // The form is not closed and its fields are left alone, so the same text can be submitted
        // again.
        m_formError = fail(std::current_exception(), QStringLiteral("mem.error.save"));
        Q_EMIT formChanged();
    }
}

// ---- deletion

void MemManager::askDeleteMemory(const QString& id) {
    // Deletion takes two steps: this marks a row and confirmDeleteMemory() acts on the mark.
    // Asking about another row moves the mark, so at most one memory waits for an answer.
    m_confirmMemoryId = id;
    Q_EMIT panelsChanged();
}

// Documents have a mark of their own; cancelDelete() takes back both.
void MemManager::askDeleteDocument(const QString& id) {
    m_confirmDocId = id;
    Q_EMIT panelsChanged();
}

void MemManager::cancelDelete() {
    m_confirmMemoryId.clear();
    m_confirmDocId.clear();
    Q_EMIT panelsChanged();
}

void MemManager::confirmDeleteMemory() {
    // The coroutine takes the id by value, which it needs: the member passed here can be cleared
    // or changed before the deletion ends.
    if (!m_confirmMemoryId.isEmpty()) doDeleteMemory(m_confirmMemoryId);
}

void MemManager::confirmDeleteDocument() {
    if (!m_confirmDocId.isEmpty()) doDeleteDocument(m_confirmDocId);
}

QCoro::Task<> MemManager::doDeleteMemory(QString id) {
    QPointer<MemManager> self(this);
    // Copied because it is needed again after the await, where the offset is corrected according
    // to the mode the deletion was made in.
    const bool admin = m_admin;
    try {
        auto client = api();
        if (!client) throw noClient();
        if (admin) {
            auto deleteTask = client->adminDeleteMemory(id);
            co_await deleteTask;
        } else {
            auto deleteTask = client->deleteMemory(id);
            co_await deleteTask;
        }
        // No scope test is needed: the row is looked up by id, and a list that does not hold it is
        // left untouched, offset and total included.
        if (!self) co_return;
        QList<QJsonObject> rows = m_memories->records();
        const qsizetype before = rows.size();
        rows.removeIf([&id](const QJsonObject& r) { return idOf(r) == id; });
        if (rows.size() != before) {
            m_memories->setRecords(rows);
            // The row left the service's list: the next page starts one earlier.
            if (!admin && !searchingMemories()) m_memoryOffset = std::max(0, m_memoryOffset - 1);
            // The floor covers a service that reported a total of 0 beside listed rows. Both
            // arguments have to be double for std::max, hence 0.0.
            m_memoryTotal = std::max(0.0, m_memoryTotal - 1);
            Q_EMIT memoriesStateChanged();
        }
        // Each mark is cleared only if it still points at this memory. While the request ran, the
        // user may have asked about or expanded another one.
        if (m_confirmMemoryId == id) m_confirmMemoryId.clear();
        if (m_expandedMemoryId == id) m_expandedMemoryId.clear();
        Q_EMIT panelsChanged();
        if (m_versionsForId == id) closeVersions();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("mem.memory.deleteSuccess")));
        Q_EMIT changed();
        loadStats();
    } catch (...) {
        if (!self) co_return;
        // The row and its confirmation mark both stay after a failure, so the deletion can be
        // confirmed again.
        setNotice(QStringLiteral("danger"), fail(std::current_exception(), QStringLiteral("mem.error.delete")));
    }
}

// Follows doDeleteMemory() with two differences. The offset is corrected in both modes, because
// both document listings page by offset, and the figures are not reloaded, since they count
// memories.
QCoro::Task<> MemManager::doDeleteDocument(QString id) {
    QPointer<MemManager> self(this);
    const bool admin = m_admin;
    try {
        auto client = api();
        if (!client) throw noClient();
        if (admin) {
            auto deleteTask = client->adminDeleteDocument(id);
            co_await deleteTask;
        } else {
            auto deleteTask = client->deleteDocument(id);
            co_await deleteTask;
        }
        if (!self) co_return;
        QList<QJsonObject> rows = m_documents->records();
        const qsizetype before = rows.size();
        rows.removeIf([&id](const QJsonObject& r) { return idOf(r) == id; });
        if (rows.size() != before) {
            m_documents->setRecords(rows);
            // With 40 documents read and one of them deleted, the next page starts at 39; starting
            // at 40 would skip one.
            m_documentOffset = std::max(0, m_documentOffset - 1);
            m_documentTotal = std::max(0.0, m_documentTotal - 1);
            Q_EMIT documentsStateChanged();
        }
        if (m_confirmDocId == id) m_confirmDocId.clear();
        Q_EMIT panelsChanged();
        if (m_docDetailId == id) closeDocDetail();
        setNotice(QStringLiteral("ok"), text(QStringLiteral("mem.doc.deleteSuccess")));
        Q_EMIT changed();
    } catch (...) {
        if (!self) co_return;
        setNotice(QStringLiteral("danger"), fail(std::current_exception(), QStringLiteral("mem.doc.error.delete")));
    }
}

// ---- versions

void MemManager::toggleVersions(const QString& id) { doToggleVersions(id); }

QCoro::Task<> MemManager::doToggleVersions(QString id) {
    // A second call for the same memory closes the panel, even while it is loading; the generation
    // raised by closing then discards the answer.
    if (m_versionsForId == id) {
        closeVersions();
        co_return;
    }
    QPointer<MemManager> self(this);
    // Raises the generation, so it has to come before the copy on the next line. It also clears
    // the rows and the error of the memory shown before.
    closeVersions();
    const quint64 generation = m_versionsGeneration;
    m_versionsForId = id;
    m_versionsLoading = true;
    Q_EMIT versionsChanged();
    const bool admin = m_admin;
    try {
        auto client = api();
        if (!client) throw noClient();
        // See loadStats: one task, its result initializing a local.
        auto versionsTask = admin ? client->adminListMemoryVersions(id) : client->listMemoryVersions(id);
        const MemoryVersionPage page = co_await versionsTask;
        if (!self || generation != m_versionsGeneration) co_return;
        m_versions = summarizeMemoryVersions(page.versions);
    } catch (...) {
        if (!self || generation != m_versionsGeneration) co_return;
        // The panel stays open with the error in it. Closing it and opening it again repeats the
        // request.
        m_versionsError = fail(std::current_exception(), QStringLiteral("mem.error.versions"));
    }
    m_versionsLoading = false;
    Q_EMIT versionsChanged();
}

QVariantList MemManager::versionList() const {
    QVariantList out;
    for (const MemoryVersionView& v : m_versions) {
        QString line;
        // A time of 0 or less counts as unknown, and the line then begins with the change in
        // length.
        if (v.createdAt > 0) line = formatManageDateTime(m_locale, v.createdAt) + QStringLiteral(" · ");
        line += tManager(m_locale, QStringLiteral("mem.memory.versionDelta"), {{QStringLiteral("delta"), v.deltaChars}});
        out.append(QVariantMap{{QStringLiteral("versionId"), v.id},
                               {QStringLiteral("preview"), v.preview},
                               {QStringLiteral("line"), line},
                               {QStringLiteral("isCurrent"), v.isCurrent}});
    }
    return out;
}

// Counts the versions held, not the total the service reported, so it says 0 while the history is
// loading.
QString MemManager::versionsTitle() const {
    return tManager(m_locale, QStringLiteral("mem.memory.versionsTitle"),
                    {{QStringLiteral("count"), static_cast<int>(m_versions.size())}});
}

// ---- documents

void MemManager::loadMoreDocuments() {
    if (hasMoreDocuments()) loadDocuments(false);
}

void MemManager::retryDocuments() { loadDocuments(true); }

// Works like loadMemories() with one difference in what is seen: a reset empties the list at once
// and does not keep the old rows until the answer arrives, so there is no mark for rows loaded
// earlier.
QCoro::Task<> MemManager::loadDocuments(bool reset) {
    if (!m_signedIn) co_return;
    QPointer<MemManager> self(this);
    if (reset) {
        ++m_documentGeneration;
        m_documentsLoading = true;
        m_documentsMore = false;
        m_documents->setRecords({});
        m_documentOffset = 0;
        m_documentTotal = 0;
        // As with the memories, complete until an answer says otherwise, so a failed first page
        // leaves only the retry.
        m_documentsComplete = true;
        m_documentError = {};
    } else {
        if (!hasMoreDocuments()) co_return;
        m_documentsMore = true;
    }
    Q_EMIT documentsStateChanged();
    const quint64 generation = m_documentGeneration;
    const bool admin = m_admin;
    const int offset = reset ? 0 : m_documentOffset;
    try {
        auto client = api();
        if (!client) throw noClient();
        // See loadStats: one task, its result initializing a local.
        auto pageTask = admin ? client->adminListDocuments({uidFilter(), DOCUMENT_PAGE_SIZE, offset})
                              : client->listDocuments(DOCUMENT_PAGE_SIZE, offset);
        const DocumentListPage page = co_await pageTask;
        if (!self || generation != m_documentGeneration) co_return;
        // Read from the model after the await, so rows uploaded or deleted while the request ran
        // are taken into account.
        QList<QJsonObject> rows = reset ? QList<QJsonObject>{} : m_documents->records();
        const qsizetype before = rows.size();
        for (const QJsonObject& document : page.documents) {
            const QString id = idOf(document);
            // An id already listed is passed over. Documents added ahead of the offset push others
            // back, and one of those can then arrive a second time with the next page.
            if (std::none_of(rows.begin(), rows.end(), [&id](const QJsonObject& r) { return idOf(r) == id; }))
                rows.append(document);
        }
        m_documents->setRecords(rows);
        // Counts the rows the service sent, including those without a usable id, which are not
        // shown. Counting the shown ones would fetch part of this page again.
        m_documentOffset = offset + page.rows;
        m_documentTotal = page.count;
        const bool shortOrEmpty = page.rows < DOCUMENT_PAGE_SIZE || rows.size() <= before;
        // The service's flag decides where there is one, else the rows held are compared with the
        // count. A short page or one that added nothing ends the paging even against a flag of
        // false; otherwise "load more" could be pressed again and again without bringing anything.
        m_documentsComplete =
            (page.listComplete ? *page.listComplete : rows.size() >= page.count) || shortOrEmpty;
    } catch (...) {
        if (!self || generation != m_documentGeneration) co_return;
        m_documentError = fail(std::current_exception(), QStringLiteral("mem.doc.error.load"));
    }
    m_documentsLoading = m_documentsMore = false;
    Q_EMIT documentsStateChanged();
}

// Keys have to match documentRoles(). The type and the creation time join the line only when
// known, while the size and the chunk count are added in every case.
QVariantMap MemManager::documentRow(const QJsonObject& document) const {
    const QString status = document.value(QLatin1String("status")).toString();
    const QString owner = core::escapeControls(document.value(QLatin1String("user_id")).toString());
    QStringList meta;
    const QString mime = document.value(QLatin1String("mime_type")).toString();
    if (!mime.isEmpty()) meta << mime;
    meta << formatDocumentSize(document.value(QLatin1String("size_bytes")));
    meta << documentChunkText(m_locale, document);
    const QString created = documentCreatedText(m_locale, document);
    if (!created.isEmpty()) meta << created;
    return {{QStringLiteral("documentId"), idOf(document)},
            {QStringLiteral("filename"), core::escapeControls(document.value(QLatin1String("filename")).toString())},
            {QStringLiteral("statusText"), documentStatusText(m_locale, status)},
            {QStringLiteral("statusTone"), documentStatusTone(status)},
            {QStringLiteral("ownerText"), m_admin && !owner.isEmpty()
                                              ? tManager(m_locale, QStringLiteral("mem.doc.owner"),
                                                         {{QStringLiteral("uid"), owner}})
                                              : QString()},
            {QStringLiteral("metaLine"), meta.join(QStringLiteral(" · "))}};
}

void MemManager::toggleDocDetail(const QString& id) { doToggleDocDetail(id); }

QCoro::Task<> MemManager::doToggleDocDetail(QString id) {
    // Handles the panel as doToggleVersions() does: the same id closes it, another id replaces it,
    // and an answer for a panel since closed is dropped.
    if (m_docDetailId == id) {
        closeDocDetail();
        co_return;
    }
    QPointer<MemManager> self(this);
    // Closing raises the generation, and the copy on the next line takes that new number for this
    // request.
    closeDocDetail();
    const quint64 generation = m_docDetailGeneration;
    m_docDetailId = id;
    m_docDetailLoading = true;
    Q_EMIT docDetailChanged();
    const bool admin = m_admin;
    try {
        auto client = api();
        if (!client) throw noClient();
        // See loadStats: one task, its result initializing a local.
        auto detailTask = admin ? client->adminGetDocument(id) : client->getDocument(id);
        const MemDocumentDetail detail = co_await detailTask;
        if (!self || generation != m_docDetailGeneration) co_return;
        m_docDetail = detail;
    } catch (...) {
        if (!self || generation != m_docDetailGeneration) co_return;
        m_docDetailError = fail(std::current_exception(), QStringLiteral("mem.doc.error.detail"));
    }
    m_docDetailLoading = false;
    Q_EMIT docDetailChanged();
}

// Empty until the detail has arrived. A missing type is worded as unknown and a missing creation
// time shows as a dash. The chunk count is the number of chunks received, not a field of the
// document.
QVariantList MemManager::docDetailRows() const {
    if (!m_docDetail) return {};
    const QJsonObject& d = m_docDetail->document;
    const auto row = [](const QString& label, const QString& value) {
        return QVariant(QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
    };
    const QString mime = d.value(QLatin1String("mime_type")).toString();
    const double created = memoryTimestamp(d.value(QLatin1String("created_at")));
    return {row(tManager(m_locale, QStringLiteral("mem.doc.mime")),
                mime.isEmpty() ? tManager(m_locale, QStringLiteral("common.unknown")) : mime),
            row(tManager(m_locale, QStringLiteral("mem.doc.size")), formatDocumentSize(d.value(QLatin1String("size_bytes")))),
            row(tManager(m_locale, QStringLiteral("mem.doc.chunkCount")),
                QString::number(m_docDetail->chunks.size())),
            row(tManager(m_locale, QStringLiteral("mem.doc.created")),
                created > 0 ? formatManageDateTime(m_locale, created) : QStringLiteral("—"))};
}

QVariantList MemManager::docDetailChunks() const {
    QVariantList out;
    if (!m_docDetail) return out;
    for (const QJsonObject& chunk : m_docDetail->chunks) {
        const QJsonValue tokens = chunk.value(QLatin1String("token_count"));
        out.append(QVariantMap{
            {QStringLiteral("title"), tManager(m_locale, QStringLiteral("mem.doc.chunkIndex"),
                                               {{QStringLiteral("index"), chunk.value(QLatin1String("chunk_index")).toDouble()}})},
            {QStringLiteral("meta"), tManager(m_locale, QStringLiteral("mem.doc.chunkMeta"),
                                              {{QStringLiteral("tokens"), tokens.isDouble() ? tokens.toDouble() : 0}})},
            {QStringLiteral("content"), chunk.value(QLatin1String("content")).toString()}});
    }
    return out;
}

// ---- upload

void MemManager::openUpload() {
    // Uploading is another of the calls that only the user's side has. Each opening starts with
    // empty fields and without the messages of the last upload.
    if (m_admin) return;
    m_uploadOpen = true;
    m_uploadFilename.clear();
    m_uploadContent.clear();
    m_uploadError = {};
    m_uploadInfo = {};
    Q_EMIT uploadFieldsChanged();
    Q_EMIT uploadChanged();
}

// The fields keep their text, since openUpload() empties them on the next opening. An upload under
// way goes on and reports by notice when it succeeds.
void MemManager::closeUpload() {
    m_uploadOpen = false;
    Q_EMIT uploadChanged();
}

void MemManager::setUploadFilename(const QString& v) {
    if (m_uploadFilename == v) return;
    m_uploadFilename = v;
    Q_EMIT uploadFieldsChanged();
}

void MemManager::setUploadContent(const QString& v) {
    if (m_uploadContent == v) return;
    m_uploadContent = v;
    Q_EMIT uploadFieldsChanged();
}

void MemManager::chooseFile() { doChooseFile(); }

QCoro::Task<> MemManager::doChooseFile() {
    if (!m_deps.picker || m_admin) co_return;
    QPointer<MemManager> self(this);
    // A reference of its own, kept in the coroutine's frame: the picker lives until its task has
    // ended, even if the manager is destroyed while the choice is still open.
    std::shared_ptr<MemFilePicker> picker = m_deps.picker;
    try {
        auto pickTask = picker->pickTextDocument();
        const std::optional<QString> path = co_await pickTask;
        // Without a path the form stays exactly as it was, with no error shown.
        if (!self || !path) co_return;
        loadPickedFile(*path);
    } catch (...) {
        if (!self) co_return;
        m_uploadError = text(QStringLiteral("mem.doc.fileReadError"));
        Q_EMIT uploadChanged();
    }
}

// The checks run from cheap to costly: the name, the size on disk, the bytes read, then the
// decoded text. What was typed is replaced only after the file has been read in full, so a refused
// or unreadable file leaves both fields alone.
void MemManager::loadPickedFile(const QString& path) {
    m_uploadError = {};
    m_uploadInfo = {};
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (!isTextDocumentFilename(name)) {
        m_uploadError = text(QStringLiteral("mem.doc.fileUnsupported"));
        Q_EMIT uploadChanged();
        return;
    }
    // A file this large cannot fit the limit once decoded: it is not read, and what was typed stays.
    if (info.size() > MAX_DOCUMENT_FILE_BYTES) {
        m_uploadError = text(QStringLiteral("mem.doc.error.tooLarge"), {{QStringLiteral("max"), MAX_DOCUMENT_CONTENT_CHARS}});
        Q_EMIT uploadChanged();
        return;
    }
    QFile file(path);
    QByteArray bytes;
    bool ok = file.open(QIODevice::ReadOnly);
    if (ok) {
        // Asking for one byte beyond the bound tells a file of exactly the permitted size, which
        // passes, from a longer one, without reading the latter to its end.
        bytes = file.read(MAX_DOCUMENT_FILE_BYTES + 1);
        ok = file.error() == QFileDevice::NoError && bytes.size() <= MAX_DOCUMENT_FILE_BYTES;
    }
    if (!ok) {
        // The file grew past the bound after it was measured: as too large, without reading on.
        m_uploadError = bytes.size() > MAX_DOCUMENT_FILE_BYTES ? uploadErrorMessage(QStringLiteral("content_too_large"))
                                                               : text(QStringLiteral("mem.doc.fileReadError"));
        Q_EMIT uploadChanged();
        return;
    }
    // Drops the UTF-8 byte order mark, which marks the encoding and is no part of the text.
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    m_uploadFilename = name;
    // Bytes that are not valid UTF-8 become replacement characters; the conversion reports no
    // error.
    m_uploadContent = QString::fromUtf8(bytes);
    Q_EMIT uploadFieldsChanged();
    m_uploadInfo = text(QStringLiteral("mem.doc.fileSelected"),
                        {{QStringLiteral("name"), name},
                         {QStringLiteral("size"), formatDocumentSize(static_cast<double>(info.size()))}});
    // Checked at once so that a text over the limit is reported on choosing the file and not only
    // on sending. The text stays in the field, where it can be shortened, and doUpload() therefore
    // checks again.
    const DocumentUploadResult check = encodeDocumentUpload(m_uploadFilename, m_uploadContent);
    if (!check.payload) m_uploadError = uploadErrorMessage(check.error);
    Q_EMIT uploadChanged();
}

void MemManager::submitUpload() { doUpload(); }

QCoro::Task<> MemManager::doUpload() {
    if (m_uploadBusy || m_admin) co_return;
    QPointer<MemManager> self(this);
    // A typed name counts as a picked file's: only the text formats the form names are sent (a
    // "report.pdf" would otherwise go out as plain text).
    if (const QString name = core::trimmed(m_uploadFilename); !name.isEmpty() && !isTextDocumentFilename(name)) {
        m_uploadError = text(QStringLiteral("mem.doc.fileUnsupported"));
        Q_EMIT uploadChanged();
        co_return;
    }
    // An empty name is not stopped by the test above and is left to this check. A result without a
    // payload carries an error code, which uploadErrorMessage() puts into words.
    const DocumentUploadResult encoded = encodeDocumentUpload(m_uploadFilename, m_uploadContent);
    if (!encoded.payload) {
        m_uploadError = uploadErrorMessage(encoded.error);
        Q_EMIT uploadChanged();
        co_return;
    }
    // Serves the same purpose as in doSubmitForm(): the upload counts in any case, but its row
    // joins the list only if the scope has not changed by then.
    const quint64 scope = m_scope;
    m_uploadBusy = true;
    m_uploadError = {};
    Q_EMIT uploadChanged();
    try {
        auto client = api();
        if (!client) throw noClient();
        auto uploadTask = client->uploadDocument(encoded.payload->toJson());
        const QJsonObject document = co_await uploadTask;
        if (!self) co_return;
        m_uploadBusy = false;
        m_uploadOpen = false;
        Q_EMIT uploadChanged();
        if (scope == m_scope && isUsableId(document.value(QLatin1String("id")))) {
            // The new document leads the list. A row with the same id is left out of the rest, so
            // it is not listed twice if a load has already brought it.
            QList<QJsonObject> rows{document};
            const QString id = idOf(document);
            for (const QJsonObject& r : m_documents->records())
                if (idOf(r) != id) rows.append(r);
            m_documents->setRecords(rows);
            m_documentTotal += 1;
            // The new row stands ahead of those already read, so the next page has to start one
            // later.
            m_documentOffset += 1;
            Q_EMIT documentsStateChanged();
        }
        setNotice(QStringLiteral("ok"), text(QStringLiteral("mem.doc.uploadSuccess")));
        Q_EMIT changed();
    } catch (...) {
        if (!self) co_return;
        m_uploadBusy = false;
        // The form stays open with its text. render() has a case for this key: when the error
        // means "too large", it names the limit on the content.
        m_uploadError = fail(std::current_exception(), QStringLiteral("mem.doc.error.upload"));
        Q_EMIT uploadChanged();
    }
}

// ---- document search

void MemManager::setDocQuery(const QString& v) {
    if (m_docQuery == v) return;
    m_docQuery = v;
    Q_EMIT docQueryChanged();
}

void MemManager::submitDocSearch() { doDocSearch(); }

// Raising the generation discards an answer still on its way, which would otherwise fill in hits
// again after the search was cleared.
void MemManager::clearDocSearch() {
    ++m_docSearchGeneration;
    m_docQuery.clear();
    Q_EMIT docQueryChanged();
    m_activeDocQuery.clear();
    m_docHits.clear();
    m_docSearchLoading = false;
    m_docSearchError = {};
    Q_EMIT docSearchChanged();
}

QCoro::Task<> MemManager::doDocSearch() {
    if (m_admin) co_return;
    QPointer<MemManager> self(this);
    // Raised before the test for an empty query, so that submitting a blank field also cancels a
    // search under way.
    const quint64 generation = ++m_docSearchGeneration;
    m_activeDocQuery = core::trimmed(m_docQuery);
    m_docSearchError = {};
    if (m_activeDocQuery.isEmpty()) {
        m_docHits.clear();
        m_docSearchLoading = false;
        Q_EMIT docSearchChanged();
        co_return;
    }
    m_docSearchLoading = true;
    Q_EMIT docSearchChanged();
    const QString query = m_activeDocQuery;
    try {
        auto client = api();
        if (!client) throw noClient();
        // The empty first option is the memory type, which a document search does not send. The
        // page size is the limit for the whole search, as no further pages are asked for.
        auto searchTask = client->searchDocuments(query, {std::nullopt, DOCUMENT_PAGE_SIZE, DOCUMENT_SEARCH_THRESHOLD});
        const DocSearchPage page = co_await searchTask;
        if (!self || generation != m_docSearchGeneration) co_return;
        m_docHits = mergeDocHits({}, page.results);
    } catch (...) {
        if (!self || generation != m_docSearchGeneration) co_return;
        // Nothing is kept here, unlike after a failed reload of the memories: the old hits belong
        // to an earlier query and would stand under the new one.
        m_docHits.clear();
        m_docSearchError = fail(std::current_exception(), QStringLiteral("mem.doc.error.search"));
    }
    m_docSearchLoading = false;
    Q_EMIT docSearchChanged();
}

QVariantList MemManager::docHitList() const {
    QVariantList out;
    for (const QJsonObject& hit : m_docHits)
        out.append(QVariantMap{
            {QStringLiteral("filename"), core::escapeControls(hit.value(QLatin1String("filename")).toString())},
            {QStringLiteral("chunkText"), tManager(m_locale, QStringLiteral("mem.doc.chunkIndex"),
                                                   {{QStringLiteral("index"), hit.value(QLatin1String("chunk_index")).toDouble()}})},
            {QStringLiteral("scoreText"), tManager(m_locale, QStringLiteral("mem.doc.search.score"),
                                                   {{QStringLiteral("value"), formatSearchScore(hit.value(QLatin1String("score")))}})},
            {QStringLiteral("content"), hit.value(QLatin1String("content")).toString()}});
    return out;
}

// Empty while the number is not known, that is during a search and after a failed one, and also
// without a query in force. The number is that of the hits held, as the search brings one page
// only.
QString MemManager::docSearchSummary() const {
    if (m_activeDocQuery.isEmpty() || m_docSearchLoading || !m_docSearchError.isEmpty()) return QString();
    return tManager(m_locale, QStringLiteral("mem.doc.search.results"),
                    {{QStringLiteral("query"), m_activeDocQuery}, {QStringLiteral("count"), static_cast<int>(m_docHits.size())}}) +
           QStringLiteral(" · ") +
           tManager(m_locale, QStringLiteral("mem.doc.search.threshold"),
                    {{QStringLiteral("value"), formatThreshold(DOCUMENT_SEARCH_THRESHOLD)}});
}

} // namespace norv::manage
