/*
 * Examines, reads and saves files for the host commands and turns failures into thrown errors that
 * carry a reason and, for file system failures, the path and a cause. Paths given to statFile and
 * readFileChunk are first resolved to their canonical form; a save works on the path as given,
 * since its target may not exist yet. No file stays open between calls, so a file can change
 * between being examined and being read.
 */
#include "host/file_commands.h"

#include "core/error.h"
#include "host/log.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norv::host {

namespace {

QString osError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

core::Details withPath(const QString& path) {
    return {{QStringLiteral("path"), path}};
}

// Why a save failed: a write to a file the user may not change, or a folder that cannot take it.
QString writeCause(const QString& path, QFileDevice::FileError error) {
    // Qt's own permission error decides first. Otherwise the folder is examined, because QSaveFile
    // creates its temporary file there: a missing folder gives notFound, and one that cannot be
    // written gives permissionDenied even if the target itself is writable.
    if (error == QFileDevice::PermissionsError) return core::cause::permissionDenied;
    const QFileInfo parent(QFileInfo(path).absolutePath());
    if (!parent.exists()) return core::cause::notFound;
    if (!parent.isWritable()) return core::cause::permissionDenied;
    return core::cause::other;
}

QString fileName(const QString& path) {
    // A path that ends in a slash has no last part: "a/b/" gives an empty name, so "file" stands
    // in.
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QStringLiteral("file") : name;
}

} // namespace

const QStringList& hostErrorReasons() {
    using namespace host_reason;
    // Holds the reasons of host_reason only; those of core::reason that are also thrown here, such
    // as filePathEmpty, are not in it. A new host reason has to be added by hand.
    static const QStringList all{pathUnresolvable, readTooLarge,          fileSizeUnreadable,
                                 savePathEmpty,    saveTargetIsDirectory, directoryCreateFailed,
                                 writeFailed,      openLinkRefused,       openLinkFailed,
                                 openAuthRefused,  openAuthFailed,        extensionMacOnly};
    return all;
}

// Throws on every call. Callers rely on that: the code after their checks assumes the condition
// was met.
void failHost(const QString& reason, const QString& message, const core::Details& params) {
    core::NorvShareError error = core::reasonedError(app::kHostErrorCode, reason, message, params);
    throw error;
}

void failHostFile(const QString& reason, const char* what, const QString& path, const QString& cause,
                  const QString& systemText) {
    // One arg() call with three values fills the places in a single pass. Chained calls would
    // search the inserted path again, so a file named "50%3.txt" would have its "%3" replaced by
    // the system text.
    const QString message = QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, systemText);
    qCInfo(lcFiles).noquote() << core::logText(message);
    failHost(reason, message, {{QStringLiteral("path"), path}, {QStringLiteral("cause"), cause}});
}

QString resolvePath(const QString& path) {
    // Trimming serves only this test; a path with spaces at its ends is used unchanged.
    if (path.trimmed().isEmpty())
        failHost(core::reason::filePathEmpty, QStringLiteral("the file path is empty"));
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    char resolved[PATH_MAX];
    // realpath follows symbolic links and removes "." and ".." parts. It fails if the path does
    // not exist, so a resolved path named something at that moment.
    if (!::realpath(native.constData(), resolved)) {
        // Copied first, since later library calls may overwrite errno.
        const int error = errno;
        failHostFile(host_reason::pathUnresolvable, "cannot resolve", path, core::causeOfErrno(error),
                     osError(error));
    }
    return QFile::decodeName(resolved);
#else
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // Qt returns an empty string for a path that does not exist and gives no error code, so the
    // cause is fixed here.
    if (canonical.isEmpty())
        failHostFile(host_reason::pathUnresolvable, "cannot resolve", path, core::cause::notFound,
                     QStringLiteral("No such file or directory"));
    return canonical;
#endif
}

app::FileMeta examineFile(const QString& path) {
    const auto notRegular = [&path] {
        failHost(core::reason::notRegularFile, QStringLiteral("not a regular file: %1").arg(path),
                 withPath(path));
    };
#ifdef Q_OS_UNIX
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted and reports the size of
    // its target.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        const int error = errno;
        failHostFile(core::reason::metadataUnreadable, "cannot read the metadata of", path,
                     core::causeOfErrno(error), osError(error));
    }
    if (!S_ISREG(info.st_mode)) notRegular();
    return app::FileMeta{fileName(path), static_cast<std::uint64_t>(info.st_size)};
#else
    const QFileInfo info(path);
    if (!info.exists())
        failHostFile(core::reason::metadataUnreadable, "cannot read the metadata of", path,
                     core::cause::notFound, QStringLiteral("No such file or directory"));
    if (!info.isFile()) notRegular();
    return app::FileMeta{fileName(path), static_cast<std::uint64_t>(info.size())};
#endif
}

app::FileMeta statFile(const QString& path) {
    // Resolving first means the name reported is the target's: a link "latest.pdf" to "report.pdf"
    // answers "report.pdf".
    return examineFile(resolvePath(path));
}

QByteArray readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end) {
    // The range is half open and unsigned. Without this check the subtraction below would wrap: 4
    // - 10 becomes a huge number.
    if (end < start)
        failHost(core::reason::readRangeInvalid,
                 QStringLiteral("invalid read range [%1, %2)").arg(start).arg(end),
                 {{QStringLiteral("start"), QString::number(start)},
                  {QStringLiteral("end"), QString::number(end)}});
    // Tests the range asked for, not what the file holds, so an oversized request fails even on a
    // small file, and before anything is opened or allocated.
    if (end - start > app::kMaxChunkBytes)
        failHost(host_reason::readTooLarge,
                 QStringLiteral("a read of %1 bytes is larger than the limit of %2")
                     .arg(end - start)
                     .arg(app::kMaxChunkBytes),
                 {{QStringLiteral("n"), QString::number(end - start)},
                  {QStringLiteral("limit"), QString::number(app::kMaxChunkBytes)}});

    const QString resolved = resolvePath(path);
    QFile file(resolved);
    // Reads the file's error state when called, so it must run directly after the operation that
    // failed.
    const auto fileFailure = [&file, &resolved](const QString& reason, const char* what) {
        failHostFile(reason, what, resolved, core::causeOfFileError(resolved, file.error()),
                     file.errorString());
    };
    if (!file.open(QIODevice::ReadOnly)) fileFailure(core::reason::fileOpenFailed, "cannot open");

    std::uint64_t length = 0;
#ifdef Q_OS_UNIX
    struct stat info {};
    // Asks the open descriptor rather than the path, so the length belongs to the file being read
    // even if the path was replaced meanwhile.
    if (::fstat(file.handle(), &info) != 0) {
        const int error = errno;
        failHostFile(host_reason::fileSizeUnreadable, "cannot read the size of", resolved,
                     core::causeOfErrno(error), osError(error));
    }
    length = static_cast<std::uint64_t>(info.st_size);
#else
    length = static_cast<std::uint64_t>(file.size());
#endif

    // A range past the end is shortened, not refused. With a length of 100, [80, 200) gives 20
    // bytes, and [150, 200) becomes [100, 100) and gives none.
    start = std::min(start, length);
    end = std::min(end, length);
    if (end == start) return {};

    if (!file.seek(static_cast<qint64>(start))) fileFailure(core::reason::fileSeekFailed, "cannot seek in");

    const auto wanted = static_cast<qsizetype>(end - start);
    // The bytes may start uninitialized because the loop either fills them all or throws.
    QByteArray bytes(wanted, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < wanted) {
        // A read may deliver less than asked, so each turn continues behind the bytes already
        // received.
        const qint64 n = file.read(bytes.data() + got, wanted - got);
        if (n < 0) fileFailure(core::reason::fileReadFailed, "cannot read");
        // The file shrank since its length was read: the range can no longer be answered whole.
        if (n == 0)
            failHostFile(core::reason::fileReadFailed, "cannot read", resolved, core::cause::changed,
                         QStringLiteral("unexpected end of file"));
        got += n;
    }
    return bytes;
}

QString saveFile(const QString& path, const QByteArray& contents) {
    if (path.trimmed().isEmpty())
        failHost(host_reason::savePathEmpty, QStringLiteral("the save path is empty"));
    const QFileInfo target(path);
    if (target.isDir())
        failHost(host_reason::saveTargetIsDirectory, QStringLiteral("the target is a folder: %1").arg(path),
                 withPath(path));

    // Only a parent that the path names ("a/b/file", not "file") is created.
    const std::filesystem::path native(QFile::encodeName(path).toStdString());
    const std::filesystem::path parent = native.parent_path();
    if (!parent.empty()) {
        // The error_code overloads keep std::filesystem from throwing its own exception type. If
        // the existence test itself fails it answers false, and create_directories then reports
        // the error.
        std::error_code exists;
        if (!std::filesystem::exists(parent, exists)) {
            std::error_code error;
            // Creates each missing level. The folders stay even if the write below fails.
            std::filesystem::create_directories(parent, error);
            if (error) {
                failHostFile(host_reason::directoryCreateFailed, "cannot create the folder",
                             QFile::decodeName(QByteArray::fromStdString(parent.string())),
                             core::causeOfErrno(error.value()), QString::fromLocal8Bit(error.message()));
            }
        }
    }

    // Written beside the target and renamed over it on commit: a write that fails part-way (full
    // disk, size limit) leaves the previous file as it was instead of a truncated one.
    QSaveFile file(path);
    const auto writeFailure = [&path](const QSaveFile& saving) {
        failHostFile(host_reason::writeFailed, "cannot write", path, writeCause(path, saving.error()),
                     saving.errorString());
    };
    if (!file.open(QIODevice::WriteOnly)) writeFailure(file);
    // A short write counts as a failure too. The error and its text are copied before
    // cancelWriting(), so that the report describes the write and not the cancelling.
    if (file.write(contents) != contents.size()) {
        const QFileDevice::FileError error = file.error();
        const QString text = file.errorString();
        file.cancelWriting();
        failHostFile(host_reason::writeFailed, "cannot write", path, writeCause(path, error), text);
    }
    // The target changes only here, so a save has not succeeded until commit() returns true.
    if (!file.commit()) writeFailure(file);
    return path;
}

QList<app::PickedFile> pickedFilesFrom(const QList<QUrl>& chosen) {
    QList<app::PickedFile> picked;
    for (const QUrl& url : chosen) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        try {
            // The chosen path is not resolved, so a chosen link keeps its own path and name,
            // unlike in statFile.
            const app::FileMeta meta = examineFile(path);
            picked.append(app::PickedFile{path, meta.name, meta.size});
        } catch (const core::NorvShareError& e) {
            // A choice that vanished or is not a regular file is left out; the others still count.
            qCInfo(lcFiles).noquote() << "a chosen file is left out:" << core::logText(e.message());
        }
    }
    return picked;
}

} // namespace norv::host
