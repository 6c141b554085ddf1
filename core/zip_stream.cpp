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
// Every stretch of this size of an entry keeps the CRC-32 the first pass found for it. Whatever the
// archive's reads (ranges that overlap, reads ahead that are dropped, a second upload after a
// failed one), each range handed out is checked, block by block, against those: a byte that is
// handed out always is the byte the headers' checksum was computed over. Reads that start or end
// inside a block read its other bytes as well, which costs little at this size.
constexpr std::int64_t kCheckBytes = 64 << 10;
static_assert(kPieceBytes % kCheckBytes == 0 && kReadBytes % kCheckBytes == 0 &&
                  kSourceChunkBytes % kCheckBytes == 0,
              "pieces and reads of the first pass start on a block");

std::size_t blockCount(std::int64_t size) {
    return std::size_t((size + kCheckBytes - 1) / kCheckBytes);
}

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

// CRCs of consecutive blocks, from a block's start on: bytes are added as they are read, in reads of
// any length, and each block's CRC goes to its slot once the block is complete (or the bytes end).
class BlockSums {
public:
    explicit BlockSums(std::uint32_t* first) : m_next(first) {}

    void add(const char* data, std::int64_t length) {
        while (length > 0) {
            const std::int64_t take = std::min(length, kCheckBytes - m_inBlock);
            m_crc = zipCrc32(m_crc, data, take);
            m_inBlock += take;
            data += take;
            length -= take;
            if (m_inBlock == kCheckBytes) flush();
        }
    }

    // The CRC of everything added, from the blocks' CRCs; the last block may be short.
    std::uint32_t finish() {
        if (m_inBlock > 0) flush();
        return m_whole;
    }

private:
    void flush() {
        *m_next++ = m_crc;
        m_whole = m_blocks == 0 ? m_crc : zipCrc32Combine(m_whole, m_crc, m_inBlock);
        ++m_blocks;
        m_crc = 0;
        m_inBlock = 0;
    }

    std::uint32_t* m_next;
    std::uint32_t m_crc = 0;
    std::int64_t m_inBlock = 0;
    std::uint32_t m_whole = 0;
    std::int64_t m_blocks = 0;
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
    std::vector<std::vector<std::uint32_t>> blocks; // by entry: the CRC of each block; pieces fill their own
    std::vector<Piece> pieces;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> done{0};

    void run(Piece& piece) {
        if (stop.load(std::memory_order_relaxed)) return;
        const DirectInput& input = inputs[piece.entry];
        BlockSums sums(blocks[piece.entry].data() + piece.offset / kCheckBytes);
        if (!input.isFile) {
            const char* data = input.bytes.constData() + piece.offset;
            for (std::int64_t at = 0; at < piece.length; at += kReadBytes) {
                if (stop.load(std::memory_order_relaxed)) return;
                const std::int64_t n = std::min(kReadBytes, piece.length - at);
                sums.add(data + at, n);
                done.fetch_add(n, std::memory_order_relaxed);
            }
            piece.crc = sums.finish();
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
        for (std::int64_t at = 0; at < piece.length;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const qint64 n = file.read(buffer, std::min(kReadBytes, piece.length - at));
            if (n <= 0) {
                fail(piece, n < 0 ? readFailure(input.path, file)
                                  : readFailure(input.path, sizeChanged(input.size, piece.offset + at)));
                return;
            }
            sums.add(buffer, n);
            at += n;
            done.fetch_add(n, std::memory_order_relaxed);
        }
        piece.crc = sums.finish();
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
            std::uint32_t* const blocks = pass->blocks[other.entry].data();
            for (std::int64_t at = 0; at < other.size;) {
                const std::int64_t end = std::min(other.size, at + kSourceChunkBytes);
                auto reading = other.source->read(at, end);
                const QByteArray bytes = co_await reading;
                if (pass->stop.load(std::memory_order_relaxed)) break;
                if (bytes.size() != end - at)
                    throw readFailure(other.source->name(), sizeChanged(other.size, at + bytes.size()));
                // Chunks start on a block, so each fills its own blocks' slots. The future is named:
                // GCC 12 destroys lambda captures inside a co_await twice.
                std::uint32_t* const slots = blocks + at / kCheckBytes;
                QFuture<std::uint32_t> next = QtConcurrent::run([bytes, slots] {
                    BlockSums sums(slots);
                    sums.add(bytes.constData(), bytes.size());
                    return sums.finish();
                });
                const std::uint32_t chunkCrc = co_await next;
                crc = at == 0 ? chunkCrc : zipCrc32Combine(crc, chunkCrc, bytes.size());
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
    std::size_t entry = 0; // File and Other: whose block CRCs check the bytes
};

// Where the segments are and what their bytes must give; never changes once made, so the workers
// read it without a lock.
struct Layout {
    std::vector<Segment> segments;
    std::vector<std::int64_t> offsets; // of each segment, for the search
    std::int64_t size = 0;
    std::vector<std::vector<std::uint32_t>> blocks; // by entry: the first pass's CRC of each block
    std::vector<QString> names;                     // by entry, for messages

    std::size_t segmentAt(std::int64_t position) const {
        return std::size_t(std::upper_bound(offsets.begin(), offsets.end(), position) - offsets.begin()) - 1;
    }

    NorvShareError changed(std::size_t entry) const {
        return readFailure(names[entry],
                           QStringLiteral("the file changed while it was sent (its checksum no longer matches)"));
    }
};

// Checks the bytes [from, to) of an entry, at `bytes`, block by block. A block the range covers only
// in part is completed by `readOutside(start, end, into)`, which reads the entry's other bytes of
// that block (never more than one block's worth).
template <typename ReadOutside>
void checkBlocks(const Layout& layout, std::size_t entry, std::int64_t size, std::int64_t from, std::int64_t to,
                 const char* bytes, ReadOutside readOutside) {
    const std::vector<std::uint32_t>& expected = layout.blocks[entry];
    char* scratch = nullptr;
    for (std::int64_t pos = from; pos < to;) {
        const std::int64_t block = pos / kCheckBytes;
        const std::int64_t blockStart = block * kCheckBytes;
        const std::int64_t blockEnd = std::min(size, blockStart + kCheckBytes);
        const std::int64_t upTo = std::min(blockEnd, to);
        std::uint32_t crc = 0;
        if ((blockStart < pos || upTo < blockEnd) && !scratch) scratch = readBuffer();
        if (blockStart < pos) {
            readOutside(blockStart, pos, scratch);
            crc = zipCrc32(crc, scratch, pos - blockStart);
        }
        crc = zipCrc32(crc, bytes + (pos - from), upTo - pos);
        if (upTo < blockEnd) {
            readOutside(upTo, blockEnd, scratch);
            crc = zipCrc32(crc, scratch, blockEnd - upTo);
        }
        if (crc != expected[std::size_t(block)]) throw layout.changed(entry);
        pos = upTo;
    }
}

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

// What the archive's reads share, on the thread that reads it. The first failure stays: a read whose
// result nobody awaits any more (a read ahead that was dropped) still fails every read after it.
struct ArchiveState {
    std::optional<NorvShareError> failure;
    BufferPool pool;

    [[noreturn]] void fail(const NorvShareError& error) {
        if (!failure) failure = error;
        throw *failure;
    }
};

// Reads [start, end) of an open file into `out`, failing when it ends early.
void readAt(QFile& file, const QString& path, std::int64_t expectedSize, std::int64_t start, std::int64_t end,
            char* out) {
    if (!file.seek(start)) throw readFailure(path, file);
    for (std::int64_t at = 0; at < end - start;) {
        const qint64 n = file.read(out + at, end - start - at);
        if (n <= 0)
            throw n < 0 ? readFailure(path, file) : readFailure(path, sizeChanged(expectedSize, start + at));
        at += n;
    }
}

// Reads [start, end) of a file into `out` and checks it against the first pass, failing when the
// file no longer has the expected size or its bytes changed.
void readFileRange(const Layout& layout, const Segment& segment, std::int64_t start, std::int64_t end, char* out) {
    const QString& path = segment.path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) throw readFailure(path, file);
    if (file.size() != segment.size) throw readFailure(path, sizeChanged(segment.size, file.size()));
    adviseSequential(file, start, end - start);
    readAt(file, path, segment.size, start, end, out);
    checkBlocks(layout, segment.entry, segment.size, start, end, out,
                [&](std::int64_t s, std::int64_t e, char* into) { readAt(file, path, segment.size, s, e, into); });
}

// On a worker: copies the held bytes and reads and checks the files of [s, e), starting at segment
// `index`, into out. Failures come back as values: exceptions do not cross the worker pool intact.
std::optional<NorvShareError> fillRange(const Layout& layout, std::size_t index, std::int64_t s, std::int64_t e,
                                        char* out) {
    try {
        for (std::int64_t pos = s; pos < e; ++index) {
            const Segment& segment = layout.segments[index];
            const std::int64_t from = pos - segment.offset;
            const std::int64_t to = std::min(e - segment.offset, segment.size);
            if (to <= from) continue;
            char* at = out + (pos - s);
            if (segment.kind == Segment::Kind::Held)
                std::memcpy(at, segment.bytes.constData() + from, std::size_t(to - from));
            else
                readFileRange(layout, segment, from, to, at);
            pos = segment.offset + to;
        }
    } catch (const NorvShareError& error) {
        return error;
    }
    return std::nullopt;
}

// A stretch of a source that is neither a file nor a buffer, through its own read, checked: the read
// covers the whole blocks the stretch touches.
QCoro::Task<QByteArray> readOther(std::shared_ptr<const Layout> layout, std::shared_ptr<ArchiveState> state,
                                  std::size_t index, std::int64_t from, std::int64_t to) {
    const Segment& segment = layout->segments[index];
    const QString name = segment.source->name();
    if (segment.source->size() != segment.size)
        state->fail(readFailure(name, sizeChanged(segment.size, segment.source->size())));
    const std::int64_t blockFrom = from / kCheckBytes * kCheckBytes;
    const std::int64_t blockTo = std::min(segment.size, (to + kCheckBytes - 1) / kCheckBytes * kCheckBytes);
    auto reading = segment.source->read(blockFrom, blockTo);
    const QByteArray blocks = co_await reading;
    if (blocks.size() != blockTo - blockFrom)
        state->fail(readFailure(name, sizeChanged(segment.size, blockFrom + blocks.size())));
    try {
        checkBlocks(*layout, segment.entry, segment.size, blockFrom, blockTo, blocks.constData(),
                    [](std::int64_t, std::int64_t, char*) {});
    } catch (const NorvShareError& error) {
        state->fail(error);
    }
    QByteArray bytes = blocks.mid(from - blockFrom, to - from);
    co_return bytes;
}

// The bytes of [s, e) of the archive. Holds the layout and the state: a read ahead may outlive
// the archive (a consumer that stops early drops it) and keeps what it reads alive until it ends.
QCoro::Task<QByteArray> readRange(std::shared_ptr<const Layout> layout, std::shared_ptr<ArchiveState> state,
                                  std::int64_t s, std::int64_t e) {
    if (state->failure) throw *state->failure;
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
        QFuture<std::optional<NorvShareError>> filling =
            QtConcurrent::run([layout, out, index, pos, runEnd, at = base + (pos - s)] {
                return fillRange(*layout, index, pos, runEnd, at);
            });
        const std::optional<NorvShareError> failed = co_await filling;
        if (failed) state->fail(*failed);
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
        auto reading = hit ? std::move(*ahead) : readRange(m_layout, m_state, s, e);
        const QByteArray bytes = co_await reading;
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
    pass->blocks.resize(entries.size());
    std::vector<std::int64_t> sizes(entries.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const UploadSourcePtr& source = entries[i].source;
        sizes[i] = source->size();
        if (sizes[i] < 0) throw readFailure(source->name(), sizeChanged(0, sizes[i]));
        total += sizes[i];
        pass->blocks[i].resize(blockCount(sizes[i]));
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
    layout->blocks = std::move(pass->blocks); // every worker of the pass has ended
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
        content.entry = i;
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
        layout->names.push_back(entries[i].source->name());
    }
    Segment trailer;
    trailer.size = zipLayout.trailer.size();
    trailer.bytes = std::move(zipLayout.trailer);
    add(std::move(trailer));
    co_return std::make_shared<ZipArchiveSource>(std::move(layout), std::move(state));
}

} // namespace norv::core
