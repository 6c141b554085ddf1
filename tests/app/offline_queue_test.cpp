// The offline queue: stored form, limits, damaged and unreadable stores, sealed passwords, and replay
// against the in-process stand-in service.
#include "app_fixture.h"

#include "app/offline_queue.h"
#include "app/queue_view_model.h"
#include "core/error.h"
#include "core/local_kv_store.h"
#include "tests/core/sealer_fixture.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

// Passes calls on to a real store and throws when a switch is set, so a test can let the store
// fail between two steps. Only get, set and remove can fail; count and keyAt always reach the
// inner store.
class SwitchableStore : public core::KeyValueStore {
public:
    explicit SwitchableStore(std::shared_ptr<core::KeyValueStore> inner) : inner(std::move(inner)) {}
    // Public so that tests can plant or read values behind the switches and the write counter.
    std::shared_ptr<core::KeyValueStore> inner;
    bool failReads = false;
    bool failWrites = false;
    QString failKey; // with failWrites: only this key's writes fail (every key when empty)
    // Counts set and remove together. Refused writes are not counted, so an unchanged number
    // proves that nothing reached the store.
    int writes = 0;
    // Runs before the counter and the inner call, so a refused write leaves both as they were.
    void refuse(const QString& key) {
        if (failWrites && (failKey.isEmpty() || key == failKey))
            throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("disk I/O error"));
    }
    std::optional<QString> get(const QString& key) override {
        if (failReads) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("database is locked"));
        return inner->get(key);
    }
    void set(const QString& key, const QString& value) override {
        refuse(key);
        ++writes;
        inner->set(key, value);
    }
    void remove(const QString& key) override {
        refuse(key);
        ++writes;
        inner->remove(key);
    }
    int count() override { return inner->count(); }
    std::optional<QString> keyAt(int index) override { return inner->keyAt(index); }
};

// The member order matters: the store needs the folder's path, and the queue uses the store and
// captures this object for its sealer and clock. Destruction runs backwards, so the queue goes
// first and the folder last. Because of the captured pointer the object must stay where it was
// built.
struct QueueEnv {
    QTemporaryDir dir;
    std::shared_ptr<SwitchableStore> store =
        std::make_shared<SwitchableStore>(std::make_shared<core::LocalKeyValueStore>(dir.path()));
    // The queue asks for the sealer through a callable, so resetting this pointer takes effect on
    // its next use.
    std::shared_ptr<core::SecretSealer> sealer = std::make_shared<test::TestSealer>();
    // Milliseconds, moved by hand, so no test here has to wait for time to pass.
    std::int64_t clock = 1'700'000'000'000;
    // The last argument words the queue's own errors in English, which lets a test compare a whole
    // message.
    OfflineQueue queue{store, [this] { return sealer; }, [this] { return clock; }, {},
                       [](const QString& key) { return t(QStringLiteral("en"), key); }};

    ShareDraft draft(const QString& id, const QString& text = QStringLiteral("hello")) {
        ShareDraft d;
        d.clientShareId = id;
        d.createdAt = clock;
        d.text = text;
        d.expiresIn = 86400;
        return d;
    }
    // Reads the stored text behind the switches, so it also works while reads are set to fail.
    QString raw() { return store->inner->get(kOfflineQueueKey).value_or(QString()); }
};

// Opening for writing truncates, so a second call replaces the content. The file is closed, and
// its data flushed, when the function returns.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

} // namespace

// clientShareId is what makes two drafts the same. Queuing a, b and then a again leaves b followed
// by the edited a, and only a new id counts against the limit of 50.
TEST(OfflineQueue, EnqueueReplacesTheSameDraftAndRefusesTheFiftyFirst) {
    QueueEnv env;
    env.queue.enqueueQueued(env.draft(QStringLiteral("a")), QStringLiteral("offline"));
    env.clock += 10;
    env.queue.enqueueQueued(env.draft(QStringLiteral("b")));
    env.clock += 10;
    const QueuedEntry again = env.queue.enqueueQueued(env.draft(QStringLiteral("a"), QStringLiteral("edited")));
    // The first call stored "offline" as the last error. Queuing the draft again starts it afresh,
    // with no attempts and no error.
    EXPECT_EQ(again.attempts, 0);
    EXPECT_FALSE(again.lastError);
    const QJsonArray stored = QJsonDocument::fromJson(env.raw().toUtf8()).array();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[1].toObject().value(QStringLiteral("clientShareId")).toString(), QStringLiteral("a")) << "moved to the end";
    EXPECT_EQ(stored[1].toObject().value(QStringLiteral("text")).toString(), QStringLiteral("edited"));

    // Two drafts are already stored, so 48 more reach the limit exactly.
    for (int i = 0; i < 48; ++i)
        env.queue.enqueueQueued(env.draft(QStringLiteral("d%1").arg(i)));
    EXPECT_EQ(env.queue.queuedCount(), 50);
    // The stored text is compared as a whole, so a refusal may not even reorder the drafts.
    const QString before = env.raw();
    try {
        env.queue.enqueueQueued(env.draft(QStringLiteral("one-too-many")));
        ADD_FAILURE() << "the 51st draft must be refused";
    } catch (const core::NorvShareError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The offline queue is full (50 drafts). Replay or remove some drafts first."));
    }
    EXPECT_EQ(env.raw(), before) << "no draft was dropped";
    // Re-queuing one that is already there still works at the limit.
    EXPECT_NO_THROW(env.queue.enqueueQueued(env.draft(QStringLiteral("d3"))));
}

// The two troubles need opposite answers. A store that cannot be read must stop the operation,
// because treating it as empty would overwrite the five drafts with one. A value that was read but
// cannot be parsed gives an empty list, and the queue goes on working once the bad text is kept
// under another key.
TEST(OfflineQueue, UnreadableStoreWritesNothingAndDamagedValueIsKeptAside) {
    QueueEnv env;
    for (int i = 0; i < 5; ++i)
        env.queue.enqueueQueued(env.draft(QStringLiteral("e%1").arg(i)));
    const QString before = env.raw();
    const int writes = env.store->writes;
    env.store->failReads = true;
    EXPECT_THROW(env.queue.enqueueQueued(env.draft(QStringLiteral("new"))), core::NorvShareError);
    EXPECT_THROW(env.queue.removeQueued(QStringLiteral("e1")), core::NorvShareError);
    // Neither the enqueue nor the removal got as far as a write.
    EXPECT_EQ(env.store->writes, writes);
    env.store->failReads = false;
    EXPECT_EQ(env.raw(), before);

    // Cut-off JSON, planted through the inner store as a broken write might leave it.
    env.store->inner->set(kOfflineQueueKey, QStringLiteral("[{\"clientShareId\": truncated"));
    EXPECT_TRUE(env.queue.listQueued().isEmpty());
    env.queue.enqueueQueued(env.draft(QStringLiteral("after")));
    bool sideCopy = false;
    // The side copy's key ends in a part that this test does not know, so the keys are searched by
    // prefix.
    for (int i = 0; i < env.store->inner->count(); ++i) {
        const QString key = *env.store->inner->keyAt(i);
        if (key.startsWith(kOfflineQueueKey + QStringLiteral(":damaged:")))
            sideCopy = env.store->inner->get(key) == QStringLiteral("[{\"clientShareId\": truncated");
    }
    EXPECT_TRUE(sideCopy);
    EXPECT_EQ(env.queue.queuedCount(), 1);
}

// Of the four elements only x has both an id and a files list, so only x is listed. The others
// must survive the rewrite that an enqueue makes: 4 + 1 = 5. Writing back just the listed entries
// would destroy data that another version may understand.
TEST(OfflineQueue, ElementsItDoesNotUnderstandAreKeptButNotListed) {
    QueueEnv env;
    env.store->inner->set(kOfflineQueueKey,
                          QStringLiteral(R"([{"clientShareId":"x","files":[]},{"files":[]},7,{"clientShareId":"y"}])"));
    EXPECT_EQ(env.queue.listQueued().size(), 1);
    env.queue.enqueueQueued(env.draft(QStringLiteral("z")));
    EXPECT_EQ(QJsonDocument::fromJson(env.raw().toUtf8()).array().size(), 5);
}

TEST(OfflineQueue, PasswordsAreSealedAndNeedASealer) {
    QueueEnv env;
    ShareDraft d = env.draft(QStringLiteral("p"));
    d.password = QStringLiteral("s3cret-pass");
    env.queue.enqueueQueued(d);
    // Looks at the stored text itself, since openPassword alone would also succeed with a password
    // kept in the clear.
    EXPECT_FALSE(env.raw().contains(QStringLiteral("s3cret-pass")));
    const QueuedEntry entry = env.queue.listQueued().first();
    EXPECT_EQ(env.queue.openPassword(entry), QStringLiteral("s3cret-pass"));

    // A password stored in the clear by an older writer is read as it is and sealed at the next write.
    env.store->inner->set(kOfflineQueueKey,
                          QStringLiteral(R"([{"clientShareId":"old","files":[],"password":"plain-pw","createdAt":1}])"));
    EXPECT_EQ(env.queue.openPassword(env.queue.listQueued().first()), QStringLiteral("plain-pw"));
    // Queuing an unrelated draft rewrites the whole array, and that write seals the old entry's
    // password too.
    env.queue.enqueueQueued(env.draft(QStringLiteral("other")));
    EXPECT_FALSE(env.raw().contains(QStringLiteral("plain-pw")));

    // From here on the queue's callable returns null. A draft with a password is then refused
    // instead of being stored in the clear, and the stored text stays untouched.
    env.sealer.reset();
    const QString before = env.raw();
    EXPECT_THROW(env.queue.enqueueQueued(d), core::NorvShareError);
    EXPECT_EQ(env.raw(), before);
    env.store->inner->set(kOfflineQueueKey,
                          QStringLiteral(R"([{"clientShareId":"s","files":[],"password":"nsealed:v1:AAAA","createdAt":1}])"));
    // The stored value is recognised as sealed, so it is not handed out as a plain password the
    // way "plain-pw" was above.
    EXPECT_THROW(env.queue.openPassword(env.queue.listQueued().first()), core::NorvShareError)
        << "a sealed password without a sealer is never sent as nothing";
}

// A draft keeps a reference to its file, not the content. The size of 5 noted at queuing is out of
// date once the file holds 4096 bytes, and the content on disk wins.
TEST(OfflineQueue, ShareInputUsesTheFilesAsTheyAreNow) {
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("notes.md"), "short");
    ShareDraft d;
    d.clientShareId = QStringLiteral("f");
    d.title = QStringLiteral("");
    // The type is left empty, so it has to be derived from the file name when the input is built.
    d.files.append(QueuedFileRef{path, QStringLiteral("notes.md"), 5, QString()});
    writeFile(dir, QStringLiteral("notes.md"), QByteArray(4096, 'x'));
    const core::ShareInput input = OfflineQueue::toShareInput(d);
    EXPECT_FALSE(input.title) << "empty texts are left out";
    ASSERT_EQ(input.items.size(), 1u);
    EXPECT_EQ(core::contentSize(input.items[0].data), 4096) << "a file that grew is sent whole";
    EXPECT_EQ(input.items[0].mime, QStringLiteral("text/markdown"));

    // The file must go first, because a folder cannot be created under a name that is in use. The
    // path then exists but is no regular file.
    QFile::remove(path);
    QDir(dir.path()).mkdir(QStringLiteral("notes.md"));
    try {
        OfflineQueue::toShareInput(d);
        ADD_FAILURE() << "a folder is not a file";
    } catch (const core::NorvShareError& e) {
        // Compares the reason and not the message, since the reason is what the shown text is
        // chosen by.
        EXPECT_EQ(e.reason(), core::reason::notRegularFile) << e.message().toStdString();
    }
}

class Replay : public ::testing::Test {
protected:
    test::InProcessService service;
    test::AppEnv env{service.apiBase()};
    // Asks the app on each call, so that after restartApp a test works with the queue of the new
    // app.
    OfflineQueue& queue() { return env.app().queue(); }
    // Runs one pass to its end. Without force only entries that are due are tried; force ignores
    // the waiting time.
    QueueFlushResult flush(bool force = false, std::function<bool()> signedOut = {}) {
        QueueFlushOptions options;
        options.force = force;
        options.signedOut = std::move(signedOut);
        // The client is passed as a callable, so the pass fetches it from the session itself.
        return runTask(queue().flushQueue([this] { return env.session().getClient(); }, options));
    }
    void signIn() {
        const auto account = service.account("queue@example.com");
        runTask(env.session().setAccessToken(account.access, account.refresh, 3600));
    }
    ShareDraft draft(const QString& id) {
        ShareDraft d;
        d.clientShareId = id;
        d.createdAt = env.now();
        d.text = QStringLiteral("queued text ") + id;
        d.expiresIn = 86400;
        return d;
    }
};

TEST_F(Replay, PublishesDueEntriesAndWritesRecords) {
    signIn();
    QTemporaryDir dir;
    ShareDraft withFile = draft(QStringLiteral("file"));
    withFile.password = QStringLiteral("door-4321");
    // The noted size is the true one here: "content of a" has 12 bytes.
    withFile.files.append(QueuedFileRef{writeFile(dir, QStringLiteral("a.txt"), "content of a"), QStringLiteral("a.txt"), 12, QString()});
    queue().enqueueQueued(withFile);
    queue().enqueueQueued(draft(QStringLiteral("text")));
    const QueueFlushResult result = flush();
    EXPECT_EQ(result.attempted, 2);
    EXPECT_EQ(result.succeeded, 2);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(result.remaining, 0);
    auto client = runTask(env.session().getClient());
    // One local record for each published draft. The password must appear in none of the files on
    // disk, neither in the queue nor in these records.
    EXPECT_EQ(runTask(client->listLocalRecords()).size(), 2);
    EXPECT_FALSE(env.rawFiles().contains("door-4321"));
}

// Two kinds of failure are kept apart. A refusal for want of a sign-in says nothing about the
// draft, so it notes the error but leaves the attempts at 0. A service that cannot be reached
// counts as an attempt and postpones the next one.
TEST_F(Replay, FailuresBackOffAndSignedOutRefusalsDoNotCount) {
    queue().enqueueQueued(draft(QStringLiteral("x")));
    // Signed out: every entry is refused for want of a sign-in, and waits without penalty.
    QueueFlushResult result = flush(false, [] { return true; });
    EXPECT_EQ(result.failed, 1);
    QueuedEntry entry = queue().listQueued().first();
    EXPECT_EQ(entry.attempts, 0);
    EXPECT_TRUE(entry.lastError);

    // The service down: a real failure moves the entry along the backoff.
    signIn();
    service.stop();
    result = flush(true);
    EXPECT_EQ(result.failed, 1);
    entry = queue().listQueued().first();
    EXPECT_EQ(entry.attempts, 1);
    // The first failure waits 300000 ms, which is five minutes. The tolerance of five seconds
    // covers the time the test itself takes.
    EXPECT_NEAR(static_cast<double>(entry.nextAttemptAt - env.now()), 300'000.0, 5'000.0);
    // Without force the waiting entry is not even tried, so it gains no second failure.
    result = flush();
    EXPECT_EQ(result.attempted, 0) << "not due yet";
    service.restart();
    // The service is back, but the entry is still waiting, so only a forced pass sends it now.
    result = flush(true);
    EXPECT_EQ(result.succeeded, 1);
    EXPECT_EQ(queue().queuedCount(), 0);
}

// A pass may remove only the version it sent. Removing by id alone would delete the user's newer
// text, which was never published.
TEST_F(Replay, OnlyTheReplayedVersionIsRemoved) {
    signIn();
    queue().enqueueQueued(draft(QStringLiteral("v")));
    QueueFlushOptions options;
    options.onProgress = [this](const QString& id, int, int) {
        // The user edits and queues the same draft again while it is being sent.
        ShareDraft edited = draft(id);
        // Five milliseconds later than the clock, so the edited draft differs in time from the
        // first one even when both are made in the same millisecond.
        edited.createdAt += 5;
        edited.text = QStringLiteral("edited while sending");
        queue().enqueueQueued(edited);
    };
    const QueueFlushResult result = runTask(queue().flushQueue([this] { return env.session().getClient(); }, options));
    EXPECT_EQ(result.succeeded, 1);
    ASSERT_EQ(queue().queuedCount(), 1);
    EXPECT_EQ(queue().listQueued().first().text, QStringLiteral("edited while sending"));
}

// No sign-in was made, so the send fails after the callback has already removed the entry. Noting
// the failure must update an existing entry and never insert one, or a draft the user deleted
// would come back.
TEST_F(Replay, EntryRemovedDuringAFailedReplayIsNotWrittenBack) {
    queue().enqueueQueued(draft(QStringLiteral("gone")));
    QueueFlushOptions options;
    options.onProgress = [this](const QString& id, int, int) { queue().removeQueued(id); };
    const QueueFlushResult result = runTask(queue().flushQueue([this] { return env.session().getClient(); }, options));
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(queue().queuedCount(), 0);
}

// Follows a draft through the whole path: the send fails, the draft is queued with its error, the
// app restarts, and a later pass publishes it. Queue, password and sign-in all have to survive on
// disk.
TEST_F(Replay, AFailedPublishQueuedSurvivesARestart) {
    signIn();
    runTask(env.app().start());
    service.stop();
    ShareDraft d = draft(QStringLiteral("restart"));
    d.password = QStringLiteral("pass-7788");
    // Fetched after the service was stopped, so getting a client must not depend on the service
    // answering.
    auto client = runTask(env.session().getClient());
    std::optional<QString> failure;
    try {
        ShareDraft sent = d;
        runTask(client->send(OfflineQueue::toShareInput(sent), core::SendOptions{true, false, {}, {}}));
    } catch (const core::NorvShareError& e) {
        failure = e.message();
    }
    ASSERT_TRUE(failure) << "the service is down";
    queue().enqueueQueued(d, failure);
    // The status object holds its own count, which follows a direct change to the queue only after
    // this call.
    env.app().status()->refreshQueueSize();
    EXPECT_EQ(env.app().status()->queueSize(), 1);

    // Lets go of the old app's client before that app is replaced.
    client.reset();
    env.restartApp();
    runTask(env.app().start());
    // No refresh is asked for here: start() has to read the stored count by itself.
    EXPECT_EQ(env.app().status()->queueSize(), 1) << "the badge after a restart";
    EXPECT_TRUE(env.app().status()->loggedIn());
    service.restart();
    const QueueFlushResult result = flush(true);
    EXPECT_EQ(result.succeeded, 1);
    env.app().status()->refreshQueueSize();
    EXPECT_EQ(env.app().status()->queueSize(), 0);
    auto fresh = runTask(env.session().getClient());
    const auto records = runTask(fresh->listLocalRecords());
    ASSERT_EQ(records.size(), 1);
    // The password passed through a failed send, the queue, a restart and a replay, and none of
    // these may leave it readable on disk.
    EXPECT_FALSE(env.rawFiles().contains("pass-7788"));
}

// The lock belongs to the data folder and not to the process, so it also keeps two programs from
// sending the same drafts at once.
TEST_F(Replay, ASecondReplayIsRefusedWhileOneHoldsTheLock) {
    signIn();
    queue().enqueueQueued(draft(QStringLiteral("one")));
    queue().enqueueQueued(draft(QStringLiteral("two")));
    const QString lockPath = queue().replayLockPath();
    ASSERT_EQ(lockPath, env.dataDir() + QStringLiteral("/offline-queue.lock"));

    // Another replay (the CLI, say) holds the folder's lock: this one sends nothing and changes nothing.
    QLockFile other(lockPath);
    // A timeout of 0 takes the lock at once or fails.
    ASSERT_TRUE(other.tryLock(0));
    // A separate store object over the same folder shows what another program would read.
    const QString before = core::LocalKeyValueStore(env.dataDir()).get(kOfflineQueueKey).value_or(QString());
    try {
        flush(true);
        ADD_FAILURE() << "a replay must not run beside another one";
    } catch (const core::NorvShareError& e) {
        // The code of its own lets callers tell "another replay is running" from a replay that
        // failed.
        EXPECT_EQ(e.code(), kReplayBusyCode);
        EXPECT_FALSE(e.message().isEmpty());
    }
    EXPECT_EQ(core::LocalKeyValueStore(env.dataDir()).get(kOfflineQueueKey).value_or(QString()), before);
    auto client = runTask(env.session().getClient());
    EXPECT_TRUE(runTask(client->listLocalRecords()).isEmpty());

    other.unlock();
    const QueueFlushResult result = flush(true);
    EXPECT_EQ(result.succeeded, 2);
    EXPECT_EQ(result.remaining, 0);
    // getLockInfo finds nothing once the lock file is gone, so a finished pass leaves no lock
    // behind.
    EXPECT_FALSE(QLockFile(lockPath).getLockInfo(nullptr, nullptr, nullptr)) << "released when the pass ends";
}

// The pass starts with first and second. While first is being sent, the other queue removes second
// and adds late. The pass must look at the store again before each entry, or it would send a draft
// that was removed, and its writes must not drop late.
TEST_F(Replay, EntriesRemovedOrQueuedElsewhereDuringThePass) {
    signIn();
    queue().enqueueQueued(draft(QStringLiteral("first")));
    queue().enqueueQueued(draft(QStringLiteral("second")));
    // The other program works on its own connection to the same folder.
    OfflineQueue elsewhere(std::make_shared<core::LocalKeyValueStore>(env.dataDir()),
                           [this] { return env.session().sealer(); });
    QStringList sent;
    QueueFlushOptions options;
    options.force = true;
    options.onProgress = [&](const QString& id, int, int) {
        // Acts once only: if the callback ran for another entry, it would queue late again.
        if (id != QStringLiteral("first")) return;
        elsewhere.removeQueued(QStringLiteral("second"));
        elsewhere.enqueueQueued(draft(QStringLiteral("late")));
    };
    options.onPublished = [&](const QueuedEntry& entry, const core::PublishResult& result) {
        EXPECT_FALSE(result.shortUrl.isEmpty());
        sent.append(entry.clientShareId);
    };
    const QueueFlushResult result = runTask(queue().flushQueue([this] { return env.session().getClient(); }, options));
    EXPECT_EQ(sent, QStringList{QStringLiteral("first")}) << "a removed draft is not sent";
    // The removed draft is not counted as an attempt, and late, queued after the pass began, waits
    // for the next one.
    EXPECT_EQ(result.attempted, 1);
    EXPECT_EQ(result.succeeded, 1);
    ASSERT_EQ(queue().queuedCount(), 1);
    EXPECT_EQ(queue().listQueued().first().clientShareId, QStringLiteral("late")) << "queued meanwhile, kept";

    // Removing what a reader saw leaves what was queued after it.
    const QList<QueuedEntry> seen = queue().listQueued();
    elsewhere.enqueueQueued(draft(QStringLiteral("later still")));
    EXPECT_EQ(queue().removeEntries(seen), 1);
    ASSERT_EQ(queue().queuedCount(), 1);
    EXPECT_EQ(queue().listQueued().first().clientShareId, QStringLiteral("later still"));
}

TEST_F(Replay, ALockLeftByAProcessThatDiedIsTakenOver) {
    signIn();
    queue().enqueueQueued(draft(QStringLiteral("after a crash")));
    // The lock as a replay that was killed leaves it: its process is gone.
    QProcess finished;
    // The shell prints its own process id and ends, which gives an id that was real but no longer
    // runs.
    finished.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
    ASSERT_TRUE(finished.waitForFinished(30'000));
    const QByteArray pid = finished.readAllStandardOutput().trimmed();
    ASSERT_FALSE(pid.isEmpty());
    QFile lock(queue().replayLockPath());
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    // Written in QLockFile's own layout: process id, program name, host name, machine id and boot
    // id, one to a line. The host has to be this one, because QLockFile can only check for a
    // process on its own machine.
    lock.write(pid + "\nnorv-share-cli\n" + QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() +
               '\n' + QSysInfo::bootUniqueId() + '\n');
    lock.close();
    qint64 lockPid = 0;
    // Makes sure the file is read as a lock held by that process. Otherwise the pass below would
    // succeed without having taken anything over.
    ASSERT_TRUE(QLockFile(queue().replayLockPath()).getLockInfo(&lockPid, nullptr, nullptr));
    ASSERT_EQ(QByteArray::number(lockPid), pid);

    const QueueFlushResult result = flush(true);
    EXPECT_EQ(result.succeeded, 1);
    EXPECT_EQ(queue().queuedCount(), 0);
}

namespace {

// Builds a further queue over the given store, with the app's sealer and clock. The callables keep
// a reference to env, so env must outlive the queue.
std::unique_ptr<OfflineQueue> queueOver(std::shared_ptr<core::KeyValueStore> store, test::AppEnv& env) {
    return std::make_unique<OfflineQueue>(
        std::move(store), [&env] { return env.session().sealer(); }, [&env] { return env.now(); },
        core::ShareLogger{}, [](const QString& key) { return t(QStringLiteral("en"), key); });
}

} // namespace

// The dangerous moment is after the service accepted a draft and before the queue let go of it.
// The first pass publishes but cannot remove, so it reports one success and one removal error. The
// second pass finds the draft still queued and must settle it without sending: attempted 0,
// settled 1.
TEST_F(Replay, ADraftPublishedButLeftQueuedIsNeverSentAgain) {
    signIn();
    struct Case {
        const char* name;
        QString failKey;  // the writes that fail once the draft is being sent
        bool restart;     // the next replay is made by a new program over the same folder
    };
    // With the whole store refusing, this program remembers what it sent; with only the queue's value
    // refusing, the mark beside it also keeps a restarted program (or the CLI) from sending it again.
    const QList<Case> cases = {
        {"every write refused, same program", QString(), false},
        {"queue value refused, program restarted", kOfflineQueueKey, true},
    };
    auto client = runTask(env.session().getClient());
    // Runs on across the cases, because both publish into the same data folder: one record after
    // the first, two after the second.
    int records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The switches wrap the session's store for this queue only. The client still writes its
        // local records, even while the queue's writes are refused.
        auto store = std::make_shared<SwitchableStore>(env.session().store());
        auto q = queueOver(store, env);
        q->enqueueQueued(draft(QString::fromLatin1(c.name)));
        QueueFlushOptions options;
        // The store starts failing only once the pass is under way, so the enqueue above and the
        // start of the pass work normally.
        options.onProgress = [&](const QString&, int, int) {
            store->failWrites = true;
            store->failKey = c.failKey;
        };
        QueueFlushResult result = runTask(q->flushQueue([this] { return env.session().getClient(); }, options));
        EXPECT_EQ(result.succeeded, 1);
        ASSERT_EQ(result.removalErrors.size(), 1);
        EXPECT_EQ(replayOutcome(QStringLiteral("en"), result).kind, QStringLiteral("error")) << "not reported as a success";
        EXPECT_EQ(q->queuedCount(), 1);
        EXPECT_EQ(runTask(client->listLocalRecords()).size(), ++records);

        store->failWrites = false;
        // The new queue object remembers nothing, so only the mark kept in the store can tell it
        // that this draft was already published.
        if (c.restart) q = queueOver(std::make_shared<SwitchableStore>(env.session().store()), env);
        QStringList sent;
        // Fresh options, because the earlier onProgress would switch the failures on again.
        QueueFlushOptions again;
        again.force = true;
        again.onPublished = [&](const QueuedEntry& entry, const core::PublishResult&) { sent.append(entry.clientShareId); };
        result = runTask(q->flushQueue([this] { return env.session().getClient(); }, again));
        EXPECT_TRUE(sent.isEmpty()) << "published a second time";
        EXPECT_EQ(result.attempted, 0);
        EXPECT_EQ(result.settled, 1);
        EXPECT_EQ(q->queuedCount(), 0) << "taken out of the queue instead";
        EXPECT_EQ(runTask(client->listLocalRecords()).size(), records);
        const ReplayOutcome outcome = replayOutcome(QStringLiteral("en"), result);
        EXPECT_EQ(outcome.kind, QStringLiteral("info"));
        EXPECT_TRUE(outcome.text.contains(QStringLiteral("without being sent again"))) << outcome.text.toStdString();
    }
    // A missing key and an empty list both mean that no mark is left. Marks that stayed behind
    // would pile up with each such failure.
    EXPECT_EQ(env.session().store()->get(kOfflineQueuePublishedKey).value_or(QStringLiteral("[]")), QStringLiteral("[]"))
        << "marks of settled drafts are dropped";
}

// The send fails because the service is stopped, and then noting the new waiting time fails too.
// The pass must end normally and report both, since a lost waiting time means the draft is retried
// sooner than planned.
TEST_F(Replay, ABackoffThatCannotBeWrittenIsReported) {
    signIn();
    service.stop();
    auto store = std::make_shared<SwitchableStore>(env.session().store());
    auto q = queueOver(store, env);
    // Queued before the writes are refused, so the entry itself is stored.
    q->enqueueQueued(draft(QStringLiteral("b")));
    store->failWrites = true;
    QueueFlushOptions options;
    options.force = true;
    const QueueFlushResult result = runTask(q->flushQueue([this] { return env.session().getClient(); }, options));
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(result.writeErrors.size(), 1);
    // Each write error starts with the draft's id, which tells the reader which entry it concerns.
    EXPECT_TRUE(result.writeErrors.first().startsWith(QStringLiteral("b: "))) << result.writeErrors.first().toStdString();
    const ReplayOutcome outcome = replayOutcome(QStringLiteral("en"), result);
    EXPECT_EQ(outcome.kind, QStringLiteral("error"));
    EXPECT_TRUE(outcome.text.contains(QStringLiteral("next retry time"))) << outcome.text.toStdString();
    // The failed attempt was not stored, so the entry still counts as due for the next pass.
    EXPECT_EQ(q->listQueued().first().attempts, 0) << "the store kept the entry as it was";
}
