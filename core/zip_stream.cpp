#include "core/zip_stream.h"

#include "core/error.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFutureWatcher>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>

namespace norv::core {

namespace {

// Unit of work of the first pass. Pieces of every file go to the worker pool, so a single large
// file keeps both cores busy as well as many small ones; their CRCs are joined afterwards.
constexpr std::int64_t kPieceBytes = 8 << 20;
// One read inside a piece: small enough that the CRC finds the bytes still in the CPU cache.
constexpr std::int64_t kReadBytes = 256 << 10;
// One read of a source that is neither a file nor a buffer (its reads run on this thread).
constexpr std::int64_t kSourceChunkBytes = 4 << 20;
constexpr int kProgressIntervalMs = 100;

NorvShareError readFailure(const QString& what, const QString& why) {
    return NorvShareError(QStringLiteral("invalid_request"),
                          QStringLiteral("读取文件失败 %1: %2").arg(what, why), 0, false);
}

QString sizeChanged(std::int64_t expected, std::int64_t actual) {
    return QStringLiteral("size changed (%1 bytes expected, %2 found)").arg(expected).arg(actual);
}

// Where the first pass finds an entry's bytes without going through the source's own reads.
struct DirectInput {
    QString path;     // a file on disk, read on the worker pool
    QByteArray bytes; // or a buffer already in memory
    bool isFile = false;
    std::int64_t size = 0;
};

struct Piece {
    std::size_t entry = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::uint32_t crc = 0;
    std::optional<NorvShareError> error;
};

// State of the first pass, shared with the workers: it outlives a cancelled pass until the
// workers have noticed.
struct CrcPass {
    std::vector<DirectInput> inputs; // indexed by entry
    std::vector<Piece> pieces;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> done{0};

    void run(Piece& piece) {
        if (stop.load(std::memory_order_relaxed)) return;
        const DirectInput& input = inputs[piece.entry];
        if (!input.isFile) {
            const char* data = input.bytes.constData() + piece.offset;
            std::uint32_t crc = 0;
            for (std::int64_t at = 0; at < piece.length; at += kReadBytes) {
                if (stop.load(std::memory_order_relaxed)) return;
                const std::int64_t n = std::min(kReadBytes, piece.length - at);
                crc = zipCrc32(crc, data + at, n);
                done.fetch_add(n, std::memory_order_relaxed);
            }
            piece.crc = crc;
            return;
        }
        QFile file(input.path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            fail(piece, readFailure(input.path, file.errorString()));
            return;
        }
        if (file.size() != input.size) {
            fail(piece, readFailure(input.path, sizeChanged(input.size, file.size())));
            return;
        }
        if (!file.seek(piece.offset)) {
            fail(piece, readFailure(input.path, file.errorString()));
            return;
        }
        std::unique_ptr<char[]> buffer(new char[std::size_t(std::min(kReadBytes, piece.length))]);
        std::uint32_t crc = 0;
        for (std::int64_t at = 0; at < piece.length;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const qint64 n = file.read(buffer.get(), std::min(kReadBytes, piece.length - at));
            if (n <= 0) {
                fail(piece, readFailure(input.path, n < 0 ? file.errorString()
                                                          : sizeChanged(input.size, piece.offset + at)));
                return;
            }
            crc = zipCrc32(crc, buffer.get(), n);
            at += n;
            done.fetch_add(n, std::memory_order_relaxed);
        }
        piece.crc = crc;
    }

    void fail(Piece& piece, NorvShareError error) {
        piece.error = std::move(error);
        stop.store(true, std::memory_order_relaxed);
    }

    // Sources that are neither files nor buffers: read here, in order, through their own reads.
    struct Other {
        std::size_t entry;
        UploadSourcePtr source;
        std::int64_t size;
        std::uint32_t crc = 0;
    };
    std::vector<Other> others;
    std::exception_ptr othersError;
    QPromise<void> othersDone;
};

// The CRC pass over the other sources. It runs on its own, so that a cancellation does not wait
// for a read in flight; it ends at the next read once the pass is stopped.
QCoro::Task<> crcOfOtherSources(std::shared_ptr<CrcPass> pass) {
    try {
        for (CrcPass::Other& other : pass->others) {
            std::uint32_t crc = 0;
            for (std::int64_t at = 0; at < other.size;) {
                const std::int64_t end = std::min(other.size, at + kSourceChunkBytes);
                const QByteArray bytes = co_await other.source->read(at, end);
                if (pass->stop.load(std::memory_order_relaxed)) break;
                if (bytes.size() != end - at)
                    throw readFailure(other.source->name(), sizeChanged(other.size, at + bytes.size()));
                // The future is named: GCC 12 destroys lambda captures inside a co_await twice.
                QFuture<std::uint32_t> next = QtConcurrent::run(
                    [crc, bytes] { return zipCrc32(crc, bytes.constData(), bytes.size()); });
                crc = co_await next;
                pass->done.fetch_add(bytes.size(), std::memory_order_relaxed);
                at = end;
            }
            other.crc = crc;
            if (pass->stop.load(std::memory_order_relaxed)) break;
        }
    } catch (...) {
        pass->othersError = std::current_exception();
        pass->stop.store(true, std::memory_order_relaxed);
    }
    pass->othersDone.finish();
}

// Resumes when the future has finished or the token is cancelled, whichever comes first.
QCoro::Task<> finishedOrCancelled(QFuture<void> future, CancelToken cancel) {
    if (future.isFinished() || (cancel && cancel->isCancelled())) co_return;
    QPromise<void> wake;
    wake.start();
    QFuture<void> woken = wake.future();
    QFutureWatcher<void> watcher;
    const auto fire = [&wake] {
        if (!wake.future().isFinished()) wake.finish();
    };
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &watcher, fire);
    if (cancel) QObject::connect(cancel.get(), &CancelState::cancelled, &watcher, fire);
    watcher.setFuture(future);
    co_await woken;
}

// The bytes of a range of a file, failing when the file no longer has the expected size.
QByteArray readCheckedRange(const QString& path, std::int64_t expectedSize, std::int64_t start,
                            std::int64_t end) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) throw readFailure(path, file.errorString());
    if (file.size() != expectedSize) throw readFailure(path, sizeChanged(expectedSize, file.size()));
    if (!file.seek(start)) throw readFailure(path, file.errorString());
    QByteArray bytes(end - start, Qt::Uninitialized);
    for (std::int64_t at = 0; at < bytes.size();) {
        const qint64 n = file.read(bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            throw readFailure(path, n < 0 ? file.errorString() : sizeChanged(expectedSize, start + at));
        at += n;
    }
    return bytes;
}

// The first failure of an archive's reads, shared by its parts: a read whose result nobody awaits any
// more (a read ahead that was dropped) still fails every read of the archive after it.
using ArchiveFailure = std::shared_ptr<std::optional<NorvShareError>>;

// Checks that the bytes an entry hands out are the bytes whose CRC-32 the headers carry. Ranges may
// complete out of order (reads ahead run beside the one awaited); their CRCs are joined in order as
// they line up, and the range that completes the entry compares the result.
class CrcCheck {
public:
    CrcCheck(std::int64_t size, std::uint32_t expected) : m_size(size), m_expected(expected) {}

    // False when the entry is now complete and its CRC differs.
    bool add(std::int64_t start, const QByteArray& bytes) {
        if (start < m_checkedUpTo || bytes.isEmpty()) return true; // read again: already counted
        m_pending[start] = {start + bytes.size(), zipCrc32(0, bytes.constData(), bytes.size())};
        for (auto it = m_pending.find(m_checkedUpTo); it != m_pending.end(); it = m_pending.find(m_checkedUpTo)) {
            const auto [end, crc] = it->second;
            m_crc = m_checkedUpTo == 0 ? crc : zipCrc32Combine(m_crc, crc, end - m_checkedUpTo);
            m_checkedUpTo = end;
            m_pending.erase(it);
        }
        return m_checkedUpTo < m_size || m_crc == m_expected;
    }

private:
    std::int64_t m_size;
    std::uint32_t m_expected;
    std::int64_t m_checkedUpTo = 0;
    std::uint32_t m_crc = 0;
    std::map<std::int64_t, std::pair<std::int64_t, std::uint32_t>> m_pending; // start -> end, crc
};

// An entry's bytes inside the archive: the source as measured by the first pass. Every read
// confirms that the content still has the size written into the headers, and the bytes read in
// order must give the CRC-32 of the first pass: a file rewritten in place in between (same size,
// other bytes) fails the read that completes it, before its last bytes are handed out.
class ZipEntryPart final : public UploadSource {
public:
    ZipEntryPart(UploadSourcePtr source, std::int64_t size, QString path, std::uint32_t crc,
                 ArchiveFailure failure)
        : m_source(std::move(source)), m_size(size), m_path(std::move(path)), m_check(size, crc),
          m_failure(std::move(failure)) {}
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return m_source->mime(); }
    QString name() const override { return m_source->name(); }

    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override {
        auto reading = readUnchecked(start, end);
        QByteArray bytes = co_await reading;
        if (*m_failure) throw **m_failure;
        if (!m_check.add(std::clamp<std::int64_t>(start, 0, m_size), bytes)) {
            *m_failure = readFailure(name(), QStringLiteral("the file changed while it was sent (its checksum "
                                                            "no longer matches)"));
            throw **m_failure;
        }
        co_return bytes;
    }

private:
    QCoro::Task<QByteArray> readUnchecked(std::int64_t start, std::int64_t end) {
        const std::int64_t s = std::clamp<std::int64_t>(start, 0, m_size);
        const std::int64_t e = std::clamp<std::int64_t>(end, s, m_size);
        if (e == s) co_return QByteArray();
        if (m_path.isEmpty()) {
            if (m_source->size() != m_size) throw readFailure(name(), sizeChanged(m_size, m_source->size()));
            QByteArray bytes = co_await m_source->read(s, e);
            if (bytes.size() != e - s) throw readFailure(name(), sizeChanged(m_size, s + bytes.size()));
            co_return bytes;
        }
        // Failures come back as values: exceptions do not cross the worker pool intact.
        struct Outcome {
            QByteArray bytes;
            std::optional<NorvShareError> error;
        };
        auto future = QtConcurrent::run([path = m_path, size = m_size, s, e]() -> Outcome {
            try {
                return {readCheckedRange(path, size, s, e), std::nullopt};
            } catch (const NorvShareError& error) {
                return {QByteArray(), error};
            }
        });
        Outcome outcome = co_await future;
        if (outcome.error) throw *outcome.error;
        co_return std::move(outcome.bytes);
    }

    UploadSourcePtr m_source;
    std::int64_t m_size;
    QString m_path; // set for files, read directly so that a grown file is noticed too
    CrcCheck m_check;
    ArchiveFailure m_failure;
};

// The archive: header buffers and entry parts read as one source. A range inside one part is
// that part's own bytes, handed on without another copy. The consumer reads sequential ranges,
// one after the other: while it handles one range (sends it, writes it), the next range of the
// same length is already being read, so disk reads overlap the consumer's work.
class ZipArchiveSource final : public UploadSource {
public:
    ZipArchiveSource(std::vector<UploadSourcePtr> parts, ArchiveFailure failure) : m_failure(std::move(failure)) {
        auto layout = std::make_shared<Parts>();
        layout->offsets.reserve(parts.size());
        for (const UploadSourcePtr& part : parts) {
            layout->offsets.push_back(layout->size);
            layout->size += part->size();
        }
        layout->sources = std::move(parts);
        m_size = layout->size;
        m_parts = std::move(layout);
    }
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return QStringLiteral("application/zip"); }
    QString name() const override { return QString(); }

    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override {
        const std::int64_t s = std::clamp<std::int64_t>(start, 0, m_size);
        const std::int64_t e = std::clamp<std::int64_t>(end, s, m_size);
        std::optional<QCoro::Task<QByteArray>> ahead = std::move(m_ahead);
        m_ahead.reset();
        const bool hit = ahead && m_aheadStart == s && m_aheadEnd == e;
        if (!hit) ahead.reset(); // a read nobody waits for any more; it ends on its own
        if (e > s && e < m_size) {
            m_aheadStart = e;
            m_aheadEnd = std::min(m_size, e + (e - s));
            m_ahead.emplace(readRange(m_parts, m_aheadStart, m_aheadEnd));
        }
        QByteArray bytes;
        if (hit) {
            bytes = co_await *ahead;
        } else {
            auto reading = readRange(m_parts, s, e);
            bytes = co_await reading;
        }
        if (*m_failure) throw **m_failure;
        co_return bytes;
    }

private:
    struct Parts {
        std::vector<UploadSourcePtr> sources;
        std::vector<std::int64_t> offsets; // start of each part
        std::int64_t size = 0;
    };

    // Holds the parts: a read ahead may outlive the archive (a consumer that stops early drops
    // it) and keeps what it reads alive until it ends.
    static QCoro::Task<QByteArray> readRange(std::shared_ptr<const Parts> parts, std::int64_t s,
                                             std::int64_t e) {
        if (e <= s) co_return QByteArray();
        const std::vector<std::int64_t>& offsets = parts->offsets;
        std::size_t index =
            std::size_t(std::upper_bound(offsets.begin(), offsets.end(), s) - offsets.begin()) - 1;
        QByteArray out;
        for (std::int64_t pos = s; pos < e; ++index) {
            const UploadSourcePtr part = parts->sources[index];
            const std::int64_t from = pos - offsets[index];
            const std::int64_t to = std::min(e - offsets[index], part->size());
            if (to <= from) continue;
            QByteArray bytes = co_await part->read(from, to);
            if (bytes.size() != to - from)
                throw readFailure(part->name(), sizeChanged(part->size(), from + bytes.size()));
            if (pos == s && to - from == e - s) co_return bytes; // the whole range lies in this part
            if (out.isEmpty()) out.reserve(e - s);
            out.append(bytes);
            pos = offsets[index] + to;
        }
        co_return out;
    }

    std::shared_ptr<const Parts> m_parts;
    ArchiveFailure m_failure;
    std::int64_t m_size = 0;
    std::optional<QCoro::Task<QByteArray>> m_ahead;
    std::int64_t m_aheadStart = 0;
    std::int64_t m_aheadEnd = 0;
};

} // namespace

QCoro::Task<UploadSourcePtr> buildZipStream(std::vector<ZipStreamEntry> entries, ZipProgress onProgress,
                                            CancelToken cancel, ZipOptions options) {
    std::vector<QString> requested;
    requested.reserve(entries.size());
    for (const ZipStreamEntry& entry : entries)
        requested.push_back(entry.name);
    std::vector<QByteArray> names = zipEntryNames(requested);
    for (const ZipStreamEntry& entry : entries) {
        if (!entry.source) {
            throw NorvShareError(QStringLiteral("invalid_request"),
                                 QStringLiteral("unsupported file content"), 0, false);
        }
    }
    throwIfCancelled(cancel);

    // Plan the first pass: files and buffers are cut into pieces for the worker pool; any other
    // source is read through its own reads.
    auto pass = std::make_shared<CrcPass>();
    pass->inputs.resize(entries.size());
    std::vector<std::int64_t> sizes(entries.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const UploadSourcePtr& source = entries[i].source;
        sizes[i] = source->size();
        if (sizes[i] < 0) throw readFailure(source->name(), sizeChanged(0, sizes[i]));
        total += sizes[i];
        DirectInput& input = pass->inputs[i];
        input.size = sizes[i];
        if (auto* file = dynamic_cast<FileSource*>(source.get())) {
            input.isFile = true;
            input.path = file->path();
        } else if (auto* buffer = dynamic_cast<BufferSource*>(source.get())) {
            input.bytes = buffer->bytes();
        } else {
            pass->others.push_back({i, source, sizes[i]});
            continue;
        }
        // A file is opened even when empty, so that its size is confirmed.
        std::int64_t offset = 0;
        do {
            Piece piece;
            piece.entry = i;
            piece.offset = offset;
            piece.length = std::min(kPieceBytes, sizes[i] - offset);
            pass->pieces.push_back(std::move(piece));
            offset += kPieceBytes;
        } while (offset < sizes[i]);
    }

    // Workers stop at their next read once the pass is cancelled, failed or abandoned.
    QObject guard;
    if (cancel) {
        QObject::connect(cancel.get(), &CancelState::cancelled, &guard,
                         [pass] { pass->stop.store(true, std::memory_order_relaxed); });
    }
    QFuture<void> work = QtConcurrent::map(pass->pieces, [pass](Piece& piece) { pass->run(piece); });
    struct StopOnExit {
        std::shared_ptr<CrcPass> pass;
        QFuture<void> work;
        ~StopOnExit() {
            pass->stop.store(true, std::memory_order_relaxed);
            work.cancel();
        }
    } stopOnExit{pass, work};
    pass->othersDone.start();
    QFuture<void> othersDone = pass->othersDone.future();
    crcOfOtherSources(pass); // runs on by itself; othersDone tells when it has ended

    QTimer ticker;
    if (onProgress) {
        onProgress(0, total);
        QObject::connect(&ticker, &QTimer::timeout, &ticker,
                         [&] { onProgress(pass->done.load(std::memory_order_relaxed), total); });
        ticker.start(kProgressIntervalMs);
    }

    co_await finishedOrCancelled(othersDone, cancel);
    co_await finishedOrCancelled(work, cancel);
    throwIfCancelled(cancel);
    ticker.stop();

    if (pass->othersError) std::rethrow_exception(pass->othersError);
    std::vector<std::uint32_t> crcs(entries.size(), 0);
    for (const CrcPass::Other& other : pass->others)
        crcs[other.entry] = other.crc;
    for (const Piece& piece : pass->pieces) {
        if (piece.error) throw *piece.error;
        crcs[piece.entry] =
            piece.offset == 0 ? piece.crc : zipCrc32Combine(crcs[piece.entry], piece.crc, piece.length);
    }
    if (onProgress) onProgress(total, total);

    std::vector<ZipEntryInfo> infos(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        infos[i].name = std::move(names[i]);
        infos[i].size = sizes[i];
        infos[i].crc = crcs[i];
        infos[i].modified = dosDateTime(entries[i].lastModified);
    }
    ZipLayout layout = layoutZip(infos, options);

    std::vector<UploadSourcePtr> parts;
    parts.reserve(entries.size() * 2 + 1);
    const QString octets = QStringLiteral("application/octet-stream");
    auto failure = std::make_shared<std::optional<NorvShareError>>();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        parts.push_back(std::make_shared<BufferSource>(std::move(layout.localHeaders[i]), octets, QString()));
        parts.push_back(
            std::make_shared<ZipEntryPart>(entries[i].source, sizes[i], pass->inputs[i].path, crcs[i], failure));
    }
    parts.push_back(std::make_shared<BufferSource>(std::move(layout.trailer), octets, QString()));
    co_return std::make_shared<ZipArchiveSource>(std::move(parts), failure);
}

} // namespace norv::core
