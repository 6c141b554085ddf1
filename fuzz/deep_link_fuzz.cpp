// Deep links as the operating system hands them over, through the application's own start-up and
// routing: the sign-in callback handler first, then the shell's routes to the records or a pre-filled
// compose page. The sign-in callback parser and the shown form of a link are checked on their own too.
#include "app/app_context.h"
#include "app/browser_auth.h"
#include "app/shell.h"
#include "core/sealer.h"
#include "fuzz/fuzz_support.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

using namespace norv;
using norv::fuzz::require;

namespace {

[[noreturn]] void unavailable() {
    throw core::NorvShareError(app::kHostErrorCode, QStringLiteral("not available while fuzzing"));
}

// A host without files, dialogs or a browser: every command that reaches out fails as a host failure.
class NoHost final : public app::HostCommands {
public:
    QString getPlatform() override { return QStringLiteral("linux"); }
    app::FileMeta statFile(const QString&) override { unavailable(); }
    QByteArray readFileChunk(const QString&, std::uint64_t, std::uint64_t) override { unavailable(); }
    QString saveFile(const QString&, const QByteArray&) override { unavailable(); }
    QCoro::Task<QList<app::PickedFile>> pickFiles() override { co_return {}; }
    QCoro::Task<std::optional<QString>> pickSavePath(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> confirm(app::ConfirmRequest) override { co_return false; }
    QCoro::Task<> openSharePage(QString) override { co_return; }
    QCoro::Task<> openAuthUrl(QString) override { co_return; }
    void setAppLocale(const QString&) override {}
    app::ExtensionStorageStatus extensionStorageStatus() override { return {}; }
    QList<app::ExtensionPendingEntry> extensionPendingScan() override { return {}; }
    QString extensionAppGroupDir() override { return {}; }
    std::optional<QString> extensionRecentUploads() override { return std::nullopt; }
    void extensionPendingRemove(const QString&) override {}
    void extensionPendingFail(const QString&, const QString&, std::int64_t) override {}
    void extensionWriteToken(const app::ExtensionToken&) override {}
    void extensionMarkUploadsBound(const QList<app::ExtensionUploadBindUpdate>&) override {}
};

// Marks sealed values without a keychain; the fuzzer never signs in for real.
class MarkingSealer final : public core::SecretSealer {
public:
    QString seal(const QString& plain) override { return QStringLiteral("sealed:") + plain; }
    QString unseal(const QString& text) override { return isSealed(text) ? text.mid(7) : text; }
    bool isSealed(const QString& text) const override { return text.startsWith(QStringLiteral("sealed:")); }
};

void pumpUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct Application {
    QTemporaryDir dir;
    NoHost host;
    std::unique_ptr<app::AppContext> context;

    Application() {
        app::AppContextOptions options;
        options.dataDir = dir.path();
        options.systemLanguage = QStringLiteral("en-US");
        options.openSealer = [](QString) -> QCoro::Task<std::shared_ptr<core::SecretSealer>> {
            co_return std::make_shared<MarkingSealer>();
        };
        context = std::make_unique<app::AppContext>(host, options);
        context->start();
        // Links are delivered once start-up has subscribed: wait until one has come through.
        app::Shell* shell = context->shell();
        pumpUntil([shell] { return shell->started(); }, 30'000);
        for (int attempt = 0; attempt < 300 && shell->composeText() != QLatin1String("ready"); ++attempt) {
            Q_EMIT host.deepLinkReceived(QStringLiteral("norvshare://compose?text=ready"));
            pumpUntil([shell] { return shell->composeText() == QLatin1String("ready"); }, 100);
        }
        require(shell->composeText() == QLatin1String("ready"), "start-up delivers deep links");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QGuiApplication* gui = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "deep_link_fuzz";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)gui;
    static Application* application = new Application();
    const QString raw = fuzz::textOf(data, size);

    if (const auto callback = app::parseAuthCallback(raw)) {
        (void)app::isAcceptableToken(callback->accessToken);
        if (callback->refreshToken) (void)app::isAcceptableToken(*callback->refreshToken);
    }
    const QString shown = app::deepLinkForDisplay(raw);
    require(shown.size() <= 104, "a shown link is cut to about 100 characters", shown);
    require(!shown.contains(QLatin1Char('?')) && !shown.contains(QLatin1Char('#')),
            "a shown link has no query or fragment", shown);
    require(app::shellRoutes().contains(app::resolveRoute(raw)), "every path resolves to a page");

    // Through the running application: the shell ends on one of its pages and never loses typed text.
    app::Shell* shell = application->context->shell();
    shell->setComposeText(QStringLiteral("typed"));
    Q_EMIT application->host.deepLinkReceived(raw);
    for (int round = 0; round < 20; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    require(app::shellRoutes().contains(shell->route()), "the shell shows one of its pages", shell->route());
    require(shell->composeText() == QLatin1String("typed"), "a link never replaces typed text", shell->composeText());
    return 0;
}
