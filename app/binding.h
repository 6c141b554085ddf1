#pragma once
// Claiming this machine's anonymous shares for the account after a sign-in, and telling the records
// page to reload.
#include "core/local_records.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace norv::app {

class AppSession;
class HostCommands;
class Notifier;
class StatusStore;

// True when any record is anonymous, unbound, has a claim token and has not expired.
bool hasBindableRecords(const QList<core::LocalShareRecord>& records, std::int64_t nowMs);

class Binding : public QObject {
    Q_OBJECT
public:
    Binding(AppSession& session, HostCommands& host, StatusStore& status, std::function<QString()> locale,
            QObject* parent = nullptr);
    ~Binding() override;

    // One pass at a time. A request made while a pass runs is served by exactly one follow-up pass
    // after it (never by the running one, which may have started under another account); the
    // follow-up reports unless every request for it was silent. Never raises.
    QCoro::Task<std::optional<core::BindLocalReport>> bindLocalRecordsOnLogin(bool silent);
    QCoro::Task<std::optional<core::BindLocalReport>> bindAllLocalRecordsOnLogin(bool silent);
    // Uploads made by a macOS share extension; 0 everywhere else.
    QCoro::Task<int> bindExtensionUploadsOnLogin();
    // The records of the account currently signed in (or the anonymous ones).
    QCoro::Task<QList<core::LocalShareRecord>> listLocalRecords();

    bool running() const { return m_running; }
    quint64 passesStarted() const { return m_started; }

Q_SIGNALS:
    void recordsChanged();

private:
    QCoro::Task<std::optional<core::BindLocalReport>> runPass(bool silent);
    QString text(const QString& key, int count) const;

    AppSession& m_session;
    HostCommands& m_host;
    StatusStore& m_status;
    std::function<QString()> m_locale;
    bool m_running = false;
    bool m_followUp = false;
    bool m_followUpSilent = true;
    quint64 m_started = 0;
    quint64 m_completed = 0;
    QMap<quint64, std::optional<core::BindLocalReport>> m_reports;
    std::unique_ptr<Notifier> m_passDone;
};

} // namespace norv::app
