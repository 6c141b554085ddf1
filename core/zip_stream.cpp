#include "core/zip_stream.h"

#include "core/error.h"
#include "core/log.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFutureWatcher>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#if defined(Q_OS_LINUX)
#include <fcntl.h>
#endif

namespace norv::core {

namespace {

// Unit of work of the first pass. Pieces of every file go to the worker pool, so a single large
// file keeps both cores busy as well as many small ones; their CRCs are joined afterwards.
constexpr std::int64_t kPieceBytes = 8 << 20;
// One read inside a piece: large enough to keep system calls few, small enough that the CRC finds
// the bytes still in the processor's cache.
constexpr std::int64_t kReadBytes = 1 << 20;
// One read of a source that is neither a file nor a buffer (its reads run on this thread).
constexpr std::int64_t kSourceChunkBytes = 4 << 20;
constexpr int kProgressIntervalMs = 100;

// Reading a file of the archive failed: its name and why for the user, the system's words for the log.
// Most failures here are files that changed while the archive was made.
NorvShareError readFailure(const QString& what, const QString& why, const QString& cause = cause::changed) {
    qCInfo(lcFiles).noquote() << "cannot read" << logText(what) << "for the archive:" << logText(why);
    return reasonedError(QStringLiteral("invalid_request"), reason::fileReadFailed,
                         QStringLiteral("cannot read %1: %2").arg(what, why),
                         {{QStringLiteral("path"), what}, {QStringLiteral("cause"), cause}});
}

NorvShareError readFailure(const QString& path, const QFile& file) {
    return readFailure(path, file.errorString(), causeOfFileError(path, file.error()));
}

QString sizeChanged(std::int64_t expected, std::int64_t actual) {
    return QStringLiteral("size changed (%1 bytes expected, %2 found)").arg(expected).arg(actual);
}

// Tells the kernel that [offset, offset + length) of the file is read next, front to back: it reads
// ahead further and starts now on what is not in memory yet.
void adviseSequential(const QFile& file, std::int64_t offset, std::int64_t length) {
#if defined(Q_OS_LINUX)
    const int fd = file.handle();
    if (fd < 0 || length <= 0) return;
    ::posix_fadvise(fd, off_t(offset), off_t(length), POSIX_FADV_SEQUENTIAL);
    ::posix_fadvise(fd, off_t(offset), off_t(length), POSIX_FADV_WILLNEED);
#else
    Q_UNUSED(file);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

// The first pass's read buffer of this worker thread, made once: fresh memory for every piece would
// cost a page fault per 4 KiB.
char* readBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[std::size_t(kReadBytes)]);
    return buffer.get();
}

// Where the first pass finds an entry's bytes without going through the source's own reads.
struct DirectInput {
    QString path;     // a file on disk, read on the worker pool
    QByteArray bytes; // or a buffer already in memory
    bool isFile = false;
    bool isBuffer = false;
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
            fail(piece, readFailure(input.path, file));
            return;
        }
        if (file.size() != input.size) {
            fail(piece, readFailure(input.path, sizeChanged(input.size, file.size())));
            return;
        }
        adviseSequential(file, piece.offset, piece.length);
        if (!file.seek(piece.offset)) {
            fail(piece, readFailure(input.path, file));
            return;
        }
        char* const buffer = readBuffer();
        std::uint32_t crc = 0;
        for (std::int64_t at = 0; at < piece.length;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const qint64 n = file.read(buffer, std::min(kReadBytes, piece.length - at));
            if (n <= 0) {
                fail(piece, n < 0 ? readFailure(input.path, file)
                                  : readFailure(input.path, sizeChanged(input.size, piece.offset + at)));
                return;
            }
            crc = zipCrc32(crc, buffer, n);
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

// The first failure of an archive's reads, shared by its reads: a read whose result nobody awaits
// any more (a read ahead that was dropped) still fails every read of the archive after it.
using ArchiveFailure = std::optional<NorvShareError>;

// Checks that the bytes an entry hands out are the bytes whose CRC-32 the headers carry. Ranges may
// complete out of order (reads ahead run beside the one awaited); their CRCs are joined in order as
// they line up, and the range that completes the entry compares the result.
class CrcCheck {
public:
    CrcCheck(std::int64_t size, std::uint32_t expected) : m_size(size), m_expected(expected) {}

    // False when the entry is now complete and its CRC differs.
    bool add(std::int64_t start, std::int64_t length, std::uint32_t crc) {
        if (start < m_checkedUpTo || length <= 0) return true; // read again: already counted
        m_pending[start] = {start + length, crc};
        for (auto it = m_pending.find(m_checkedUpTo); it != m_pending.end(); it = m_pending.find(m_checkedUpTo)) {
            const auto [end, pieceCrc] = it->second;
            m_crc = m_checkedUpTo == 0 ? pieceCrc : zipCrc32Combine(m_crc, pieceCrc, end - m_checkedUpTo);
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

// One stretch of the archive, in order: bytes held in memory (headers, the trailer, buffers), a file
// read on the worker pool, or any other source read through its own reads.
struct Segment {
    enum class Kind { Held, File, Other };
    Kind kind = Kind::Held;
    std::int64_t offset = 0; // in the archive
    std::int64_t size = 0;
    QByteArray bytes; // Held
    QString path;     // File
    UploadSourcePtr source;
    std::size_t check = 0; // File and Other: the entry's checksum check
};

// Where the segments are; never changes once made, so the workers read it without a lock.
struct Layout {
    std::vector<Segment> segments;
    std::vector<std::int64_t> offsets; // of each segment, for the search
    std::int64_t size = 0;

    std::size_t segmentAt(std::int64_t position) const {
        return std::size_t(std::upper_bound(offsets.begin(), offsets.end(), position) - offsets.begin()) - 1;
    }
};

// Buffers handed out by earlier reads come back once the consumer has let go of them: the pool
// keeps a reference and takes a buffer again when it is the only holder. Fresh memory costs a page
// fault per 4 KiB (and unmapping it, a round of every core's address cache), which weighs more than
// the reads themselves.
class BufferPool {
public:
    QByteArray take(qsizetype size) {
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            if (it->isDetached() && it->capacity() >= size) {
                QByteArray buffer = std::move(*it);
                m_kept.erase(it);
                buffer.resize(size);
                return buffer;
            }
        }
        return QByteArray(size, Qt::Uninitialized);
    }

    void keep(const QByteArray& buffer) {
        if (m_kept.size() < kKept) {
            m_kept.push_back(buffer);
            return;
        }
        // Full: a buffer still held elsewhere makes room (it is freed by its last holder).
        for (QByteArray& kept : m_kept) {
            if (!kept.isDetached()) {
                kept = buffer;
                return;
            }
        }
    }

private:
    static constexpr std::size_t kKept = 4;
    std::vector<QByteArray> m_kept;
};

// What the archive's reads share, on the thread that reads it.
struct ArchiveState {
    std::vector<CrcCheck> checks; // by entry
    std::vector<QString> names;   // by entry, for messages
    ArchiveFailure failure;
    BufferPool pool;

    void check(std::size_t entry, std::int64_t start, std::int64_t length, std::uint32_t crc) {
        if (failure) throw *failure;
        if (!checks[entry].add(start, length, crc)) {
            failure = readFailure(names[entry], QStringLiteral("the file changed while it was sent (its checksum "
                                                               "no longer matches)"));
            throw *failure;
        }
    }
};

// Reads [start, end) of a file into `out`, failing when the file no longer has the expected size.
void readFileRange(const QString& path, std::int64_t expectedSize, std::int64_t start, std::int64_t end, char* out) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) throw readFailure(path, file);
    if (file.size() != expectedSize) throw readFailure(path, sizeChanged(expectedSize, file.size()));
    adviseSequential(file, start, end - start);
    if (!file.seek(start)) throw readFailure(path, file);
    for (std::int64_t at = 0; at < end - start;) {
        const qint64 n = file.read(out + at, end - start - at);
        if (n <= 0)
            throw n < 0 ? readFailure(path, file) : readFailure(path, sizeChanged(expectedSize, start + at));
        at += n;
    }
}

// The checksum of a file's stretch that a worker has read, applied on the reading thread.
struct SpanCrc {
    std::size_t entry;
    std::int64_t start;
    std::int64_t length;
    std::uint32_t crc;
};

// Failures come back as values: exceptions do not cross the worker pool intact.
struct Filled {
    std::vector<SpanCrc> spans;
    std::optional<NorvShareError> error;
};

// On a worker: copies the held bytes and reads the files of [s, e), starting at segment `index`,
// into out, with the CRC of every file stretch while its bytes are still in the processor's cache.
Filled fillRange(const Layout& layout, std::size_t index, std::int64_t s, std::int64_t e, char* out) {
    Filled filled;
    try {
        for (std::int64_t pos = s; pos < e; ++index) {
            const Segment& segment = layout.segments[index];
            const std::int64_t from = pos - segment.offset;
            const std::int64_t to = std::min(e - segment.offset, segment.size);
            if (to <= from) continue;
            char* at = out + (pos - s);
            if (segment.kind == Segment::Kind::Held) {
                std::memcpy(at, segment.bytes.constData() + from, std::size_t(to - from));
            } else {
                readFileRange(segment.path, segment.size, from, to, at);
                filled.spans.push_back({segment.check, from, to - from, zipCrc32(0, at, to - from)});
            }
            pos = segment.offset + to;
        }
    } catch (const NorvShareError& error) {
        filled.error = error;
    }
    return filled;
}

// A stretch of a source that is neither a file nor a buffer, through its own read, checked.
QCoro::Task<QByteArray> readOther(std::shared_ptr<const Layout> layout, std::shared_ptr<ArchiveState> state,
                                  std::size_t index, std::int64_t from, std::int64_t to) {
    const Segment& segment = layout->segments[index];
    const QString name = segment.source->name();
    if (segment.source->size() != segment.size) throw readFailure(name, sizeChanged(segment.size, segment.source->size()));
    auto reading = segment.source->read(from, to);
    QByteArray bytes = co_await reading;
    if (bytes.size() != to - from) throw readFailure(name, sizeChanged(segment.size, from + bytes.size()));
    state->check(segment.check, from, bytes.size(), zipCrc32(0, bytes.constData(), bytes.size()));
    co_return bytes;
}

// The bytes of [s, e) of the archive. Holds the layout and the state: a read ahead may outlive
// the archive (a consumer that stops early drops it) and keeps what it reads alive until it ends.
QCoro::Task<QByteArray> readRange(std::shared_ptr<const Layout> layout, std::shared_ptr<ArchiveState> state,
                                  std::int64_t s, std::int64_t e) {
    if (e <= s) co_return QByteArray();
    const std::vector<Segment>& segments = layout->segments;
    std::size_t index = layout->segmentAt(s);
    {
        // A range inside one held stretch or one other source is its own bytes, without a copy.
        const Segment& segment = segments[index];
        const std::int64_t from = s - segment.offset;
        if (e - segment.offset <= segment.size) {
            if (segment.kind == Segment::Kind::Held) co_return segment.bytes.mid(from, e - s);
            if (segment.kind == Segment::Kind::Other) {
                auto reading = readOther(layout, state, index, from, e - segment.offset);
                co_return co_await reading;
            }
        }
    }
    QByteArray out = state->pool.take(e - s);
    char* const base = out.data();
    for (std::int64_t pos = s; pos < e;) {
        const Segment& segment = segments[index];
        if (segment.offset + segment.size <= pos) {
            ++index;
            continue;
        }
        if (segment.kind == Segment::Kind::Other) {
            const std::int64_t from = pos - segment.offset;
            const std::int64_t to = std::min(e - segment.offset, segment.size);
            auto reading = readOther(layout, state, index, from, to);
            const QByteArray bytes = co_await reading;
            std::memcpy(base + (pos - s), bytes.constData(), std::size_t(bytes.size()));
            pos = segment.offset + to;
            ++index;
            continue;
        }
        // Held bytes and files up to the next other source: one job on the worker pool. The job
        // holds the buffer too, so that it never writes into freed memory.
        std::size_t next = index;
        while (next < segments.size() && segments[next].offset < e && segments[next].kind != Segment::Kind::Other)
            ++next;
        const std::int64_t runEnd = std::min(e, segments[next - 1].offset + segments[next - 1].size);
        QFuture<Filled> filling = QtConcurrent::run([layout, out, index, pos, runEnd, at = base + (pos - s)] {
            return fillRange(*layout, index, pos, runEnd, at);
        });
        const Filled filled = co_await filling;
        if (filled.error) throw *filled.error;
        for (const SpanCrc& span : filled.spans)
            state->check(span.entry, span.start, span.length, span.crc);
        pos = runEnd;
        index = next;
    }
    state->pool.keep(out);
    co_return out;
}

// The archive. The consumer reads sequential ranges, one after the other: while it handles one range
// (sends it, writes it), the next range of the same length is already being read, so disk reads and
// checksums overlap the consumer's work.
class ZipArchiveSource final : public UploadSource {
public:
    ZipArchiveSource(std::shared_ptr<const Layout> layout, std::shared_ptr<ArchiveState> state)
        : m_layout(std::move(layout)), m_state(std::move(state)), m_size(m_layout->size) {}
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
            m_ahead.emplace(readRange(m_layout, m_state, m_aheadStart, m_aheadEnd));
        }
        QByteArray bytes;
        if (hit) {
            bytes = co_await *ahead;
        } else {
            auto reading = readRange(m_layout, m_state, s, e);
            bytes = co_await reading;
        }
        if (m_state->failure) throw *m_state->failure;
        co_return bytes;
    }

private:
    std::shared_ptr<const Layout> m_layout;
    std::shared_ptr<ArchiveState> m_state;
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
            input.isBuffer = true;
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
    ZipLayout zipLayout = layoutZip(infos, options);

    auto layout = std::make_shared<Layout>();
    auto state = std::make_shared<ArchiveState>();
    layout->segments.reserve(entries.size() * 2 + 1);
    const auto add = [&layout](Segment segment) {
        segment.offset = layout->size;
        layout->size += segment.size;
        layout->offsets.push_back(segment.offset);
        layout->segments.push_back(std::move(segment));
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Segment header;
        header.size = zipLayout.localHeaders[i].size();
        header.bytes = std::move(zipLayout.localHeaders[i]);
        add(std::move(header));
        Segment content;
        content.size = sizes[i];
        content.check = i;
        const DirectInput& input = pass->inputs[i];
        if (input.isFile) {
            content.kind = Segment::Kind::File;
            content.path = input.path;
        } else if (input.isBuffer) {
            content.kind = Segment::Kind::Held;
            content.bytes = input.bytes;
        } else {
            content.kind = Segment::Kind::Other;
            content.source = entries[i].source;
        }
        add(std::move(content));
        state->checks.emplace_back(sizes[i], crcs[i]);
        state->names.push_back(entries[i].source->name());
    }
    Segment trailer;
    trailer.size = zipLayout.trailer.size();
    trailer.bytes = std::move(zipLayout.trailer);
    add(std::move(trailer));
    co_return std::make_shared<ZipArchiveSource>(std::move(layout), std::move(state));
}

} // namespace norv::core
