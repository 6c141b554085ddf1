#include "core/data_dir.h"

#include "core/error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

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

QString dataDir() {
    return ensureDataDir(dataDirPath());
}

QString ensureDataDir(const QString& path) {
    if (path.isEmpty()) fail(QStringLiteral("the data folder path is empty"));
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    const QFileInfo info(absolute);
    if (info.isDir()) return absolute;
    if (info.exists()) fail(QStringLiteral("the data folder %1 exists but is not a folder").arg(absolute));

    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent)) fail(QStringLiteral("cannot create the folder %1").arg(parent));
    // Created with its final permissions, so there is no moment where others could look inside.
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if (!QDir().mkdir(absolute, ownerOnly) && !QFileInfo(absolute).isDir())
        fail(QStringLiteral("cannot create the data folder %1").arg(absolute));
    return absolute;
}

} // namespace norv::core
