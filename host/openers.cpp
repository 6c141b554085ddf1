#include "host/openers.h"

#include "app/notifier.h"

#include "core/url/url.h"
#include "host/file_commands.h"

#include <QDesktopServices>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace norv::host {

namespace {

// Long enough for xdg-open to find and start a browser on a loaded machine; short enough that a browser
// which keeps xdg-open waiting does not hold the caller for long.
constexpr int kLauncherVerdictMs = 5000;

bool hasSpaceOrControl(const QString& text) {
    for (const QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control) return true;
    }
    return false;
}

// The host without the brackets of an IPv6 literal, as QHostAddress reads it.
QString bareHost(const QString& host) {
    if (host.startsWith(u'[') && host.endsWith(u']')) return host.mid(1, host.size() - 2);
    return host;
}

bool isIpAddress(const QString& host) {
    return !QHostAddress(bareHost(host)).isNull();
}

bool isLoopback(const QString& host) {
    if (host == QLatin1String("localhost")) return true;
    const QHostAddress address(bareHost(host));
    return !address.isNull() && address.isLoopback();
}

bool isSignInPath(const QString& path) {
    return path == QLatin1String("/login") || path == QLatin1String("/signup") ||
           path.startsWith(QLatin1String("/login/"));
}

QString lastLine(const QByteArray& output) {
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return QString::fromLocal8Bit(lines.isEmpty() ? QByteArray() : lines.last().trimmed()).left(300);
}

} // namespace

QString checkSharePageUrl(const QString& url) {
    const auto refuse = [] {
        failHost(host_reason::openLinkRefused, QStringLiteral("only http and https addresses are opened"));
    };
    const QString lower = url.toLower();
    if (!lower.startsWith(QLatin1String("https://")) && !lower.startsWith(QLatin1String("http://"))) refuse();
    // The parser would drop surrounding white space and tabs or newlines inside; an address that needs
    // such cleaning is not what the interface meant to open.
    if (hasSpaceOrControl(url)) refuse();
    const auto parsed = core::url::parse(url);
    if (!parsed || (parsed->scheme != QLatin1String("http") && parsed->scheme != QLatin1String("https")) ||
        parsed->hostname().isEmpty())
        refuse();
    return parsed->href();
}

QString checkAuthUrl(const QString& url, const QString& consoleOrigin) {
    const auto console = core::url::parse(consoleOrigin);
    // The text names the origin the interface may open, in its usual form (no trailing slash).
    const QString origin = console ? console->origin() : consoleOrigin;
    const auto refuse = [&origin] {
        failHost(host_reason::openAuthRefused,
                 QStringLiteral("only the sign-in entry of %1 is opened").arg(origin),
                 {{QStringLiteral("origin"), origin}});
    };
    if (!console || (console->scheme != QLatin1String("https") &&
                     !(console->scheme == QLatin1String("http") && isLoopback(console->hostname()))))
        refuse();

    if (hasSpaceOrControl(url)) refuse();
    const auto parsed = core::url::parse(url);
    if (!parsed || parsed->scheme != console->scheme) refuse();
    if (!parsed->username.isEmpty() || !parsed->password.isEmpty()) refuse();
    const QString host = parsed->hostname();
    const QString expected = console->hostname();
    const bool hostMatches =
        host == expected || (!isIpAddress(expected) && host == QLatin1String("www.") + expected);
    if (!hostMatches || parsed->port != console->port) refuse();
    if (parsed->hasOpaquePath() || !isSignInPath(parsed->pathname())) refuse();
    return parsed->href();
}

QCoro::Task<std::optional<BrowserFailure>> openInBrowser(QString url) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // QDesktopServices reports success as soon as xdg-open starts (and nothing at all on the offscreen
    // platform); its exit status is what tells whether a browser took the address.
    auto* process = new QProcess();
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({url});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    QPointer<QProcess> guard(process);
    process->start();

    // Both outcomes end in NotRunning: a launcher that could not start, and one that ran to its end.
    // The wait is woken by each change of state and once when the verdict time is up. (The state
    // signal is taken with its one public argument only: a slot that takes the signal's private tag
    // too is called with a null reference for it.)
    app::Notifier changed;
    QObject::connect(process, &QProcess::stateChanged, &changed, [&changed](QProcess::ProcessState) { changed.notify(); });
    QTimer verdictTimer;
    verdictTimer.setSingleShot(true);
    QObject::connect(&verdictTimer, &QTimer::timeout, &changed, [&changed] { changed.notify(); });
    verdictTimer.start(kLauncherVerdictMs);
    while (guard && guard->state() != QProcess::NotRunning && verdictTimer.isActive()) {
        auto changeTask = changed.wait();
        co_await changeTask;
    }
    if (!guard) co_return std::nullopt;
    if (guard->state() != QProcess::NotRunning) {
        // A browser has it and keeps the launcher waiting; the process object goes when it ends.
        QObject::connect(guard.data(), &QProcess::finished, guard.data(), &QObject::deleteLater);
        co_return std::nullopt;
    }
    guard->deleteLater();
    std::optional<BrowserFailure> failure;
    if (guard->error() == QProcess::FailedToStart)
        failure = BrowserFailure{host_cause::noLauncher, guard->errorString()};
    else if (guard->exitStatus() != QProcess::NormalExit)
        failure = BrowserFailure{host_cause::launcherFailed, QStringLiteral("xdg-open crashed")};
    else if (guard->exitCode() != 0) {
        const QString said = lastLine(guard->readAllStandardError());
        failure = BrowserFailure{
            host_cause::launcherFailed,
            said.isEmpty() ? QStringLiteral("xdg-open exited with status %1").arg(guard->exitCode()) : said};
    }
    co_return failure;
#else
    std::optional<BrowserFailure> failure;
    if (!QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)))
        failure = BrowserFailure{host_cause::launcherFailed,
                                 QStringLiteral("the system could not open the address")};
    co_return failure;
#endif
}

} // namespace norv::host
