#pragma once
// The one object through which the application shares: normalization, anonymous or signed-in
// publication, plan limits, the publish plan, local records, the share-core queue and devices.
#include "core/api.h"
#include "core/constants.h"
#include "core/local_records.h"
#include "core/logger.h"
#include "core/model.h"
#include "core/publish_result.h"
#include "core/queue_storage.h"
#include "core/sealer.h"
#include "core/share_queue.h"
#include "core/share_wording.h"

#include <functional>
#include <memory>

namespace norv::core {

struct NorvShareConfig {
    QString apiBase = defaultApiBase();
    QString platform;
    std::optional<QString> appName;
    std::optional<QString> appVersion;
    std::optional<QString> locale;
    std::optional<QString> deviceId;
    TokenProvider tokenProvider;
    RefreshTokenProvider refreshTokenProvider;
    QNetworkAccessManager* network = nullptr;
    int requestTimeoutMs = kRequestTimeoutMs;
    int bodyIdleTimeoutMs = kBodyIdleTimeoutMs;
    int answerTimeoutMs = kAnswerTimeoutMs;
    std::int64_t maxAnswerBytes = kMaxAnswerBytes;
    Clock now;
    QString sharePageBase = norv::core::sharePageBase();
    QString consoleBase = norv::core::consoleBase();
    std::optional<double> defaultExpiresIn;
    std::optional<double> maxExpiresIn;
    ShareLogger logger;
    // What this client's shares carry is worded with this; the program's default wording (its interface
    // language at the time of each share) when absent.
    ShareWordingPtr wording;
};

struct NorvShareOptions {
    std::shared_ptr<QueueStorage> queueStorage;  // in memory when absent
    std::shared_ptr<QueueStorage> recordStorage; // in memory when absent
    std::shared_ptr<SecretSealer> sealer;        // seals claim tokens and queued passwords
    PrepareContext prepareContext;
};

struct PublishProgress {
    QString phase; // "preparing", "uploading" or "done"
    std::int64_t loaded = 0;
    std::int64_t total = 0;
};

struct SendOptions {
    bool allowAnonymous = false;
    bool queueOnFailure = true;
    std::function<void(const PublishProgress&)> onProgress;
    CancelToken cancel;
};

struct AccountRecords {
    std::optional<QString> subject;
    QList<LocalShareRecord> records;
};

class NorvShareClient {
public:
    NorvShareClient(NorvShareConfig config, NorvShareOptions options = {});
    ~NorvShareClient();

    const NorvShareConfig& config() const { return m_config; }
    NorvApi& api() { return *m_api; }
    ShareQueue& queue() { return *m_queue; }
    LocalRecordStore& records() { return *m_records; }

    // Empty input is refused without normalizing it.
    PreparedShare prepare(const ShareInput& input) const;
    // The same, with the retention limit of the signed-in account's plan (the longer of its document and
    // link limits) instead of the default 30 days, unless the configuration fixes a maximum. Signed
    // out, or when the plan cannot be read, it is prepare(). send() prepares this way.
    QCoro::Task<PreparedShare> prepareForAccount(ShareInput input, CancelToken cancel = {});
    QCoro::Task<PublishResult> send(ShareInput input, SendOptions options = {});
    QCoro::Task<PublishResult> sendPrepared(PreparedShare prepared, SendOptions options = {});
    QCoro::Task<PublishResult> publish(PreparedShare prepared, SendOptions options = {});

    QCoro::Task<std::optional<PlanLimits>> getPlanLimits(bool force = false, CancelToken cancel = {});
    QCoro::Task<MeResponse> getAccount(CancelToken cancel = {});

    QCoro::Task<QueuedShare> queueShare(ShareInput input);
    QCoro::Task<FlushResult> flushQueue(bool allowAnonymous = false, CancelToken cancel = {});
    QCoro::Task<QList<QueuedShare>> listQueue();

    QCoro::Task<QList<LocalShareRecord>> listLocalRecords();
    QCoro::Task<AccountRecords> listLocalRecordsForCurrentAccount();
    QCoro::Task<> clearLocalRecords();
    QCoro::Task<> removeLocalRecord(QString kind, QString slug);
    QCoro::Task<BindLocalReport> bindAnonymous(CancelToken cancel = {});
    QCoro::Task<BindLocalReport> bindLocalRecords(CancelToken cancel = {}) { return bindAnonymous(std::move(cancel)); }

    QCoro::Task<PairStartResult> pairStart(std::optional<QString> name = std::nullopt,
                                           std::optional<QString> platform = std::nullopt, CancelToken cancel = {});
    QCoro::Task<QList<DeviceInfo>> listDevices(CancelToken cancel = {});
    QCoro::Task<> revokeDevice(QString id, CancelToken cancel = {});

private:
    QCoro::Task<std::optional<QString>> currentToken();
    QCoro::Task<> writeRecord(PublishResult result);
    std::int64_t now() const;

    NorvShareConfig m_config;
    PrepareContext m_context;
    std::unique_ptr<NorvApi> m_api;
    std::unique_ptr<ShareQueue> m_queue;
    std::unique_ptr<LocalRecordStore> m_records;
    struct LimitsCache {
        std::optional<PlanLimits> value;
        std::int64_t at = 0;
    };
    std::optional<LimitsCache> m_limits;
};

} // namespace norv::core
