#include "core/data_dir.h"

#include "core/error.h"
#include "core/local_kv_store.h"
#include "core/secret_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norv::core {

namespace {

[[noreturn]] void fail(const QString& message) {
    throw NorvShareError(QStringLiteral("internal"), message, 0, false);
}

// The "/<organization>/<application>" part Qt appends to the base of AppDataLocation.
QString nameSuffix(const QString& organization, const QString& application) {
    QString suffix;
    if (!organization.isEmpty()) suffix += QLatin1Char('/') + organization;
    if (!application.isEmpty()) suffix += QLatin1Char('/') + application;
    return suffix;
}

} // namespace

void requireOwnedByUser(const QString& path);

namespace {

// The folder and what in it decides whose secrets these are.
QString requireOwnFolder(const QString& folder) {
    requireOwnedByUser(folder);
    const QString store = folder + QLatin1Char('/') + QLatin1String(LocalKeyValueStore::kFileName);
    for (const QString& file : {store, store + QStringLiteral("-wal"), store + QStringLiteral("-shm"),
                                folder + QLatin1Char('/') + QLatin1String(SecretStore::kKeyFileName)})
        requireOwnedByUser(file);
    return folder;
}

} // namespace

QString dataDirPath() {
    const QString fromEnv = qEnvironmentVariable(kDataDirEnv);
    if (!fromEnv.isEmpty()) return QDir::cleanPath(QDir(fromEnv).absolutePath());

    // AppDataLocation is "<base>/<organization>/<application>" with the names of the running program,
    // which the CLI and the desktop app set differently (or not at all). Take the platform's base
    // (the roaming folder on Windows) from it and append our own names instead of changing the
    // program's global names.
    const QString current = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString currentSuffix =
        nameSuffix(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    QString base;
    if (!current.isEmpty() && current.endsWith(currentSuffix))
        base = current.chopped(currentSuffix.size());
    else
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        fail(QStringLiteral("no application-data location on this system; set NORV_SHARE_DATA_DIR"));
    return QDir::cleanPath(
        base + nameSuffix(QString::fromLatin1(kOrganizationName), QString::fromLatin1(kApplicationName)));
}

void requireOwnedByUser(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat status {};
    // Nothing there, or nothing this user may look at: opening it says why.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return;
    QString why;
    QString detail;
    if (status.st_uid != ::geteuid()) {
        why = cause::notOwned;
        detail = QStringLiteral("it belongs to user %1").arg(status.st_uid);
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = cause::writableByOthers;
        detail = QStringLiteral("others may write to it (mode %1)").arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    } else {
        return;
    }
    throw reasonedError(QStringLiteral("internal"), reason::unsafeLocation,
                        QStringLiteral("refusing to use %1: %2").arg(path, detail),
                        {{QStringLiteral("path"), path}, {QStringLiteral("cause"), why}});
#else
    Q_UNUSED(path);
#endif
}

QString dataDir() {
    return ensureDataDir(dataDirPath());
}

QString ensureDataDir(const QString& path) {
    if (path.isEmpty()) fail(QStringLiteral("the data folder path is empty"));
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    const QFileInfo info(absolute);
    if (info.isDir()) return requireOwnFolder(absolute);
    if (info.exists()) fail(QStringLiteral("the data folder %1 exists but is not a folder").arg(absolute));

    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent)) fail(QStringLiteral("cannot create the folder %1").arg(parent));
    // Created with its final permissions, so there is no moment where others could look inside.
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if (!QDir().mkdir(absolute, ownerOnly) && !QFileInfo(absolute).isDir())
        fail(QStringLiteral("cannot create the data folder %1").arg(absolute));
    // Made by another process meanwhile, perhaps not ours.
    return requireOwnFolder(absolute);
}

} // namespace norv::core
