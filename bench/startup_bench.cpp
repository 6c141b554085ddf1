// Start-up of the real window against a bare Qt Quick window: time from starting the process to its
// first frame, and resident memory once idle, both programs started as processes in the same run,
// alternating, medians of several runs. Two cases for our side: an empty data folder, and one with 200
// local records and 50 queued drafts. Also counts how often each process wakes up while idle (a timer
// that fires with nothing to do shows up there). The first frame is cheap to measure and noisy on a busy
// machine, so besides the full runs (first frame, then idling) there are quick runs that end each process at
// its first frame; the first-frame medians take both.
//
//   startup_bench --app PATH --peer PATH [--work DIR] [--runs N] [--frame-runs M]
//
// Prints: startup ratio=R peak_rss_mib=M peer_rss_mib=P idle_rss_mib=I peer_idle_rss_mib=J idle_wakeups=W
// peer_idle_wakeups=V   (R = peer's first-frame time / ours; wake-ups counted over 2 s of idling)
#include "app/offline_queue.h"
#include "core/local_kv_store.h"
#include "core/local_records.h"

#include "bench/proc_status.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample {
    double firstFrameMs = -1;
    double rssMib = 0;
    double peakMib = 0;
    long idleWakeups = 0;
};

Sample measure(const QString& program, const QString& dataDir, const QString& home, bool idle = true) {
    Sample sample;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    env.insert(QStringLiteral("NORV_SHARE_DATA_DIR"), dataDir);
    env.insert(QStringLiteral("NORV_SHARE_REPORT_FIRST_FRAME"), QStringLiteral("1"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    process.setProcessEnvironment(env);
    const qint64 startedAt = QDateTime::currentMSecsSinceEpoch();
    process.start(program, {});
    if (!process.waitForStarted(10000)) return sample;
    QDeadlineTimer deadline(30000);
    QByteArray out;
    while (!out.contains('\n') && !deadline.hasExpired()) {
        process.waitForReadyRead(20);
        out += process.readAllStandardOutput();
    }
    const QList<QByteArray> words = out.trimmed().split(' ');
    if (words.size() == 2 && words[0] == "first-frame") sample.firstFrameMs = double(words[1].toLongLong() - startedAt);
    if (!idle) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
        return sample;
    }
    // Let start-up work finish and the text cursor come to rest (it blinks for ten seconds after the
    // last input, as desktop toolkits do), then watch an idle stretch.
    QThread::msleep(11000);
    const qint64 pid = process.processId();
    const long before = procStatus(pid, "voluntary_ctxt_switches:") + procStatus(pid, "nonvoluntary_ctxt_switches:");
    QThread::msleep(2000);
    const long after = procStatus(pid, "voluntary_ctxt_switches:") + procStatus(pid, "nonvoluntary_ctxt_switches:");
    sample.idleWakeups = after - before;
    sample.rssMib = procStatus(pid, "VmRSS:") / 1024.0;
    sample.peakMib = procStatus(pid, "VmHWM:") / 1024.0;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
    }
    return sample;
}

// One round: the bare window, ours with an empty data folder and ours with the seeded one. The order turns
// with each round: a program started right after another has ended comes up measurably slower on some
// machines, and a fixed order would always hand that to the same one.
struct Round {
    Sample peer, empty, seeded;
};
Round measureRound(int round, const QString& peerPath, const QString& appPath, const QString& emptyDir,
                   const QString& seededDir, const QString& home, bool idle) {
    Round r;
    for (int i = 0; i < 3; ++i) {
        switch ((round + i) % 3) {
        case 0: r.peer = measure(peerPath, emptyDir + QStringLiteral("-peer"), home, idle); break;
        case 1: r.empty = measure(appPath, emptyDir, home, idle); break;
        default: r.seeded = measure(appPath, seededDir, home, idle); break;
        }
    }
    return r;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// 200 local records and 50 queued drafts, written as the app and the CLI write them.
void seed(const QString& dataDir) {
    auto store = std::make_shared<norv::core::LocalKeyValueStore>(dataDir);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 200; ++i) {
        norv::core::LocalShareRecord r;
        r.slug = QStringLiteral("s%1").arg(i, 4, 10, QLatin1Char('0'));
        r.kind = i % 3 ? QStringLiteral("doc") : QStringLiteral("link");
        r.title = QStringLiteral("Record %1").arg(i);
        r.shortUrl = QStringLiteral("http://127.0.0.1:8787/") + r.slug;
        r.createdAt = now - i * 60'000;
        r.expiresAt = now + 86'400'000;
        r.anonymous = false;
        r.claimState = QStringLiteral("bound");
        r.consoleUrl = QStringLiteral("http://127.0.0.1:8787/console/docs");
        r.scope = QStringLiteral("unknown");
        store->set(QStringLiteral("norv-share:norv-share:local-record:%1:%2").arg(r.kind, r.slug),
                   QString::fromUtf8(QJsonDocument(r.toJson()).toJson(QJsonDocument::Compact)));
    }
    norv::app::OfflineQueue queue(store, [] { return std::shared_ptr<norv::core::SecretSealer>(); });
    for (int i = 0; i < 50; ++i) {
        norv::app::ShareDraft draft;
        draft.clientShareId = QStringLiteral("draft-%1").arg(i);
        draft.createdAt = now - i * 1000;
        draft.text = QStringLiteral("Queued draft %1").arg(i);
        draft.files.append({QStringLiteral("/tmp/file-%1.txt").arg(i), QStringLiteral("file-%1.txt").arg(i), 1024, QString()});
        queue.enqueueQueued(draft);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString appPath, peerPath, work = QDir::tempPath();
    int runs = 7;
    int frameRuns = 14;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--app")) appPath = args[i + 1];
        else if (args[i] == QLatin1String("--peer")) peerPath = args[i + 1];
        else if (args[i] == QLatin1String("--work")) work = args[i + 1];
        else if (args[i] == QLatin1String("--runs")) runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--frame-runs")) frameRuns = std::max(0, args[i + 1].toInt());
    }
    if (appPath.isEmpty() || peerPath.isEmpty()) {
        std::fprintf(stderr, "usage: startup_bench --app PATH --peer PATH [--work DIR] [--runs N] [--frame-runs M]\n");
        return 2;
    }
    QTemporaryDir root(work + QStringLiteral("/norv-startup-XXXXXX"));
    const QString home = root.path() + QStringLiteral("/home");
    QDir().mkpath(home + QStringLiteral("/run"));
    QFile::setPermissions(home + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString seeded = root.path() + QStringLiteral("/seeded");
    seed(seeded);

    std::vector<double> ours, oursSeeded, peer, oursPeak, peerPeak, oursIdle, peerIdle, seededPeak, oursRss, peerRss;
    // The full runs first, then the quick ones (first frame only).
    for (int run = 0; run < runs + frameRuns; ++run) {
        const bool full = run < runs;
        const QString empty = root.path() + (full ? QStringLiteral("/empty-%1") : QStringLiteral("/frame-%1")).arg(run);
        const auto [p, a, s] = measureRound(run, peerPath, appPath, empty, seeded, home, full);
        if (a.firstFrameMs < 0 || p.firstFrameMs < 0 || s.firstFrameMs < 0) {
            std::fprintf(stderr, "startup_bench: a program did not report its first frame\n");
            return 1;
        }
        ours.push_back(a.firstFrameMs);
        oursSeeded.push_back(s.firstFrameMs);
        peer.push_back(p.firstFrameMs);
        if (!full) {
            std::fprintf(stderr, "quick run %d: first frame ours %.0f ms (seeded %.0f ms), bare %.0f ms\n", run - runs + 1,
                         a.firstFrameMs, s.firstFrameMs, p.firstFrameMs);
            continue;
        }
        oursPeak.push_back(a.peakMib);
        seededPeak.push_back(s.peakMib);
        peerPeak.push_back(p.peakMib);
        oursIdle.push_back(double(a.idleWakeups));
        oursRss.push_back(a.rssMib);
        peerRss.push_back(p.rssMib);
        peerIdle.push_back(double(p.idleWakeups));
        std::fprintf(stderr, "run %d: first frame ours %.0f ms (seeded %.0f ms), bare %.0f ms; peak ours %.1f MiB (seeded %.1f), bare %.1f MiB; idle RSS ours %.1f MiB, bare %.1f MiB; idle wake-ups in 2 s ours %ld, bare %ld\n",
                     run + 1, a.firstFrameMs, s.firstFrameMs, p.firstFrameMs, a.peakMib, s.peakMib, p.peakMib, a.rssMib,
                     p.rssMib, a.idleWakeups, p.idleWakeups);
    }
    std::fprintf(stderr, "medians: first frame ours %.0f ms, seeded %.0f ms, bare %.0f ms; peak seeded %.1f MiB; idle wake-ups ours %.0f, bare %.0f\n",
                 median(ours), median(oursSeeded), median(peer), median(seededPeak), median(oursIdle), median(peerIdle));
    std::printf("startup ratio=%.2f peak_rss_mib=%.1f peer_rss_mib=%.1f idle_rss_mib=%.1f peer_idle_rss_mib=%.1f "
                "idle_wakeups=%.0f peer_idle_wakeups=%.0f\n",
                median(peer) / median(ours), median(oursPeak), median(peerPeak), median(oursRss), median(peerRss),
                median(oursIdle), median(peerIdle));
    std::printf("startup_seeded ratio=%.2f peak_rss_mib=%.1f peer_rss_mib=%.1f\n", median(peer) / median(oursSeeded),
                median(seededPeak), median(peerPeak));
    return 0;
}
