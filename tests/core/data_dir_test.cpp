// Whose data folder: a folder, store or key file that another user owns or may change is refused before
// anything in it is read or written, with the path and why; the user's own folder is used as it is.
// The other user is played by files prepared as they would leave them (owned by another uid, or open to
// writing by others): the checks look at owner and mode, which holds for root as for anyone.
#include "core/data_dir.h"
#include "core/error.h"
#include "core/local_kv_store.h"
#include "core/secret_store.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace norv::core;
using norv::test::runTask;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

struct Owner {
    uid_t uid = 0;
    int mode = 0;
    QByteArray bytes;
    bool operator==(const Owner&) const = default;
};

Owner ownerOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
    QFile file(path);
    QByteArray bytes;
    if (S_ISREG(st.st_mode) && file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    return {st.st_uid, int(st.st_mode & 07777), bytes};
}

void write(const QString& path, const QByteArray& bytes, int mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
}

void giveAway(const QString& path) {
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kOtherUser, gid_t(-1)), 0) << "needs root";
}

struct Case {
    const char* name;
    const char* refused; // relative to the folder; "" for the folder itself
    QString cause;
    std::function<void(const QString& dir)> prepare;
};

} // namespace

TEST(DataDirOwnership, AFolderStoreOrKeyThatIsNotTheUsersOwnIsRefusedAndLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "preparing another user's files needs root";
    const QString store = QString::fromLatin1(LocalKeyValueStore::kFileName);
    const QString key = QString::fromLatin1(SecretStore::kKeyFileName);
    const std::vector<Case> cases = {
        {"a folder another user made", "", cause::notOwned, [](const QString& dir) { giveAway(dir); }},
        {"a folder anyone may write to", "", cause::writableByOthers,
         [](const QString& dir) { ::chmod(QFile::encodeName(dir).constData(), 01777); }},
        {"a folder its group may write to", "", cause::writableByOthers,
         [](const QString& dir) { ::chmod(QFile::encodeName(dir).constData(), 0770); }},
        {"a store another user left", "store.sqlite3", cause::notOwned,
         [&](const QString& dir) {
             write(dir + "/" + store, QByteArray(), 0600);
             giveAway(dir + "/" + store);
         }},
        {"a store journal anyone may write to", "store.sqlite3-wal", cause::writableByOthers,
         [&](const QString& dir) { write(dir + "/" + store + "-wal", QByteArray(), 0666); }},
        {"a key another user planted", "secret.key", cause::notOwned,
         [&](const QString& dir) {
             write(dir + "/" + key, QByteArray(32, 'k').toBase64() + "\n", 0600);
             giveAway(dir + "/" + key);
         }},
        {"a key others may replace", "secret.key", cause::writableByOthers,
         [&](const QString& dir) { write(dir + "/" + key, QByteArray(32, 'k').toBase64() + "\n", 0622); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("data");
        ASSERT_TRUE(QDir().mkdir(dir));
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
        c.prepare(dir);
        const QString refused = *c.refused ? dir + "/" + c.refused : dir;
        const Owner before = ownerOf(refused);

        const std::vector<std::pair<const char*, std::function<void()>>> opens = {
            {"the folder", [&] { ensureDataDir(dir); }},
            {"the store", [&] { LocalKeyValueStore opened(dir); }},
            {"the secret key", [&] { runTask(SecretStore::open(dir)); }},
        };
        for (const auto& [what, open] : opens) {
            const auto error = norv::test::failureOf<NorvShareError>(open);
            ASSERT_TRUE(error.has_value()) << what << " was opened";
            EXPECT_EQ(error->reason(), reason::unsafeLocation) << what;
            EXPECT_EQ(error->details()->value(QStringLiteral("path")), refused) << what;
            EXPECT_EQ(error->details()->value(QStringLiteral("cause")), c.cause) << what;
            EXPECT_TRUE(error->message().contains(refused)) << error->message().toStdString();
        }
        EXPECT_EQ(ownerOf(refused), before) << "the refused file was changed";
        if (!*c.refused) EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                                   QStringList()) << "something was made in a refused folder";
    }
}

TEST(DataDirOwnership, TheUsersOwnFolderIsUsedWhateverOthersMayRead) {
    // Readable by others is the user's choice (the key file itself is created owner-only); only who owns
    // it and who may change it count.
    QTemporaryDir tmp;
    const QString dir = tmp.filePath("data");
    ASSERT_TRUE(QDir().mkdir(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    EXPECT_EQ(ensureDataDir(dir), dir);
    {
        LocalKeyValueStore opened(dir);
        opened.set(QStringLiteral("norv-share:k"), QStringLiteral("v"));
    }
    EXPECT_EQ(LocalKeyValueStore(dir).get(QStringLiteral("norv-share:k")), QStringLiteral("v"));
    // An absent folder is created owner-only and is then the user's own.
    const QString fresh = tmp.filePath("a/b/fresh");
    EXPECT_EQ(ensureDataDir(fresh), fresh);
    EXPECT_EQ(ownerOf(fresh).mode, 0700);
    EXPECT_EQ(ownerOf(fresh).uid, ::geteuid());
}
