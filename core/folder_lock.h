#pragma once
// An exclusive lock on a file of the data folder that ends with its holder, however the holder ends.
//
// The lock is the kernel's (flock) on the open file, not the file's existence or content: a process that
// is killed at any moment, even between creating the file and writing into it, leaves nothing that keeps
// the next one out. The file carries the holder's process id and program name only for people looking at
// the folder (in the layout QLockFile reads), and is removed when the holder lets go. QLockFile holders
// take the same kernel lock, so both kinds exclude each other.
#include <QString>
#include <QtGlobal>

#ifndef Q_OS_UNIX
#include <QLockFile>
#include <memory>
#endif

namespace norv::core {

class FolderLock {
public:
    explicit FolderLock(QString path);
    ~FolderLock(); // lets go
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock without waiting. False when another holder has it (errorString() is empty) or when
    // the lock file cannot be opened (errorString() says why).
    bool tryLock();
    void unlock();
    bool isLocked() const;
    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
#ifndef Q_OS_UNIX
    std::unique_ptr<QLockFile> m_other; // elsewhere the platform's own lock file
#endif
};

} // namespace norv::core
