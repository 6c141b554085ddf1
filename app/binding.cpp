/*
 * Claims this machine's anonymous shares for the signed-in account, first the local records and
 * then, on macOS, the uploads listed by the share extension. Requests for local records share one
 * runner: the first caller loops over the passes, and callers that arrive meanwhile wait on a
 * notifier until the pass numbered for them is done. The pass counters and a small map of reports
 * are what lets each waiter find its own result. recordsChanged is sent after claims were tried,
 * so that listeners can reload.
 */
#include "app/binding.h"

#include "app/host_commands.h"
#include "app/i18n.h"
#include "app/notifier.h"
#include "app/relay.h"
#include "app/session.h"
#include "app/status_store.h"
#include "core/error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <cstdio>

namespace norv::app {

// The expiry test is strict: a record with expiresAt 1000 no longer counts when nowMs is 1000.
bool hasBindableRecords(const QList<core::LocalShareRecord>& records, std::int64_t nowMs) {
    for (const core::LocalShareRecord& r : records)
        if (r.anonymous && r.claimState == QLatin1String("unbound") && r.claimToken && !r.claimToken->isEmpty() &&
            r.expiresAt > nowMs)
            return true;
    return false;
}

Binding::Binding(AppSession& session, HostCommands& host, StatusStore& status, std::function<QString()> locale,
                 QObject* parent)
    : QObject(parent), m_session(session), m_host(host), m_status(status), m_locale(std::move(locale)),
      m_passDone(std::make_unique<Notifier>()) {}

// Defined here because the header only declares Notifier, and the unique pointer needs the full
// type to delete it.
Binding::~Binding() = default;

QString Binding::text(const QString& key, int count) const {
    return t(m_locale ? m_locale() : DEFAULT_UI_LOCALE, key, {{QStringLiteral("count"), count}});
}

// Example: while pass 1 runs, one silent and one non-silent request arrive. Both get target 2, the
// combined flag turns false, and pass 2 serves both and reports.
QCoro::Task<std::optional<core::BindLocalReport>> Binding::bindLocalRecordsOnLogin(bool silent) {
    QPointer<Binding> self(this);
    if (m_running) {
        m_followUp = true;
        m_followUpSilent = m_followUpSilent && silent;
        const quint64 target = m_started + 1;
        // Each finished pass wakes all waiters, so the number is tested again: a waiter for pass 2
        // that is woken by pass 1 goes back to waiting.
        while (self && m_completed < target) {
            auto waiting = m_passDone->wait();
            co_await waiting;
        }
        if (!self) co_return std::nullopt;
        // An empty result also stands for a pass that failed.
        std::optional<core::BindLocalReport> report = m_reports.value(target);
        co_return report;
    }

    m_running = true;
    bool passSilent = silent;
    std::optional<core::BindLocalReport> first;
    bool isFirst = true;
    while (true) {
        const quint64 pass = ++m_started;
        auto passTask = runPass(passSilent);
        std::optional<core::BindLocalReport> report = co_await passTask;
        if (!self) co_return report;
        m_reports.insert(pass, report);
        // The map is ordered by pass number, so the oldest report goes first: storing pass 9 drops
        // pass 1.
        while (m_reports.size() > 8)
            m_reports.erase(m_reports.begin());
        m_completed = pass;
        if (isFirst) first = report;
        isFirst = false;
        // The next pass takes over what the requests asked for. The silent flag goes back to true
        // because requests are combined with a logical and, so a single non-silent one is enough
        // to make that pass report.
        const bool again = m_followUp;
        passSilent = m_followUpSilent;
        m_followUp = false;
        m_followUpSilent = true;
        m_passDone->notify();
        if (!again) break;
    }
    m_running = false;
    // The runner asked for the first pass, so it gets that report even if follow-up passes ran
    // after it.
    co_return first;
}

// A failure is written to stderr and returned as an empty result, with no toast even when the pass
// is not silent.
QCoro::Task<std::optional<core::BindLocalReport>> Binding::runPass(bool silent) {
    QPointer<Binding> self(this);
    try {
        auto clientTask = m_session.getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        auto binding = client->bindAnonymous();
        const core::BindLocalReport report = co_await binding;
        if (!self) co_return report;
        // One toast at most, and success wins: 2 bound and 1 failed gives the success text with 2.
        if (!silent) {
            if (report.bound > 0)
                m_status.notify(QStringLiteral("success"), text(QStringLiteral("bind.localBound"), report.bound));
            else if (report.failed > 0)
                m_status.notify(QStringLiteral("info"), text(QStringLiteral("bind.localFailed"), report.failed));
        }
        // Sent for failed attempts and for silent passes as well.
        if (report.attempted > 0) Q_EMIT recordsChanged();
        co_return report;
    } catch (...) {
        std::fputs("[norv-share] bind local records failed\n", stderr);
        co_return std::nullopt;
    }
}

// The extension's uploads are tried even when the local pass failed. The returned report covers
// the local records alone; the extension's count shows up in the toast, and its errors go to
// stderr.
QCoro::Task<std::optional<core::BindLocalReport>> Binding::bindAllLocalRecordsOnLogin(bool silent) {
    QPointer<Binding> self(this);
    auto localTask = bindLocalRecordsOnLogin(silent);
    std::optional<core::BindLocalReport> report = co_await localTask;
    if (!self) co_return report;
    try {
        auto extensionTask = bindExtensionUploadsOnLogin();
        const int bound = co_await extensionTask;
        if (self && bound > 0 && !silent)
            m_status.notify(QStringLiteral("success"), text(QStringLiteral("bind.extensionBound"), bound));
    } catch (...) {
        std::fputs("[norv-share] bind extension uploads failed\n", stderr);
    }
    co_return report;
}

QCoro::Task<int> Binding::bindExtensionUploadsOnLogin() {
    // The share extension exists only on macOS; elsewhere there is nothing to claim.
    if (!isMacHost(m_host)) co_return 0;
    auto loggedIn = m_session.isLoggedIn();
    if (!co_await loggedIn) co_return 0;
    const std::optional<QString> listed = m_host.extensionRecentUploads();
    if (!listed) co_return 0;
    const QJsonDocument doc = QJsonDocument::fromJson(listed->toUtf8());
    if (!doc.isArray()) co_return 0;
    const std::int64_t now = m_session.now();
    // Entries whose token does not have this shape, 16 to 512 letters, digits, underscores or
    // hyphens, are skipped before anything is sent.
    static const QRegularExpression tokenShape(QStringLiteral("^[A-Za-z0-9_-]{16,512}$"));
    QList<core::BindItem> items;
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        QString slug = o.value(QStringLiteral("slug")).toString();
        if (slug.isEmpty()) slug = o.value(QStringLiteral("shareId")).toString();
        const QString token = o.value(QStringLiteral("claimToken")).toString();
        const QString state = o.value(QStringLiteral("claimState")).toString();
        const QJsonValue uploaded = o.value(QStringLiteral("uploadedAtMs"));
        // A key that holds JSON null counts as not set, so an entry with a null boundAtMs can
        // still be claimed.
        const auto isSet = [&o](const char* name) {
            const QJsonValue x = o.value(QLatin1String(name));
            return !x.isUndefined() && !x.isNull();
        };
        // Leaves out entries that were already settled and those uploaded 86,400,000 ms (24 hours)
        // ago or more; one that is a millisecond younger is still taken.
        if (slug.isEmpty() || !tokenShape.match(token).hasMatch() || !uploaded.isDouble() ||
            state == QLatin1String("bound") || state == QLatin1String("failed") || isSet("boundAtMs") ||
            isSet("boundAt") || isSet("bindError") || now - static_cast<std::int64_t>(uploaded.toDouble()) >= 86'400'000)
            continue;
        core::BindItem item;
        item.kind = o.value(QStringLiteral("kind")).toString() == QLatin1String("link") ? QStringLiteral("link")
                                                                                        : QStringLiteral("doc");
        item.slug = slug;
        item.claimToken = token;
        items.append(item);
    }
    if (items.isEmpty()) co_return 0;
    auto clientTask = m_session.getClient();
    std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
    QList<ExtensionUploadBindUpdate> updates;
    // Claims go out in groups of 20: 45 items make requests of 20, 20 and 5.
    for (int start = 0; start < items.size(); start += 20) {
        const QList<core::BindItem> batch = items.mid(start, 20);
        core::BindResult result;
        try {
            auto claiming = client->api().bindAnon(batch);
            result = co_await claiming;
        } catch (...) {
            // A failing request ends the loop, but the results of earlier groups are still
            // recorded below.
            break;
        }
        // Results are matched by slug, and a bound entry wins over a failed one. An item named in
        // neither list gets no update, so the host is told nothing about it.
        for (const core::BindItem& item : batch) {
            bool done = false;
            for (const auto& bound : result.bound)
                if (bound.slug == item.slug) {
                    updates.append({item.slug, now, std::nullopt});
                    done = true;
                    break;
                }
            if (done) continue;
            for (const auto& failed : result.failed)
                if (failed.slug == item.slug) {
                    updates.append({item.slug, std::nullopt,
                                    failed.error.isEmpty() ? QStringLiteral("CLAIM_INVALID") : failed.error});
                    break;
                }
        }
    }
    if (updates.isEmpty()) co_return 0;
    // The claims have already been answered at this point, so a host that cannot store the marks
    // changes neither the signal nor the count.
    try {
        m_host.extensionMarkUploadsBound(updates);
    } catch (...) {
    }
    Q_EMIT recordsChanged();
    int bound = 0;
    // Failed claims are among the updates too; the ones with a bound time are the successes.
    for (const auto& u : updates)
        if (u.boundAtMs) ++bound;
    co_return bound;
}

// Has no handler of its own, so a failure to get the client or the list reaches the awaiting
// caller.
QCoro::Task<QList<core::LocalShareRecord>> Binding::listLocalRecords() {
    auto clientTask = m_session.getClient();
    std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
    auto listing = client->listLocalRecordsForCurrentAccount();
    core::AccountRecords records = co_await listing;
    QList<core::LocalShareRecord> list = records.records;
    co_return list;
}

} // namespace norv::app
