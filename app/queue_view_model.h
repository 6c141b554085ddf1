#pragma once
// The "Offline queue" page: the drafts of the offline queue, their replay (all, or only the due ones)
// with progress, a stop after the current entry and a report, removal of one draft and clearing; on
// macOS also the shares the system share extension could not upload.
#include "app/list_model_sync.h"
#include "app/offline_queue.h"
#include "app/relay.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>

namespace norv::app {

class AppContext;

// At most this many UTF-16 code units of a draft's text or link make its title.
inline constexpr int kQueueTitleMax = 60;
// The tooltip shows more, but not a whole 16 KiB body.
inline constexpr int kQueueTooltipMax = 300;

// Line breaks (CR, LF, CRLF, U+2028, U+2029) and tabs become single spaces; then the text is cut to
// at most max code units without splitting a surrogate pair.
QString singleLinePrefix(const QString& text, int max);
// The title of a queued draft: its text, else its link, else its first file's name; "" when none.
QString queuedTitle(const ShareDraft& draft, int max = kQueueTitleMax);

struct ReplayOutcome {
    QString kind; // "success", "info" or "error", as the toast takes it
    QString text;
};
// What the user is told after a replay, from the page's buttons or by itself.
ReplayOutcome replayOutcome(const QString& lang, const QueueFlushResult& result);

class QueueViewModel : public SyncedListModel {
    Q_OBJECT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
    Q_PROPERTY(bool flushing READ flushing NOTIFY flushingChanged)
    Q_PROPERTY(bool stopping READ stopping NOTIFY stoppingChanged)
    Q_PROPERTY(bool canReplay READ canReplay NOTIFY buttonsChanged)
    Q_PROPERTY(bool canClear READ canClear NOTIFY buttonsChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    Q_PROPERTY(int progressCurrent READ progressCurrent NOTIFY progressChanged)
    Q_PROPERTY(int progressTotal READ progressTotal NOTIFY progressChanged)
    Q_PROPERTY(bool hasReport READ hasReport NOTIFY reportChanged)
    Q_PROPERTY(int reportAttempted READ reportAttempted NOTIFY reportChanged)
    Q_PROPERTY(int reportSucceeded READ reportSucceeded NOTIFY reportChanged)
    Q_PROPERTY(int reportFailed READ reportFailed NOTIFY reportChanged)
    Q_PROPERTY(int reportRemaining READ reportRemaining NOTIFY reportChanged)
    Q_PROPERTY(bool macHost READ macHost CONSTANT)
    Q_PROPERTY(bool extensionUnavailable READ extensionUnavailable NOTIFY extensionChanged)
    Q_PROPERTY(QString extensionReason READ extensionReason NOTIFY extensionChanged)
    Q_PROPERTY(QVariantList extensionItems READ extensionItems NOTIFY extensionChanged)
    Q_PROPERTY(bool extensionBusy READ extensionBusy NOTIFY extensionBusyChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        FullTitleRole,
        AttachmentsRole,
        FileCountRole,
        AttemptsRole,
        AttemptsTextRole,
        MetaRole,
        FilesRole, // "name — path", one per file
        LastErrorRole,
    };
    Q_ENUM(Role)

    explicit QueueViewModel(AppContext& context, QObject* parent = nullptr);
    ~QueueViewModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool active() const { return m_active; }
    // The page is shown (true) or left: showing reloads; relative times refresh once a minute while shown.
    void setActive(bool active);
    int count() const { return static_cast<int>(m_entries.size()); }
    bool loggedIn() const;
    bool flushing() const { return m_flushing; }
    bool stopping() const { return m_stopRequested; }
    // A replay while signed out would fail every entry with a sign-in error, so it is not offered.
    bool canReplay() const { return !m_flushing && !m_entries.isEmpty() && loggedIn(); }
    bool canClear() const { return !m_flushing && !m_entries.isEmpty(); }
    QString progressText() const;
    int progressCurrent() const { return m_progressCurrent; }
    int progressTotal() const { return m_progressTotal; }
    bool hasReport() const { return m_report.has_value(); }
    int reportAttempted() const { return m_report ? m_report->attempted : 0; }
    int reportSucceeded() const { return m_report ? m_report->succeeded : 0; }
    int reportFailed() const { return m_report ? m_report->failed : 0; }
    int reportRemaining() const { return m_report ? m_report->remaining : 0; }
    bool macHost() const { return m_macHost; }
    bool extensionUnavailable() const;
    QString extensionReason() const;
    QVariantList extensionItems() const;
    bool extensionBusy() const { return m_extensionBusy; }
    const QList<QueuedEntry>& entries() const { return m_entries; }
    bool timesRefreshing() const { return m_minuteTimer.isActive(); }

    Q_INVOKABLE void reload();
    Q_INVOKABLE void retryAll() { replay(true); }
    Q_INVOKABLE void retryDue() { replay(false); }
    // Ends the running replay after the entry being sent.
    Q_INVOKABLE void stop();
    Q_INVOKABLE void clear();
    Q_INVOKABLE void remove(int row);
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void uploadExtensionItems();
    Q_INVOKABLE void removeExtensionItem(const QString& id);
    Q_INVOKABLE void refreshTimes();

    // Awaitable forms of the actions.
    QCoro::Task<> load();
    QCoro::Task<> replay(bool force);
    QCoro::Task<> runClear();
    QCoro::Task<> removeAt(int row);
    QCoro::Task<> runExtensionUpload();

Q_SIGNALS:
    void activeChanged();
    void countChanged();
    void loggedInChanged();
    void flushingChanged();
    void stoppingChanged();
    void buttonsChanged();
    void progressChanged();
    void reportChanged();
    void extensionChanged();
    void extensionBusyChanged();

private:
    void setFlushing(bool value);
    void setStopping(bool value);
    void setProgress(int current, int total);
    void setReport(std::optional<QueueFlushResult> report);
    QString locale() const;
    QString text(const QString& key, const TextVars& vars = {}) const;
    void notify(const QString& kind, const QString& text);
    std::int64_t now() const;
    // The queue, or nothing (with an error toast) when the data folder is not open.
    OfflineQueue* queue();
    QString fileLine(const QueuedFileRef& file) const;

    AppContext& m_context;
    QList<QueuedEntry> m_entries;
    bool m_active = false;
    bool m_flushing = false;
    bool m_stopRequested = false;
    // The running replay is the app's own, not one of this page's buttons.
    bool m_followingAuto = false;
    int m_progressCurrent = 0;
    int m_progressTotal = 0;
    std::optional<QueueFlushResult> m_report;
    bool m_macHost = false;
    std::optional<ExtensionStorageStatus> m_extensionStatus;
    QList<ExtensionPendingItem> m_extensionItems;
    bool m_extensionBusy = false;
    QTimer m_minuteTimer;
};

} // namespace norv::app
