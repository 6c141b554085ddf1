// The diagnostic event log: what a deep link puts into the form shows only as its length and hash, and
// the file is the user's alone.
#include "app_fixture.h"

#include "app/event_log.h"
#include "app/shell.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace norv;
using norv::test::runTask;

namespace {

// Expects one JSON object per line. The empty piece after the last newline is skipped, a file that
// cannot be opened gives an empty list, and a line that does not parse becomes an empty object
// that matches no event name.
QList<QJsonObject> eventsIn(const QString& path) {
    QList<QJsonObject> events;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return events;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty()) events.append(QJsonDocument::fromJson(line).object());
    return events;
}

// The mask keeps the permission bits and drops the file type. A file that cannot be examined gives
// -1, which equals no real mode.
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

TEST(EventLog, ComposeTextFromALinkIsKeptAsItsLengthAndHashInAFileOnlyTheUserReads) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The two last characters make the units differ: size() counts 22 UTF-16 units, while the hash
    // is taken over the 26 bytes of the UTF-8 form.
    const QString text = QStringLiteral("my card number 4111 世界");
    // Both a new log and one an earlier run left open to others.
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existing log" : "new log");
        const QString path = dir.filePath(existed ? "old.log" : "new.log");
        if (existed) {
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("{\"event\":\"earlier\"}\n");
            old.close();
            // Set explicitly because the mode of a newly created file depends on the umask of the
            // process.
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
        }
        test::AppEnv env;
        new app::EventLog(env.app(), path, &env.app());
        runTask(env.app().start());
        const QString link = QStringLiteral("norvshare://compose?text=") + QString::fromLatin1(QUrl::toPercentEncoding(text));
        Q_EMIT env.host().deepLinkReceived(link);
        test::drainEvents(50);
        // Without this the log could lack the text simply because the link never arrived.
        ASSERT_EQ(env.app().shell()->composeText(), text);

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray raw = file.readAll();
        // The whole link is searched for too, since it carries the text in percent-encoded form.
        for (const QString& secret : {text, QStringLiteral("4111"), link})
            EXPECT_FALSE(raw.contains(secret.toUtf8())) << secret.toStdString() << " is in the log";
        // Guards against a loop that finds no composeText event and so checks nothing.
        bool found = false;
        for (const QJsonObject& event : eventsIn(path)) {
            if (event.value(QStringLiteral("event")).toString() != QLatin1String("composeText")) continue;
            found = true;
            EXPECT_EQ(event.value(QStringLiteral("length")).toInt(), text.size());
            EXPECT_EQ(event.value(QStringLiteral("sha256")).toString(),
                      QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex()));
            EXPECT_FALSE(event.contains(QStringLiteral("text")));
        }
        EXPECT_TRUE(found) << raw.toStdString();
        EXPECT_EQ(modeOf(path), 0600);
    }
}
