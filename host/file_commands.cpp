#include "host/file_commands.h"

#include "core/error.h"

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

QString fileName(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QStringLiteral("file") : name;
}

} // namespace

void failHost(const QString& text) {
    throw core::NorvShareError(app::kHostErrorCode, text);
}

QString resolvePath(const QString& path) {
    if (path.trimmed().isEmpty()) failHost(QStringLiteral("文件路径为空"));
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    char resolved[PATH_MAX];
    if (!::realpath(native.constData(), resolved))
        failHost(QStringLiteral("无法解析路径 %1: %2").arg(path, osError(errno)));
    return QFile::decodeName(resolved);
#else
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        failHost(
            QStringLiteral("无法解析路径 %1: %2").arg(path, QStringLiteral("No such file or directory")));
    return canonical;
#endif
}

app::FileMeta examineFile(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        failHost(QStringLiteral("无法读取元数据 %1: %2").arg(path, osError(errno)));
    if (!S_ISREG(info.st_mode)) failHost(QStringLiteral("不是普通文件：%1").arg(path));
    return app::FileMeta{fileName(path), static_cast<std::uint64_t>(info.st_size)};
#else
    const QFileInfo info(path);
    if (!info.exists())
        failHost(
            QStringLiteral("无法读取元数据 %1: %2").arg(path, QStringLiteral("No such file or directory")));
    if (!info.isFile()) failHost(QStringLiteral("不是普通文件：%1").arg(path));
    return app::FileMeta{fileName(path), static_cast<std::uint64_t>(info.size())};
#endif
}

app::FileMeta statFile(const QString& path) {
    return examineFile(resolvePath(path));
}

QByteArray readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end) {
    if (end < start) failHost(QStringLiteral("非法读取区间 [%1, %2)").arg(start).arg(end));
    if (end - start > app::kMaxChunkBytes)
        failHost(
            QStringLiteral("单次读取 %1 字节超过上限 %2 字节").arg(end - start).arg(app::kMaxChunkBytes));

    const QString resolved = resolvePath(path);
    QFile file(resolved);
    if (!file.open(QIODevice::ReadOnly))
        failHost(QStringLiteral("无法打开文件 %1: %2").arg(resolved, file.errorString()));

    std::uint64_t length = 0;
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::fstat(file.handle(), &info) != 0)
        failHost(QStringLiteral("无法读取文件大小 %1: %2").arg(resolved, osError(errno)));
    length = static_cast<std::uint64_t>(info.st_size);
#else
    length = static_cast<std::uint64_t>(file.size());
#endif

    start = std::min(start, length);
    end = std::min(end, length);
    if (end == start) return {};

    if (!file.seek(static_cast<qint64>(start)))
        failHost(QStringLiteral("定位文件失败 %1: %2").arg(resolved, file.errorString()));

    const auto wanted = static_cast<qsizetype>(end - start);
    QByteArray bytes(wanted, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < wanted) {
        const qint64 n = file.read(bytes.data() + got, wanted - got);
        if (n < 0) failHost(QStringLiteral("读取文件失败 %1: %2").arg(resolved, file.errorString()));
        // The file shrank since its length was read: the range can no longer be answered whole.
        if (n == 0)
            failHost(QStringLiteral("读取文件失败 %1: %2")
                         .arg(resolved, QStringLiteral("unexpected end of file")));
        got += n;
    }
    return bytes;
}

QString saveFile(const QString& path, const QByteArray& contents) {
    if (path.trimmed().isEmpty()) failHost(QStringLiteral("保存路径为空"));
    const QFileInfo target(path);
    if (target.isDir()) failHost(QStringLiteral("目标是目录而不是文件：%1").arg(path));

    // Only a parent that the path names ("a/b/file", not "file") is created.
    const std::filesystem::path native(QFile::encodeName(path).toStdString());
    const std::filesystem::path parent = native.parent_path();
    if (!parent.empty()) {
        std::error_code exists;
        if (!std::filesystem::exists(parent, exists)) {
            std::error_code error;
            std::filesystem::create_directories(parent, error);
            if (error) {
                failHost(QStringLiteral("无法创建目录 %1: %2")
                             .arg(QFile::decodeName(QByteArray::fromStdString(parent.string())),
                                  QString::fromLocal8Bit(error.message())));
            }
        }
    }

    // Written beside the target and renamed over it on commit: a write that fails part-way (full
    // disk, size limit) leaves the previous file as it was instead of a truncated one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        failHost(QStringLiteral("写入失败 %1: %2").arg(path, file.errorString()));
    if (file.write(contents) != contents.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        failHost(QStringLiteral("写入失败 %1: %2").arg(path, error));
    }
    if (!file.commit()) failHost(QStringLiteral("写入失败 %1: %2").arg(path, file.errorString()));
    return path;
}

QList<app::PickedFile> pickedFilesFrom(const QList<QUrl>& chosen) {
    QList<app::PickedFile> picked;
    for (const QUrl& url : chosen) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        try {
            const app::FileMeta meta = examineFile(path);
            picked.append(app::PickedFile{path, meta.name, meta.size});
        } catch (const core::NorvShareError&) {
            // A choice that vanished or is not a regular file is left out; the others still count.
        }
    }
    return picked;
}

} // namespace norv::host
