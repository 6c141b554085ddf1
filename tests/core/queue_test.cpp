// The storage adapters (key prefixes as stored on disk, JSON text, foreign keys) and the share-core
// queue: items, capacity, replay order, backoff, error texts, sealed passwords.
#include "core/error.h"
#include "core/local_kv_store.h"
#include "core/queue_storage.h"
#include "core/share_queue.h"
#include "tests/core/sealer_fixture.h"
#include "tests/support/run_task.h"

#include <QCoro/QCoroTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace norv::core;
using norv::test::failureOf;
using norv::test::runTask;
using norv::test::TestSealer;

namespace {

// A source that remembers the ranges asked of it.
class RecordingSource final : public UploadSource {
public:
    explicit RecordingSource(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    std::int64_t size() const override { return m_bytes.size(); }
    QString mime() const override { return QStringLiteral("application/pdf"); }
    QString name() const override { return QStringLiteral("a.pdf"); }
    // The end is exclusive, so mid() gets end - start as its length: read(0, 19) over a 19-byte
    // source returns all of it.
    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override {
        reads.append({start, end});
        co_return m_bytes.mid(start, end - start);
    }
    // One pair per call, in call order and not merged, so a content read in two halves would show
    // up here as two entries.
    QList<QPair<std::int64_t, std::int64_t>> reads;

private:
    QByteArray m_bytes;
};

// A key-value store whose writes fail, as a full disk would.
class FailingKeyValueStore final : public KeyValueStore {
public:
    // Together with a count of zero this makes the store look empty to a reader, so the failure a
    // test sees can come from set() alone.
    std::optional<QString> get(const QString&) override { return std::nullopt; }
    void set(const QString&, const QString&) override {
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("disk full"));
    }
    void remove(const QString&) override {}
    int count() override { return 0; }
    std::optional<QString> keyAt(int) override { return std::nullopt; }
};

// One logger call; the level is not passed by the caller but follows from which of the three
// callbacks was hit.
struct LogLine {
    QString level;
    QString event;
    QVariantMap fields;
};

// The callbacks keep the bare pointer, so the list must outlive the logger and the queue that
// holds it. QueueTest has the list as a fixture member and its queues as locals of the test
// bodies, which gives that order.
ShareLogger recordingLogger(QList<LogLine>* lines) {
    ShareLogger logger;
    logger.debug = [lines](const QString& e, const QVariantMap& f) {
        lines->append({QStringLiteral("debug"), e, f});
    };
    logger.warn = [lines](const QString& e, const QVariantMap& f) {
        lines->append({QStringLiteral("warn"), e, f});
    };
    logger.error = [lines](const QString& e, const QVariantMap& f) {
        lines->append({QStringLiteral("error"), e, f});
    };
    return logger;
}

// The text is derived from the title, so a test can tell items apart by title alone:
// textShare("a") carries "body of a".
PreparedShare textShare(const QString& title) {
    PreparedShare share;
    share.kind = QStringLiteral("text");
    share.title = title;
    share.text = QStringLiteral("body of ") + title;
    return share;
}

// ---------------------------------------------------------------------------------------------
// The storage contract, for both implementations.

struct StorageCase {
    const char* name;
    // A factory instead of a ready instance: each test run builds its own empty storage, so the
    // exact key counts below do not depend on what ran before.
    std::function<std::shared_ptr<QueueStorage>()> make;
};

class StorageContract : public ::testing::TestWithParam<StorageCase> {};

// The same steps run against both adapters, so what is asserted here is what callers may rely on
// whichever one they get. A missing key reads as an empty optional, not as an error.
TEST_P(StorageContract, GetSetRemoveAndKeysByPrefix) {
    auto storage = GetParam().make();
    EXPECT_FALSE(runTask(storage->get(QStringLiteral("missing"))).has_value());

    // The text outside ASCII matters for the adapter that stores JSON as text: it has to come back
    // unchanged after being written out and parsed again.
    const QJsonObject item{{QStringLiteral("n"), 1}, {QStringLiteral("s"), QStringLiteral("é ✓")}};
    runTask(storage->set(QStringLiteral("norv-share:queue:a"), item));
    runTask(storage->set(QStringLiteral("norv-share:queue:b"), QJsonValue(QStringLiteral("text"))));
    runTask(storage->set(QStringLiteral("other"), QJsonValue(42)));
    // The second write to the same key replaces a string by an array. It must neither merge with
    // the old value nor add a key.
    runTask(storage->set(QStringLiteral("norv-share:queue:b"), QJsonValue(QJsonArray{1, 2})));

    EXPECT_EQ(runTask(storage->get(QStringLiteral("norv-share:queue:a"))), QJsonValue(item));
    EXPECT_EQ(runTask(storage->get(QStringLiteral("norv-share:queue:b"))), QJsonValue(QJsonArray{1, 2}));
    EXPECT_EQ(runTask(storage->get(QStringLiteral("other"))), QJsonValue(42));

    // The order of the keys is not part of the contract, so they are sorted before the comparison.
    QStringList keys = runTask(storage->keys(QStringLiteral("norv-share:queue:")));
    keys.sort();
    EXPECT_EQ(keys,
              (QStringList{QStringLiteral("norv-share:queue:a"), QStringLiteral("norv-share:queue:b")}));
    // Four writes but three keys, because "norv-share:queue:b" was written twice.
    EXPECT_EQ(runTask(storage->keys()).size(), 3);

    runTask(storage->remove(QStringLiteral("norv-share:queue:a")));
    runTask(storage->remove(QStringLiteral("never-there"))); // no error
    EXPECT_FALSE(runTask(storage->get(QStringLiteral("norv-share:queue:a"))).has_value());
    EXPECT_EQ(runTask(storage->keys(QStringLiteral("norv-share:queue:"))),
              QStringList{QStringLiteral("norv-share:queue:b")});
}

// The last argument turns the case name into the suffix of the test name, giving .../memory and
// .../local. GoogleTest needs these names to be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(Both, StorageContract,
                         ::testing::Values(StorageCase{"memory",
                                                       [] { return std::make_shared<MemoryQueueStorage>(); }},
                                           StorageCase{"local",
                                                       [] {
                                                           // The key-value store underneath is created inside
                                                           // the lambda too, otherwise runs would share entries
                                                           // through it.
                                                           return std::make_shared<LocalStorageQueueStorage>(
                                                               std::make_shared<SessionKeyValueStore>());
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// LocalStorageQueueStorage: the stored form.

class LocalStorageForm : public ::testing::Test {
protected:
    // Kept beside the adapter so that tests can read and plant raw text beneath it. It has to be
    // declared before the adapter, whose initializer copies this pointer.
    std::shared_ptr<SessionKeyValueStore> kv = std::make_shared<SessionKeyValueStore>();
    LocalStorageQueueStorage storage{kv};
};

// The adapter puts its own prefix in front without looking whether the key already starts with it.
// Dropping the seeming duplicate would make "norv-share:x" and "x" the same entry, and values
// already stored under the doubled key would no longer be found.
TEST_F(LocalStorageForm, CallerKeysThatCarryThePrefixAreStoredWithItTwice) {
    runTask(storage.set(QStringLiteral("norv-share:local-record:doc:abc"),
                        QJsonObject{{QStringLiteral("v"), 2}}));
    EXPECT_EQ(kv->get(QStringLiteral("norv-share:norv-share:local-record:doc:abc")),
              QStringLiteral("{\"v\":2}"));
    EXPECT_FALSE(kv->get(QStringLiteral("norv-share:local-record:doc:abc")).has_value());
    // keys() takes the adapter prefix off once, and only once.
    EXPECT_EQ(runTask(storage.keys(QStringLiteral("norv-share:local-record:"))),
              QStringList{QStringLiteral("norv-share:local-record:doc:abc")});

    // A second adapter over the same store with a longer prefix of its own. The rule is the same:
    // the prefix goes in front even where the key repeats part of it.
    LocalStorageQueueStorage tokens(kv, QStringLiteral("norv-share:auth:"));
    runTask(tokens.set(QStringLiteral("norv-share:auth"), QJsonValue(QStringLiteral("x"))));
    // A bare string is stored as JSON text, so its quotes are part of the stored value.
    EXPECT_EQ(kv->get(QStringLiteral("norv-share:auth:norv-share:auth")), QStringLiteral("\"x\""));
}

TEST_F(LocalStorageForm, KeysSkipForeignEntriesOfTheStore) {
    kv->set(QStringLiteral("settings"), QStringLiteral("{}"));
    // This key differs from the adapter's prefix only at the colon. Matching on "norv-share"
    // without the colon would wrongly take it in.
    kv->set(QStringLiteral("norv-sharex:queue:1"), QStringLiteral("{}"));
    kv->set(QStringLiteral("norv-share:queue:1"), QStringLiteral("{}"));
    kv->set(QStringLiteral("norv-share:other"), QStringLiteral("{}"));
    // The filter applies to the key as the caller knows it, after the adapter's prefix: "queue:"
    // finds the stored "norv-share:queue:1".
    EXPECT_EQ(runTask(storage.keys(QStringLiteral("queue:"))), QStringList{QStringLiteral("queue:1")});
    QStringList all = runTask(storage.keys());
    all.sort();
    EXPECT_EQ(all, (QStringList{QStringLiteral("other"), QStringLiteral("queue:1")}));
}

TEST_F(LocalStorageForm, TextsThatAreNotOneJsonValueReadAsNothing) {
    // Text that cannot be read gives no value at all, while the text null gives a value that is
    // JSON null, and callers can tell the two apart. "1,2" is there because a reader that parses
    // single values by putting brackets round them would accept it as an array of two. Blanks
    // around a value are allowed.
    const struct {
        const char* stored;
        std::optional<QJsonValue> expected;
    } cases[] = {
        {"", std::nullopt},
        {"{broken", std::nullopt},
        {"1,2", std::nullopt},
        {"undefined", std::nullopt},
        {"\"text\"", QJsonValue(QStringLiteral("text"))},
        {"42", QJsonValue(42)},
        {"null", QJsonValue(QJsonValue::Null)},
        {" {\"a\":true} ", QJsonValue(QJsonObject{{QStringLiteral("a"), true}})},
    };
    for (const auto& c : cases) {
        // Planted directly in the store, since set() takes a JSON value and so offers no way to
        // write broken text.
        kv->set(QStringLiteral("norv-share:k"), QString::fromUtf8(c.stored));
        EXPECT_EQ(runTask(storage.get(QStringLiteral("k"))), c.expected) << c.stored;
    }
}

// JSON has no text for an undefined value. The zero count afterwards shows that the refusal comes
// before the write, so no empty or half-made entry stays behind.
TEST_F(LocalStorageForm, AnUndefinedValueIsRefusedAndNothingIsWritten) {
    const auto error = failureOf<NorvShareError>(
        [&] { runTask(storage.set(QStringLiteral("k"), QJsonValue(QJsonValue::Undefined))); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(kv->count(), 0);
}

// ---------------------------------------------------------------------------------------------
// ShareQueue

class QueueTest : public ::testing::Test {
protected:
    // Milliseconds. The queue reads this member through the lambda in makeQueue() at each call, so
    // assigning to it moves the time of a queue that already exists.
    std::int64_t clock = 1'700'000'000'000;
    QList<LogLine> log;
    std::shared_ptr<MemoryQueueStorage> storage = std::make_shared<MemoryQueueStorage>();

    // The options capture this and the address of the log, so the queue must not outlive the
    // fixture. The storage pointer is taken at the time of the call: replacing the member later
    // does not move an existing queue to the new storage.
    ShareQueue makeQueue(std::shared_ptr<SecretSealer> sealer = {}) {
        ShareQueueOptions options;
        options.now = [this] { return clock; };
        options.logger = recordingLogger(&log);
        options.sealer = std::move(sealer);
        return ShareQueue(storage, options);
    }
};

// Covers the whole way of an item: enqueue() reads the sources and writes JSON, get() rebuilds the
// item, and toNormalized() turns it back into a share that can be sent.
TEST_F(QueueTest, EnqueueKeepsWholeFilesAndOnlyTheFieldsThatCarrySomething) {
    auto source = std::make_shared<RecordingSource>(QByteArray("%PDF-1.7 whole file"));
    PreparedShare share;
    share.kind = QStringLiteral("file");
    share.title = QStringLiteral("Report");
    share.text = QString(); // empty: left out
    share.url = QStringLiteral("https://example.org/");
    // An empty message list still counts as content, so the chat object has to be stored, unlike
    // the empty text and password.
    share.chat = ChatPayload{{QStringLiteral("messages"), QJsonArray{}}};
    share.expiresIn = 3600;
    share.password = QString(); // empty: left out
    PreparedFile pdf;
    pdf.clientItemId = QStringLiteral("ci_1");
    pdf.name = QStringLiteral("a.pdf");
    pdf.mime = QStringLiteral("application/pdf");
    pdf.type = QStringLiteral("file");
    pdf.size = source->size();
    // Zero is treated by field: a width of 0 says nothing and is dropped, while a duration of 0 is
    // a real value and has to survive both the storing and the replay.
    pdf.width = 0;      // zero: left out
    pdf.height = 480;   // kept
    pdf.durationMs = 0; // zero kept
    pdf.caption = QString();
    pdf.text = QStringLiteral("notes");
    // The same source is set as the raw content and as the source of the file, yet the test
    // expects one read in all.
    pdf.raw = Content(UploadSourcePtr(source));
    pdf.source = source;
    PreparedFile bytes;
    bytes.name = QStringLiteral("b.bin");
    bytes.mime = QStringLiteral("application/octet-stream");
    bytes.size = 3;
    // The length is given because the first byte is zero: without it the constructor would stop
    // there and yield an empty array.
    bytes.raw = Content(QByteArray("\x00\x01\xff", 3));
    share.files = {pdf, bytes};

    ShareQueue queue = makeQueue();
    const QueuedShare item = runTask(queue.enqueue(share));

    // A single read over the full range, 0 to 19 here. The bytes must be in the storage when
    // enqueue() returns, as the source need not exist any more at replay.
    EXPECT_EQ(source->reads, (QList<QPair<std::int64_t, std::int64_t>>{{0, source->size()}}));
    EXPECT_EQ(item.id.size(), 36);
    // The id has the shape of a version 4 UUID without braces: 32 hex digits and 4 hyphens make 36
    // characters, and the version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(item.id.at(14), QLatin1Char('4'));
    EXPECT_EQ(item.createdAt, clock);
    // A new item is due at once; only a failed attempt moves this time ahead.
    EXPECT_EQ(item.nextAttemptAt, clock);
    EXPECT_EQ(item.attempts, 0);

    // Read from the storage and not through the queue, because a field that was left out and one
    // stored empty might look alike after get().
    const QJsonObject stored = runTask(storage->get(ShareQueue::keyOf(item.id)))->toObject();
    EXPECT_FALSE(stored.contains(QStringLiteral("text")));
    EXPECT_FALSE(stored.contains(QStringLiteral("password")));
    EXPECT_FALSE(stored.contains(QStringLiteral("lastError")));
    EXPECT_EQ(stored.value(QStringLiteral("url")).toString(), QStringLiteral("https://example.org/"));
    EXPECT_EQ(stored.value(QStringLiteral("expiresIn")).toInt(), 3600);
    EXPECT_TRUE(stored.value(QStringLiteral("chat")).isObject());
    const QJsonObject first = stored.value(QStringLiteral("files")).toArray().at(0).toObject();
    EXPECT_FALSE(first.contains(QStringLiteral("width")));
    EXPECT_EQ(first.value(QStringLiteral("height")).toInt(), 480);
    EXPECT_TRUE(first.contains(QStringLiteral("durationMs")));
    EXPECT_FALSE(first.contains(QStringLiteral("caption")));
    EXPECT_EQ(first.value(QStringLiteral("text")).toString(), QStringLiteral("notes"));

    // Replayed, the files come back as sources over the very same bytes.
    const PreparedShare replay = ShareQueue::toNormalized(*runTask(queue.get(item.id)));
    // A hard stop, since the checks below index into the list.
    ASSERT_EQ(replay.files.size(), 2u);
    EXPECT_TRUE(replay.warnings.isEmpty());
    EXPECT_EQ(replay.url, share.url);
    EXPECT_EQ(replay.expiresIn, share.expiresIn);
    EXPECT_EQ(runTask(replay.files[0].source->read(0, replay.files[0].source->size())),
              QByteArray("%PDF-1.7 whole file"));
    EXPECT_EQ(replay.files[0].source->name(), QStringLiteral("a.pdf"));
    EXPECT_EQ(replay.files[0].source->mime(), QStringLiteral("application/pdf"));
    EXPECT_EQ(replay.files[0].durationMs, 0);
    EXPECT_EQ(replay.files[1].raw.buffer(), QByteArray("\x00\x01\xff", 3));

    // One line for the whole share, however many files it has; their number is a field of that
    // line.
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].level, QStringLiteral("debug"));
    EXPECT_EQ(log[0].event, QStringLiteral("queue.enqueue"));
    EXPECT_EQ(log[0].fields.value(QStringLiteral("id")).toString(), item.id);
    EXPECT_EQ(log[0].fields.value(QStringLiteral("files")).toInt(), 2);
}

TEST_F(QueueTest, TheHundredAndFirstItemPushesOutTheOldest) {
    ShareQueue queue = makeQueue();
    QString oldest;
    // 37 and 101 have no common factor, so (i * 37) % 101 takes each value from 0 to 100 once: 0,
    // 37, 74, 10 and so on. All creation times differ, exactly one item has the base time, and the
    // list cannot be in order of time just because of the order of the calls.
    for (int i = 0; i < 101; ++i) {
        // Created in a shuffled order, so that only createdAt can tell which is the oldest.
        clock = 1'700'000'000'000 + ((i * 37) % 101) * 1000;
        const QueuedShare item = runTask(queue.enqueue(textShare(QString::number(i))));
        if (clock == 1'700'000'000'000) oldest = item.id;
    }
    const QList<QueuedShare> items = runTask(queue.list());
    ASSERT_EQ(items.size(), 100);
    // With offset 0 gone, the smallest offset left is 1, or 1000 ms. It belongs to item 71, as 71
    // * 37 = 2627 = 26 * 101 + 1, so list() must sort by creation time to put it first.
    EXPECT_EQ(items.first().createdAt, 1'700'000'001'000);
    for (const QueuedShare& item : items)
        EXPECT_NE(item.id, oldest);
    EXPECT_FALSE(runTask(queue.get(oldest)).has_value());
}

TEST_F(QueueTest, FlushWithNothingDueTouchesNothing) {
    ShareQueue queue = makeQueue();
    runTask(queue.enqueue(textShare(QStringLiteral("a"))));
    runTask(queue.enqueue(textShare(QStringLiteral("b"))));
    int calls = 0;
    ShareSender sender = [&calls](PreparedShare) -> QCoro::Task<> {
        ++calls;
        co_return;
    };
    FlushOptions options;
    // One millisecond before both items are due. A time given in the options takes the place of
    // the queue's clock.
    options.now = clock - 1;
    // The four numbers are items attempted, sent, failed and still queued, in that order.
    EXPECT_EQ(runTask(queue.flush(sender, options)), (FlushResult{0, 0, 0, 2}));
    EXPECT_EQ(calls, 0);
}

TEST_F(QueueTest, FlushSendsDueItemsOldestFirstOneAtATime) {
    ShareQueue queue = makeQueue();
    const struct {
        const char* title;
        std::int64_t createdAt;
    } items[] = {{"second", 2}, {"first", 1}, {"third", 3}, {"later", 10'000}};
    // Enqueued as second, first, third, so a flush that followed the order of insertion would fail
    // the comparison of events below.
    for (const auto& item : items) {
        clock = 1'700'000'000'000 + item.createdAt;
        runTask(queue.enqueue(textShare(QString::fromLatin1(item.title))));
    }
    QStringList events;
    ShareSender sender = [&events](PreparedShare share) -> QCoro::Task<> {
        events.append(QStringLiteral("start ") + share.title);
        // The pause gives a flush that does not wait for the sender the chance to begin the next
        // item. "start second" would then come before "end first".
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        events.append(QStringLiteral("end ") + share.title);
    };
    FlushOptions options;
    options.now = 1'700'000'000'100; // "later" is not due yet
    // With the pass at offset 100, the items due at 1, 2 and 3 are sent and the one due at 10000
    // stays.
    EXPECT_EQ(runTask(queue.flush(sender, options)), (FlushResult{3, 3, 0, 1}));
    EXPECT_EQ(events, (QStringList{"start first", "end first", "start second", "end second", "start third",
                                   "end third"}));
    EXPECT_EQ(runTask(queue.list()).first().title, QStringLiteral("later"));
    int successes = 0;
    for (const LogLine& line : log)
        if (line.event == QStringLiteral("queue.flush.success")) ++successes;
    EXPECT_EQ(successes, 3);

    // The time in the options is still offset 100, so it is force alone that makes the remaining
    // item go out.
    options.force = true; // not due, but forced
    EXPECT_EQ(runTask(queue.flush(sender, options)), (FlushResult{1, 1, 0, 0}));
}

TEST_F(QueueTest, EachFailurePushesTheItemAlongTheBackoffFromTheStartOfThePass) {
    ShareQueue queue = makeQueue();
    const QueuedShare item = runTask(queue.enqueue(textShare(QStringLiteral("a"))));
    // The sender takes time: the due time still counts from the start of the pass.
    ShareSender failing = [this](PreparedShare) -> QCoro::Task<> {
        // If the delay were counted from the end of the attempt, the first difference below would
        // be 307000 instead of 300000.
        clock += 7'000;
        throw NorvShareError(QStringLiteral("network_error"), QStringLiteral("网络连接失败"), 0, true);
        // Not reached, but it makes the lambda a coroutine. The exception then travels inside the
        // returned task, as with a real sender, instead of leaving the call itself.
        co_return;
    };
    // 5 minutes, 15 minutes, 1 hour and 6 hours; from the fourth failure on the delay stays at 6
    // hours.
    const std::int64_t expected[] = {300'000, 900'000, 3'600'000, 21'600'000, 21'600'000, 21'600'000};
    for (int n = 1; n <= 6; ++n) {
        // Taken before the flush, because the sender moves the clock on while the pass is running.
        const std::int64_t passStart = clock;
        FlushOptions options;
        // Needed from the second round on: the clock has advanced 7 seconds by then, but the item
        // is not due for 5 minutes.
        options.force = true;
        EXPECT_EQ(runTask(queue.flush(failing, options)), (FlushResult{1, 0, 1, 1}));
        const QueuedShare after = *runTask(queue.get(item.id));
        EXPECT_EQ(after.attempts, n);
        EXPECT_EQ(after.nextAttemptAt - passStart, expected[n - 1]) << "failure " << n;
        EXPECT_EQ(replayBackoffMs(n), expected[n - 1]);
    }
    // Not due before its time, due from it on.
    const QueuedShare last = *runTask(queue.get(item.id));
    FlushOptions early;
    // The two checks pin the boundary: an item is due when the time equals nextAttemptAt, and not
    // one millisecond earlier.
    early.now = last.nextAttemptAt - 1;
    EXPECT_EQ(runTask(queue.flush(failing, early)).attempted, 0);
    FlushOptions onTime;
    onTime.now = last.nextAttemptAt;
    EXPECT_EQ(runTask(queue.flush(failing, onTime)).attempted, 1);
}

TEST_F(QueueTest, LastErrorIsCodeColonMessageForServiceErrorsAndTheTextOtherwise) {
    const struct {
        const char* name;
        // A callable, so that cases can throw different types. Storing them as one exception type
        // would lose the distinction under test.
        std::function<void()> raise;
        QString expected;
    } cases[] = {
        {"service error",
         [] {
             throw NorvShareError(QStringLiteral("RATE_LIMITED"), QStringLiteral("请求过于频繁"), 429, true);
         },
         QStringLiteral("RATE_LIMITED: 请求过于频繁")},
        {"client error",
         [] {
             throw NorvShareError(QStringLiteral("AUTH_REQUIRED"), QStringLiteral("需要登录后才能分享"), 401);
         },
         QStringLiteral("AUTH_REQUIRED: 需要登录后才能分享")},
        {"other failure", [] { throw std::runtime_error("disk on fire"); }, QStringLiteral("disk on fire")},
    };
    for (const auto& c : cases) {
        // Has to come before makeQueue(), which hands the current storage pointer to the queue.
        storage = std::make_shared<MemoryQueueStorage>();
        log.clear();
        ShareQueue queue = makeQueue();
        const QueuedShare item = runTask(queue.enqueue(textShare(QStringLiteral("a"))));
        auto raise = c.raise;
        // The callable is captured by value and invoked inside the coroutine, so its exception
        // reaches the queue through the awaited task.
        ShareSender sender = [raise](PreparedShare) -> QCoro::Task<> {
            raise();
            co_return;
        };
        runTask(queue.flush(sender));
        // A service error is joined as code, colon and message; another exception contributes only
        // its what() text. The log line below must carry the same text.
        EXPECT_EQ(runTask(queue.get(item.id))->lastError, c.expected) << c.name;
        ASSERT_EQ(log.last().event, QStringLiteral("queue.flush.failed")) << c.name;
        EXPECT_EQ(log.last().level, QStringLiteral("warn"));
        EXPECT_EQ(log.last().fields.value(QStringLiteral("id")).toString(), item.id);
        EXPECT_EQ(log.last().fields.value(QStringLiteral("attempts")).toInt(), 1);
        EXPECT_EQ(log.last().fields.value(QStringLiteral("error")).toString(), c.expected);
    }
}

TEST_F(QueueTest, PasswordsAreWrittenSealedAndReadPlain) {
    auto sealer = std::make_shared<TestSealer>();
    ShareQueue queue = makeQueue(sealer);
    PreparedShare share = textShare(QStringLiteral("secret"));
    share.password = QStringLiteral("hunter2-password");
    const QueuedShare item = runTask(queue.enqueue(share));

    // Looks beneath the queue, whose get() opens the password and so could not show whether it was
    // stored sealed.
    const QString stored =
        runTask(storage->get(ShareQueue::keyOf(item.id)))->toObject().value("password").toString();
    EXPECT_TRUE(sealer->isSealed(stored));
    // The prefix alone would also be found on a text that carries the password in the clear behind
    // it, so that is checked separately.
    EXPECT_FALSE(stored.contains(QStringLiteral("hunter2")));
    EXPECT_EQ(runTask(queue.get(item.id))->password, QStringLiteral("hunter2-password"));

    PreparedShare replayed;
    ShareSender sender = [&replayed](PreparedShare s) -> QCoro::Task<> {
        replayed = s;
        // Failing on purpose: the item then stays in the queue and is written again with its new
        // attempt count. That second write must not store the password the sender has just seen in
        // the clear.
        throw NorvShareError(QStringLiteral("unavailable"), QStringLiteral("down"), 503, true);
        co_return;
    };
    runTask(queue.flush(sender));
    EXPECT_EQ(replayed.password, QStringLiteral("hunter2-password"));
    // Written again after the failure: still sealed.
    EXPECT_TRUE(sealer->isSealed(
        runTask(storage->get(ShareQueue::keyOf(item.id)))->toObject().value("password").toString()));
    for (const LogLine& line : log)
        for (const QVariant& v : line.fields)
            EXPECT_FALSE(v.toString().contains(QStringLiteral("hunter2")));
}

TEST_F(QueueTest, APasswordFoundPlainIsReadUnchangedAndSealedAtTheNextWrite) {
    auto sealer = std::make_shared<TestSealer>();
    ShareQueue queue = makeQueue(sealer);
    QueuedShare legacy;
    legacy.id = QStringLiteral("6f1c2c1e-1111-4aaa-8bbb-000000000001");
    legacy.kind = QStringLiteral("text");
    legacy.title = QStringLiteral("old");
    legacy.text = QStringLiteral("body");
    legacy.password = QStringLiteral("plain-pass");
    legacy.createdAt = legacy.nextAttemptAt = clock;
    // Stored past the queue, so nothing seals the password: this is how an item looks that was
    // queued without a sealer.
    runTask(storage->set(ShareQueue::keyOf(legacy.id), legacy.toJson()));

    EXPECT_EQ(runTask(queue.get(legacy.id))->password, QStringLiteral("plain-pass"));
    ShareSender failing = [](PreparedShare) -> QCoro::Task<> {
        throw std::runtime_error("offline");
        co_return;
    };
    // The failed attempt makes the queue write the item back, and this write is what seals the
    // password.
    runTask(queue.flush(failing));
    const QString stored =
        runTask(storage->get(ShareQueue::keyOf(legacy.id)))->toObject().value("password").toString();
    EXPECT_TRUE(sealer->isSealed(stored));
    EXPECT_EQ(runTask(queue.get(legacy.id))->password, QStringLiteral("plain-pass"));
}

TEST_F(QueueTest, ClearRemovesEveryQueueKeyAndNothingElse) {
    ShareQueue queue = makeQueue();
    runTask(queue.enqueue(textShare(QStringLiteral("a"))));
    // A string under a queue key cannot be read as an item. clear() must still remove it, so it
    // has to go by the keys and not by what list() returns.
    runTask(
        storage->set(QStringLiteral("norv-share:queue:broken"), QJsonValue(QStringLiteral("not an item"))));
    runTask(storage->set(QStringLiteral("norv-share:local-record:doc:x"), QJsonObject{}));
    EXPECT_EQ(runTask(queue.list()).size(), 1); // the broken value is skipped
    runTask(queue.clear());
    EXPECT_TRUE(runTask(storage->keys(QStringLiteral("norv-share:queue:"))).isEmpty());
    // What is left is the local record, which shares "norv-share:" with the queue keys but not
    // "queue:".
    EXPECT_EQ(runTask(storage->keys()).size(), 1);
}

TEST_F(QueueTest, AFailingStorageFailsTheEnqueue) {
    ShareQueue queue(std::make_shared<LocalStorageQueueStorage>(std::make_shared<FailingKeyValueStore>()));
    const auto error =
        failureOf<NorvShareError>([&] { runTask(queue.enqueue(textShare(QStringLiteral("a")))); });
    ASSERT_TRUE(error.has_value());
    // The message of the store arrives unchanged through the adapter and the queue. A caller must
    // not take a share for queued when it was never written.
    EXPECT_EQ(error->message(), QStringLiteral("disk full"));
}

} // namespace
