// Streamed ZIP against 7-Zip's store-only ZIP of the same files.
//
//   zip_bench [--work DIR] [--runs N] [--chunk BYTES]
//                                       50 files, 512 MiB of random data in total, made once in a
//                                       temporary folder under DIR and read once to warm the cache;
//                                       then N timed runs of each writer, alternating, each after the
//                                       same large write and removal (settleWrites). Prints
//                                       "zip_stream ratio=R peak_rss_mib=M" with R = our speed
//                                       divided by 7-Zip's (medians) and M our peak resident memory.
//   zip_bench --ours DATA OUT [CHUNK]   one run of ours in a fresh process: buildZipStream over the
//                                       files of DATA, then sequential reads of CHUNK bytes of the
//                                       archive written to OUT. Prints "hwm_kib=K" (VmHWM) when done;
//                                       NORV_BENCH_VERBOSE=1 adds the time of each pass.
//   zip_bench --zip64-check DIR         an archive past 4 GiB over a sparse file, checked by
//                                       unzip -t and 7z t (a manual check, far too big for the tests).
#include "bench/zip_data.h"
#include "core/content.h"
#include "core/error.h"
#include "core/zip_stream.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace norv::core;
using namespace norv::bench;

namespace {

// What the consumer asks for in one read: 4 MiB, as the streamed upload does.
constexpr std::int64_t kDefaultChunk = std::int64_t(4) << 20;
// What it writes at once: 1 MiB, the size of 7-Zip's own writes of its archive, so that both sides
// hand the file system the same writes. (On this kind of virtual machine larger writes are slower
// when no recently freed memory is at hand: the kernel backs them with large page-cache blocks, which
// come from memory the host has taken back; 2 MiB writes cost our side up to a second of system time
// in the first run after 7-Zip's.)
constexpr std::int64_t kWriteBytes = std::int64_t(1) << 20;

QCoro::Task<> settle(QCoro::Task<> task, std::exception_ptr* error, bool* done, QEventLoop* loop) {
    try {
        co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

// Runs a task to its end; its failure is thrown on.
void run(QCoro::Task<> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    settle(std::move(task), &error, &done, &loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
}

// Failures end the program through main, so that temporary folders are removed on the way.
[[noreturn]] void die(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

std::int64_t peakRssKib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QCoro::Task<> writeArchive(std::vector<ZipStreamEntry> entries, QString outPath, std::int64_t chunk,
                           bool skipZeros) {
    QElapsedTimer timer;
    timer.start();
    const UploadSourcePtr zip = co_await buildZipStream(std::move(entries));
    const double firstPass = timer.nsecsElapsed() / 1e9;
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        die(QStringLiteral("cannot write %1: %2").arg(outPath, out.errorString()));
    const QByteArray zeros = skipZeros ? QByteArray(chunk, '\0') : QByteArray();
    for (std::int64_t at = 0; at < zip->size();) {
        const std::int64_t end = std::min(zip->size(), at + chunk);
        const QByteArray bytes = co_await zip->read(at, end);
        if (skipZeros && bytes == zeros.left(bytes.size())) {
            out.seek(end); // leave a hole
        } else {
            for (qsizetype written = 0; written < bytes.size();) {
                const qsizetype n = std::min<qsizetype>(kWriteBytes, bytes.size() - written);
                if (out.write(bytes.constData() + written, n) != n)
                    die(QStringLiteral("cannot write %1: %2").arg(outPath, out.errorString()));
                written += n;
            }
        }
        at = end;
    }
    if (!out.resize(zip->size())) die(out.errorString());
    if (qEnvironmentVariableIsSet("NORV_BENCH_VERBOSE"))
        std::fprintf(stderr, "first pass %.3f s, archive written in %.3f s\n", firstPass,
                     timer.nsecsElapsed() / 1e9 - firstPass);
}

int runOurs(const QString& dataDir, const QString& outPath, std::int64_t chunk) {
    std::vector<ZipStreamEntry> entries;
    for (const QString& name : dataFiles(dataDir))
        entries.push_back({name, FileSource::open(QDir(dataDir).filePath(name)), std::nullopt});
    run(writeArchive(std::move(entries), outPath, chunk, false));
    std::printf("hwm_kib=%lld\n", static_cast<long long>(peakRssKib()));
    return 0;
}

struct Outcome {
    double seconds = 0;
    QString output;
};

Outcome timeProcess(const QString& program, const QStringList& args, const QString& workDir = QString()) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (!workDir.isEmpty()) process.setWorkingDirectory(workDir);
    QElapsedTimer timer;
    timer.start();
    process.start(program, args);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        die(QStringLiteral("%1 failed: %2")
                .arg(program, QString::fromLocal8Bit(process.readAllStandardError())));
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    return {seconds, QString::fromLocal8Bit(process.readAllStandardOutput())};
}

int runComparison(const QString& workRoot, int runs, std::int64_t chunk) {
    QDir().mkpath(workRoot);
    QTemporaryDir work(QDir(workRoot).filePath(QStringLiteral("zip-bench-XXXXXX")));
    if (!work.isValid()) die(QStringLiteral("cannot make a folder in %1").arg(workRoot));
    const QString data = work.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    makeZipData(data);
    warmCache(data);
    const QString ourOut = work.filePath(QStringLiteral("ours.zip"));
    const QString peerOut = work.filePath(QStringLiteral("7z.zip"));
    const QString self = QCoreApplication::applicationFilePath();
    const QStringList oursArgs = {QStringLiteral("--ours"), data, ourOut, QString::number(chunk)};
    QStringList peerArgs = {QStringLiteral("a"),     QStringLiteral("-tzip"), QStringLiteral("-mx0"),
                            QStringLiteral("-bso0"), QStringLiteral("-bsp0"), peerOut};
    peerArgs += dataFiles(data);

    // Our archive must be sound before its speed means anything; each tool also runs once untimed.
    timeProcess(self, oursArgs);
    timeProcess(QStringLiteral("unzip"), {QStringLiteral("-tqq"), ourOut}); // fails the run when unsound
    QFile::remove(ourOut);
    timeProcess(QStringLiteral("7z"), peerArgs, data);
    QFile::remove(peerOut);

    std::vector<double> ours, peer;
    std::int64_t peakKib = 0;
    for (int i = 0; i < runs; ++i) {
        settleWrites(work.path());
        const Outcome mine = timeProcess(self, oursArgs);
        QFile::remove(ourOut);
        ours.push_back(mine.seconds);
        const qsizetype at = mine.output.indexOf(QStringLiteral("hwm_kib="));
        if (at < 0) die(QStringLiteral("no peak memory from our run"));
        peakKib = std::max<std::int64_t>(peakKib, mine.output.mid(at + 8).trimmed().toLongLong());

        settleWrites(work.path());
        peer.push_back(timeProcess(QStringLiteral("7z"), peerArgs, data).seconds);
        QFile::remove(peerOut);
    }
    const double ourSeconds = median(ours);
    const double peerSeconds = median(peer);
    std::fprintf(stderr, "zip_stream: ours %.3f s (%s), 7z %.3f s (%s) (medians of %d, %.0f MiB)\n", ourSeconds,
                 qPrintable(spread(ours)), peerSeconds, qPrintable(spread(peer)), runs,
                 double(kZipTotalBytes) / (1 << 20));
    std::printf("zip_stream ratio=%.2f peak_rss_mib=%.1f\n", peerSeconds / ourSeconds, peakKib / 1024.0);
    return 0;
}

int runZip64Check(const QString& workRoot) {
    QDir().mkpath(workRoot);
    QTemporaryDir work(QDir(workRoot).filePath(QStringLiteral("zip64-check-XXXXXX")));
    if (!work.isValid()) die(QStringLiteral("cannot make a folder in %1").arg(workRoot));
    // A sparse file of 4.5 GiB between two small ones: the second entry is larger than 4 GiB and
    // the third starts past 4 GiB.
    const QString big = work.filePath(QStringLiteral("big.bin"));
    {
        QFile file(big);
        if (!file.open(QIODevice::WriteOnly) || !file.resize((std::int64_t(9) << 29) + 3))
            die(file.errorString());
    }
    const QString small = work.filePath(QStringLiteral("small.txt"));
    {
        QFile file(small);
        if (!file.open(QIODevice::WriteOnly)) die(file.errorString());
        file.write("small file\n");
    }
    std::vector<ZipStreamEntry> entries = {
        {QStringLiteral("first.txt"), FileSource::open(small), std::nullopt},
        {QStringLiteral("big.bin"), FileSource::open(big), std::nullopt},
        {QStringLiteral("after.txt"), FileSource::open(small), std::nullopt},
    };
    const QString out = work.filePath(QStringLiteral("big.zip"));
    QElapsedTimer timer;
    timer.start();
    run(writeArchive(std::move(entries), out, std::int64_t(8) << 20, true));
    std::fprintf(stderr, "zip64-check: archive of %lld bytes written in %.1f s\n",
                 static_cast<long long>(QFileInfo(out).size()), timer.nsecsElapsed() / 1e9);
    // Info-ZIP checks every CRC and shows the ZIP64 fields; 7-Zip checks the archive once more.
    const std::vector<std::pair<QString, QStringList>> checks = {
        {QStringLiteral("unzip"), {QStringLiteral("-t"), out}},
        {QStringLiteral("unzip"), {QStringLiteral("-Z"), QStringLiteral("-v"), out}},
        {QStringLiteral("7z"), {QStringLiteral("t"), out}},
    };
    for (const auto& [program, args] : checks) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(program, args);
        tool.waitForFinished(-1);
        std::printf("$ %s %s\n%s", qPrintable(program), qPrintable(args.join(QLatin1Char(' '))),
                    tool.readAll().constData());
        if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) return 1;
    }
    return 0;
}

int runMain(const QStringList& args) {
    if (args.value(0) == QLatin1String("--ours") && args.size() >= 3)
        return runOurs(args[1], args[2], args.size() > 3 ? args[3].toLongLong() : kDefaultChunk);
    if (args.value(0) == QLatin1String("--zip64-check") && args.size() == 2) return runZip64Check(args[1]);

    QString workRoot = QDir::tempPath();
    int runs = 7;
    std::int64_t chunk = kDefaultChunk;
    for (qsizetype i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) die(QStringLiteral("option %1 needs a value").arg(args[i]));
        if (args[i] == QLatin1String("--work"))
            workRoot = args[i + 1];
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--chunk"))
            chunk = std::max<std::int64_t>(1, args[i + 1].toLongLong());
        else
            die(QStringLiteral("unknown option %1").arg(args[i]));
    }
    return runComparison(workRoot, runs, chunk);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        return runMain(app.arguments().mid(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zip_bench: %s\n", e.what());
        return 1;
    }
}
