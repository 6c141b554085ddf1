// A 1 GiB document upload by a signed-in account of the pro plan, streamed through the real norv-share-server
// over loopback. Reports the upload rate and the server's peak resident memory (VmHWM), which stays small
// because the file goes to disk as it arrives.
#include "bench/proc_status.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <string>

namespace {

// Equals 1073741824, the number the success check below spells out as a literal, so both have to
// change together.
constexpr size_t kFileBytes = size_t(1) << 30;
constexpr size_t kChunk = size_t(1) << 20;

// The token run comes first and finishes before the server starts on the same data folder, so the
// account is on disk by then. The server's memory is read twice while it is alive, before and
// after the upload.
void BM_Upload1GiB(benchmark::State& state) {
    QTemporaryDir dir;
    QProcess token;
    token.start(NORV_SERVER_EXE,
                {"token", "--data", dir.path(), "--email", "bench@example.com", "--plan", "pro"});
    token.waitForFinished(30000);
    const std::string access =
        QString::fromUtf8(token.readAllStandardOutput()).section('\n', 0, 0).toStdString();

    QProcess server;
    // Port 0 lets the system pick a free port, so the first line the server prints is where the
    // real one is learned.
    server.start(NORV_SERVER_EXE, {"--listen", "127.0.0.1:0", "--data", dir.path(), "--quiet"});
    server.waitForReadyRead(10000);
    const QString first = QString::fromUtf8(server.readAllStandardOutput()).section('\n', 0, 0);
    const int port = first.section(':', -1).section('/', 0, 0).toInt();
    if (access.empty() || port <= 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    // VmHWM is a high-water mark, so the idle figure has to be taken before the upload.
    const long idleKiB = procStatus(server.processId(), "VmHWM:");

    const std::string boundary = "norvbenchboundary";
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zip\"\r\n"
                             "Content-Type: application/zip\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string chunk(kChunk, 'z');
    // Announced as the body length, so it must match the bytes the provider below writes.
    const size_t total = head.size() + kFileBytes + tail.size();

    bool ok = false;
    for (auto _ : state) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_write_timeout(120, 0);
        cli.set_read_timeout(120, 0);
        const auto r = cli.Post(
            "/api/v1/docs", {{"Authorization", "Bearer " + access}}, total,
            [&](size_t offset, size_t length, httplib::DataSink& sink) {
                // Framing, then the file in 1 MiB pieces, then the closing boundary.
                if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                // The offset counts from the start of the body, framing included.
                const size_t inFile = offset - head.size();
                if (inFile < kFileBytes)
                    return sink.write(chunk.data(), std::min({kChunk, kFileBytes - inFile, length}));
                const size_t inTail = inFile - kFileBytes;
                return sink.write(tail.data() + inTail, tail.size() - inTail);
            },
            "multipart/form-data; boundary=" + boundary);
        // An empty result means the transfer itself failed, so it is tested before the status.
        ok = r && r->status == 200 && r->body.find("\"size\":1073741824") != std::string::npos;
        if (!ok)
            state.SkipWithError(r ? ("upload refused: " + r->body.substr(0, 200)).c_str() : "upload failed");
    }
    // Read before terminate(), since the /proc entry goes away with the process.
    const long peakKiB = procStatus(server.processId(), "VmHWM:");
    state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
    state.counters["server_idle_rss_MiB"] = idleKiB / 1024.0;
    state.counters["server_peak_rss_MiB"] = peakKiB / 1024.0;
    std::printf("1 GiB upload %s; server peak RSS %.1f MiB (idle %.1f MiB)\n", ok ? "stored" : "FAILED",
                peakKiB / 1024.0, idleKiB / 1024.0);
    server.terminate();
    server.waitForFinished(15000);
}

// One iteration keeps the peak that of a single upload. Real time is used because the work is
// shared with another process.
BENCHMARK(BM_Upload1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
