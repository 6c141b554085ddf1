/*
 * Turns share input into a published link or document, remembers each success locally and can keep
 * a failed share for a later try. The path is prepare, then a plan built from token and account
 * limits, then one create call to the service, then a local record. Flushing the queue sends
 * stored shares down the same path as a direct send. The calls share the context merged in the
 * constructor, the cached plan limits, and one clock that the queue and the record store read too.
 * Tasks are held in named locals before being awaited, so their results and lifetimes stay
 * explicit.
 */
#include "core/share_client.h"

#include "core/auth.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "core/normalize.h"
#include "core/publish_plan.h"
#include "core/text.h"

namespace norv::core {

namespace {
// Five minutes. The age counts from the answer, and a failed fetch is kept for the same time.
constexpr std::int64_t kPlanLimitsTtlMs = 300000;

// A failure as the log shows it: code and English message, on one line.
QString errorText(const std::exception_ptr& error) {
    const NorvShareError e = toError(error);
    return logText(e.code() + QStringLiteral(": ") + e.message());
}

NorvShareError emptyShare() {
    return reasonedError(QStringLiteral("invalid_request"), reason::shareEmpty,
                         QStringLiteral("the share is empty"));
}

// Makes a limit of 0 equal to an absent one, so both take the caller's fallback: 0 gives nullopt,
// 30 stays 30. Other numbers pass unchanged.
std::optional<std::int64_t> positive(const std::optional<std::int64_t>& v) {
    if (v && *v != 0) return v;
    return std::nullopt;
}
} // namespace

// Values in options.prepareContext win; the config only fills what they leave unset. The merged
// context then serves each prepare call.
NorvShareClient::NorvShareClient(NorvShareConfig config, NorvShareOptions options)
    : m_config(std::move(config)) {
    m_context = options.prepareContext;
    if (!m_context.platform && !m_config.platform.isEmpty()) m_context.platform = m_config.platform;
    if (!m_context.appName) m_context.appName = m_config.appName;
    if (!m_context.appVersion) m_context.appVersion = m_config.appVersion;
    if (!m_context.locale) m_context.locale = m_config.locale;
    if (!m_context.deviceId) m_context.deviceId = m_config.deviceId;
    if (!m_context.defaultExpiresIn) m_context.defaultExpiresIn = m_config.defaultExpiresIn;
    if (!m_context.maxExpiresIn) m_context.maxExpiresIn = m_config.maxExpiresIn;
    if (!m_context.wording) m_context.wording = m_config.wording;

    NorvApiConfig api;
    api.apiBase = m_config.apiBase;
    api.tokenProvider = m_config.tokenProvider;
    api.refreshTokenProvider = m_config.refreshTokenProvider;
    api.requestTimeoutMs = m_config.requestTimeoutMs;
    api.bodyIdleTimeoutMs = m_config.bodyIdleTimeoutMs;
    api.answerTimeoutMs = m_config.answerTimeoutMs;
    api.maxAnswerBytes = m_config.maxAnswerBytes;
    api.network = m_config.network;
    m_api = std::make_unique<NorvApi>(std::move(api));

    // The lambda holds this, and the queue and the record store keep it, so the client must stay
    // at one address for as long as they live.
    Clock clock = [this] { return now(); };
    ShareQueueOptions queueOptions;
    queueOptions.now = clock;
    queueOptions.logger = m_config.logger;
    queueOptions.sealer = options.sealer;
    // Without storage in the options, the queue and the record store each get a MemoryQueueStorage
    // of their own, so their entries never mix.
    m_queue = std::make_unique<ShareQueue>(
        options.queueStorage ? options.queueStorage : std::make_shared<MemoryQueueStorage>(), queueOptions);
    m_records = std::make_unique<LocalRecordStore>(
        options.recordStorage ? options.recordStorage : std::make_shared<MemoryQueueStorage>(), clock,
        options.sealer);
}

NorvShareClient::~NorvShareClient() = default;

// A clock in the config replaces the system time for the queue, the records, the plan and the
// limits cache alike, so ages and expiry are measured on one time line.
std::int64_t NorvShareClient::now() const {
    return m_config.now ? m_config.now() : systemNowMs();
}

// An empty token becomes nullopt, so callers need a single test for "signed out". The provider is
// asked on every call; nothing is cached here.
QCoro::Task<std::optional<QString>> NorvShareClient::currentToken() {
    if (!m_config.tokenProvider) co_return std::nullopt;
    // A failing provider (a stored sign-in that cannot be read) fails the caller: falling back to
    // "signed out" would publish anonymously or hide the account's records.
    auto pending = m_config.tokenProvider();
    std::optional<QString> token = co_await pending;
    if (token && token->isEmpty()) token.reset();
    co_return token;
}

// Works from the merged context alone, without token or network, and so knows nothing of the
// account's plan limits.
PreparedShare NorvShareClient::prepare(const ShareInput& input) const {
    if (isEmptyShare(input)) throw emptyShare();
    return prepareShare(input, m_context);
}

// Like prepare, but caps the lifetime by the account's plan when the config names no maximum. The
// empty check comes first, so an empty share fails before the token provider or the service is
// asked.
QCoro::Task<PreparedShare> NorvShareClient::prepareForAccount(ShareInput input, CancelToken cancel) {
    if (isEmptyShare(input)) throw emptyShare();
    // A copy, so one account's limit holds for this share and does not leak into later ones
    // through m_context.
    PrepareContext context = m_context;
    if (!m_config.maxExpiresIn) {
        auto tokenTask = currentToken();
        const std::optional<QString> token = co_await tokenTask;
        if (token) {
            auto limitsTask = getPlanLimits(false, cancel);
            const std::optional<PlanLimits> limits = co_await limitsTask;
            // Absent limits leave the context's own maximum in place; the share is still prepared.
            if (limits) {
                // A kind without a limit of its own keeps the default, as the publish plan does.
                const std::int64_t fallback = MAX_EXPIRES_IN / 86400;
                // Takes the wider of the two limits, in days; publish later hands each kind's own
                // limit to the plan. With 7 days for documents and 30 for links this is 30, so
                // 2592000 seconds. If either is 0 or absent, the fallback takes its place in the
                // comparison.
                const std::int64_t days = std::max(positive(limits->docMaxExpDays).value_or(fallback),
                                                   positive(limits->linkMaxKeepDays).value_or(fallback));
                context.maxExpiresIn = static_cast<double>(days) * 86400;
            }
        }
    }
    co_return prepareShare(input, context);
}

// A failure while preparing goes straight to the caller and is never queued, since queueing
// happens only in sendPrepared. The cancel token is copied out before options is moved.
QCoro::Task<PublishResult> NorvShareClient::send(ShareInput input, SendOptions options) {
    auto preparing = prepareForAccount(input, options.cancel);
    PreparedShare prepared = co_await preparing;
    auto resultTask = sendPrepared(std::move(prepared), std::move(options));
    co_return co_await resultTask;
}

// Publishes once and, if asked, queues the share on failure. The publish failure always reaches
// the caller, queued or not.
QCoro::Task<PublishResult> NorvShareClient::sendPrepared(PreparedShare prepared, SendOptions options) {
    std::exception_ptr failure;
    try {
        // Passed as copies, because prepared is still needed for the queue if publishing fails.
        auto resultTask = publish(prepared, options);
        PublishResult result = co_await resultTask;
        co_return result;
    } catch (...) {
        // C++ forbids co_await inside a catch block, so the failure is stored and the enqueue is
        // awaited after it.
        failure = std::current_exception();
    }
    // The kind of failure is not looked at: with queueOnFailure set, a missing sign-in queues the
    // share just as a network error does.
    if (!options.queueOnFailure) std::rethrow_exception(failure);
    bool queued = false;
    try {
        auto pending = m_queue->enqueue(prepared);
        co_await pending;
        queued = true;
    } catch (...) {
        // A failing enqueue is only logged; it must not hide why publishing failed.
        m_config.logger.logError(QStringLiteral("queue.enqueue.failed"),
                                 {{QStringLiteral("error"), errorText(std::current_exception())}});
    }
    if (queued) {
        try {
            std::rethrow_exception(failure);
        } catch (NorvShareError& e) {
            // The exception is caught by reference and rethrown with a bare throw, so the caller
            // sees the original error with the "queued" mark added. Any other exception type
            // leaves this block unmarked.
            e.setDetail(QStringLiteral("queued"), QStringLiteral("true"));
            throw;
        }
    }
    std::rethrow_exception(failure);
}

// Steps run in a fixed order: token, limits, plan, create call, local record. Throws on failure up
// to the create call; after it, a record that cannot be written does not fail the publish.
QCoro::Task<PublishResult> NorvShareClient::publish(PreparedShare prepared, SendOptions options) {
    const auto report = [&options](const QString& phase, std::int64_t loaded, std::int64_t total) {
        if (options.onProgress) options.onProgress(PublishProgress{phase, loaded, total});
    };
    auto tokenTask = currentToken();
    const std::optional<QString> token = co_await tokenTask;
    const bool anonymous = !token;
    if (anonymous && !options.allowAnonymous) {
        NorvShareError refusal(QStringLiteral("AUTH_REQUIRED"), QStringLiteral("sharing needs a sign-in"),
                               401, false);
        refusal.setReason(reason::signInToShare);
        throw refusal;
    }

    std::optional<PlanLimits> limits;
    if (!anonymous) {
        // A failed account request already comes back from getPlanLimits as nullopt. This catch
        // covers the rest, such as the token provider failing when it is asked a second time.
        try {
            auto limitsTask = getPlanLimits(false, options.cancel);
            limits = co_await limitsTask;
        } catch (...) {
            // Published without the plan's limits: the service still applies them.
            qCInfo(lcShare).noquote()
                << "plan limits unavailable for this share:" << errorText(std::current_exception());
            limits.reset();
        }
    }

    PublishPlanOptions planOptions;
    planOptions.anonymous = anonymous;
    planOptions.now = now();
    if (limits) {
        // A limit of 0 is passed on as absent, so the plan does not read it as zero days.
        planOptions.maxDocExpDays = positive(limits->docMaxExpDays);
        planOptions.maxLinkKeepDays = positive(limits->linkMaxKeepDays);
    }
    planOptions.cancel = options.cancel;
    planOptions.wording = m_config.wording;
    auto planTask = buildPublishPlan(prepared, planOptions);
    PublishPlan plan = co_await planTask;
    const std::int64_t total = plan.totalBytes;
    report(QStringLiteral("preparing"), 0, total);

    PublishResult result;
    result.anonymous = anonymous;
    QJsonObject record;
    if (plan.mode == QLatin1String("link")) {
        // One named task whose result initializes a local: GCC 12 at -O2 could destroy the result of a
        // task made in a branch and awaited into an outer variable twice.
        const LinkInput input{plan.url, plan.keepDays, prepared.password};
        auto pending = anonymous ? m_api->createAnonLink(plan.url, options.cancel) : m_api->createLink(input, options.cancel);
        const LinkCreated created = co_await pending;
        record = created.link;
        result.kind = QStringLiteral("link");
        result.claimToken = created.claimToken;
        // A missing JSON field reads as an empty string, so missing and empty both fall through:
        // title, then comment, then the plan's title.
        result.title = !record.value("title").toString().isEmpty()     ? record.value("title").toString()
                       : !record.value("comment").toString().isEmpty() ? record.value("comment").toString()
                                                                       : plan.title;
    } else {
        report(QStringLiteral("uploading"), 0, total);
        // The body carries the form's own bytes around the file: report file bytes, scaled by the
        // size of the body the client actually sends.
        UploadProgress onUpload = [&report, total](std::int64_t sent, std::int64_t bodySize) {
            // Without a known body size there is nothing to scale by, and dividing would fail.
            if (bodySize <= 0) return;
            // With a 1000-byte file in a 1200-byte body, 600 bytes sent report as 500. The cap
            // keeps the figure from passing the total.
            const std::int64_t loaded = std::min<std::int64_t>(
                total, static_cast<std::int64_t>(static_cast<double>(sent) / bodySize * total));
            report(QStringLiteral("uploading"), loaded, total);
        };
        // As above: one task, its result initializing a local.
        auto pending = anonymous ? m_api->createAnonDoc(*plan.file, plan.metadata, options.cancel, onUpload)
                                 : m_api->createDoc(*plan.file, plan.metadata, options.cancel, onUpload);
        const DocCreated created = co_await pending;
        record = created.doc;
        result.kind = QStringLiteral("doc");
        result.claimToken = created.claimToken;
        result.title = !record.value("comment").toString().isEmpty() ? record.value("comment").toString()
                                                                     : record.value("filename").toString();
    }
    result.slug = record.value("slug").toString();
    result.shortUrl = shortUrlFor(result.slug, m_config.sharePageBase);
    // The service's time is in seconds and the result's in milliseconds: a ctime of 1700000000
    // with 7 days gives 1700604800000.
    const auto ctime = static_cast<std::int64_t>(record.value("ctime").toDouble());
    const auto expDays = static_cast<std::int64_t>(record.value("exp_days").toDouble());
    result.expiresAt = (ctime + expDays * 86400) * 1000;
    report(QStringLiteral("done"), total, total);

    // Must not throw: the share is already out, and an error here would make sendPrepared queue it
    // and publish it a second time.
    auto recordWriteTask = writeRecord(result);
    co_await recordWriteTask;
    co_return result;
}

// Reads the token again to file the record under its subject. That read sits inside the try, so a
// failing provider ends in a warning like a failing store does.
QCoro::Task<> NorvShareClient::writeRecord(PublishResult result) {
    std::exception_ptr failure;
    try {
        auto tokenTask = currentToken();
        const std::optional<QString> token = co_await tokenTask;
        RecordContext context;
        context.subject = tokenSubject(token);
        context.now = now();
        context.consoleUrl = consoleUrlFor(result.kind, m_config.consoleBase);
        auto pending = m_records->upsert(recordFromPublishResult(result, context));
        co_await pending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        m_config.logger.logWarn(QStringLiteral("local record write failed"),
                                {{QStringLiteral("error"), errorText(failure)}});
}

// Returns nullopt both when signed out and when the account request fails; only a failing token
// provider throws. The token is checked before the cache, so a signed-out caller never gets cached
// limits.
QCoro::Task<std::optional<PlanLimits>> NorvShareClient::getPlanLimits(bool force, CancelToken cancel) {
    auto tokenTask = currentToken();
    const std::optional<QString> token = co_await tokenTask;
    if (!token) co_return std::nullopt;
    const std::int64_t at = now();
    // An entry aged 299999 ms is still served, one aged 300000 ms is fetched again; force skips
    // the cache.
    if (!force && m_limits && at - m_limits->at < kPlanLimitsTtlMs) {
        // A copy: co_return of an lvalue moves from it.
        std::optional<PlanLimits> cached = m_limits->value;
        co_return cached;
    }
    std::exception_ptr failure;
    try {
        auto meTask = m_api->getMe(cancel);
        const MeResponse me = co_await meTask;
        m_limits = LimitsCache{me.planLimits, now()};
        co_return me.planLimits;
    } catch (...) {
        failure = std::current_exception();
    }
    m_config.logger.logDebug(QStringLiteral("planLimits.unavailable"),
                             {{QStringLiteral("error"), errorText(failure)}});
    // The failure is cached too, so an unreachable service is not asked again for each share.
    // Until the entry ages out, callers get nullopt unless they force a fetch.
    m_limits = LimitsCache{std::nullopt, now()};
    co_return std::nullopt;
}

// Bypasses the limits cache in both directions, and unlike getPlanLimits lets a failure through to
// the caller.
QCoro::Task<MeResponse> NorvShareClient::getAccount(CancelToken cancel) {
    auto pending = m_api->getMe(cancel);
    co_return co_await pending;
}

// Uses prepare rather than prepareForAccount, so queueing asks for neither a token nor the
// network. The plan's limits enter when the share is flushed through publish.
QCoro::Task<QueuedShare> NorvShareClient::queueShare(ShareInput input) {
    PreparedShare prepared = prepare(input);
    auto queuedTask = m_queue->enqueue(std::move(prepared));
    co_return co_await queuedTask;
}

// Sign-in and plan limits are read anew for each share as it is sent, not taken from the time it
// was queued.
QCoro::Task<FlushResult> NorvShareClient::flushQueue(bool allowAnonymous, CancelToken cancel) {
    // A lambda coroutine keeps its captures in the closure, not in its own frame, so the closure
    // must outlive each task it starts; the local stays alive until the flush has been awaited.
    ShareSender sender = [this, allowAnonymous, cancel](PreparedShare share) -> QCoro::Task<> {
        SendOptions options;
        options.allowAnonymous = allowAnonymous;
        // The share is already in the queue; with this on, a failed retry would enqueue it once
        // more.
        options.queueOnFailure = false;
        options.cancel = cancel;
        auto pending = sendPrepared(std::move(share), options);
        co_await pending;
    };
    auto flushResultTask = m_queue->flush(sender);
    co_return co_await flushResultTask;
}

QCoro::Task<QList<QueuedShare>> NorvShareClient::listQueue() {
    auto pending = m_queue->list();
    co_return co_await pending;
}

QCoro::Task<QList<LocalShareRecord>> NorvShareClient::listLocalRecords() {
    auto pending = m_records->list();
    co_return co_await pending;
}

// The subject and the selection come from one token read, so the returned records belong to the
// subject returned with them.
QCoro::Task<AccountRecords> NorvShareClient::listLocalRecordsForCurrentAccount() {
    auto tokenTask = currentToken();
    const std::optional<QString> token = co_await tokenTask;
    AccountRecords out;
    out.subject = tokenSubject(token);
    auto recordsTask = m_records->list();
    const QList<LocalShareRecord> all = co_await recordsTask;
    out.records = selectLocalRecords(all, out.subject);
    co_return out;
}

QCoro::Task<> NorvShareClient::clearLocalRecords() {
    auto pending = m_records->clear();
    co_await pending;
}

QCoro::Task<> NorvShareClient::removeLocalRecord(QString kind, QString slug) {
    auto pending = m_records->remove(kind, slug);
    co_await pending;
}

QCoro::Task<BindLocalReport> NorvShareClient::bindAnonymous(CancelToken cancel) {
    // Going through currentToken makes an empty token count as signed out here as well.
    TokenProvider provider = [this]() { return currentToken(); };
    BindFunction bind = [this, cancel](QList<BindItem> items) {
        return m_api->bindAnon(std::move(items), cancel);
    };
    auto reportTask = ::norv::core::bindLocalRecords(provider, [this] { return now(); }, *m_records, bind,
                                                     m_config.logger, apiOriginOf(m_config.sharePageBase));
    co_return co_await reportTask;
}

QCoro::Task<PairStartResult> NorvShareClient::pairStart(std::optional<QString> name,
                                                        std::optional<QString> platform, CancelToken cancel) {
    // An empty name is sent as no name. The platform falls back to the config only when absent; an
    // empty string given by the caller is kept.
    if (name && name->isEmpty()) name.reset();
    if (!platform && !m_config.platform.isEmpty()) platform = m_config.platform;
    auto pairingTask = m_api->pairStart(name, platform, cancel);
    co_return co_await pairingTask;
}

QCoro::Task<QList<DeviceInfo>> NorvShareClient::listDevices(CancelToken cancel) {
    auto pending = m_api->listDevices(cancel);
    co_return co_await pending;
}

QCoro::Task<> NorvShareClient::revokeDevice(QString id, CancelToken cancel) {
    auto pending = m_api->revokeDevice(id, cancel);
    co_await pending;
}

} // namespace norv::core
