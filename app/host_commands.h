#pragma once
// The host command set: everything the application reaches outside itself (files, dialogs, the system
// browser, the tray's language) goes through this interface. The desktop executable implements it with
// Qt (host/); tests use the desktop implementation wherever they can and a fake only for dialogs.
//
// Failures are core::NorvShareError with code kHostErrorCode and the host's fixed text as message;
// callers show that text as it stands.
#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace norv::app {

inline const QString kHostErrorCode = QStringLiteral("host_error");

// "windows", "macos" or "linux": the system this program was built for.
inline QString builtPlatform() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

// One ranged read is capped at 64 MiB.
inline constexpr std::uint64_t kMaxChunkBytes = 67'108'864;

struct FileMeta {
    QString name;
    std::uint64_t size = 0;
};

struct PickedFile {
    QString path;
    QString name;
    std::uint64_t size = 0;
};

struct ExtensionStorageStatus {
    bool available = false;
    std::optional<QString> location;
    std::optional<QString> reason;
};

struct ExtensionPendingEntry {
    QString id;
    QString dir;
    QString shareJsonPath; // share_json_path on the wire
    QString shareJson;     // share_json on the wire
};

struct ExtensionUploadBindUpdate {
    QString shareId;
    std::optional<std::int64_t> boundAtMs;
    std::optional<QString> bindError;
};

struct ExtensionToken {
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    std::optional<std::int64_t> expiresAt;
    std::optional<QString> userId;
};

// The yes/no prompt before a destructive action. Texts are shown as plain text; Cancel is the
// default button and Escape answers it.
struct ConfirmRequest {
    QString title;
    QString text;
    QString okText;
    QString cancelText;
};

class HostCommands : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HostCommands() override = default;

    // "windows", "macos" or "linux": the system the host was built for.
    virtual QString getPlatform() = 0;
    // FileMeta of the resolved path.
    virtual FileMeta statFile(const QString& path) = 0;
    // The bytes [start, end), clamped to the file.
    virtual QByteArray readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end) = 0;
    // Writes the whole file (atomically: a failed write leaves an existing file as it was); answers the
    // path as given.
    virtual QString saveFile(const QString& path, const QByteArray& contents) = 0;
    // Dialogs never run a nested event loop: they are opened and awaited.
    virtual QCoro::Task<QList<PickedFile>> pickFiles() = 0;
    virtual QCoro::Task<std::optional<QString>> pickSavePath(QString defaultName) = 0;
    virtual QCoro::Task<bool> confirm(ConfirmRequest request) = 0;
    // Open a share page (http/https only) or the service's sign-in page (the sign-in gate) in the
    // system browser; a browser that fails to start is a failure.
    virtual QCoro::Task<> openSharePage(QString url) = 0;
    virtual QCoro::Task<> openAuthUrl(QString url) = 0;
    // The web console whose sign-in page openAuthUrl may open (it follows the chosen service).
    virtual void setConsoleOrigin(const QString& origin) { (void)origin; }
    // Tray labels, tray tooltip and window title follow the interface language.
    virtual void setAppLocale(const QString& locale) = 0;

    // The share-extension container exists only on macOS; elsewhere these answer "unavailable",
    // empty, or do nothing.
    virtual ExtensionStorageStatus extensionStorageStatus() = 0;
    virtual QList<ExtensionPendingEntry> extensionPendingScan() = 0;
    virtual QString extensionAppGroupDir() = 0;
    virtual std::optional<QString> extensionRecentUploads() = 0;
    virtual void extensionPendingRemove(const QString& id) = 0;
    virtual void extensionPendingFail(const QString& id, const QString& error, std::int64_t attempts) = 0;
    virtual void extensionWriteToken(const ExtensionToken& token) = 0;
    virtual void extensionMarkUploadsBound(const QList<ExtensionUploadBindUpdate>& updates) = 0;

Q_SIGNALS:
    // A norvshare:// link handed over by a second start (verbatim) or delivered by the system.
    void deepLinkReceived(const QString& link);
    // The tray's "New share".
    void composeRequested();
    // "norv-share --sign-in": start a browser sign-in (from a desktop action or a script).
    void signInRequested();
    // Local files dropped on the window, or handed over by "Open with" / a second start with paths.
    void filesDropped(const QStringList& paths, std::optional<QPointF> position);
    // A drag carrying local files is over the window (true) or no longer (false).
    void fileDragChanged(bool active);
};

} // namespace norv::app
