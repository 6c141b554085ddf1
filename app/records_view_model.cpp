/*
 * Backs a list view with this machine's share records and runs the actions on them. Showing the
 * page, account changes, finished claim passes and explicit reloads lead to load(), which awaits
 * the record source, merges the result into m_records by key and then updates the error, loading
 * and claim flags. Texts and claim states are not stored but worked out in data() from the record,
 * the clock, the sign-in state and the language, so a change in one of those has to be announced
 * to the view. The coroutines hold a QPointer to the model and test it before touching members
 * after a co_await, because the model may be destroyed while they are suspended.
 */
#include "app/records_view_model.h"

#include "app/app_context.h"
#include "app/format.h"
#include "app/i18n.h"
#include "core/error.h"
#include "core/url/url.h"

#include <QClipboard>
#include <QGuiApplication>

namespace norv::app {

namespace {

constexpr int kMinuteMs = 60'000;

// Identity of a row, used both to merge a fresh list and to find a record again after a prompt.
// The kind is part of it, so slug "x1" under kinds "a" and "b" gives two keys, "a:x1" and "b:x1".
QString recordKeyOf(const core::LocalShareRecord& r) { return r.kind + QLatin1Char(':') + r.slug; }

// The clipboard exists only in a GUI application; elsewhere a copy cannot take.
bool copyToClipboard(const QString& text) {
    // The cast gives null for a non-GUI application and also when no application object exists, so
    // both end as a failed copy.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text);
    // Read back: a clipboard owned by another program may refuse the text without saying so.
    return clipboard->text() == text;
}

} // namespace

RecordsViewModel::RecordsViewModel(AppContext& context, RecordSource source, QObject* parent)
    : SyncedListModel(parent), m_context(context), m_source(std::move(source)) {
    if (!m_source) {
        // The binding is held weakly because a read may be asked for while the application shuts
        // down; the throw then reaches load() as an ordinary failure. The capture is read only
        // before the co_await: it lives in the lambda inside m_source, which may be gone when the
        // coroutine resumes.
        QPointer<Binding> binding(m_context.binding());
        m_source = [binding]() -> QCoro::Task<QList<core::LocalShareRecord>> {
            if (!binding) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("closing"));
            auto listing = binding->listLocalRecords();
            QList<core::LocalShareRecord> records = co_await listing;
            co_return records;
        };
    }
    // Sets the interval only. setActive() starts and stops the timer, so a hidden page gets no
    // ticks.
    m_minuteTimer.setInterval(kMinuteMs);
    connect(&m_minuteTimer, &QTimer::timeout, this, &RecordsViewModel::refreshTimes);
    // Claim passes started anywhere (sign-in, start-up, the button) change the records.
    connect(m_context.binding(), &Binding::recordsChanged, this, [this] {
        // A hidden page needs no reload here, since setActive(true) loads the list again.
        if (m_active) reload();
    });
    connect(m_context.status(), &StatusStore::loggedInChanged, this, [this] {
        Q_EMIT loggedInChanged();
        // At this point m_records is still the list read before the change. The flag is right for
        // those rows at once and is worked out again when a reload ends.
        updateCanClaim();
        // The list depends on the account: reload while shown; a later showing reloads anyway.
        if (m_active) reload();
        else allRowsChanged();
    });
    connect(m_context.shell(), &Shell::uiLocaleChanged, this, [this] {
        allRowsChanged();
        // The error is the service's or the store's own text and does not follow the language.
    });
}

RecordsViewModel::~RecordsViewModel() = default;

int RecordsViewModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_records.size());
}

QHash<int, QByteArray> RecordsViewModel::roleNames() const {
    return {
        {TitleRole, "title"},
        {KindRole, "kind"},
        {KindTextRole, "kindText"},
        {SlugRole, "slug"},
        {ShortUrlRole, "shortUrl"},
        {ConsoleUrlRole, "consoleUrl"},
        {HasConsoleRole, "hasConsole"},
        {ConsoleTextRole, "consoleText"},
        {AnonymousRole, "anonymous"},
        {ClaimStateRole, "claimState"},
        {ClaimTextRole, "claimText"},
        {MetaRole, "meta"},
    };
}

QString RecordsViewModel::claimStateOf(const core::LocalShareRecord& record, bool loggedIn, std::int64_t nowMs) {
    // Expiry is tested first and includes the exact moment: with expiresAt 1000 and nowMs 1000
    // even a bound record is "expired". Of the rest, an anonymous record with no bound or failed
    // state is "pending" when signed in and "local" when signed out.
    if (record.expiresAt <= nowMs) return QStringLiteral("expired");
    if (record.claimState == core::claim_state::Bound) return QStringLiteral("bound");
    if (record.claimState == core::claim_state::Failed) return QStringLiteral("failed");
    if (record.anonymous && loggedIn) return QStringLiteral("pending");
    return QStringLiteral("local");
}

QVariant RecordsViewModel::data(const QModelIndex& index, int role) const {
    // A view may still hold an index from before a change, so a row outside the list gives an
    // empty value instead of reading past the end.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_records.size()) return {};
    const core::LocalShareRecord& r = m_records[index.row()];
    const QString lang = locale();
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
        return recordTitle(lang, r.kind, r.title.value_or(QString()), r.slug);
    case KindRole:
        return r.kind;
    case KindTextRole:
        return kindLabel(lang, r.kind);
    case SlugRole:
        return r.slug;
    case ShortUrlRole:
        return r.shortUrl;
    case ConsoleUrlRole:
        return r.consoleUrl;
    case HasConsoleRole:
        // Only a web address is handed to the browser; a record with anything else has no console.
        return core::url::isValidHttpUrl(r.consoleUrl);
    case ConsoleTextRole:
        return t(lang, QStringLiteral("compose.console"), {{QStringLiteral("label"), consoleLabel(lang, r.kind)}});
    case AnonymousRole:
        return r.anonymous;
    case ClaimStateRole:
        // Depends on the clock and the sign-in state, not only on the record. That is why
        // refreshTimes() and the loggedInChanged handler announce rows whose data did not change.
        return claimStateOf(r, loggedIn(), now());
    case ClaimTextRole: {
        const QString state = claimStateOf(r, loggedIn(), now());
        // The keys must cover each string claimStateOf() can return; a state added there but not
        // here would look up an empty text key.
        static const QHash<QString, QString> keys = {
            {QStringLiteral("expired"), QStringLiteral("records.claimStateExpired")},
            {QStringLiteral("bound"), QStringLiteral("records.claimStateBound")},
            {QStringLiteral("failed"), QStringLiteral("records.claimStateFailed")},
            {QStringLiteral("pending"), QStringLiteral("records.claimStatePending")},
            {QStringLiteral("local"), QStringLiteral("records.claimStateLocal")},
        };
        return t(lang, keys.value(state));
    }
    case MetaRole: {
        // The creation time is absolute, but the expiry is relative to now(), so this text ages
        // and belongs to the roles refreshTimes() announces.
        QString meta = t(lang, QStringLiteral("records.createdMeta"),
                         {{QStringLiteral("created"), formatDateTime(double(r.createdAt))},
                          {QStringLiteral("expires"), formatRelative(lang, double(r.expiresAt), now())}});
        // Only a share that was anonymous was ever claimed.
        if (r.boundAt && r.anonymous)
            meta += t(lang, QStringLiteral("records.boundMeta"),
                      {{QStringLiteral("time"), formatDateTime(double(*r.boundAt))}});
        return meta;
    }
    default:
        return {};
    }
}

bool RecordsViewModel::loggedIn() const { return m_context.status()->loggedIn(); }

QString RecordsViewModel::locale() const { return m_context.shell()->uiLocale(); }

QString RecordsViewModel::text(const QString& key, const QList<QPair<QString, QVariant>>& vars) const {
    return t(locale(), key, vars);
}

std::int64_t RecordsViewModel::now() const { return m_context.session().now(); }

void RecordsViewModel::notify(const QString& kind, const QString& message) { m_context.status()->notify(kind, message); }

void RecordsViewModel::setActive(bool active) {
    // Setting the same value again does nothing, so a repeated write cannot start a second load.
    if (m_active == active) return;
    m_active = active;
    if (m_active) {
        m_minuteTimer.start();
        refreshTimes(); // the clock moved on while the page was hidden
        // The returned task is dropped: a QCoro task starts at once and runs on without its
        // handle. activeChanged below may therefore go out before the records have arrived.
        show();
    } else {
        m_minuteTimer.stop();
    }
    Q_EMIT activeChanged();
}

void RecordsViewModel::setLoading(bool value) {
    if (m_loading == value) return;
    // The member is written before the signal, so a handler that reads the property sees the new
    // value. The other setters keep the same order.
    m_loading = value;
    Q_EMIT loadingChanged();
}

void RecordsViewModel::setBindLoading(bool value) {
    if (m_bindLoading == value) return;
    m_bindLoading = value;
    Q_EMIT bindLoadingChanged();
}

void RecordsViewModel::setError(const QString& value) {
    if (m_error == value) return;
    m_error = value;
    Q_EMIT errorChanged();
}

void RecordsViewModel::updateCanClaim() {
    // Needs a signed-in user and a record that is bindable at this moment. Time alone can change
    // the answer, so the minute tick calls this too.
    const bool value = loggedIn() && hasBindableRecords(m_records, now());
    if (m_canClaim == value) return;
    m_canClaim = value;
    Q_EMIT canClaimChanged();
}

void RecordsViewModel::refreshTimes() {
    allRowsChanged({ClaimStateRole, ClaimTextRole, MetaRole});
    updateCanClaim();
}

QCoro::Task<> RecordsViewModel::show() {
    QPointer<RecordsViewModel> self(this);
    try {
        // The sign-in state is refreshed before the list is read, and a failed refresh does not
        // stop the load. If the refresh changes the sign-in state, that handler may start a load
        // of its own; the generation count in load() settles which one is shown.
        auto refreshing = m_context.status()->refreshStatus();
        co_await refreshing;
    } catch (...) {
        // The status store keeps its last known values.
    }
    if (!self) co_return;
    auto loading = load();
    co_await loading;
}

void RecordsViewModel::reload() { load(); }

QCoro::Task<> RecordsViewModel::load() {
    QPointer<RecordsViewModel> self(this);
    // Each call takes a new number. If read 1 is still running when read 2 starts, read 1 finds 1
    // != 2 whenever it ends and leaves without touching rows or flags, so the loading flag stays
    // up until read 2 clears it.
    const quint64 generation = ++m_loadGeneration;
    setLoading(true);
    QList<core::LocalShareRecord> fresh;
    QString failure;
    try {
        auto listing = m_source();
        fresh = co_await listing;
    } catch (...) {
        failure = errorMessage(std::current_exception());
        if (failure.isEmpty()) failure = QStringLiteral("?");
    }
    // Only the newest read is shown: an older one may have been made for another account.
    if (!self || generation != m_loadGeneration) co_return;
    const int before = count();
    if (!failure.isEmpty()) {
        // Records that could not be read are not shown as "none": the page shows the error instead.
        fresh.clear();
    }
    // Identity and equality are passed separately, so a record whose content changed can be told
    // from a different record.
    syncRows(m_records, fresh, recordKeyOf,
             [](const core::LocalShareRecord& a, const core::LocalShareRecord& b) { return a == b; });
    setError(failure);
    // Turns true when the first current read ends, failed or not, and is not reset afterwards.
    if (!m_loaded) {
        m_loaded = true;
        Q_EMIT loadedChanged();
    }
    // Lowered only after the rows and the error are in place, so a handler of loadingChanged sees
    // the finished result.
    setLoading(false);
    updateCanClaim();
    if (count() != before) Q_EMIT countChanged();
}

void RecordsViewModel::claim() { runClaim(); }

QCoro::Task<> RecordsViewModel::runClaim() {
    // The flag is tested and raised before the first co_await, so a second press during a pass
    // does nothing.
    if (m_bindLoading) co_return;
    QPointer<RecordsViewModel> self(this);
    setBindLoading(true);
    // Stays empty only when the pass throws, which tells a failure apart from a pass that bound
    // nothing.
    std::optional<core::BindLocalReport> report;
    QString failure;
    try {
        auto pass = m_context.binding()->bindAllLocalRecordsOnLogin(false);
        report = co_await pass;
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!self) co_return;
    // This toast replaces the pass's own. A press always gets an answer: what was claimed, that there
    // was nothing to claim, or why the claim failed.
    if (!report)
        notify(QStringLiteral("error"), failure);
    else if (report->bound > 0)
        notify(QStringLiteral("success"), text(QStringLiteral("records.claimSuccess"), {{QStringLiteral("count"), report->bound}}));
    else
        notify(QStringLiteral("info"), text(QStringLiteral("records.claimNone")));
    // The list is read again after a failure too. The bind flag stays up until that read ends, so
    // a new pass cannot start from here over the old rows.
    auto loading = load();
    co_await loading;
    if (!self) co_return;
    setBindLoading(false);
}

void RecordsViewModel::copy(int row) {
    // The row comes from the view and may no longer exist; such a call is ignored without a toast.
    if (row < 0 || row >= m_records.size()) return;
    if (copyToClipboard(m_records[row].shortUrl))
        notify(QStringLiteral("success"), text(QStringLiteral("records.copied")));
    else
        notify(QStringLiteral("error"), text(QStringLiteral("records.copyFailed")));
}

void RecordsViewModel::open(int row) {
    if (row < 0 || row >= m_records.size()) return;
    doOpen(m_records[row].shortUrl);
}

void RecordsViewModel::openConsole(int row) {
    if (row < 0 || row >= m_records.size()) return;
    // Same test as HasConsoleRole, repeated because this method can be called whatever the view
    // shows.
    if (!core::url::isValidHttpUrl(m_records[row].consoleUrl)) return;
    doOpen(m_records[row].consoleUrl);
}

// The address is taken by value so that it lives in the coroutine; a reference into m_records
// could dangle once a reload changes the list. Success gives no toast, only a failure does.
QCoro::Task<> RecordsViewModel::doOpen(QString url) {
    QPointer<RecordsViewModel> self(this);
    try {
        auto opening = m_context.host().openSharePage(url);
        co_await opening;
    } catch (...) {
        const QString message = errorMessage(std::current_exception());
        if (self) notify(QStringLiteral("error"), message);
    }
}

void RecordsViewModel::remove(int row) { removeAt(row); }

QCoro::Task<> RecordsViewModel::removeAt(int row) {
    if (row < 0 || row >= m_records.size()) co_return;
    QPointer<RecordsViewModel> self(this);
    // A copy, because the row number and any reference into m_records may be stale after the
    // prompt. From here on the record is known by kind and slug only.
    const core::LocalShareRecord record = m_records[row];
    const QString lang = locale();
    try {
        ConfirmRequest request;
        request.title = appName(lang);
        request.text = t(lang, QStringLiteral("records.removeConfirm"),
                         {{QStringLiteral("title"), recordTitle(lang, record.kind, record.title.value_or(QString()), record.slug)}});
        request.okText = t(lang, QStringLiteral("common.remove"));
        request.cancelText = t(lang, QStringLiteral("common.cancel"));
        auto asking = m_context.host().confirm(request);
        const bool yes = co_await asking;
        if (!self || !yes) co_return;
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self) co_return;
        auto removing = client->removeLocalRecord(record.kind, record.slug);
        co_await removing;
    } catch (...) {
        const QString message = errorMessage(std::current_exception());
        if (self) notify(QStringLiteral("error"), message);
        // After a failed removal the row stays in the list.
        co_return;
    }
    if (!self) co_return;
    // The list may have changed while the prompt was open: find the record again by its key.
    const QString key = recordKeyOf(record);
    // A record at row 2 when the prompt opened may be at row 3 now. If a reload has already
    // dropped it, the loop finds nothing and no signal is sent.
    for (int i = 0; i < m_records.size(); ++i) {
        if (recordKeyOf(m_records[i]) != key) continue;
        // The removal must sit between the begin and end calls, or attached views lose track of
        // their rows.
        beginRemoveRows({}, i, i);
        m_records.removeAt(i);
        endRemoveRows();
        Q_EMIT countChanged();
        updateCanClaim();
        break;
    }
}

} // namespace norv::app
