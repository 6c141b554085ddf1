/*
 * Reads byte ranges out of memory, a file or a chain of other sources, and reports bad input and
 * failed reads as NorvShareError. FileSource::open checks a path and records its size; later reads
 * reopen the file through readRange on a worker thread. ConcatSource maps a range onto its parts
 * and awaits them one after another, relying on sizes that stay as they were when it was built.
 * The functions at the end let callers treat a Content alike whether it holds a buffer or a
 * source.
 */
#include "core/content.h"

#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace norv::core {

namespace {

[[noreturn]] void fail(const QString& why, const QString& message, const Details& params = {}) {
    throw reasonedError(QStringLiteral("invalid_request"), why, message, params);
}

// A file that could not be used: the user is told the path and why in their words; the system's own
// text goes to the log and the developer message.
[[noreturn]] void failFile(const QString& why, const char* what, const QString& path, const QString& cause,
                           const QString& systemText) {
    const QString message = QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, systemText);
    qCInfo(lcFiles).noquote() << logText(message);
    fail(why, message, {{QStringLiteral("path"), path}, {QStringLiteral("cause"), cause}});
}

// Reached for a default-constructed Content and for one holding a null source. Being noreturn, it
// lets contentSize end without a return statement.
[[noreturn]] void unsupportedContent() {
    fail(reason::fileContentUnsupported, QStringLiteral("unsupported file content"));
}

} // namespace

// A source offers a name but no path through its interface, so the name fills the path parameter.
NorvShareError sizeChangedError(const QString& name, const QString& detail) {
    return reasonedError(QStringLiteral("invalid_request"), reason::fileReadFailed,
                         QStringLiteral("reading %1 failed: %2").arg(name, detail),
                         {{QStringLiteral("path"), name}, {QStringLiteral("cause"), cause::changed}});
}

BufferSource::BufferSource(QByteArray bytes, QString mime, QString name)
    : m_bytes(std::move(bytes)), m_mime(std::move(mime)), m_name(std::move(name)) {}

QCoro::Task<QByteArray> BufferSource::read(std::int64_t start, std::int64_t end) {
    const std::int64_t size = m_bytes.size();
    // The start is clamped first and then serves as the lower bound for the end, so a reversed or
    // outlying range gives no bytes instead of a negative length. With 10 bytes, [4, 20) becomes
    // [4, 10) and [12, 15) becomes [10, 10).
    const std::int64_t s = std::clamp<std::int64_t>(start, 0, size);
    const std::int64_t e = std::clamp<std::int64_t>(end, s, size);
    co_return QByteArray(m_bytes.constData() + s, e - s);
}

std::shared_ptr<FileSource> FileSource::open(const QString& path, const QString& mime, const QString& name) {
    if (trimmed(path).isEmpty()) fail(reason::filePathEmpty, QStringLiteral("the file path is empty"));
    const QFileInfo info(path);
    if (!info.exists())
        failFile(reason::metadataUnreadable, "cannot read the metadata of", path, cause::notFound,
                 QStringLiteral("No such file or directory"));
    const auto notRegular = [&info] {
        fail(reason::notRegularFile, QStringLiteral("not a regular file: %1").arg(info.absoluteFilePath()),
             {{QStringLiteral("path"), info.absoluteFilePath()}});
    };
    if (!info.isFile()) notRegular();
#ifdef Q_OS_UNIX
    // A FIFO or device can pass for a file by name, and opening one to read may wait forever.
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file passes. A file that vanished since
    // the check above is reported as not regular too.
    if (::stat(QFile::encodeName(info.absoluteFilePath()).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        notRegular();
#endif
    // Opened now, so that an unreadable file fails before anything is sent.
    QFile file(info.absoluteFilePath());
    // This handle closes when the function returns; the source keeps only the path and opens the
    // file anew for each read.
    if (!file.open(QIODevice::ReadOnly))
        failFile(reason::fileOpenFailed, "cannot open", info.absoluteFilePath(),
                 causeOfFileError(info.absoluteFilePath(), file.error()), file.errorString());
    // Files of /proc and the like report size 0 and yet have content: they would be published empty.
    char probe = 0;
    // The size test comes first, so the probe byte is read only from files that claim to be empty.
    // A truly empty file yields 0 bytes here and is accepted.
    if (info.size() == 0 && file.read(&probe, 1) > 0)
        failFile(reason::fileReadFailed, "cannot read", info.absoluteFilePath(), cause::special,
                 QStringLiteral("it reports a size of 0 but has content (a special file cannot be shared)"));
    const QString fileName =
        name.isEmpty() ? (info.fileName().isEmpty() ? QStringLiteral("file") : info.fileName()) : name;
    return std::make_shared<FileSource>(info.absoluteFilePath(), info.size(),
                                        mime.isEmpty() ? QStringLiteral("application/octet-stream") : mime,
                                        fileName);
}

FileSource::FileSource(QString path, std::int64_t size, QString mime, QString name)
    : m_path(std::move(path)), m_size(size), m_mime(std::move(mime)), m_name(std::move(name)) {}

QByteArray FileSource::readRange(const QString& path, std::int64_t start, std::int64_t end) {
    // Unlike the buffer and concatenated sources, which turn a reversed range into an empty one, a
    // file read refuses it. An empty range with equal ends is allowed.
    if (end < start)
        fail(reason::readRangeInvalid, QStringLiteral("invalid read range [%1, %2)").arg(start).arg(end),
             {{QStringLiteral("start"), QString::number(start)},
              {QStringLiteral("end"), QString::number(end)}});
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        failFile(reason::fileOpenFailed, "cannot open", path, causeOfFileError(path, file.error()),
                 file.errorString());
    // The range is capped by the length the file has now, not by the size recorded in open. At 100
    // bytes, [80, 120) yields 20 bytes and [100, 120) yields none, without an error.
    const std::int64_t length = file.size();
    const std::int64_t s = std::min(start, length);
    const std::int64_t e = std::min(end, length);
    if (e <= s) return QByteArray();
    if (!file.seek(s))
        failFile(reason::fileSeekFailed, "cannot seek in", path, causeOfFileError(path, file.error()),
                 file.errorString());
    // Leaving the buffer uninitialized is fine because the loop below either fills every byte or
    // throws.
    QByteArray bytes(e - s, Qt::Uninitialized);
    std::int64_t done = 0;
    // One read may deliver less than asked for, so reading goes on from done until the buffer is
    // full.
    while (done < bytes.size()) {
        const qint64 n = file.read(bytes.data() + done, bytes.size() - done);
        if (n < 0)
            failFile(reason::fileReadFailed, "cannot read", path, causeOfFileError(path, file.error()),
                     file.errorString());
        // The file shrank since its length was read.
        if (n == 0)
            failFile(reason::fileReadFailed, "cannot read", path, cause::changed,
                     QStringLiteral("unexpected end of file"));
        done += n;
    }
    return bytes;
}

QCoro::Task<QByteArray> FileSource::read(std::int64_t start, std::int64_t end) {
    // The path is copied so that the worker does not touch this object, and no member is used
    // after the await.
    const QString path = m_path;
    // Disk reads run on the worker pool; the caller's thread keeps serving events.
    // Failures come back as values: exceptions do not cross the worker pool intact.
    struct Outcome {
        QByteArray bytes;
        std::optional<NorvShareError> error;
    };
    auto future = QtConcurrent::run([path, start, end]() -> Outcome {
        try {
            return {readRange(path, start, end), std::nullopt};
        } catch (const NorvShareError& e) {
            return {QByteArray(), e};
        }
    });
    Outcome outcome = co_await future;
    // Thrown again only here, after the await, so the failure reaches whoever awaits this read as
    // an ordinary exception.
    if (outcome.error) throw *outcome.error;
    co_return std::move(outcome.bytes);
}

ConcatSource::ConcatSource(std::vector<UploadSourcePtr> parts, QString mime, QString name)
    : m_parts(std::move(parts)), m_mime(std::move(mime)), m_name(std::move(name)) {
    // Each offset is the total size of the parts before it: sizes 5, 0 and 7 give offsets 0, 5, 5
    // and a total of 12. Sizes are added up once, so a part must not be null or change its size
    // later.
    m_offsets.reserve(m_parts.size());
    for (const auto& part : m_parts) {
        m_offsets.push_back(m_size);
        m_size += part->size();
    }
}

QCoro::Task<QByteArray> ConcatSource::read(std::int64_t start, std::int64_t end) {
    const std::int64_t s = std::clamp<std::int64_t>(start, 0, m_size);
    const std::int64_t e = std::clamp<std::int64_t>(end, s, m_size);
    QByteArray out;
    if (e == s) co_return out;
    out.reserve(e - s);
    // First part that ends after s.
    auto it = std::upper_bound(m_offsets.begin(), m_offsets.end(), s);
    // upper_bound finds the first offset beyond s, and the part before it contains s. The first
    // offset is 0 and s is not negative, so the subtraction cannot go below zero. With offsets 0,
    // 5, 5 and s = 5 the index is 2, which skips the empty part.
    std::size_t index = static_cast<std::size_t>(std::distance(m_offsets.begin(), it)) - 1;
    std::int64_t pos = s;
    while (pos < e && index < m_parts.size()) {
        // The copied pointer keeps the part alive during the await. The loop still uses the
        // members afterwards, so this ConcatSource must outlive the task.
        const UploadSourcePtr part = m_parts[index];
        const std::int64_t partStart = m_offsets[index];
        const std::int64_t from = pos - partStart;
        // Both bounds are relative to the part. For [3, 9) over sizes 5, 0 and 7, the first part
        // gives [3, 5), the empty one is skipped and the last gives [0, 4): 6 bytes in all.
        const std::int64_t to = std::min(e, partStart + part->size()) - partStart;
        if (to > from) {
            auto bytesTask = part->read(from, to);
            const QByteArray bytes = co_await bytesTask;
            // A part may return fewer bytes without failing, as a file does when it shrank before
            // being opened. Appending them would shift everything that follows, so the whole read
            // fails.
            if (bytes.size() != to - from)
                throw sizeChangedError(part->name(), QStringLiteral("size changed"));
            out.append(bytes);
        }
        // Moves to the start of the next part, even past e, which then ends the loop.
        pos = partStart + part->size();
        ++index;
    }
    co_return out;
}

std::int64_t contentSize(const Content& content) {
    if (content.isBuffer()) return content.buffer().size();
    if (content.isSource()) return content.source()->size();
    unsupportedContent();
}

// The content is taken by value so that the coroutine owns it while suspended. The result is held
// in memory whole, whatever the source's size.
QCoro::Task<QByteArray> contentBytes(Content content) {
    if (content.isBuffer()) co_return content.buffer();
    if (!content.isSource()) unsupportedContent();
    const UploadSourcePtr source = content.source();
    auto bytesTask = source->read(0, source->size());
    co_return co_await bytesTask;
}

// The mime type and name apply only to a buffer; an existing source is returned as it is and keeps
// its own.
UploadSourcePtr contentSource(const Content& content, const QString& mime, const QString& name) {
    if (content.isSource()) return content.source();
    if (!content.isBuffer()) unsupportedContent();
    return std::make_shared<BufferSource>(content.buffer(), mime, name);
}

QCoro::Task<QByteArray> contentToPersistable(Content content) {
    co_return co_await contentBytes(std::move(content));
}

} // namespace norv::core
