/*
 * Turns queued drafts into rows of a list model and runs the actions on them: replay, stop, remove
 * and clear, plus upload and removal of the share extension's pending items. Rows come from
 * load(), which waits for the session to open, reads the queue and syncs m_entries; the actions
 * that change the queue end in another load(). A replay started here and one made by the app's own
 * replayer share the flushing, stopping, progress and report state, and m_followingAuto tells
 * which of the two is running. The actions are coroutines that outlive a click, so they check a
 * QPointer to the page after a wait before touching it.
 */
#include "app/queue_view_model.h"

#include "app/app_context.h"
#include "app/format.h"
#include "app/i18n.h"
#include "core/error.h"

#include <QJsonObject>
#include <QVariantMap>
#include <algorithm>

namespace norv::app {

namespace {

constexpr int kMinuteMs = 60'000;

// Identity of a row across reloads. The creation time is part of it, so a draft queued again under
// the same id counts as a new row instead of an update of the old one.
QString entryKey(const QueuedEntry& e) { return e.clientShareId + QLatin1Char('@') + QString::number(e.createdAt); }

// Text made of whitespace alone counts as missing, so a draft with the text "  " and a link takes
// its title from the link.
bool hasVisibleText(const std::optional<QString>& text) { return text && !text->trimmed().isEmpty(); }

// The text a title is made from: the draft's text, else its link, else its first file's name.
QString titleSource(const ShareDraft& draft) {
    if (hasVisibleText(draft.text)) return *draft.text;
    if (hasVisibleText(draft.url)) return *draft.url;
    // The name is returned as it is, even when empty; callers replace an empty title with the
    // "queue.entryEmpty" text.
    if (!draft.files.isEmpty()) return draft.files.first().name;
    return QString();
}

} // namespace

// Copies one code unit at a time until max is reached, so a long body is never walked to its end.
// With max 3, "ab" followed by an emoji first gives a, b and the high half of the pair, and the
// half is then dropped, leaving "ab".
QString singleLinePrefix(const QString& text, int max) {
    QString line;
    line.reserve(std::min<qsizetype>(text.size(), qsizetype(max) + 1));
    for (qsizetype i = 0; i < text.size() && line.size() < max; ++i) {
        const QChar c = text[i];
        // CR and LF together are consumed as one break: "a\r\nb" becomes "a b" with one space. A
        // lone CR falls through to the control character case below.
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) {
            line += QLatin1Char(' ');
            ++i;
        } else if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029)) {
            // Line and paragraph breaks, tabs and other controls would break the one-line title.
            line += QLatin1Char(' ');
        } else {
            line += c;
        }
    }
    // A pair cut in half would show as a replacement character.
    if (!line.isEmpty() && line.back().isHighSurrogate()) line.chop(1);
    return line;
}

QString queuedTitle(const ShareDraft& draft, int max) { return singleLinePrefix(titleSource(draft), max); }

// The cases are tried in order of urgency, and the first match decides the toast. With 3
// attempted, 2 succeeded and 1 failed and no write or removal errors, the result is "info" with ok
// 2 and failed 1; the same run with one removal error reports the error instead of the counts.
ReplayOutcome replayOutcome(const QString& lang, const QueueFlushResult& result) {
    // Published but still queued, or failed without its backoff kept: neither is a clean result, and the
    // user has to hear of both before the counts.
    QStringList problems;
    if (!result.removalErrors.isEmpty())
        problems.append(t(lang, QStringLiteral("queue.removalFailed"), {{QStringLiteral("count"), int(result.removalErrors.size())}}));
    if (!result.writeErrors.isEmpty())
        problems.append(t(lang, QStringLiteral("queue.backoffWriteFailed"), {{QStringLiteral("count"), int(result.writeErrors.size())}}));
    // Both problems can occur in one pass, so their sentences are joined into a single error text.
    if (!problems.isEmpty()) return {QStringLiteral("error"), problems.join(QLatin1Char(' '))};
    // Nothing was sent but some entries were settled, so "nothing due" would be untrue here; this
    // test has to come before the plain zero case.
    if (result.attempted == 0 && result.settled > 0)
        return {QStringLiteral("info"), t(lang, QStringLiteral("queue.settled"), {{QStringLiteral("count"), result.settled}})};
    if (result.attempted == 0) return {QStringLiteral("info"), t(lang, QStringLiteral("queue.nothingDue"))};
    return {result.failed == 0 ? QStringLiteral("success") : QStringLiteral("info"),
            t(lang, QStringLiteral("queue.flushDone"), {{QStringLiteral("ok"), result.succeeded}, {QStringLiteral("failed"), result.failed}})};
}

// Wires the page to the context's signals. Each connection names this as its context object, so Qt
// drops it when the page is destroyed and the lambdas never run on a dead page.
QueueViewModel::QueueViewModel(AppContext& context, QObject* parent) : SyncedListModel(parent), m_context(context) {
    m_macHost = isMacHost(m_context.host());
    // Only the interval is set here; setActive() starts and stops the timer, so a hidden page does
    // no minute refreshes.
    m_minuteTimer.setInterval(kMinuteMs);
    connect(&m_minuteTimer, &QTimer::timeout, this, &QueueViewModel::refreshTimes);
    // canReplay() depends on the sign-in state, so the buttons have to be read again along with
    // loggedIn.
    connect(m_context.status(), &StatusStore::loggedInChanged, this, [this] {
        Q_EMIT loggedInChanged();
        Q_EMIT buttonsChanged();
    });
    // Texts are translated when they are read, not stored, so a language change needs no reload:
    // telling the views to read the rows, progress and extension items again is enough.
    connect(m_context.shell(), &Shell::uiLocaleChanged, this, [this] {
        allRowsChanged();
        Q_EMIT progressChanged();
        Q_EMIT extensionChanged();
    });
    // The replay the app makes by itself shows here as the buttons' would: running, progress, report.
    if (QueueReplayer* replayer = m_context.replayer()) {
        // A pass is followed only when the page is not already flushing. If one of the page's own
        // replays is under way, m_followingAuto stays false, and the end of the replayer's pass
        // then leaves that replay's state alone.
        connect(replayer, &QueueReplayer::runningChanged, this, [this, replayer] {
            if (replayer->running() && !m_flushing) {
                m_followingAuto = true;
                setReport(std::nullopt);
                setFlushing(true);
            } else if (!replayer->running() && m_followingAuto) {
                // Undoes what following set up, but keeps the report so the page can still show
                // it. The reload comes after flushing is cleared and picks up the drafts the pass
                // removed or moved along their backoff.
                m_followingAuto = false;
                setFlushing(false);
                setStopping(false);
                setProgress(0, 0);
                reload();
            }
        });
        connect(replayer, &QueueReplayer::progressChanged, this, [this, replayer] {
            if (m_followingAuto) setProgress(replayer->progressCurrent(), replayer->progressTotal());
        });
        // The report is accepted only while following, so it has to arrive before the replayer's
        // running turns false; after that m_followingAuto is already cleared. No toast is raised
        // from here, unlike in replay().
        connect(replayer, &QueueReplayer::replayed, this, [this](const QueueFlushResult& result) {
            if (m_followingAuto) setReport(result);
        });
    }
    // A draft queued from another page while this one is shown appears at once.
    connect(m_context.shell(), &Shell::queueChanged, this, [this] {
        // Skipping the reload loses nothing: showing the page reloads it, and both kinds of replay
        // reload when they end.
        if (m_active && !m_flushing) reload();
    });
}

QueueViewModel::~QueueViewModel() = default;

// The list is flat, so a valid parent, which means a row, has no children.
int QueueViewModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
}

QHash<int, QByteArray> QueueViewModel::roleNames() const {
    return {
        {IdRole, "clientShareId"},
        {TitleRole, "title"},
        {FullTitleRole, "fullTitle"},
        {AttachmentsRole, "attachmentsText"},
        {FileCountRole, "fileCount"},
        {AttemptsRole, "attempts"},
        {AttemptsTextRole, "attemptsText"},
        {MetaRole, "meta"},
        {FilesRole, "files"},
        {LastErrorRole, "lastError"},
    };
}

QString QueueViewModel::fileLine(const QueuedFileRef& file) const {
    return file.name + QStringLiteral(" — ") + file.path;
}

QVariant QueueViewModel::data(const QModelIndex& index, int role) const {
    // A stale or out-of-range index gives an invalid QVariant instead of reading past the list.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_entries.size()) return {};
    const QueuedEntry& e = m_entries[index.row()];
    const QString lang = locale();
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole: {
        const QString title = queuedTitle(e);
        return title.isEmpty() ? t(lang, QStringLiteral("queue.entryEmpty")) : title;
    }
    case FullTitleRole: {
        const QString source = titleSource(e);
        if (source.isEmpty()) return t(lang, QStringLiteral("queue.entryEmpty"));
        QString full = singleLinePrefix(source, kQueueTooltipMax);
        // The ellipsis is added when a slightly longer prefix really is longer. Two extra units
        // are needed, not one: with 300 letters followed by an emoji, a limit of 301 would end in
        // half a pair, be chopped back to 300 and look uncut, while 302 keeps the whole pair.
        if (full.size() < singleLinePrefix(source, kQueueTooltipMax + 2).size()) full += QStringLiteral("…");
        return full;
    }
    case IdRole:
        return e.clientShareId;
    case AttachmentsRole:
        return t(lang, QStringLiteral("queue.extAttachments"), {{QStringLiteral("count"), int(e.files.size())}});
    case FileCountRole:
        return int(e.files.size());
    case AttemptsRole:
        return e.attempts;
    case AttemptsTextRole:
        // A draft queued after its first failure has not been retried yet; "tried 0 times" beside that
        // failure's error read as a contradiction.
        return e.attempts > 0 ? t(lang, QStringLiteral("queue.entryAttempts"), {{QStringLiteral("count"), e.attempts}})
                              : t(lang, QStringLiteral("queue.entryNotRetried"));
    case MetaRole: {
        // An overdue draft is due now, never "due ... ago".
        const QString next = e.nextAttemptAt <= now() ? t(lang, QStringLiteral("queue.nextNow"))
                                                      : formatRelative(lang, double(e.nextAttemptAt), now());
        // The time to the next attempt is relative to now, so this text ages without any change to
        // the entry; refreshTimes() announces just this role for that reason.
        QString meta = t(lang, QStringLiteral("queue.entryMeta"),
                         {{QStringLiteral("created"), formatDateTime(double(e.createdAt))}, {QStringLiteral("next"), next}});
        if (!e.files.isEmpty()) {
            // Negative sizes count as zero, so files of 1000, -1 and 500 bytes add up to 1500. The
            // sum is a double, as formatSize() is given one.
            double total = 0;
            for (const QueuedFileRef& f : e.files)
                total += double(std::max<std::int64_t>(f.size, 0));
            meta += QStringLiteral(" · ") + formatSize(lang, total);
        }
        return meta;
    }
    case FilesRole: {
        QStringList lines;
        for (const QueuedFileRef& f : e.files)
            lines.append(fileLine(f));
        return lines;
    }
    case LastErrorRole:
        return e.lastError.value_or(QString());
    default:
        return {};
    }
}

bool QueueViewModel::loggedIn() const { return m_context.status()->loggedIn(); }

QString QueueViewModel::locale() const { return m_context.shell()->uiLocale(); }

QString QueueViewModel::text(const QString& key, const TextVars& vars) const { return t(locale(), key, vars); }

void QueueViewModel::notify(const QString& kind, const QString& message) { m_context.status()->notify(kind, message); }

std::int64_t QueueViewModel::now() const { return m_context.session().now(); }

// Turns the exception of an unavailable queue into a toast and a null pointer, so callers must
// test the result but need not report anything themselves.
OfflineQueue* QueueViewModel::queue() {
    try {
        return &m_context.queue();
    } catch (...) {
        notify(QStringLiteral("error"), errorMessage(std::current_exception()));
        return nullptr;
    }
}

QString QueueViewModel::progressText() const {
    // A total of zero means no progress is known, which is also the state every replay is reset
    // to; the text is then empty.
    if (m_progressTotal <= 0) return QString();
    return text(QStringLiteral("queue.progress"),
                {{QStringLiteral("current"), m_progressCurrent}, {QStringLiteral("total"), m_progressTotal}});
}

bool QueueViewModel::extensionUnavailable() const {
    // A status that could not be read does not count as unavailable; it takes a macOS host and a
    // status that says so.
    return m_macHost && m_extensionStatus && !m_extensionStatus->available;
}

QString QueueViewModel::extensionReason() const {
    return m_extensionStatus ? m_extensionStatus->reason.value_or(QString()) : QString();
}

QVariantList QueueViewModel::extensionItems() const {
    const QString lang = locale();
    QVariantList items;
    // The rows are built afresh from m_extensionItems on each read, so views see new contents only
    // after extensionChanged.
    for (const ExtensionPendingItem& item : m_extensionItems) {
        QVariantMap row;
        row.insert(QStringLiteral("id"), item.id);
        row.insert(QStringLiteral("title"), singleLinePrefix(item.displayTitle, kQueueTitleMax));
        row.insert(QStringLiteral("fullTitle"), singleLinePrefix(item.displayTitle, kQueueTooltipMax));
        row.insert(QStringLiteral("attachmentsText"),
                   t(lang, QStringLiteral("queue.extAttachments"), {{QStringLiteral("count"), item.attachmentCount}}));
        // Any state other than "failed" or "uploading" is shown as queued, including one this code
        // does not know.
        const QString stateKey = item.state == QLatin1String("failed")      ? QStringLiteral("queue.extStateFailed")
                                 : item.state == QLatin1String("uploading") ? QStringLiteral("queue.extStateUploading")
                                                                            : QStringLiteral("queue.extStateQueued");
        row.insert(QStringLiteral("failed"), item.state == QLatin1String("failed"));
        row.insert(QStringLiteral("stateText"), t(lang, stateKey));
        const QString preview = item.displayPreview && !item.displayPreview->isEmpty()
                                    ? singleLinePrefix(*item.displayPreview, kQueueTooltipMax)
                                    : t(lang, QStringLiteral("queue.extPreviewUnavailable"));
        QString meta = t(lang, QStringLiteral("queue.extItemMeta"),
                         {{QStringLiteral("preview"), preview},
                          {QStringLiteral("created"), formatDateTime(double(item.createdAtMs))},
                          {QStringLiteral("attempts"), item.attempts},
                          {QStringLiteral("count"), item.attempts}});
        // A total of zero or less leaves the size out instead of showing an empty one.
        if (item.totalBytes > 0) meta += QStringLiteral(" · ") + formatSize(lang, double(item.totalBytes));
        row.insert(QStringLiteral("meta"), meta);
        row.insert(QStringLiteral("lastError"), item.lastError.value_or(QString()));
        items.append(row);
    }
    return items;
}

// Repeating the current value does nothing, so setting it twice does not reload twice. On showing,
// the relative times are refreshed at once because the timer stood still while the page was
// hidden; during a replay the reload is left to the replay's end.
void QueueViewModel::setActive(bool active) {
    if (m_active == active) return;
    m_active = active;
    if (m_active) {
        m_minuteTimer.start();
        refreshTimes();
        if (!m_flushing) reload();
    } else {
        m_minuteTimer.stop();
    }
    Q_EMIT activeChanged();
}

void QueueViewModel::refreshTimes() { allRowsChanged({MetaRole}); }

void QueueViewModel::setFlushing(bool value) {
    if (m_flushing == value) return;
    m_flushing = value;
    Q_EMIT flushingChanged();
    // Both canReplay() and canClear() test m_flushing, so their shared signal goes with it.
    Q_EMIT buttonsChanged();
}

void QueueViewModel::setStopping(bool value) {
    if (m_stopRequested == value) return;
    m_stopRequested = value;
    Q_EMIT stoppingChanged();
}

void QueueViewModel::setProgress(int current, int total) {
    if (m_progressCurrent == current && m_progressTotal == total) return;
    m_progressCurrent = current;
    m_progressTotal = total;
    Q_EMIT progressChanged();
}

void QueueViewModel::setReport(std::optional<QueueFlushResult> report) {
    // Clearing an empty report is silent, but a new report is signalled without comparing it with
    // the old one.
    if (!report && !m_report) return;
    m_report = std::move(report);
    Q_EMIT reportChanged();
}

// The task is dropped without being awaited; a QCoro task starts at once and runs on regardless.
// Nobody would see an exception from it, so load() catches the failures of its steps and shows or
// absorbs them.
void QueueViewModel::reload() { load(); }

// Refreshes the drafts first and the extension's items second. A failure in one part does not hold
// back the other, except that a session that cannot be opened ends the whole load.
QCoro::Task<> QueueViewModel::load() {
    QPointer<QueueViewModel> self(this);
    try {
        // The queue lives in the data folder, so opening is awaited before queue() is asked for
        // it. The page may be destroyed during that wait, hence the checks of self on both paths.
        auto opening = m_context.session().open();
        co_await opening;
    } catch (...) {
        const QString message = errorMessage(std::current_exception());
        if (self) notify(QStringLiteral("error"), message);
        co_return;
    }
    if (!self) co_return;
    QList<QueuedEntry> fresh;
    // Tells an empty queue from a failed read. Without it, an error would sync the rows against an
    // empty list and make the drafts seem gone; with it, the old rows stay.
    bool read = false;
    if (OfflineQueue* q = queue()) {
        try {
            fresh = q->listQueued();
            read = true;
        } catch (...) {
            notify(QStringLiteral("error"), errorMessage(std::current_exception()));
        }
    }
    if (read) {
        const int before = count();
        // Rows are paired by entryKey and compared by their JSON form. The password is compared
        // separately, so a draft that differs in its password alone still counts as changed.
        syncRows(m_entries, fresh, entryKey, [](const QueuedEntry& a, const QueuedEntry& b) {
            return OfflineQueue::entryToJson(a) == OfflineQueue::entryToJson(b) && a.storedPassword == b.storedPassword;
        });
        // canReplay() and canClear() depend on whether there are entries, so a changed count may
        // enable or disable the buttons.
        if (count() != before) {
            Q_EMIT countChanged();
            Q_EMIT buttonsChanged();
        }
    }
    m_context.status()->refreshQueueSize();

    // The share extension's leftovers (macOS only; elsewhere the host has none).
    try {
        m_extensionStatus = m_context.host().extensionStorageStatus();
    } catch (...) {
        // A failed query forgets the earlier status, so an outdated "unavailable" notice does not
        // linger.
        m_extensionStatus.reset();
    }
    try {
        m_extensionItems = m_macHost ? listExtensionPending(m_context.host()) : QList<ExtensionPendingItem>{};
    } catch (...) {
        m_extensionItems.clear();
    }
    Q_EMIT extensionChanged();
    m_context.status()->refreshExtensionPending();
}

// With force every draft is replayed, without it only those that are due. Nothing happens during
// another replay, with no entries or while signed out, and the caller gets no error in these
// cases.
QCoro::Task<> QueueViewModel::replay(bool force) {
    if (m_flushing || m_entries.isEmpty() || !loggedIn()) co_return;
    QPointer<QueueViewModel> self(this);
    // The flag is set before the first wait. A coroutine of this kind runs straight to that point,
    // so a second click already finds m_flushing true and returns.
    setFlushing(true);
    // Clears a stop left from before, which would otherwise end the new replay through the
    // stopRequested callback.
    setStopping(false);
    setReport(std::nullopt);
    setProgress(0, 0);
    try {
        // Taken from the context directly, not through queue(), so an unavailable queue throws
        // into the catch below, is reported once and still passes through the reset of the flags.
        OfflineQueue& offlineQueue = m_context.queue();
        AppSession* session = &m_context.session();
        QueueFlushOptions options;
        options.force = force;
        options.onProgress = [self](const QString&, int index, int total) {
            // The index counts from zero and the page from one: index 0 of 3 shows as 1 of 3.
            if (self) self->setProgress(index + 1, total);
        };
        // A page that went away stops the replay too.
        options.stopRequested = [self] { return !self || self->m_stopRequested; };
        // Signing out in the middle of a replay is passed on separately from a stop. A page that
        // is gone answers true here as well, before loggedIn() could be called on it.
        options.signedOut = [self] { return !self || !self->loggedIn(); };
        // The client getter captures the session pointer and not the page, so it does not depend
        // on the page still being there.
        auto flushing = offlineQueue.flushQueue([session] { return session->getClient(); }, options);
        const QueueFlushResult result = co_await flushing;
        if (!self) co_return;
        setReport(result);
        const ReplayOutcome outcome = replayOutcome(locale(), result);
        notify(outcome.kind, outcome.text);
    } catch (...) {
        const QString message = errorMessage(std::current_exception());
        if (self) notify(QStringLiteral("error"), message);
    }
    if (!self) co_return;
    // Reached after success and failure alike, so an error cannot leave the buttons disabled.
    // Flushing ends before the load so that the page is usable again while the rows are refreshed.
    setFlushing(false);
    setStopping(false);
    setProgress(0, 0);
    auto loading = load();
    co_await loading;
}

void QueueViewModel::stop() {
    if (!m_flushing) return;
    // The replayer does not read this page's flag, so a followed pass has to be told directly. For
    // the page's own replay the flag set below is enough, as the stopRequested callback reads it.
    if (m_followingAuto) m_context.replayer()->stop();
    setStopping(true);
}

void QueueViewModel::clear() { runClear(); }

QCoro::Task<> QueueViewModel::runClear() {
    if (m_flushing || m_entries.isEmpty()) co_return;
    QPointer<QueueViewModel> self(this);
    const QString lang = locale();
    ConfirmRequest request;
    request.title = appName(lang);
    request.text = t(lang, QStringLiteral("queue.clearConfirm"));
    request.okText = t(lang, QStringLiteral("queue.clear"));
    request.cancelText = t(lang, QStringLiteral("common.cancel"));
    bool yes = false;
    try {
        auto asking = m_context.host().confirm(request);
        yes = co_await asking;
    } catch (...) {
        // A prompt that fails counts as a refusal, so nothing is deleted without a clear yes.
        yes = false;
    }
    if (!self || !yes) co_return;
    // A replay may have started while the prompt was open; it must not lose its entries underneath it.
    if (m_flushing) co_return;
    // Remembers the outcome across the load, so the "cleared" toast appears after the rows are
    // refreshed and not at all when clearing failed.
    bool cleared = false;
    if (OfflineQueue* q = queue()) {
        try {
            q->clearQueued();
            cleared = true;
        } catch (...) {
            notify(QStringLiteral("error"), errorMessage(std::current_exception()));
        }
    }
    auto loading = load();
    co_await loading;
    if (self && cleared) notify(QStringLiteral("info"), text(QStringLiteral("queue.cleared")));
}

void QueueViewModel::remove(int row) { removeAt(row); }

QCoro::Task<> QueueViewModel::removeAt(int row) {
    if (row < 0 || row >= m_entries.size()) co_return;
    QPointer<QueueViewModel> self(this);
    // A copy, not a reference or the row number: a reload while the prompt is open can move or
    // remove the row, and the answer must still apply to the draft that was named in the question.
    const QueuedEntry entry = m_entries[row];
    const QString lang = locale();
    QString title = queuedTitle(entry);
    if (title.isEmpty()) title = t(lang, QStringLiteral("queue.entryEmpty"));
    ConfirmRequest request;
    request.title = appName(lang);
    request.text = t(lang, QStringLiteral("queue.removeConfirm"), {{QStringLiteral("title"), title}});
    request.okText = t(lang, QStringLiteral("common.remove"));
    request.cancelText = t(lang, QStringLiteral("common.cancel"));
    bool yes = false;
    try {
        auto asking = m_context.host().confirm(request);
        yes = co_await asking;
    } catch (...) {
        yes = false;
    }
    if (!self || !yes) co_return;
    if (OfflineQueue* q = queue()) {
        try {
            // Only the version that was shown: a draft queued again meanwhile stays.
            q->removeQueued(entry.clientShareId, entry.createdAt);
        } catch (...) {
            notify(QStringLiteral("error"), errorMessage(std::current_exception()));
        }
    }
    // Loads even when the removal failed, so the rows show what the queue really holds.
    auto loading = load();
    co_await loading;
}

void QueueViewModel::signIn() { m_context.shell()->beginSignIn(); }

void QueueViewModel::uploadExtensionItems() { runExtensionUpload(); }

QCoro::Task<> QueueViewModel::runExtensionUpload() {
    if (m_extensionItems.isEmpty() || m_extensionBusy) co_return;
    QPointer<QueueViewModel> self(this);
    // Set before the first wait, so a second click returns at the check above. The early returns
    // below leave it set, but only when the page no longer exists.
    m_extensionBusy = true;
    Q_EMIT extensionBusyChanged();
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self) co_return;
        RelayOptions options;
        options.force = true;
        const QString lang = locale();
        // The language is captured by value, so the relay can ask for texts after the page is
        // gone; they stay in the language the upload began with.
        options.text = [lang](const QString& key, const TextVars& vars) { return t(lang, key, vars); };
        auto relaying = relayExtensionPending(m_context.host(), client, options);
        const RelayResult result = co_await relaying;
        if (!self) co_return;
        // Skipped items do not spoil a success; they are only counted in the text.
        notify(result.failed == 0 ? QStringLiteral("success") : QStringLiteral("info"),
               text(QStringLiteral("queue.extRetryDone"), {{QStringLiteral("ok"), result.uploaded},
                                                          {QStringLiteral("failed"), result.failed},
                                                          {QStringLiteral("skipped"), result.skipped}}));
    } catch (...) {
        const QString message = errorMessage(std::current_exception());
        if (self) notify(QStringLiteral("error"), message);
    }
    if (!self) co_return;
    m_extensionBusy = false;
    Q_EMIT extensionBusyChanged();
    auto loading = load();
    co_await loading;
}

void QueueViewModel::removeExtensionItem(const QString& id) {
    // The title is looked up before the removal because the toast needs it afterwards. An unknown
    // id leaves it empty, and the removal is still passed to the host.
    QString title;
    for (const ExtensionPendingItem& item : m_extensionItems)
        if (item.id == id) title = item.displayTitle;
    try {
        m_context.host().extensionPendingRemove(id);
        notify(QStringLiteral("info"), text(QStringLiteral("queue.extRemoved"), {{QStringLiteral("title"), title}}));
    } catch (...) {
        notify(QStringLiteral("error"), errorMessage(std::current_exception()));
    }
    // Runs after a failure too, so the item shows again as the host reports it.
    reload();
}

} // namespace norv::app
