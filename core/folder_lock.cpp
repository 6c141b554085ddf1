#include "core/folder_lock.h"

#include <QCoreApplication>
#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norv::core {

FolderLock::FolderLock(QString path) : m_path(std::move(path)) {}

FolderLock::~FolderLock() { unlock(); }

#ifdef Q_OS_UNIX

namespace {

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

} // namespace

bool FolderLock::isLocked() const { return m_fd >= 0; }

bool FolderLock::tryLock() {
    m_error.clear();
    if (m_fd >= 0) return true;
    const QByteArray name = QFile::encodeName(m_path);
    // A holder removes the file as it lets go; whoever locked the removed file tries again on the new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EACCES) {
            // A lock file someone made unreadable must not lock us out: ours is made ours again, another
            // owner's is still locked for reading (the kernel's lock needs no write access).
            struct stat found {};
            if (::lstat(name.constData(), &found) == 0 && S_ISREG(found.st_mode) && found.st_uid == ::geteuid() &&
                ::chmod(name.constData(), 0600) == 0)
                continue;
            fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (fd < 0) {
            m_error = QStringLiteral("cannot open the lock file %1: %2").arg(m_path, errnoText());
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK || error == EINTR) return false; // held by someone else
            errno = error;
            m_error = QStringLiteral("cannot lock %1: %2").arg(m_path, errnoText());
            return false;
        }
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd, &locked) != 0 || ::lstat(name.constData(), &named) != 0 || locked.st_dev != named.st_dev ||
            locked.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        // Who holds it, for people looking at the folder; nothing depends on it, so a holder killed before
        // (or while) writing it leaves no harm behind.
        const QByteArray holder = QByteArray::number(::getpid()) + '\n' +
                                  QCoreApplication::applicationName().toUtf8() + '\n';
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] const ssize_t written = ::pwrite(fd, holder.constData(), size_t(holder.size()), 0);
        }
        m_fd = fd;
        return true;
    }
    m_error = QStringLiteral("cannot lock %1: the lock file keeps being replaced").arg(m_path);
    return false;
}

void FolderLock::unlock() {
    if (m_fd < 0) return;
    // Removed while still held: a process that opened this file meanwhile sees that it is gone once it gets
    // the lock, and starts again on a new file.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
}

#else

bool FolderLock::isLocked() const { return m_other && m_other->isLocked(); }

bool FolderLock::tryLock() {
    m_error.clear();
    if (isLocked()) return true;
    m_other = std::make_unique<QLockFile>(m_path);
    m_other->setStaleLockTime(0);
    if (m_other->tryLock(0)) return true;
    if (m_other->error() != QLockFile::LockFailedError)
        m_error = QStringLiteral("cannot create the lock file %1").arg(m_path);
    return false;
}

void FolderLock::unlock() {
    if (m_other) m_other->unlock();
    m_other.reset();
}

#endif

} // namespace norv::core
