// A second process for the store and secret tests: it writes, seals and opens like the desktop app or
// the CLI would, so that the tests can run several at once and kill them.
//
//   store_tool write <dir> <writer> <slots> <count>   write records round-robin to <slots> keys;
//                                                     <count> 0 writes until killed. Prints each
//                                                     number once set() has returned.
//   store_tool seal <dir> <text>                      prints the sealed text and the key source
//   store_tool unseal <dir> <sealed>                  prints the opened text
//
// With NORV_TEST_START_AT_MS (milliseconds since the epoch) set, the command waits for that moment,
// so that several processes started one after another act at the same time.
#include "core/error.h"
#include "core/local_kv_store.h"
#include "core/secret_store.h"
#include "tests/core/helpers/store_record.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <QThread>
#include <cstdio>

using namespace norv::core;
using namespace norv::test;

namespace {

int usage() {
    std::fputs("usage: store_tool write <dir> <writer> <slots> <count> | seal <dir> <text> | unseal <dir> "
               "<sealed>\n",
               stderr);
    return 2;
}

void print(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int write(const QString& dir, const QString& writer, qint64 slots, qint64 count) {
    LocalKeyValueStore store(dir);
    // Go on from the highest number already stored, so that numbers keep rising across restarts.
    qint64 n = 0;
    for (qint64 slot = 0; slot < slots; ++slot) {
        if (const auto value = store.get(storeRecordKey(writer, slot))) {
            if (const auto record = checkStoreRecord(*value)) n = std::max(n, record->n + 1);
        }
    }
    for (qint64 done = 0; count == 0 || done < count; ++done, ++n) {
        store.set(storeRecordKey(writer, n % slots), makeStoreRecord(writer, n));
        print(QString::number(n));
    }
    return 0;
}

} // namespace

void waitForStartTime() {
    const qint64 at = qEnvironmentVariable("NORV_TEST_START_AT_MS").toLongLong();
    while (at > 0 && QDateTime::currentMSecsSinceEpoch() < at)
        QThread::usleep(200);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3) return usage();
    waitForStartTime();
    const QString& command = args[0];
    const QString& dir = args[1];
    try {
        if (command == QLatin1String("write") && args.size() == 5)
            return write(dir, args[2], std::max<qint64>(1, args[3].toLongLong()), args[4].toLongLong());
        if (command == QLatin1String("seal") && args.size() == 3) {
            auto store = runTask(SecretStore::open(dir));
            print(store->seal(args[2]));
            print(store->keySource() == SecretStore::KeySource::Keychain ? QStringLiteral("keychain")
                                                                         : QStringLiteral("keyfile"));
            return 0;
        }
        if (command == QLatin1String("unseal") && args.size() == 3) {
            auto store = runTask(SecretStore::open(dir));
            print(store->unseal(args[2]));
            return 0;
        }
    } catch (const NorvShareError& e) {
        std::fprintf(stderr, "store_tool: %s: %s\n", e.code().toUtf8().constData(), e.what());
        return 1;
    }
    return usage();
}
