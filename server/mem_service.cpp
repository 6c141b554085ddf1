/*
 * Backs the memory service with its database, plan quotas, administrator key check and the JSON
 * form of stored rows. MemService opens norv-mem.db in the data folder and takes its time from the
 * share service, which it holds by reference and which must outlive it. The free functions at the
 * end find or create the administrator key; adminKeyMatches() compares against whatever
 * setAdminKey() was given, and matches nothing before that.
 */
#include "server/mem_service.h"

#include "server/crypto.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTimeZone>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace norv::server {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A missing time becomes an explicit JSON null, so the key is still present in the record.
QJsonValue optTime(const std::optional<int64_t>& ms) {
    return ms ? QJsonValue(isoTime(*ms)) : QJsonValue(QJsonValue::Null);
}

// Text that is absent, does not parse or holds something other than an object, such as an array,
// gives an empty object.
QJsonObject metadataObject(const std::optional<std::string>& text) {
    if (!text) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object();
}

std::string readAll(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; that is not a failure, so
            // it is retried.
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot read the memory admin key: ") +
                                     std::strerror(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // The size is checked after each block, so a wrong path to a huge file stops early.
        // Exactly 4096 bytes still pass.
        if (out.size() > 4096) throw std::runtime_error("the memory admin key file is too large");
    }
    return out;
}

// Strips whitespace at both ends, such as the newline an editor leaves, but keeps it inside: " ab
// c\n" becomes "ab c". The casts are needed because isspace is undefined for negative char values.
std::string trimKey(std::string key) {
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
        key.pop_back();
    size_t start = 0;
    while (start < key.size() && std::isspace(static_cast<unsigned char>(key[start])))
        ++start;
    return key.substr(start);
}

} // namespace

// A plan id other than "pro" gets the hobby quota. Its 2,000,000 units hold only four documents of
// the maximum 500,000, so large documents reach that figure well before the count of 20. The
// references stay valid because both quotas are static.
const MemQuota& memQuotaFor(const std::string& planId) {
    static const MemQuota hobby{1000, 20, 2000000};
    static const MemQuota pro{100000, 1000, 100000000};
    return planId == "pro" ? pro : hobby;
}

QString isoTime(int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

MemService::MemService(ShareService& share, const std::string& dataDir) : share_(share) {
    // Memories are as private as shares: owner-only like the share database, in a folder made by the
    // user too.
    const std::string database = (std::filesystem::path(dataDir) / "norv-mem.db").string();
    // Applied before the store opens the path and again once it has been opened.
    keepDatabasePrivate(database);
    store_ = std::make_unique<MemStore>(database);
    keepDatabasePrivate(database);
}

bool MemService::adminKeyMatches(const std::string& presented) const {
    // Without this check an empty presented key would match an unset one, since their hashes are
    // equal.
    if (adminKey_.empty() || presented.empty()) return false;
    // Hashing gives both sides the same length, so the comparison does not depend on how long the
    // presented key is.
    return constantTimeEquals(sha256Hex(presented), sha256Hex(adminKey_));
}

// Importance is stored in millionths and sent as a fraction: 750000 becomes 0.75. Integers go
// through double, which is exact up to 2^53.
QJsonObject MemService::memoryRecord(const MemoryRow& row) const {
    return QJsonObject{
        {"id", q(row.id)},
        {"user_id", q(row.uid)},
        {"content", q(row.content)},
        {"memory_type", q(row.memoryType)},
        {"importance", static_cast<double>(row.importancePpm) / 1e6},
        {"access_count", static_cast<double>(row.accessCount)},
        {"last_accessed_at", optTime(row.lastAccessedAt)},
        {"ttl_level", q(row.ttlLevel)},
        {"expires_at", optTime(row.expiresAt)},
        {"superseded_by", row.supersededBy ? QJsonValue(q(*row.supersededBy)) : QJsonValue(QJsonValue::Null)},
        {"metadata", metadataObject(row.metadata)},
        {"created_at", isoTime(row.createdAt)},
        {"updated_at", isoTime(row.updatedAt)},
    };
}

QJsonObject MemService::documentRecord(const DocumentRow& row) const {
    return QJsonObject{
        {"id", q(row.id)},
        {"user_id", q(row.uid)},
        {"filename", q(row.filename)},
        {"mime_type", q(row.mimeType)},
        {"size_bytes", static_cast<double>(row.sizeBytes)},
        {"char_count", static_cast<double>(row.charCount)},
        {"status", q(row.status)},
        {"chunk_count", static_cast<double>(row.chunkCount)},
        {"metadata", metadataObject(row.metadata)},
        {"created_at", isoTime(row.createdAt)},
        {"updated_at", isoTime(row.updatedAt)},
    };
}

QJsonObject MemService::chunkRecord(const ChunkRow& row) const {
    return QJsonObject{
        {"id", q(row.id)},
        {"document_id", q(row.documentId)},
        {"chunk_index", static_cast<double>(row.chunkIndex)},
        {"content", q(row.content)},
        {"token_count", static_cast<double>(row.tokenCount)},
        {"created_at", isoTime(row.createdAt)},
    };
}

// Expiry is judged by the share service's clock, the same one nowMs() gives to callers.
void MemService::sweep() {
    store_->purgeExpired(nowMs());
}

std::string loadOrCreateMemAdminKey(const std::string& path) {
    // O_EXCL: two processes starting on an empty folder never both write a key.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only the process that created the file writes to it. With EEXIST the existing key is left
    // untouched and read below; other errors throw.
    if (fd >= 0) {
        const QByteArray hex = QByteArray::fromStdString(randomBytes(32)).toHex();
        const ssize_t written = ::write(fd, hex.constData(), static_cast<size_t>(hex.size()));
        // A short write counts as a failure, and fsync must succeed before the key is used. The 32
        // bytes make 64 hexadecimal characters.
        const bool ok = written == hex.size() && ::fsync(fd) == 0;
        ::close(fd);
        // The partial file is removed; left behind, it would be taken for the existing key at the
        // next start.
        if (!ok) {
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write the memory admin key " + path);
        }
    } else if (errno != EEXIST) {
        throw std::runtime_error("cannot create the memory admin key " + path + ": " + std::strerror(errno));
    }
    // Reading the file back gives a new key and an existing one the same trimming and checks.
    return readMemAdminKey(path);
}

std::string readMemAdminKey(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open the memory admin key " + path + ": " + std::strerror(errno));
    std::string key;
    // The descriptor is closed on both paths, since readAll() throws on read errors and oversized
    // files.
    try {
        key = trimKey(readAll(fd));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // The check follows trimming, so a file of whitespace alone is refused too.
    if (key.empty()) throw std::runtime_error("the memory admin key " + path + " is empty");
    return key;
}

// The first source that applies wins. A key given directly is returned as it is, without trimming,
// and a named key file must exist because it is never created here.
std::string resolveMemAdminKey(const MemOptions& options, const std::string& dataDir) {
    if (options.adminKey) return *options.adminKey;
    if (!options.adminKeyFile.empty()) return readMemAdminKey(options.adminKeyFile);
    const std::string path = (std::filesystem::path(dataDir) / "mem-admin.key").string();
    if (options.enabled) return loadOrCreateMemAdminKey(path);
    // With the listener disabled, a key left in the folder is still used, but none is generated.
    if (std::filesystem::exists(path)) return readMemAdminKey(path);
    return {};
}

} // namespace norv::server
