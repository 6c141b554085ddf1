#pragma once
// The "My records" page: this machine's local share records that the current account may see, their
// claim states, the claim pass, and copy / open / console / remove on each record.
#include "app/list_model_sync.h"
#include "core/local_records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QPair>
#include <QTimer>
#include <QVariant>
#include <functional>

namespace norv::app {

class AppContext;

class RecordsViewModel : public SyncedListModel {
    Q_OBJECT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool bindLoading READ bindLoading NOTIFY bindLoadingChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
    Q_PROPERTY(bool canClaim READ canClaim NOTIFY canClaimChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    enum Role {
        TitleRole = Qt::UserRole + 1,
        KindRole,
        KindTextRole,
        SlugRole,
        ShortUrlRole,
        ConsoleUrlRole,
        HasConsoleRole,
        ConsoleTextRole,
        AnonymousRole,
        ClaimStateRole, // "expired", "bound", "failed", "pending" or "local"
        ClaimTextRole,
        MetaRole,
    };
    Q_ENUM(Role)

    // Where the records come from; the signed-in account's records by default.
    using RecordSource = std::function<QCoro::Task<QList<core::LocalShareRecord>>()>;

    explicit RecordsViewModel(AppContext& context, RecordSource source = {}, QObject* parent = nullptr);
    ~RecordsViewModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool active() const { return m_active; }
    // The page is shown (true) or left. Showing refreshes the sign-in state and reloads; while shown,
    // relative times are refreshed once a minute and claim passes started elsewhere reload the list.
    void setActive(bool active);
    bool loading() const { return m_loading; }
    bool bindLoading() const { return m_bindLoading; }
    bool loaded() const { return m_loaded; }
    bool loggedIn() const;
    bool canClaim() const { return m_canClaim; }
    int count() const { return static_cast<int>(m_records.size()); }
    // The failure of the last read ("" when it succeeded); the page shows it with a Retry.
    QString error() const { return m_error; }
    const QList<core::LocalShareRecord>& records() const { return m_records; }
    bool timesRefreshing() const { return m_minuteTimer.isActive(); }

    Q_INVOKABLE void reload();
    Q_INVOKABLE void claim();
    Q_INVOKABLE void copy(int row);
    Q_INVOKABLE void open(int row);
    Q_INVOKABLE void openConsole(int row);
    Q_INVOKABLE void remove(int row);
    // Re-renders the relative times (the minute timer calls it).
    Q_INVOKABLE void refreshTimes();

    // Awaitable forms of the actions, for callers that need to know when they ended.
    QCoro::Task<> load();
    QCoro::Task<> runClaim();
    QCoro::Task<> removeAt(int row);
    QCoro::Task<> show();

    // The claim-state key of a record at nowMs, first rule that applies.
    static QString claimStateOf(const core::LocalShareRecord& record, bool loggedIn, std::int64_t nowMs);

Q_SIGNALS:
    void activeChanged();
    void loadingChanged();
    void bindLoadingChanged();
    void loadedChanged();
    void loggedInChanged();
    void canClaimChanged();
    void countChanged();
    void errorChanged();

private:
    QCoro::Task<> doOpen(QString url);
    void setLoading(bool value);
    void setBindLoading(bool value);
    void setError(const QString& value);
    void updateCanClaim();
    QString locale() const;
    QString text(const QString& key, const QList<QPair<QString, QVariant>>& vars = {}) const;
    std::int64_t now() const;
    void notify(const QString& kind, const QString& text);

    AppContext& m_context;
    RecordSource m_source;
    QList<core::LocalShareRecord> m_records;
    bool m_active = false;
    bool m_loading = false;
    bool m_bindLoading = false;
    bool m_loaded = false;
    bool m_canClaim = false;
    QString m_error;
    quint64 m_loadGeneration = 0;
    QTimer m_minuteTimer;
};

} // namespace norv::app
