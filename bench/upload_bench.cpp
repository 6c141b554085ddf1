// Publishing one large file as a document to a loopback server: our streamed upload against
// curl -F file=@... to the same server, in the same run.
//
//   upload_bench [--work DIR] [--mib N] [--runs N]
//
// Prints "upload_doc ratio=R peak_rss_mib=M": R = our throughput / curl's (median of the runs),
// M = peak resident memory of the process that uploads (a child running only our client).
#include "core/api.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTextStream>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace norv::core;

namespace {

// Sent for each upload whatever its length, so the size of 0 in it says nothing about the bytes
// received.
const char* kAnswer = R"({"success":true,"result":{"doc":{"uid":"u","id":"d","slug":"s","filename":"big.pdf","r2_key":"k",
 "content_type":"application/pdf","size":0,"ctime":1,"mtime":1,"exp_days":1,"max_downloads":0,"download_count":0,
 "disable_download":false,"burn_after_reading":false,"view_count":0}}})";

// Reads the calling process's own high-water mark: "VmHWM: 20480 kB" loses its six-character
// label, and 20480 KiB becomes 20.0 MiB. Gives -1 when the file or the line is not there.
double peakRssMib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// The strings are taken by value so that the coroutine owns them across its suspensions; ok is a
// plain pointer and must outlive the task.
QCoro::Task<> uploadOnce(QString base, QString path, bool* ok) {
    NorvApiConfig config;
    config.apiBase = base;
    config.tokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("bench"); };
    NorvApi api(config);
    DocFile file{QStringLiteral("big.pdf"), QStringLiteral("application/pdf"), FileSource::open(path, "application/pdf")};
    try {
        auto pending = api.createDoc(file, DocMetadata{});
        co_await pending;
        *ok = true;
    } catch (const NorvShareError& e) {
        // The cause is held as an exception pointer, so rethrowing it is the way to its text. It
        // stays empty when there is no cause.
        std::string cause;
        try {
            if (e.cause()) std::rethrow_exception(e.cause());
        } catch (const std::exception& inner) {
            cause = inner.what();
        }
        std::fprintf(stderr, "upload failed: %s %s\n", e.what(), cause.c_str());
        *ok = false;
    }
}

// Child mode: one upload, then the elapsed seconds and the peak memory on standard output.
int runClient(const QString& base, const QString& path) {
    bool ok = false;
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    auto task = uploadOnce(base, path, &ok);
    // Ends the loop after a failed upload too, because uploadOnce turns a NorvShareError into ok =
    // false and completes normally.
    task.then([&loop] { loop.quit(); });
    loop.exec();
    const double seconds = timer.elapsed() / 1000.0;
    // The parent splits this line at the space, so it must stay two numbers and the only standard
    // output. The time is taken inside the child and leaves out process start-up.
    std::printf("%f %f\n", seconds, peakRssMib());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The parent starts this same executable again with these arguments; the count of 4 includes
    // the program name.
    if (args.size() == 4 && args[1] == "--client") return runClient(args[2], args[3]);

    QString work = QDir::tempPath();
    qint64 mib = 1024;
    int runs = 3;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--work") work = args[i + 1];
        else if (args[i] == "--mib") mib = args[i + 1].toLongLong();
        else if (args[i] == "--runs") runs = args[i + 1].toInt();
    }

    // The file, made once.
    const QString path = QDir(work).filePath(QStringLiteral("norv-upload-bench-%1.bin").arg(mib));
    // A missing file has size 0 here and so gets written; one of the right size from an earlier
    // run is used again.
    if (QFileInfo(path).size() != mib * 1024 * 1024) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        QByteArray chunk(8 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < mib * 1024 * 1024; written += chunk.size()) {
            // fillRange counts 32-bit words, not bytes: 8 MiB is 2097152 of them.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
            f.write(chunk);
        }
    }

    // A loopback sink that reads every body to its end and answers as the service does.
    httplib::Server server;
    std::atomic<std::int64_t> received{0};
    server.Post("/api/v1/docs", [&received](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        std::int64_t total = 0;
        // Counts the bytes and drops them, so the sink adds no disk work or growing memory to
        // either side. Returning true keeps the reader going.
        const auto count = [&total](const char*, size_t n) {
            total += static_cast<std::int64_t>(n);
            return true;
        };
        // A multipart body needs a callback for each part's header besides the one for its
        // content.
        if (req.is_multipart_form_data()) reader([](const httplib::MultipartFormData&) { return true; }, count);
        else reader(count);
        received = total;
        res.set_content(kAnswer, "application/json");
    });
    // Leaves --mib alone to decide how large a body may be.
    server.set_payload_max_length(std::numeric_limits<size_t>::max());
    // Binding here, before the thread starts listening, makes the port known in time for the URL
    // given to the clients.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&server] { server.listen_after_bind(); });
    const QString base = QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port);

    // Returns the seconds the program itself printed, not a time measured here, or -1 when it
    // exits with an error. Its error output is passed through, which keeps standard output clean
    // for parsing.
    auto timeCommand = [](const QString& program, const QStringList& arguments, double* rss) -> double {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(program, arguments);
        p.waitForFinished(-1);
        const QList<QByteArray> out = p.readAllStandardOutput().trimmed().split(' ');
        if (p.exitCode() != 0) {
            std::fprintf(stderr, "%s exited with %d\n", qPrintable(program), p.exitCode());
            return -1;
        }
        // Keeps the highest peak over the runs, not a median. curl prints a single field and
        // passes no pointer.
        if (rss && out.size() == 2) *rss = std::max(*rss, out[1].toDouble());
        return out.value(0).toDouble();
    };
    std::vector<double> ours, peers;
    double rss = 0;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(timeCommand(app.applicationFilePath(), {"--client", base, path}, &rss));
        // The reply goes to /dev/null so that time_total is all curl prints. The empty "Expect:"
        // drops the header with which curl would wait for a go-ahead before a large body.
        peers.push_back(timeCommand("curl", {"-s", "-o", "/dev/null", "-w", "%{time_total}", "-H", "Expect:", "-F",
                                             "file=@" + path + ";type=application/pdf", base + "/docs"},
                                    nullptr));
    }
    // listen_after_bind() returns only once the server is stopped, so join() has to come second.
    // Both precede the early return below, as destroying a joinable thread ends the program.
    server.stop();
    thread.join();
    // Checked before sorting, where a -1 would pass for the fastest run.
    if (std::find(ours.begin(), ours.end(), -1.0) != ours.end() || std::find(peers.begin(), peers.end(), -1.0) != peers.end()) {
        std::fprintf(stderr, "upload_bench: a run failed\n");
        return 1;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peers.begin(), peers.end());
    // With 3 runs this is index 1, the middle one; with 4 it is index 2, the slower of the two
    // middle ones.
    const double ourSeconds = ours[ours.size() / 2];
    const double peerSeconds = peers[peers.size() / 2];
    std::fprintf(stderr, "upload_doc: %lld MiB, ours %.3f s, curl %.3f s (medians of %d)\n", static_cast<long long>(mib),
                 ourSeconds, peerSeconds, runs);
    // Both sides send the same file, so the inverse ratio of the times is the ratio of
    // throughputs: curl at 3.0 s and ours at 2.5 s give 1.20.
    std::printf("upload_doc ratio=%.2f peak_rss_mib=%.1f\n", peerSeconds / ourSeconds, rss);
    return 0;
}
