#pragma once
// One running instance per user and data folder. The first start holds a lock file and listens on a
// local socket; a later start hands its argument list and working directory to it and ends. The socket
// lives in a folder only the user can enter, under a name made from the app id and the data folder, so
// two users or two data folders never meet and nobody else can receive a forwarded sign-in link.
#include "core/folder_lock.h"

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace norv::host {

// The deep link a second start forwards: the first argument of at least 12 characters that begins with
// "norvshare://" (exactly, case-sensitive), unchanged.
std::optional<QString> forwardedDeepLink(const QStringList& arguments);

// The files a start was asked to open ("Open with"): the arguments after the program path that are not
// options (after "--" every argument counts) and not links, resolved against workingDirectory; file://
// URLs count as their local path. Only existing regular files are kept, in order; the arguments that
// name no regular file are added to missing, as given.
QStringList openWithPaths(const QStringList& arguments, const QString& workingDirectory,
                          QStringList* missing = nullptr);

// Takes norvshare:// arguments out of the memory other local users read a process's command line from
// (/proc/<pid>/cmdline): a sign-in link may carry tokens in its fragment. Each such argument's bytes are
// overwritten in place, and argv then points at a private copy, so the program itself still sees it.
// Call it first thing in main(), before anything reads argv; what it cannot help is the moment between
// the start of the process and that call.
void hideDeepLinkArguments(int argc, char** argv);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        Primary,   // this process is the instance; messageReceived reports later starts
        Forwarded, // the running instance took the arguments; this process should end with status 0
        Failed,    // neither (see errorString()); this process must not run as a second instance
    };

    // A hand-over larger than this is refused on both sides.
    static constexpr qint64 kMaxMessageBytes = 1 << 20;

    // dataDir is the application-data folder; it is created (owner-only) when missing.
    SingleInstance(QString appId, QString dataDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the instance, or hands arguments and workingDirectory to the one that runs. A start that
    // finds the lock held keeps trying to reach the instance for up to waitMs (it may be starting up) and
    // takes over only if the lock's holder is gone. Blocking: call it before any window exists.
    Role start(const QStringList& arguments, const QString& workingDirectory, int waitMs = 5000);

    QString errorString() const { return m_error; }
    QString socketPath() const { return m_socketPath; }
    QString lockPath() const { return m_lockPath; }

Q_SIGNALS:
    // A later start's argument list (program path first) and working directory, on the UI thread.
    void messageReceived(const QStringList& arguments, const QString& workingDirectory);

private:
    bool preparePaths();
    // Where the socket is when neither the runtime folder nor the data folder leaves room for its name:
    // the private folder the instance named in the data folder, and the instance's making of it.
    QString namedFolder() const;
    bool makeNamedFolder();
    bool listen();
    enum class Send { Delivered, NoAnswer, Refused };
    Send send(const QByteArray& message, int timeoutMs);
    void acceptConnection();

    QString m_appId;
    QString m_dataDir;
    QString m_socketPath;
    QString m_socketName;
    QString m_folderNotePath; // set when the socket's folder is named in the data folder
    QString m_lockPath;
    QString m_error;
    std::unique_ptr<core::FolderLock> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace norv::host
