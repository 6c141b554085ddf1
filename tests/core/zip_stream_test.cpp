// The streamed ZIP writer: the same bytes as the in-memory writer for files, buffers and other
// sources, failures when files change, progress and cancellation.
#include "core/error.h"
#include "core/zip.h"
#include "core/zip_stream.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace norv::core;
using namespace std::chrono_literals;

namespace {

QByteArray pattern(std::int64_t size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    std::uint32_t x = 2463534242u + std::uint32_t(seed);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

// A source that is neither a file nor a buffer, so the writer must go through its reads.
class ScriptedSource final : public UploadSource {
public:
    ScriptedSource(QByteArray bytes, QString name) : m_bytes(std::move(bytes)), m_name(std::move(name)) {}
    std::int64_t size() const override { return m_bytes.size(); }
    QString mime() const override { return QStringLiteral("application/octet-stream"); }
    QString name() const override { return m_name; }
    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override {
        ++reads;
        if (delay.count() > 0) co_await QCoro::sleepFor(delay);
        ++completedReads;
        const std::int64_t s = std::clamp<std::int64_t>(start, 0, size());
        const std::int64_t e = std::clamp<std::int64_t>(end, s, size());
        co_return m_bytes.mid(s, std::max<std::int64_t>(0, e - s - shortBy));
    }

    int reads = 0;
    int completedReads = 0;
    std::chrono::milliseconds delay{0};
    std::int64_t shortBy = 0; // a source that delivers less than it announced

private:
    QByteArray m_bytes;
    QString m_name;
};

enum class Kind { File, Buffer, Scripted };

struct Row {
    QString name;
    Kind kind;
    QByteArray bytes;
    std::optional<QDateTime> lastModified;
};

struct Inputs {
    std::vector<ZipStreamEntry> stream;
    std::vector<ZipEntry> memory;
    std::vector<QString> paths; // file of each entry, when it is one
    std::int64_t contentBytes = 0;
};

template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error, bool* done,
                     QEventLoop* loop) {
    try {
        *result = co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// Runs a task to its end in a local event loop. Unlike QCoro::waitFor (0.8), a failure of the
// task is rethrown here instead of leaving the loop running forever.
template <typename T> T runTask(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    settle(std::move(task), &result, &error, &done, &loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

QCoro::Task<QByteArray> readInSteps(UploadSourcePtr source, std::int64_t step) {
    QByteArray out;
    for (std::int64_t at = 0; at < source->size(); at += step)
        out.append(co_await source->read(at, std::min(source->size(), at + step)));
    co_return out;
}

std::optional<NorvShareError> failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const NorvShareError& e) {
        return e;
    }
    return std::nullopt;
}

class ZipStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_oldTz = qgetenv("TZ");
        qputenv("TZ", "CST-8");
        tzset();
    }
    void TearDown() override {
        qputenv("TZ", m_oldTz);
        tzset();
    }

    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path =
            m_dir.filePath(QStringLiteral("f%1-%2").arg(++m_files).arg(name.section('/', -1)));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path;
    }

    Inputs make(const std::vector<Row>& rows) {
        Inputs in;
        for (const Row& row : rows) {
            UploadSourcePtr source;
            QString path;
            switch (row.kind) {
            case Kind::File:
                path = writeFile(row.name, row.bytes);
                source = FileSource::open(path, QString(), row.name);
                break;
            case Kind::Buffer:
                source = std::make_shared<BufferSource>(row.bytes, QStringLiteral("text/plain"), row.name);
                break;
            case Kind::Scripted:
                source = std::make_shared<ScriptedSource>(row.bytes, row.name);
                break;
            }
            in.stream.push_back({row.name, source, row.lastModified});
            in.memory.push_back({row.name, row.bytes, row.lastModified});
            in.paths.push_back(path);
            in.contentBytes += row.bytes.size();
        }
        return in;
    }

    // Files larger than one piece of the first pass, a source read in several chunks, empty and
    // duplicate names, a non-ASCII name and both kinds of modification time.
    std::vector<Row> mixedRows() {
        return {
            {QStringLiteral("docs/report.pdf"), Kind::File, pattern((8 << 20) + 12345, 1),
             QDateTime(QDate(2024, 3, 1), QTime(10, 20, 31))},
            {QStringLiteral("photo.jpg"), Kind::File, pattern(17, 2), std::nullopt},
            {QStringLiteral("photo.jpg"), Kind::Buffer, QByteArray("five!"), QDateTime()},
            {QStringLiteral("空的.txt"), Kind::File, QByteArray(), std::nullopt},
            {QStringLiteral("stream.bin"), Kind::Scripted, pattern((4 << 20) + 777, 3), std::nullopt},
            {QStringLiteral("message.md"), Kind::Buffer, QByteArray("# Title\n\nBody\n"), std::nullopt},
            {QStringLiteral("../message.md"), Kind::Scripted, QByteArray("abc"), std::nullopt},
            {QStringLiteral("nothing"), Kind::Scripted, QByteArray(), std::nullopt},
        };
    }

    QTemporaryDir m_dir;
    QByteArray m_oldTz;
    int m_files = 0;
};

} // namespace

TEST_F(ZipStreamTest, ProducesTheBytesOfCreateZipWhateverTheReadRanges) {
    for (const std::int64_t threshold : {kZip64Threshold, std::int64_t(4 << 20)}) {
        const ZipOptions options{threshold};
        const Inputs in = make(mixedRows());
        const QByteArray expected = createZip(in.memory, options);
        const UploadSourcePtr zip = runTask(buildZipStream(in.stream, {}, {}, options));
        ASSERT_TRUE(zip);
        EXPECT_EQ(zip->size(), expected.size());
        EXPECT_EQ(zip->mime(), QStringLiteral("application/zip"));
        // The lowered limit puts the later entries past it: the ZIP64 end record is there.
        EXPECT_EQ(expected.contains(QByteArray("PK\x06\x06", 4)), threshold != kZip64Threshold);

        EXPECT_EQ(runTask(zip->read(0, zip->size())), expected);
        for (const std::int64_t step : {std::int64_t(65537), std::int64_t(3 << 20) + 1}) {
            const QByteArray got = runTask(readInSteps(zip, step));
            EXPECT_TRUE(got == expected) << "step " << step;
        }
        const std::int64_t size = zip->size();
        EXPECT_EQ(runTask(zip->read(size - 30, size + 10)), expected.right(30));
        EXPECT_EQ(runTask(zip->read(0, 1)), expected.left(1));
    }
}

TEST_F(ZipStreamTest, ReportsProgressOfTheFirstPass) {
    const Inputs in = make(mixedRows());
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    runTask(buildZipStream(
        in.stream, [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); }));
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t(0), in.contentBytes));
    EXPECT_EQ(reports.back(), std::make_pair(in.contentBytes, in.contentBytes));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first, reports[i - 1].first);
        EXPECT_EQ(reports[i].second, in.contentBytes);
    }
}

TEST_F(ZipStreamTest, RefusesWhatCreateZipRefusesBeforeReadingAnything) {
    auto source = std::make_shared<ScriptedSource>(QByteArray("abc"), QStringLiteral("a"));
    const std::vector<std::pair<std::vector<ZipStreamEntry>, QString>> cases = {
        {{}, QStringLiteral("ZIP needs at least one entry")},
        {{{QString(65536, QLatin1Char('n')), source, std::nullopt}},
         QStringLiteral("ZIP entry name too long")},
        {std::vector<ZipStreamEntry>(65536, {QStringLiteral("a"), source, std::nullopt}),
         QStringLiteral("Too many files for ZIP")},
    };
    for (const auto& [entryList, message] : cases) {
        const std::vector<ZipStreamEntry>& entries = entryList;
        const auto error = failureOf([&] { runTask(buildZipStream(entries)); });
        ASSERT_TRUE(error) << message.toStdString();
        EXPECT_EQ(error->message(), message);
        EXPECT_EQ(error->code(), QStringLiteral("internal"));
    }
    EXPECT_EQ(source->reads, 0);
}

TEST_F(ZipStreamTest, FirstPassFailsWhenContentDoesNotMatchItsSize) {
    // A file that grew after its source was made.
    Inputs grown = make({{QStringLiteral("a.bin"), Kind::File, pattern(1000, 4), std::nullopt}});
    {
        QFile file(grown.paths[0]);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("more");
    }
    // A source that delivers less than it announced.
    Inputs shortRead = make({{QStringLiteral("b.bin"), Kind::Scripted, pattern(1000, 5), std::nullopt}});
    std::static_pointer_cast<ScriptedSource>(shortRead.stream[0].source)->shortBy = 1;

    for (const Inputs* in : {&grown, &shortRead}) {
        const auto error = failureOf([&] { runTask(buildZipStream(in->stream)); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->message().contains(QStringLiteral("size changed")))
            << error->message().toStdString();
        EXPECT_FALSE(error->aborted());
    }
}

TEST_F(ZipStreamTest, ReadsFailWhenAFileChangedSizeAfterTheFirstPass) {
    for (const std::int64_t change : {+1, -1}) {
        Inputs in = make({{QStringLiteral("first.txt"), Kind::Buffer, QByteArray("unchanged"), std::nullopt},
                          {QStringLiteral("data.bin"), Kind::File, pattern(5000, 6), std::nullopt}});
        const UploadSourcePtr zip = runTask(buildZipStream(in.stream));
        {
            QFile file(in.paths[1]);
            ASSERT_TRUE(file.resize(5000 + change));
        }
        // The part before the changed file still reads; any read that reaches the file fails.
        EXPECT_EQ(runTask(zip->read(0, 30)).size(), 30);
        const auto error = failureOf([&] { runTask(zip->read(0, zip->size())); });
        ASSERT_TRUE(error) << change;
        EXPECT_TRUE(error->message().contains(QStringLiteral("size changed")))
            << error->message().toStdString();
        EXPECT_TRUE(error->message().contains(in.paths[1])) << error->message().toStdString();
    }
}

TEST_F(ZipStreamTest, AFileRewrittenInPlaceFailsTheReadThatCompletesIt) {
    // Same size, other bytes: only the checksum tells. Whatever the read ranges (in order, as an upload
    // reads them), the archive never hands out the rewritten entry's end or anything after it.
    for (const std::int64_t step : {std::int64_t(1000), std::int64_t(4096), std::int64_t(1 << 20)}) {
        Inputs in = make({{QStringLiteral("first.txt"), Kind::Buffer, QByteArray("unchanged"), std::nullopt},
                          {QStringLiteral("data.bin"), Kind::File, pattern(50'000, 7), std::nullopt},
                          {QStringLiteral("last.txt"), Kind::Buffer, QByteArray("after"), std::nullopt}});
        const UploadSourcePtr zip = runTask(buildZipStream(in.stream));
        {
            QFile file(in.paths[1]);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.seek(25'000));
            ASSERT_EQ(file.write(QByteArray(100, 'X')), 100);
        }
        std::int64_t handedOut = 0;
        std::optional<NorvShareError> error;
        for (std::int64_t at = 0; at < zip->size() && !error; at += step) {
            error = failureOf([&] { handedOut += runTask(zip->read(at, std::min(zip->size(), at + step))).size(); });
        }
        ASSERT_TRUE(error) << step;
        EXPECT_TRUE(error->message().contains(QStringLiteral("checksum"))) << error->message().toStdString();
        EXPECT_LT(handedOut, zip->size() - 5 - 46 - 22) << step; // the rewritten entry never ends
        // The archive stays failed.
        EXPECT_TRUE(failureOf([&] { runTask(zip->read(zip->size() - 10, zip->size())); })) << step;
    }
    // Unchanged, the same reads give the whole archive.
    Inputs in = make({{QStringLiteral("data.bin"), Kind::File, pattern(50'000, 7), std::nullopt}});
    const UploadSourcePtr zip = runTask(buildZipStream(in.stream));
    std::int64_t total = 0;
    for (std::int64_t at = 0; at < zip->size(); at += 4096)
        total += runTask(zip->read(at, std::min(zip->size(), at + 4096))).size();
    EXPECT_EQ(total, zip->size());
}

// Ranges of one pass over an archive of `size` bytes.
using ReadPattern = std::vector<std::pair<std::int64_t, std::int64_t>> (*)(std::int64_t size);

std::vector<std::pair<std::int64_t, std::int64_t>> inSteps(std::int64_t size, std::int64_t first, std::int64_t step,
                                                           std::int64_t overlap) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (std::int64_t at = 0, end = first; at < size; at = end - overlap, end = at + overlap + step)
        ranges.emplace_back(at, std::min(size, end));
    return ranges;
}

TEST_F(ZipStreamTest, NoByteOfARewrittenFileIsHandedOutWhateverTheReads) {
    // A file rewritten in place (same size, one 64 KiB stretch of other bytes) after the first pass. Each
    // pattern reads the archive as some consumer does; every byte that is handed out must be the byte of
    // the archive the headers describe, and the reads must fail before the rewritten stretch goes out.
    constexpr std::int64_t kChunk = 1 << 20;
    const std::vector<std::pair<const char*, ReadPattern>> patterns = {
        {"in order", [](std::int64_t size) { return inSteps(size, kChunk, kChunk, 0); }},
        // An upload behind a form's head: the first range is shorter, so the read ahead it starts is
        // not the range asked for next.
        {"behind a form head", [](std::int64_t size) { return inSteps(size, kChunk - 300, kChunk, 0); }},
        {"overlapping", [](std::int64_t size) { return inSteps(size, kChunk + 5000, kChunk, 5000); }},
        {"small and unaligned", [](std::int64_t size) { return inSteps(size, 777, 40'000, 0); }},
    };
    const QByteArray original = pattern((5 << 20) + 12345, 8);
    // Twice: once rewritten before the first read, once between two whole passes (an upload sent again
    // after a failed attempt reads the archive from its start once more).
    for (const int passesBefore : {0, 1}) {
        for (const auto& [name, ranges] : patterns) {
            const std::string label = std::string(name) + (passesBefore ? ", second pass" : "");
            Inputs in = make({{QStringLiteral("first.txt"), Kind::Buffer, QByteArray("unchanged"), std::nullopt},
                              {QStringLiteral("data.bin"), Kind::File, original, std::nullopt},
                              {QStringLiteral("last.txt"), Kind::Buffer, QByteArray("after"), std::nullopt}});
            const QByteArray expected = createZip(in.memory);
            const UploadSourcePtr zip = runTask(buildZipStream(in.stream));
            ASSERT_EQ(zip->size(), expected.size());
            for (int pass = 0; pass < passesBefore; ++pass)
                for (const auto& [s, e] : ranges(zip->size()))
                    ASSERT_TRUE(runTask(zip->read(s, e)) == expected.mid(s, e - s)) << label;
            const std::int64_t rewrittenAt = (3 << 20) + 1000;
            {
                QFile file(in.paths[1]);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                ASSERT_TRUE(file.seek(rewrittenAt));
                ASSERT_EQ(file.write(QByteArray(64 << 10, 'X')), 64 << 10);
            }
            std::optional<NorvShareError> error;
            std::int64_t handedOutUpTo = 0;
            for (const auto& [s, e] : ranges(zip->size())) {
                error = failureOf([&, s = s, e = e] {
                    const QByteArray bytes = runTask(zip->read(s, e));
                    ASSERT_TRUE(bytes == expected.mid(s, e - s)) << label << ": range at " << s << " differs";
                    handedOutUpTo = std::max(handedOutUpTo, e);
                });
                if (error) break;
            }
            ASSERT_TRUE(error) << label << ": the rewritten file went out whole";
            EXPECT_TRUE(error->message().contains(QStringLiteral("checksum"))) << error->message().toStdString();
            EXPECT_EQ(error->details()->value(QStringLiteral("cause")), QStringLiteral("changed"));
            EXPECT_LT(handedOutUpTo, expected.indexOf(original.mid(rewrittenAt, 64)) + 64) << label;
            // The archive stays failed, at its start as at its end.
            EXPECT_TRUE(failureOf([&] { runTask(zip->read(0, 10)); })) << label;
            EXPECT_TRUE(failureOf([&] { runTask(zip->read(zip->size() - 10, zip->size())); })) << label;
        }
    }
}

TEST_F(ZipStreamTest, CancelledTokenStopsBeforeAnyRead) {
    Inputs in = make({{QStringLiteral("a"), Kind::Scripted, QByteArray("abc"), std::nullopt}});
    const CancelToken cancel = makeCancelToken();
    cancel->cancel();
    const auto error = failureOf([&] { runTask(buildZipStream(in.stream, {}, cancel)); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->aborted());
    EXPECT_EQ(std::static_pointer_cast<ScriptedSource>(in.stream[0].source)->reads, 0);
}

TEST_F(ZipStreamTest, CancellationDoesNotWaitForAReadInFlight) {
    Inputs in = make({{QStringLiteral("big.bin"), Kind::File, pattern(12 << 20, 7), std::nullopt},
                      {QStringLiteral("slow.bin"), Kind::Scripted, QByteArray("abc"), std::nullopt}});
    auto slow = std::static_pointer_cast<ScriptedSource>(in.stream[1].source);
    slow->delay = 500ms;
    const CancelToken cancel = makeCancelToken();
    // Cancel as soon as the slow read is under way, however long the file before it takes.
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&poll, slow, cancel] {
        if (slow->reads > 0) {
            cancel->cancel();
            poll.stop();
        }
    });
    poll.start();
    const auto error = failureOf([&] { runTask(buildZipStream(in.stream, {}, cancel)); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->aborted());
    EXPECT_EQ(error->code(), QStringLiteral("unavailable"));
    // The pass gave up while the slow read was still pending.
    EXPECT_EQ(slow->reads, 1);
    EXPECT_EQ(slow->completedReads, 0);
    // Let the abandoned read end, so that the pass winds down before the test does.
    while (slow->completedReads == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST_F(ZipStreamTest, CancellationDuringTheFilePassAborts) {
    Inputs in = make({{QStringLiteral("big.bin"), Kind::File, pattern(12 << 20, 8), std::nullopt}});
    const CancelToken cancel = makeCancelToken();
    std::int64_t lastDone = -1;
    const auto error = failureOf([&] {
        runTask(buildZipStream(
            in.stream,
            [&](std::int64_t done, std::int64_t) {
                lastDone = done;
                cancel->cancel();
            },
            cancel));
    });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->aborted());
    EXPECT_EQ(lastDone, 0); // no report after the cancellation
}

TEST_F(ZipStreamTest, ArchiveDroppedWhileReadingAheadEndsCleanly) {
    Inputs in = make({{QStringLiteral("a"), Kind::Buffer, QByteArray("a"), std::nullopt},
                      {QStringLiteral("s"), Kind::Scripted, pattern(300, 9), std::nullopt}});
    auto scripted = std::static_pointer_cast<ScriptedSource>(in.stream[1].source);
    UploadSourcePtr zip = runTask(buildZipStream(in.stream));
    const int firstPassReads = scripted->reads;
    scripted->delay = 50ms;
    // Entry "s" holds bytes 63 to 363: this read takes part of them, and the next 100 bytes are
    // read ahead, from the same source, while the consumer holds this range.
    EXPECT_EQ(runTask(zip->read(0, 100)).size(), 100);
    EXPECT_EQ(scripted->reads, firstPassReads + 2);
    zip.reset();
    while (scripted->completedReads < scripted->reads)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST_F(ZipStreamTest, ManyFilesEmptyOnesAmongThemReadInRangesThatSpanSeveralEntries) {
    // 120 entries: small and empty files between buffers and other sources, so that one read covers
    // headers, whole files and parts of files at once; ranges that end inside a header, and ones the
    // size of several entries.
    std::vector<Row> rows;
    for (int i = 0; i < 120; ++i) {
        const QString name = QStringLiteral("dir%1/file%2.bin").arg(i % 3).arg(i);
        const std::int64_t size = i % 4 == 0 ? 0 : (i * 7919) % 20'000 + (i == 50 || i == 51 ? (1 << 20) : 0);
        const Kind kind = i % 10 == 3 ? Kind::Buffer : i % 10 == 7 ? Kind::Scripted : Kind::File;
        rows.push_back({name, kind, pattern(size, 100 + i), std::nullopt});
    }
    const Inputs in = make(rows);
    const QByteArray expected = createZip(in.memory);
    const UploadSourcePtr zip = runTask(buildZipStream(in.stream));
    ASSERT_EQ(zip->size(), expected.size());
    for (const std::int64_t step : {std::int64_t(1000), std::int64_t(100'003), std::int64_t(2 << 20)}) {
        const QByteArray got = runTask(readInSteps(zip, step));
        EXPECT_TRUE(got == expected) << "step " << step;
    }
}

TEST_F(ZipStreamTest, RangesHandedOutStayIntactWhileTheConsumerHoldsThem) {
    // Buffers come back for later reads once the consumer lets go of them; one still held must never
    // be written into. Hold every other range to the end, drop the rest at once.
    Inputs in = make({{QStringLiteral("a.bin"), Kind::File, pattern(3 << 20, 11), std::nullopt},
                      {QStringLiteral("b.bin"), Kind::File, pattern((5 << 20) + 3, 12), std::nullopt},
                      {QStringLiteral("c.txt"), Kind::Buffer, QByteArray("c"), std::nullopt}});
    const QByteArray expected = createZip(in.memory);
    const UploadSourcePtr zip = runTask(buildZipStream(in.stream));
    const std::int64_t step = 300'000;
    std::vector<std::pair<std::int64_t, QByteArray>> held;
    for (std::int64_t at = 0, i = 0; at < zip->size(); at += step, ++i) {
        QByteArray bytes = runTask(zip->read(at, std::min(zip->size(), at + step)));
        ASSERT_EQ(bytes, expected.mid(at, step)) << at;
        if (i % 2 == 0) held.emplace_back(at, std::move(bytes));
    }
    ASSERT_GT(held.size(), 10u);
    for (const auto& [at, bytes] : held)
        EXPECT_TRUE(bytes == expected.mid(at, step)) << "range at " << at << " changed after it was handed out";
}

TEST_F(ZipStreamTest, AFileThatChangesSizeAmongManyFailsTheReadThatReachesItAndNamesIt) {
    // Between the passes, in the middle of an archive of many files, read in ranges that cover several
    // entries at once: shorter, longer and emptied.
    for (const std::int64_t newSize : {std::int64_t(0), std::int64_t(6000), std::int64_t(9000)}) {
        std::vector<Row> rows;
        for (int i = 0; i < 30; ++i)
            rows.push_back({QStringLiteral("f%1.bin").arg(i), i == 4 ? Kind::Buffer : Kind::File,
                            pattern(i == 20 ? 8000 : 3000 + i, 200 + i), std::nullopt});
        Inputs in = make(rows);
        const UploadSourcePtr zip = runTask(buildZipStream(in.stream));
        {
            QFile file(in.paths[20]);
            ASSERT_TRUE(file.resize(newSize));
        }
        std::int64_t handedOut = 0;
        std::optional<NorvShareError> error;
        for (std::int64_t at = 0; at < zip->size() && !error; at += 20'000)
            error = failureOf([&] { handedOut += runTask(zip->read(at, std::min(zip->size(), at + 20'000))).size(); });
        ASSERT_TRUE(error) << newSize;
        EXPECT_TRUE(error->message().contains(QStringLiteral("size changed"))) << error->message().toStdString();
        EXPECT_TRUE(error->message().contains(in.paths[20])) << error->message().toStdString();
        EXPECT_EQ(error->code(), QStringLiteral("invalid_request"));
        // Everything before the file's entry came out; nothing of or after it.
        std::int64_t entryStart = 0;
        for (int i = 0; i < 20; ++i)
            entryStart += 30 + in.memory[i].name.toUtf8().size() + std::get<QByteArray>(in.memory[i].data).size();
        EXPECT_LE(handedOut, entryStart + 30 + 7) << newSize;
    }
}
