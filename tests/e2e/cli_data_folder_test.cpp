// norv-share-cli on a data folder that is not the user's own: every command stops before it reads or
// writes anything there, and says which folder and why in the user's language.
#include "tests/e2e/e2e_fixture.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace norv::test;

// Prepares a data folder that the CLI has to refuse, once open to every user and once handed to
// another owner, and checks exit status 1, the exact message and a folder that stays empty. Each
// case gets its own CliMachine, whose folder is created first and then altered by the case's
// prepare function, so the commands find it already in its bad state.
TEST(CliDataFolderTest, AFolderOthersCanChangeOrAnotherUserOwnsIsRefusedWithItsPathAndWhy) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const QByteArray& dir)> prepare;
        QString english;
    };
    // The gid_t(-1) in the second case leaves the group as it is, so only the owner differs.
    const std::vector<Case> cases{
        {"open to all", false, [](const QByteArray& dir) { ::chmod(dir.constData(), 0777); },
         QStringLiteral("other users can change it")},
        {"another user's", true, [](const QByteArray& dir) { ::chown(dir.constData(), 65534, gid_t(-1)); },
         QStringLiteral("it belongs to another user")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another user needs root, so an ordinary user runs only the mode case.
        if (c.needsRoot && ::geteuid() != 0) continue;
        CliMachine machine;
        ASSERT_TRUE(QDir().mkpath(machine.dataDir()));
        c.prepare(QFile::encodeName(machine.dataDir()));
        for (const QStringList& command : {QStringList{QStringLiteral("records")},
                                           QStringList{QStringLiteral("queue"), QStringLiteral("list")}}) {
            // The message is compared word for word, so the language is fixed by flag and not left
            // to the environment.
            const ProcessResult result = machine.run(command + QStringList{QStringLiteral("--lang"), QStringLiteral("en")});
            EXPECT_EQ(result.exitCode, 1) << result.describe().toStdString();
            EXPECT_EQ(result.errText().trimmed(),
                      QStringLiteral("%1 is not used, for your safety: %2. Only folders and files that belong to "
                                     "you and that no one else can change are used.")
                          .arg(machine.dataDir(), c.english))
                << result.describe().toStdString();
        }
        // Looked at after both commands, so a file left by either one shows.
        EXPECT_TRUE(QDir(machine.dataDir()).isEmpty()) << "something was written into the refused folder";
    }
}
