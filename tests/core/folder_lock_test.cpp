// Locks of the data folder: whatever a killed holder leaves behind keeps nobody out, while a live holder,
// in this process or another, does.
#include "core/error.h"
#include "core/folder_lock.h"
#include "core/secret_store.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using norv::core::FolderLock;
using norv::core::SecretStore;
using norv::test::runTask;

namespace {

// What a holder that was killed may leave: nothing written yet, its own record, a torn write, or a file
// someone made unreadable.
struct Leftover {
    const char* name;
    QByteArray bytes;
    QFileDevice::Permissions permissions;
};

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

const Leftover kLeftovers[] = {
    {"empty", QByteArray(), kOwnerOnly},
    {"a gone holder's record", QByteArray("2147483646\nnorv-share-cli\nsomewhere\n"), kOwnerOnly},
    {"torn", QByteArray("21"), kOwnerOnly},
    {"binary junk", QByteArray("\xff\x00\xfe\n\n\n", 6), kOwnerOnly},
    {"unreadable", QByteArray(), QFileDevice::Permissions()},
};

void leave(const QString& path, const Leftover& leftover) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(leftover.bytes), leftover.bytes.size());
    file.close();
    ASSERT_TRUE(file.setPermissions(leftover.permissions));
}

class FolderLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The secret store falls back to its key file: no session bus here.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
            qunsetenv(name);
    }
    QTemporaryDir tmp;
};

TEST_F(FolderLockTest, WhatAKilledHolderLeavesKeepsNobodyOut) {
    for (const Leftover& leftover : kLeftovers) {
        SCOPED_TRACE(leftover.name);
        const QString path = tmp.filePath(QString::fromLatin1(leftover.name) + QStringLiteral(".lock"));
        leave(path, leftover);
        FolderLock lock(path);
        ASSERT_TRUE(lock.tryLock()) << lock.errorString().toStdString();
        EXPECT_TRUE(lock.errorString().isEmpty());
        EXPECT_TRUE(lock.isLocked());
        lock.unlock();
        EXPECT_FALSE(QFileInfo::exists(path)) << "removed when let go";
    }
}

// The fault as users met it: a zero-byte secret.lock made every later command wait its 30 seconds and
// fail. The key file of the folder is found again at once, whatever lock file was left.
TEST_F(FolderLockTest, TheSecretKeyOpensPastAnyLeftoverLockFile) {
    const QString dir = tmp.filePath(QStringLiteral("data"));
    const QString sealed = runTask(SecretStore::open(dir))->seal(QStringLiteral("kept secret"));
    for (const Leftover& leftover : kLeftovers) {
        SCOPED_TRACE(leftover.name);
        leave(dir + QStringLiteral("/secret.lock"), leftover);
        std::shared_ptr<SecretStore> store;
        try {
            store = runTask(SecretStore::open(dir));
        } catch (const norv::core::NorvShareError& e) {
            FAIL() << e.message().toStdString();
        }
        EXPECT_EQ(store->unseal(sealed), QStringLiteral("kept secret"));
        EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/secret.lock")));
    }
}

TEST_F(FolderLockTest, ALiveHolderKeepsItUntilItEndsHoweverItEnds) {
    const QString path = tmp.filePath(QStringLiteral("offline-queue.lock"));

    // Another lock of this very process (another coroutine of the event loop) is a holder like any other.
    {
        FolderLock first(path);
        ASSERT_TRUE(first.tryLock());
        FolderLock second(path);
        EXPECT_FALSE(second.tryLock());
        EXPECT_TRUE(second.errorString().isEmpty()) << "busy is no failure";
        first.unlock();
        EXPECT_TRUE(second.tryLock());
    }

    // Another process takes the kernel's lock on the file and is then killed. (The shell opens the file,
    // locks it and becomes the sleep, so the killed process is the one holding it.)
    QProcess holder;
    holder.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                        QStringLiteral("exec 9>>\"$0\"; flock --exclusive 9; echo held; exec sleep 600"),
                                        path});
    ASSERT_TRUE(holder.waitForReadyRead(30'000)) << "the holder did not take the lock";
    FolderLock lock(path);
    EXPECT_FALSE(lock.tryLock());
    EXPECT_TRUE(lock.errorString().isEmpty());
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30'000));
    EXPECT_TRUE(QFileInfo::exists(path)) << "the file stays behind, as after any hard kill";
    EXPECT_TRUE(lock.tryLock()) << lock.errorString().toStdString();
}

// Something else in the lock file's place is reported, never followed or taken for a free lock.
TEST_F(FolderLockTest, SomethingElseInItsPlaceIsAClearError) {
    const QString folder = tmp.filePath(QStringLiteral("a folder.lock"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = tmp.filePath(QStringLiteral("elsewhere"));
    const QString link = tmp.filePath(QStringLiteral("a link.lock"));
    ASSERT_TRUE(QFile::link(target, link));
    for (const QString& path : {folder, link}) {
        SCOPED_TRACE(path.toStdString());
        FolderLock lock(path);
        EXPECT_FALSE(lock.tryLock());
        EXPECT_FALSE(lock.isLocked());
        EXPECT_TRUE(lock.errorString().contains(path)) << lock.errorString().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(target)) << "a link is not followed";
}

} // namespace
