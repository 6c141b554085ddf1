#include "host/single_instance.h"

#include "core/data_dir.h"
#include "core/error.h"
#include "host/identity.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norv::host {

namespace {

// Acknowledgement the instance sends once it has taken a hand-over.
constexpr char kAck = '\x01';
// A connection that has not delivered its message by then is dropped.
constexpr int kConnectionLimitMs = 10'000;
// A local socket address (sun_path) holds at most 107 bytes on Linux; keep a margin.
constexpr qsizetype kMaxSocketPathBytes = 100;

QByteArray encodeMessage(const QStringList& arguments, const QString& workingDirectory) {
    const QJsonObject object{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                             {QStringLiteral("workingDirectory"), workingDirectory}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool decodeMessage(const QByteArray& payload, QStringList* arguments, QString* workingDirectory) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    const QJsonValue args = object.value(QStringLiteral("arguments"));
    const QJsonValue cwd = object.value(QStringLiteral("workingDirectory"));
    if (!args.isArray() || !cwd.isString()) return false;
    arguments->clear();
    for (const QJsonValue& value : args.toArray()) {
        if (!value.isString()) return false;
        arguments->append(value.toString());
    }
    *workingDirectory = cwd.toString();
    return true;
}

#ifdef Q_OS_UNIX
// A folder that only this user can enter: created with mode 0700 when missing; an existing one must be a
// real folder (not a link) owned by the user, and loses any group or other access when it is.
bool ensurePrivateFolder(const QString& path, bool mayTighten, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        if (errno != ENOENT || ::mkdir(native.constData(), 0700) != 0 ||
            ::lstat(native.constData(), &info) != 0) {
            *error = QStringLiteral("cannot create %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 is not a folder of this user").arg(path);
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        if (!mayTighten || ::chmod(native.constData(), 0700) != 0) {
            *error = QStringLiteral("%1 is open to other users").arg(path);
            return false;
        }
    }
    return true;
}

// Whether path is a folder (not a link) of this user that nobody else can enter; nothing is changed.
bool isPrivateFolder(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}
#endif

} // namespace

std::optional<QString> forwardedDeepLink(const QStringList& arguments) {
    const QString prefix = urlScheme() + QStringLiteral("://");
    for (const QString& argument : arguments) {
        if (argument.size() >= 12 && argument.startsWith(prefix, Qt::CaseSensitive)) return argument;
    }
    return std::nullopt;
}

QStringList openWithPaths(const QStringList& arguments, const QString& workingDirectory, QStringList* missing) {
    static const QRegularExpression urlLike(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+://"));
    const QString schemePrefix = urlScheme() + QLatin1Char(':');
    QStringList paths;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument.isEmpty()) continue;
        if (!optionsEnded) {
            if (argument == QLatin1String("--")) {
                optionsEnded = true;
                continue;
            }
            if (argument.startsWith(QLatin1Char('-'))) continue;
        }
        QString path = argument;
        if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl url(argument);
            if (!url.isLocalFile()) continue;
            path = url.toLocalFile();
        } else if (argument.startsWith(schemePrefix, Qt::CaseInsensitive) ||
                   urlLike.match(argument).hasMatch()) {
            continue;
        }
        if (QDir::isRelativePath(path)) {
            // Relative to the sender's folder; without one there is nothing sound to resolve against.
            if (workingDirectory.isEmpty() || QDir::isRelativePath(workingDirectory)) continue;
            path = QDir(workingDirectory).absoluteFilePath(path);
        }
        path = QDir::cleanPath(path);
        if (QFileInfo(path).isFile())
            paths.append(path);
        else if (missing)
            missing->append(argument);
    }
    return paths;
}

void hideDeepLinkArguments(int argc, char** argv) {
    const QByteArray prefix = urlScheme().toUtf8() + ':';
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || ::strncasecmp(argv[i], prefix.constData(), size_t(prefix.size())) != 0) continue;
        const size_t length = std::strlen(argv[i]);
        // Never freed: the arguments live as long as the process.
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) continue;
        std::memcpy(copy, argv[i], length + 1);
        // Not a plain memset, which a compiler may drop as a store nobody reads.
        volatile char* bytes = argv[i];
        for (size_t k = 0; k < length; ++k)
            bytes[k] = '\0';
        argv[i] = copy;
    }
}

SingleInstance::SingleInstance(QString appId, QString dataDir, QObject* parent)
    : QObject(parent), m_appId(std::move(appId)), m_dataDir(std::move(dataDir)) {}

SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->close();
        // Nobody else may take the address while we still hold the lock; remove it before letting go.
        QLocalServer::removeServer(m_socketPath);
    }
}

bool SingleInstance::preparePaths() {
    QString canonical;
    try {
        canonical = QFileInfo(core::ensureDataDir(m_dataDir)).canonicalFilePath();
    } catch (const core::NorvShareError& error) {
        m_error = error.message();
        return false;
    }
    if (canonical.isEmpty()) {
        m_error = QStringLiteral("cannot resolve the data folder %1").arg(m_dataDir);
        return false;
    }
    // The lock sits in the data folder itself: every start on that folder finds it, whatever its
    // environment says about runtime folders.
    m_lockPath = canonical + QLatin1Char('/') + m_appId + QStringLiteral(".lock");
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    const QString socketName = m_appId + QLatin1Char('-') + hash + QStringLiteral(".sock");

#ifdef Q_OS_UNIX
    QStringList folders;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        QString ignored;
        if (ensurePrivateFolder(runtime, false, &ignored)) folders.append(runtime);
    }
    folders.append(canonical + QStringLiteral("/run"));
    for (const QString& folder : folders) {
        const QString candidate = folder + QLatin1Char('/') + socketName;
        if (QFile::encodeName(candidate).size() > kMaxSocketPathBytes) continue;
        if (folder != runtime && !ensurePrivateFolder(folder, true, &m_error)) continue;
        m_socketPath = candidate;
        m_error.clear();
        return true;
    }
    // A long home folder makes both too long for a socket address. The instance then makes a folder of
    // a random name in the temporary folder and names it in the data folder, where later starts read
    // it: a fixed name there could be made first by another user, who would keep the app from starting
    // (or, with a folder open to them, receive the links handed over).
    m_socketName = socketName;
    m_folderNotePath = canonical + QLatin1Char('/') + m_appId + QStringLiteral(".socket-folder");
    m_error.clear();
    return true;
#else
    // Named pipes: QLocalServer restricts the pipe to this user with UserAccessOption (see listen()).
    m_socketPath = socketName;
    return true;
#endif
}

SingleInstance::Role SingleInstance::start(const QStringList& arguments, const QString& workingDirectory,
                                           int waitMs) {
    if (!preparePaths()) return Role::Failed;
    // The instance may run for days: the lock ends when its holder is gone, never by age.
    m_lock = std::make_unique<core::FolderLock>(m_lockPath);

    const QByteArray message = encodeMessage(arguments, workingDirectory);
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (m_lock->tryLock()) {
            if (!m_folderNotePath.isEmpty() && !makeNamedFolder())
                logLine(QStringLiteral("later starts cannot reach this instance: %1").arg(m_error));
            else if (!listen())
                logLine(QStringLiteral("later starts cannot reach this instance: %1").arg(m_error));
            return Role::Primary;
        }
        if (!m_lock->errorString().isEmpty()) {
            m_error = m_lock->errorString();
            return Role::Failed;
        }
        if (message.size() > kMaxMessageBytes) {
            m_error =
                QStringLiteral("the arguments are too long to hand over (%1 bytes)").arg(message.size());
            return Role::Failed;
        }
        // The holder runs; it may not be listening yet (it is starting up) or it may have just ended.
        if (!m_folderNotePath.isEmpty()) {
            const QString folder = namedFolder();
            m_socketPath = folder.isEmpty() ? QString() : folder + QLatin1Char('/') + m_socketName;
        }
        switch (m_socketPath.isEmpty() ? Send::NoAnswer
                                       : send(message, int(qMax<qint64>(deadline.remainingTime(), 1000)))) {
        case Send::Delivered:
            return Role::Forwarded;
        case Send::Refused:
            return Role::Failed;
        case Send::NoAnswer:
            break;
        }
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("another instance holds %1 but does not answer").arg(m_lockPath);
            return Role::Failed;
        }
        QThread::msleep(100);
    }
}

QString SingleInstance::namedFolder() const {
#ifdef Q_OS_UNIX
    QFile note(m_folderNotePath);
    if (!note.open(QIODevice::ReadOnly)) return {};
    const QString folder = QString::fromUtf8(note.read(4096)).trimmed();
    // Only a folder that is still this user's own and private, with room for the socket's name.
    if (!QDir::isAbsolutePath(folder) || !isPrivateFolder(folder) ||
        QFile::encodeName(folder + QLatin1Char('/') + m_socketName).size() > kMaxSocketPathBytes)
        return {};
    return folder;
#else
    return {};
#endif
}

bool SingleInstance::makeNamedFolder() {
#ifdef Q_OS_UNIX
    QString folder = namedFolder();
    if (folder.isEmpty()) {
        QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/norv-share-XXXXXX"));
        if (!::mkdtemp(pattern.data())) { // made with mode 0700
            m_error = QStringLiteral("cannot create a private folder in %1: %2")
                          .arg(QDir::tempPath(), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        folder = QFile::decodeName(pattern);
        if (QFile::encodeName(folder + QLatin1Char('/') + m_socketName).size() > kMaxSocketPathBytes) {
            ::rmdir(pattern.constData());
            m_error = QStringLiteral("no folder short enough for the single-instance socket");
            return false;
        }
        // Replaced whole, so that a later start never reads half a name.
        QSaveFile note(m_folderNotePath);
        note.setDirectWriteFallback(false);
        if (!note.open(QIODevice::WriteOnly) || note.write(folder.toUtf8()) < 0 || !note.commit()) {
            ::rmdir(pattern.constData());
            m_error = QStringLiteral("cannot write %1: %2").arg(m_folderNotePath, note.errorString());
            return false;
        }
    }
    m_socketPath = folder + QLatin1Char('/') + m_socketName;
    return true;
#else
    return false;
#endif
}

bool SingleInstance::listen() {
    m_server = std::make_unique<QLocalServer>();
#ifndef Q_OS_UNIX
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
#endif
    // A socket left by an instance that crashed; it is ours to remove because we hold the lock.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        m_error = m_server->errorString();
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    return true;
}

SingleInstance::Send SingleInstance::send(const QByteArray& message, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(qMin(timeoutMs, 1000))) return Send::NoAnswer;

    // Once connected, never try again: the instance may have taken the message already.
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(quint32(message.size()), frame.data());
    frame.append(message);
    socket.write(frame);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeoutMs)) {
            m_error = QStringLiteral("the running instance did not take the arguments: %1")
                          .arg(socket.errorString());
            return Send::Refused;
        }
    }
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(timeoutMs)) {
        m_error = QStringLiteral("the running instance did not confirm the hand-over");
        return Send::Refused;
    }
    if (socket.read(1) != QByteArray(1, kAck)) {
        m_error = QStringLiteral("the running instance refused the hand-over");
        return Send::Refused;
    }
    return Send::Delivered;
}

void SingleInstance::acceptConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kConnectionLimitMs, socket, [socket] { socket->abort(); });
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (buffer->size() < 4) return;
            const quint32 length = qFromBigEndian<quint32>(buffer->constData());
            if (length > kMaxMessageBytes || buffer->size() > 4 + qint64(length)) {
                socket->abort();
                return;
            }
            if (buffer->size() < 4 + qint64(length)) return;
            QStringList arguments;
            QString workingDirectory;
            if (!decodeMessage(buffer->mid(4), &arguments, &workingDirectory)) {
                socket->abort();
                return;
            }
            buffer->clear();
            socket->write(QByteArray(1, kAck));
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT messageReceived(arguments, workingDirectory);
        });
    }
}

} // namespace norv::host
