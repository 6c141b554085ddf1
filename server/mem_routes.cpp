// Routes of the memory listener: the users' memories and documents, and the memory service's own
// administrator routes (behind the admin key).
#include "server/mem_routes.h"

#include "server/crypto.h"
#include "server/http_util.h"
#include "server/mem_text.h"
#include "server/validation.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace norv::server {

namespace {

using httplib::Request;
using httplib::Response;

// Used for the `type` query value, the `memory_type` field and the zero entries of the statistics.
// The message in `typeQuery` spells the values out and has to follow a change here.
const char* const kMemoryTypes[] = {"semantic", "episodic", "procedural"};
// A level added here also needs a branch in `expiryOf`; without one its memories would get no
// expiry, like "permanent".
const char* const kTtlLevels[] = {"buffer", "working", "permanent"};
// `mimeTypeOf` guesses from the file name only types of this list, and sends the list to the
// client when a given type is refused.
const char* const kDocumentTypes[] = {"text/plain", "text/markdown", "application/json", "text/csv"};
// Counted in bytes of the compact JSON that is stored, unlike the content limits, which count
// QString units.
constexpr int kMetadataMaxBytes = 8192;
// Counted in UTF-16 units, so a character outside the Basic Multilingual Plane, such as most
// emoji, counts as two.
constexpr int kQueryMax = 1000;
constexpr int kUidMax = 128;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Builds the error without throwing it, so the `throw` stands visibly at each place that refuses a
// value.
ApiError validation(const QString& field, const std::string& message) {
    return ApiError{400, "VALIDATION_ERROR", message, QJsonObject{{"field", field}}};
}

// Like guarded(), with the memory service's codes: every refusal of the input is "VALIDATION_ERROR" with
// params.field, an internal failure "INTERNAL_ERROR".
void memGuarded(Response& res, const std::function<void()>& handler) {
    try {
        handler();
    } catch (ApiError error) {
        // Errors that already carry one of this service's codes, such as CONTENT_TOO_LARGE, pass
        // through unchanged. "body" stands in as the field when the error names none.
        if (error.code == "invalid_request") {
            error.code = "VALIDATION_ERROR";
            if (!error.params.contains("field")) error.params.insert("field", "body");
        }
        // Replaces the whole error, so the code, message and params of an internal failure do not
        // reach the client.
        if (error.status >= 500) error = ApiError{500, "INTERNAL_ERROR", "Internal error", {}};
        sendError(res, error);
    } catch (const std::exception& e) {
        // The exception's text goes to the server's log; the client gets the fixed message below.
        std::fprintf(stderr, "norv-share-server: memory service internal error: %s\n", e.what());
        sendError(res, {500, "INTERNAL_ERROR", "Internal error", {}});
    }
}

ApiError memoryNotFound() {
    return ApiError{404, "MEMORY_NOT_FOUND", "No such memory", {}};
}

ApiError documentNotFound() {
    return ApiError{404, "DOCUMENT_NOT_FOUND", "No such document", {}};
}

// ---- query values -------------------------------------------------------------------------------------

std::optional<std::string> queryValue(const Request& req, const char* name) {
    // Keeps a missing parameter apart from an empty one, which `get_param_value` alone would both
    // return as an empty string. The helpers below treat the two alike, so `?limit=` means the
    // default.
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

// Both bounds are inclusive, and a value outside them is refused rather than clamped: with bounds
// 1 and 100, "0", "101" and "ten" all answer 400. The fallback is returned without being checked.
int64_t intQuery(const Request& req, const char* name, int64_t min, int64_t max, int64_t fallback) {
    const auto value = queryValue(req, name);
    if (!value || value->empty()) return fallback;
    bool ok = false;
    // The conversion fails on trailing text and on numbers too large for 64 bits, so an
    // overflowing value is refused and does not wrap.
    const qlonglong n = q(*value).toLongLong(&ok);
    if (!ok || n < min || n > max)
        throw validation(name, std::string(name) + " must be a whole number from " + std::to_string(min) +
                                   " to " + std::to_string(max));
    return n;
}

double thresholdQuery(const Request& req, double fallback) {
    const auto value = queryValue(req, "threshold");
    if (!value || value->empty()) return fallback;
    bool ok = false;
    const double d = q(*value).toDouble(&ok);
    // Qt's conversion accepts "nan", and NaN passes both range comparisons because each is false
    // for it. Without `isfinite` it would reach the search as a threshold.
    if (!ok || !std::isfinite(d) || d < 0 || d > 1)
        throw validation("threshold", "threshold must be from 0 to 1");
    return d;
}

// The comparison is exact, including case. `list` is a template parameter so that it stays an
// array of known length, which the range loop needs.
bool isOneOf(const QString& value, const auto& list) {
    for (const char* item : list)
        if (value == QLatin1String(item)) return true;
    return false;
}

// No value means no filter on the type, whereas an unknown value is refused instead of giving an
// empty result.
std::optional<std::string> typeQuery(const Request& req) {
    const auto value = queryValue(req, "type");
    if (!value || value->empty()) return std::nullopt;
    if (!isOneOf(q(*value), kMemoryTypes))
        throw validation("type", "type is one of semantic, episodic and procedural");
    return value;
}

// Without a uid the administrator routes cover the memories or documents of every user. The length
// is measured in bytes, before any conversion.
std::optional<std::string> uidQuery(const Request& req) {
    const auto value = queryValue(req, "uid");
    if (!value || value->empty()) return std::nullopt;
    if (value->size() > kUidMax) throw validation("uid", "uid is too long");
    return value;
}

QString searchQuery(const Request& req) {
    // A missing `q` reads as an empty string, so the check below covers missing, empty and blank
    // alike. The length limit applies to the trimmed text, which is also the text echoed in the
    // reply.
    const QString text = trimmed(q(req.get_param_value("q")));
    if (text.isEmpty()) throw validation("q", "A search text is required");
    if (text.size() > kQueryMax)
        throw validation("q", "The search text has at most " + std::to_string(kQueryMax) + " characters");
    return text;
}

// Opaque keyset cursors: base64url of a letter and the last row's sequence number.
std::string encodeCursor(char kind, int64_t seq) {
    // Kind 'm' with row 42 gives the bytes "m42" and the cursor "bTQy". The URL alphabet without
    // padding lets a client put it into a query string unescaped.
    return QByteArray((QByteArray(1, kind) + QByteArray::number(static_cast<qlonglong>(seq))))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::optional<int64_t> cursorQuery(const Request& req, char kind) {
    const auto value = queryValue(req, "cursor");
    if (!value || value->empty()) return std::nullopt;
    // Without the abort option Qt skips invalid characters, and a damaged cursor could decode to
    // some other row.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(*value),
                                                        QByteArray::Base64UrlEncoding |
                                                            QByteArray::AbortOnBase64DecodingErrors);
    // The size test needs the letter and at least one digit, and comes before the access to the
    // first byte. The letter keeps a cursor of the document list from being used on the memory
    // list.
    bool ok = decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok && decoded.decoded.size() > 1 &&
              decoded.decoded[0] == kind;
    // `toLongLong` writes `ok` again, so the test below covers both the decoding and the number. A
    // cursor that has already failed skips the conversion and keeps `ok` false.
    const qlonglong seq = ok ? decoded.decoded.mid(1).toLongLong(&ok) : 0;
    if (!ok || seq <= 0) throw validation("cursor", "Unknown cursor");
    return seq;
}

// ---- body fields --------------------------------------------------------------------------------------

QString contentField(const JsonBody& body, const char* name, int max) {
    // The checks run from missing to wrong type to blank to too long, so the client gets the most
    // basic reason first. An explicit null is not undefined and fails as "must be a string".
    const QJsonValue value = body.object().value(QLatin1String(name));
    if (value.isUndefined()) throw validation(name, std::string("Field ") + name + " is required");
    if (!value.isString()) throw validation(name, std::string("Field ") + name + " must be a string");
    const QString text = value.toString();
    // Trimming serves this test only; the text is returned with its surrounding spaces and line
    // breaks, and those count toward the limit.
    if (trimmed(text).isEmpty()) throw validation(name, std::string("Field ") + name + " must not be blank");
    // Answers 413 with the limit in `max`, so a client can tell an oversized text from a malformed
    // one. A text of exactly `max` units is accepted.
    if (text.size() > max)
        throw ApiError{413, "CONTENT_TOO_LARGE",
                       std::string("Field ") + name + " has more than " + std::to_string(max) + " characters",
                       QJsonObject{{"field", name}, {"max", max}}};
    return text;
}

std::optional<std::string> enumField(const JsonBody& body, const char* name, const auto& allowed) {
    const QJsonValue value = body.object().value(QLatin1String(name));
    // Absence is reported to the caller, who chooses its meaning: `createMemory` fills in a
    // default, `updateMemory` keeps the stored value. A null is refused below, so it cannot be
    // used to reset a field.
    if (value.isUndefined()) return std::nullopt;
    if (!value.isString() || !isOneOf(value.toString(), allowed))
        throw validation(name, std::string("Field ") + name + " has an unknown value");
    return value.toString().toStdString();
}

// Converts the fraction to whole parts per million: 0.73 becomes 730000 and 1 becomes 1000000.
// Anything finer than six decimals is rounded away.
std::optional<int64_t> importanceField(const JsonBody& body) {
    const QJsonValue value = body.object().value("importance");
    if (value.isUndefined()) return std::nullopt;
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() < 0 || value.toDouble() > 1)
        throw validation("importance", "Field importance must be a number from 0 to 1");
    // Rounding matters because a decimal fraction is seldom exact in binary; truncation could
    // store a product just below a whole number as one less.
    return std::llround(value.toDouble() * 1e6);
}

std::optional<std::string> metadataField(const JsonBody& body) {
    const QJsonValue value = body.object().value("metadata");
    if (value.isUndefined()) return std::nullopt;
    if (!value.isObject()) throw validation("metadata", "Field metadata must be an object");
    // What is measured and stored is this compact form, not the client's text. Whitespace in the
    // request does not count toward the limit, and the members may come back in another order.
    const QByteArray text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (text.size() > kMetadataMaxBytes)
        throw validation("metadata",
                         "Field metadata has more than " + std::to_string(kMetadataMaxBytes) + " bytes");
    return text.toStdString();
}

// The lifetime runs from `since`, which both callers set to the current time. Any level other than
// the two named here, which includes "permanent", yields no expiry.
std::optional<int64_t> expiryOf(const std::string& level, int64_t since) {
    if (level == "buffer") return since + kBufferTtlMs;
    if (level == "working") return since + kWorkingTtlMs;
    return std::nullopt;
}

// ---- memories -----------------------------------------------------------------------------------------

MemoryRow ownMemory(MemService& mem, const std::string& id, const Account& account) {
    // Every user route for a single memory goes through here before acting, because the store's
    // lookup is by id alone and knows nothing of the account.
    auto row = mem.store().memory(id, mem.nowMs());
    // Another user's memory answers exactly like an unknown one.
    if (!row || row->uid != account.uid) throw memoryNotFound();
    return *row;
}

// The account is checked before the body, and every field before the store is called, so a refused
// request stores nothing and a bad field is reported ahead of a reached limit.
void createMemory(MemService& mem, const Request& req, Response& res) {
    const Account account = requireAccount(mem.share(), req);
    const JsonBody body = JsonBody::parse(req.body);
    body.allowOnly({"content", "memory_type", "importance", "ttl_level", "metadata"});
    const QString content = contentField(body, "content", kMemContentMax);
    const int64_t now = mem.nowMs();

    MemoryRow row;
    row.id = "mem_" + randomId(20);
    row.uid = account.uid;
    row.content = content.toStdString();
    // The terms are what searches match, so they have to be computed from the same content that is
    // stored. `updateMemory` does the same when the content changes.
    row.terms = mem::joinTerms(mem::textTerms(content));
    row.memoryType = enumField(body, "memory_type", kMemoryTypes).value_or("semantic");
    // 500000 parts per million is an importance of 0.5.
    row.importancePpm = importanceField(body).value_or(500000);
    row.ttlLevel = enumField(body, "ttl_level", kTtlLevels).value_or("working");
    row.metadata = metadataField(body);
    // One reading of the clock serves all these times, so a new memory's creation, update, content
    // and lifetime start agree exactly, and so does the expiry derived from them below.
    row.ttlSince = row.createdAt = row.updatedAt = row.contentSince = now;
    row.expiresAt = expiryOf(row.ttlLevel, now);

    const MemQuota& quota = memQuotaFor(mem.share().planOf(account).id);
    // Filled in by the store for the error reply. The limit is handed to `insertMemory` instead of
    // being checked here, which keeps the count and the insertion within one call.
    int64_t count = 0;
    // Older memories of the same owner and type that say the same thing (score >= 0.9 both ways) are
    // superseded by the new one.
    if (!mem.store().insertMemory(row, quota.memories, now, &count, kDuplicateScore))
        throw ApiError{429, "MEMORY_LIMIT_REACHED", "The plan's memory limit is reached",
                       QJsonObject{{"limit", static_cast<double>(quota.memories)},
                                   {"count", static_cast<double>(count)}}};
    sendJson(res, 201, mem.memoryRecord(row));
}

void updateMemory(MemService& mem, const Request& req, Response& res) {
    const Account account = requireAccount(mem.share(), req);
    // Ownership is settled before the body is parsed, so an unknown id answers 404 even when the
    // body is malformed too.
    const MemoryRow row = ownMemory(mem, pathParam(req, 1), account);
    const JsonBody body = JsonBody::parse(req.body);
    body.allowOnly({"content", "memory_type", "importance", "ttl_level", "metadata"});
    const int64_t now = mem.nowMs();

    // Starts as a full copy, so fields missing from the body keep their values. `row` itself stays
    // untouched as the state before the change, which the comparisons and the hidden version below
    // rely on.
    MemoryRow next = row;
    std::optional<MemoryRow> previous;
    if (body.has("content")) {
        const QString content = contentField(body, "content", kMemContentMax);
        // Sending the same content again creates no version and leaves the version number alone.
        // The comparison is byte for byte, so a changed space counts as a change.
        if (content.toStdString() != row.content) {
            next.content = content.toStdString();
            next.terms = mem::joinTerms(mem::textTerms(content));
            // Changing version 3 makes the memory version 4, while the copy below keeps number 3
            // along with the old content and terms.
            next.version = row.version + 1;
            next.contentSince = now;
            // The state before the change becomes a hidden version, superseded by the memory.
            MemoryRow version = row;
            // The copy takes the new id and the memory keeps its own, so an id held by a client
            // goes on naming the current content.
            version.id = "mem_" + randomId(20);
            version.versionOf = row.id;
            // The copy would otherwise inherit the memory's expiry and could lapse on its own,
            // leaving a gap in the chain.
            version.expiresAt = std::nullopt;
            version.supersededBy = row.id;
            // A hidden version dates from when its content was written, which may be later than
            // the memory's creation if it had been changed before.
            version.createdAt = row.contentSince;
            version.updatedAt = now;
            previous = version;
        }
    }
    if (const auto type = enumField(body, "memory_type", kMemoryTypes)) next.memoryType = *type;
    if (const auto importance = importanceField(body)) next.importancePpm = *importance;
    // Sending the current level again does not extend the lifetime. A change of level restarts it
    // from now: a memory moved from "buffer" to "working" gets the full working period, whatever
    // its age.
    if (const auto level = enumField(body, "ttl_level", kTtlLevels); level && *level != row.ttlLevel) {
        next.ttlLevel = *level;
        next.ttlSince = now;
        next.expiresAt = expiryOf(*level, now);
    }
    // Replaces the stored metadata as a whole; members missing from the new object are lost, not
    // merged. An empty object clears the members, as null is refused.
    if (const auto metadata = metadataField(body)) next.metadata = metadata;
    // Moves forward on every accepted request, even one that changes no field.
    next.updatedAt = now;
    // The changed memory and its old version are passed in one call, so the store has both at hand
    // when it writes. `previous` is empty unless the content changed.
    mem.store().updateMemory(next, previous);
    // The reply is built from the stored row, not from `next`. The row can be gone by now, for
    // instance through a concurrent deletion, and then the answer is 404.
    const auto stored = mem.store().memory(row.id, mem.nowMs());
    if (!stored) throw memoryNotFound();
    sendJson(res, 200, mem.memoryRecord(*stored));
}

// Expects the chain with the current version first, since `is_current` is taken from the position
// alone. An empty chain gives an empty list with count 0.
QJsonObject versionPage(MemService& mem, const std::vector<MemoryRow>& chain, const std::string& id) {
    QJsonArray versions;
    for (size_t i = 0; i < chain.size(); ++i) {
        QJsonObject record = mem.memoryRecord(chain[i]);
        // In a version chain, created_at is when that version's content was written.
        record.insert("created_at", isoTime(chain[i].contentSince));
        // Hidden versions are rows with ids of their own, so each record also carries the id the
        // chain was asked for.
        record.insert("memory_id", q(id));
        record.insert("version", static_cast<double>(chain[i].version));
        record.insert("is_current", i == 0);
        versions.append(record);
    }
    return QJsonObject{{"memory_id", q(id)}, {"versions", versions}, {"count", versions.size()}};
}

QJsonObject statsRecord(const MemoryCounts& counts) {
    QJsonObject byType, byTtl;
    // Every known type and level is reported, with 0 if there are none, so a client need not
    // handle missing keys. The loops below then overwrite the zeros with the counts found.
    for (const char* type : kMemoryTypes)
        byType.insert(type, 0);
    for (const char* level : kTtlLevels)
        byTtl.insert(level, 0);
    for (const auto& [type, n] : counts.byType)
        byType.insert(q(type), static_cast<double>(n));
    for (const auto& [level, n] : counts.byTtl)
        byTtl.insert(q(level), static_cast<double>(n));
    // `active` is derived and not counted separately: a total of 10 with 3 archived gives 7
    // active, and the two parts always add up to the total.
    QJsonObject stats{{"total", static_cast<double>(counts.total)},
                      {"active", static_cast<double>(counts.total - counts.archived)},
                      {"archived", static_cast<double>(counts.archived)},
                      {"by_type", byType},
                      {"by_ttl", byTtl}};
    // With no memories there is no average, so the key is left out instead of dividing by zero. A
    // sum of 2 over 3 memories is reported as 0.666667.
    if (counts.total > 0)
        stats.insert("avg_importance",
                     std::round(counts.importanceSum / static_cast<double>(counts.total) * 1e6) / 1e6);
    return stats;
}

void searchMemories(MemService& mem, const Request& req, Response& res) {
    const Account account = requireAccount(mem.share(), req);
    // The query values are read in turn and the first bad one ends the request, so a refused
    // search does not count as an access.
    const QString text = searchQuery(req);
    const auto type = typeQuery(req);
    const int limit = static_cast<int>(intQuery(req, "limit", 1, 100, 10));
    const double threshold = thresholdQuery(req, 0.5);
    const int64_t now = mem.nowMs();

    // `now` is used for the search, the access times and the reply alike, so the three agree.
    const MemoryHits hits = mem.store().searchMemories(account.uid, type, mem::queryTerms(text), threshold, limit, now);

    // Hits count as accesses.
    std::vector<std::string> ids;
    // Only the memories on this page are touched, not further matches beyond the limit.
    for (const MemoryRow& row : hits.rows)
        ids.push_back(row.id);
    mem.store().touchMemories(ids, now);
    QJsonArray results;
    for (size_t i = 0; i < hits.rows.size(); ++i) {
        MemoryRow row = hits.rows[i];
        // The rows were read before `touchMemories` ran, so the same access is added to the copy.
        // The client then sees the count with its own search included.
        row.accessCount += 1;
        row.lastAccessedAt = now;
        QJsonObject record = mem.memoryRecord(row);
        // `scores` runs parallel to `rows`, so the same index has to be used for both. Six
        // decimals are kept: 0.62868594 is sent as 0.628686.
        record.insert("score", std::round(hits.scores[i] * 1e6) / 1e6);
        results.append(record);
    }
    // The store's own count of hits, which is separate from the number of rows returned under the
    // limit.
    const int64_t count = hits.count;
    sendJson(res, 200,
             QJsonObject{{"results", results},
                         {"count", static_cast<double>(count)},
                         {"query", text},
                         {"threshold", threshold},
                         {"limit", limit}});
}

// ---- documents ----------------------------------------------------------------------------------------

DocumentRow ownDocument(MemService& mem, const std::string& id, const Account& account) {
    // The counterpart of `ownMemory`: a foreign document answers like an unknown one, so the reply
    // does not reveal that the id exists.
    auto row = mem.store().document(id);
    if (!row || row->uid != account.uid) throw documentNotFound();
    return *row;
}

QString displayName(QString name) {
    name = trimmed(name);
    // Both separators are looked for whatever the server's platform, and the later one wins:
    // "C:\docs\notes.md" and "docs/notes.md" both become "notes.md". An index of -1 means there is
    // no separator and the name stays whole.
    const qsizetype slash = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
    if (slash >= 0) name = name.mid(slash + 1);
    return withVisibleCharacters(name);
}

std::string mimeTypeOf(const JsonBody& body, const QString& filename) {
    const QJsonValue value = body.object().value("mime_type");
    QString type;
    if (value.isUndefined()) {
        // Without a declared type the extension decides, in any case: "README.MD" is Markdown.
        // Every other name, with or without an extension, counts as plain text, so this path is
        // not refused below.
        const QString lower = filename.toLower();
        type = lower.endsWith(".md")     ? "text/markdown"
               : lower.endsWith(".json") ? "application/json"
               : lower.endsWith(".csv")  ? "text/csv"
                                         : "text/plain";
    } else {
        if (!value.isString() || value.toString().size() > 255)
            throw validation("mime_type", "Field mime_type must be a short string");
        // Parameters after the first semicolon are dropped: "Text/CSV; charset=utf-8" becomes
        // "text/csv". The charset itself is not examined here.
        type = trimmed(value.toString().section(';', 0, 0)).toLower();
    }
    // Reached with a bad value only when the client declared the type itself. The reply lists the
    // accepted types, so the client can correct the request.
    if (!isOneOf(type, kDocumentTypes)) {
        QJsonArray supported;
        for (const char* t : kDocumentTypes)
            supported.append(t);
        throw ApiError{415, "UNSUPPORTED_FORMAT", "Only UTF-8 text documents are accepted",
                       QJsonObject{{"field", "mime_type"}, {"supported", supported}}};
    }
    return type.toStdString();
}

void uploadDocument(MemService& mem, const Request& req, Response& res) {
    const Account account = requireAccount(mem.share(), req);
    const JsonBody body = JsonBody::parse(req.body);
    body.allowOnly({"filename", "mime_type", "encoding", "content", "metadata"});
    // The length of 1 to 255 applies to the name as sent. `displayName` can shorten it to nothing,
    // as with "docs/", so emptiness has to be tested again on the result.
    const QString filename = displayName(body.requireString("filename", 1, 255));
    if (filename.isEmpty()) throw validation("filename", "Field filename must not be blank");
    const std::string mimeType = mimeTypeOf(body, filename);
    // This checks the declaration only, since the content arrives as a JSON string and is already
    // decoded. The field is optional, and both spellings are accepted in any case.
    if (const auto encoding = body.optString("encoding", 0, 32)) {
        const QString e = encoding->toLower();
        if (e != "utf-8" && e != "utf8")
            throw ApiError{415, "UNSUPPORTED_FORMAT", "Only UTF-8 text documents are accepted",
                           QJsonObject{{"field", "encoding"}}};
    }
    const QString content = contentField(body, "content", kDocContentMax);
    const auto metadata = metadataField(body);
    const int64_t now = mem.nowMs();

    DocumentRow doc;
    doc.id = "doc_" + randomId(20);
    doc.uid = account.uid;
    doc.filename = filename.toStdString();
    doc.mimeType = mimeType;
    // The two sizes differ outside ASCII: "é" is two bytes in UTF-8 but one unit in `charCount`.
    // The size reported when storage is used up is `charCount`, not the bytes.
    doc.sizeBytes = content.toUtf8().size();
    doc.charCount = content.size();
    doc.metadata = metadata;
    doc.createdAt = doc.updatedAt = now;
    std::vector<ChunkRow> chunks;
    // Each piece becomes a row with its own terms, so a search finds the passage and not just the
    // document. Owner and document id are copied onto every chunk.
    for (const QString& piece : mem::chunkText(content, kChunkMax)) {
        ChunkRow chunk;
        chunk.id = "chk_" + randomId(20);
        chunk.documentId = doc.id;
        chunk.uid = doc.uid;
        // Taken before the chunk is appended, so the indexes run 0, 1, 2 without gaps, in the
        // order of the text.
        chunk.chunkIndex = static_cast<int64_t>(chunks.size());
        chunk.content = piece.toStdString();
        chunk.terms = mem::joinTerms(mem::textTerms(piece));
        chunk.tokenCount = mem::tokenCount(piece);
        chunk.createdAt = now;
        chunks.push_back(std::move(chunk));
    }
    // Has to be set before the insertion, which receives the document and its chunks together.
    doc.chunkCount = static_cast<int64_t>(chunks.size());

    const MemQuota& quota = memQuotaFor(mem.share().planOf(account).id);
    // Its meaning depends on the outcome: the number of documents for `CountLimit`, the characters
    // already used for `CharLimit`. The two replies therefore put it under different names.
    int64_t used = 0;
    switch (mem.store().insertDocument(doc, chunks, quota.documents, quota.documentChars, &used)) {
    case MemStore::DocInsert::CountLimit:
        throw ApiError{429, "DOCUMENT_COUNT_LIMIT_REACHED", "The plan's document limit is reached",
                       QJsonObject{{"limit", static_cast<double>(quota.documents)},
                                   {"count", static_cast<double>(used)}}};
    // `size` tells the client how large this document was, so that with `limit` and `used` it can
    // work out how much has to be freed.
    case MemStore::DocInsert::CharLimit:
        throw ApiError{429, "DOCUMENT_LIMIT_REACHED", "The plan's document storage is used up",
                       QJsonObject{{"limit", static_cast<double>(quota.documentChars)},
                                   {"used", static_cast<double>(used)},
                                   {"size", static_cast<double>(doc.charCount)}}};
    case MemStore::DocInsert::Inserted:
        break;
    }
    sendJson(res, 201, mem.documentRecord(doc));
}

// Loads the chunks by document id without looking at the owner, so the caller must have checked
// access first, through `ownDocument` or the administrator key.
QJsonObject documentDetail(MemService& mem, const DocumentRow& doc) {
    QJsonObject record = mem.documentRecord(doc);
    QJsonArray chunks;
    for (const ChunkRow& chunk : mem.store().chunks(doc.id))
        chunks.append(mem.chunkRecord(chunk));
    record.insert("chunks", chunks);
    return record;
}

void searchDocuments(MemService& mem, const Request& req, Response& res) {
    const Account account = requireAccount(mem.share(), req);
    const QString text = searchQuery(req);
    const int limit = static_cast<int>(intQuery(req, "limit", 1, 100, 10));
    // The default is lower than the 0.5 of the memory search, so a passage matching fewer of the
    // query's terms is still returned.
    const double threshold = thresholdQuery(req, 0.4);

    // Chunks are matched one by one, so the same document can appear in several results. Unlike a
    // memory search, this one records no access.
    const ChunkHits hits = mem.store().searchChunks(account.uid, mem::queryTerms(text), threshold, limit);
    const int64_t count = hits.count;
    QJsonArray results;
    for (size_t i = 0; i < hits.rows.size(); ++i) {
        const ChunkRow& c = hits.rows[i];
        results.append(QJsonObject{{"document_id", q(c.documentId)},
                                   {"filename", q(c.filename)},
                                   {"chunk_id", q(c.id)},
                                   {"chunk_index", static_cast<double>(c.chunkIndex)},
                                   {"content", q(c.content)},
                                   {"score", std::round(hits.scores[i] * 1e6) / 1e6}});
    }
    sendJson(res, 200,
             QJsonObject{{"results", results},
                         {"count", static_cast<double>(count)},
                         {"query", text},
                         {"threshold", threshold},
                         {"limit", limit}});
}

// ---- administrator ------------------------------------------------------------------------------------

void requireMemAdmin(MemService& mem, const Request& req) {
    // Every handler in `registerMemAdminRoutes` calls this before it reads any parameter, so
    // without the key a request gets 401 and no hint about its other values. A new administrator
    // route must do the same.
    if (!mem.adminKeyMatches(req.get_header_value(kMemAdminKeyHeader)))
        throw ApiError{401, "UNAUTHORIZED", "A valid administrator key is required", {}};
}

} // namespace

// The handlers keep a reference to `mem` and run for as long as the server does, so the service
// has to outlive `http`.
void registerMemUserRoutes(httplib::Server& http, MemService& mem) {
    const std::string api = kApiPrefix;
    // The group matches one path segment without a slash, so this pattern does not take in
    // ".../versions". Handlers read the id as path parameter 1.
    const std::string oneMemory = api + R"(/memories/([^/]+))";
    const std::string oneDocument = api + R"(/documents/([^/]+))";

    // Needs no account and does not touch the store, so it shows that the listener answers, not
    // that the data can be reached.
    http.Get(api + "/health", [](const Request&, Response& res) {
        sendJson(res, 200, QJsonObject{{"ok", true}, {"service", "norv-mem"}, {"v", 1}});
    });

    http.Get(api + "/memories", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            // The filter is tied to the caller's own uid, and the list and the count share it
            // along with `now`. `count` is thus the number of matching memories, not the length of
            // the page.
            const MemoryFilter filter{account.uid, typeQuery(req)};
            const int limit = static_cast<int>(intQuery(req, "limit", 1, 100, 20));
            const int64_t offset = intQuery(req, "offset", 0, 1000000000, 0);
            const int64_t now = mem.nowMs();
            QJsonArray results;
            for (const MemoryRow& row : mem.store().listMemories(filter, limit, offset, now))
                results.append(mem.memoryRecord(row));
            sendJson(res, 200,
                     QJsonObject{{"results", results},
                                 {"count", static_cast<double>(mem.store().countMemories(filter, now))},
                                 {"limit", limit},
                                 {"offset", static_cast<double>(offset)}});
        });
    });
    http.Post(api + "/memories", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] { createMemory(mem, req, res); });
    });
    // Before /memories/{id}.
    http.Get(api + "/memories/search", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] { searchMemories(mem, req, res); });
    });
    // Like the search route, this must be registered before the single-memory pattern, which would
    // otherwise take "stats" for an id.
    http.Get(api + "/memories/stats", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            sendJson(res, 200, statsRecord(mem.store().memoryCounts(account.uid, mem.nowMs())));
        });
    });
    http.Get(oneMemory + "/versions", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            // The chain is fetched by id alone, so ownership is established here first.
            const MemoryRow row = ownMemory(mem, pathParam(req, 1), account);
            sendJson(res, 200, versionPage(mem, mem.store().versions(row.id, mem.nowMs()), row.id));
        });
    });
    http.Get(oneMemory, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            sendJson(res, 200, mem.memoryRecord(ownMemory(mem, pathParam(req, 1), account)));
        });
    });
    http.Patch(oneMemory, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] { updateMemory(mem, req, res); });
    });
    http.Delete(oneMemory, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            const MemoryRow row = ownMemory(mem, pathParam(req, 1), account);
            // The lookup above and the deletion are separate steps; if another request removed the
            // memory in between, this one answers 404 and does not claim the deletion.
            if (!mem.store().deleteMemory(row.id)) throw memoryNotFound();
            sendJson(res, 200, QJsonObject{{"deleted", true}, {"id", q(row.id)}});
        });
    });

    http.Get(api + "/documents", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            const int limit = static_cast<int>(intQuery(req, "limit", 1, 100, 20));
            const int64_t offset = intQuery(req, "offset", 0, 1000000000, 0);
            QJsonArray documents;
            // The empty argument is the cursor: users page by offset, while the administrator list
            // can use either.
            for (const DocumentRow& row : mem.store().listDocuments(account.uid, std::nullopt, limit, offset))
                documents.append(mem.documentRecord(row));
            sendJson(res, 200,
                     QJsonObject{{"documents", documents},
                                 {"count", static_cast<double>(mem.store().countDocuments(account.uid))},
                                 {"limit", limit},
                                 {"offset", static_cast<double>(offset)}});
        });
    });
    http.Post(api + "/documents", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] { uploadDocument(mem, req, res); });
    });
    // Before /documents/{id}.
    http.Get(api + "/documents/search", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] { searchDocuments(mem, req, res); });
    });
    http.Get(oneDocument, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            sendJson(res, 200, documentDetail(mem, ownDocument(mem, pathParam(req, 1), account)));
        });
    });
    http.Delete(oneDocument, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            const Account account = requireAccount(mem.share(), req);
            const DocumentRow row = ownDocument(mem, pathParam(req, 1), account);
            // As with memories, a document deleted by another request since the lookup answers
            // 404.
            if (!mem.store().deleteDocument(row.id)) throw documentNotFound();
            sendJson(res, 200, QJsonObject{{"deleted", true}, {"id", q(row.id)}});
        });
    });
}

void registerMemAdminRoutes(httplib::Server& http, MemService& mem) {
    const std::string admin = std::string(kApiPrefix) + "/admin";
    const std::string oneMemory = admin + R"(/memories/([^/]+))";
    const std::string oneDocument = admin + R"(/documents/([^/]+))";

    http.Get(admin + "/memories", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            // The uid comes from the query here, not from an account; without one the page and the
            // count span all users.
            const MemoryFilter filter{uidQuery(req), typeQuery(req)};
            const int limit = static_cast<int>(intQuery(req, "limit", 1, 100, 20));
            const auto cursor = cursorQuery(req, 'm');
            const int64_t now = mem.nowMs();
            // Asks for one row more than the page holds, to learn whether another page follows.
            // With limit 20, 21 rows mean there is more; the extra row is dropped below and not
            // sent.
            std::vector<MemoryRow> rows = mem.store().pageMemories(filter, cursor, limit + 1, now);
            const bool more = static_cast<int>(rows.size()) > limit;
            if (more) rows.resize(static_cast<size_t>(limit));
            QJsonArray results;
            for (const MemoryRow& row : rows)
                results.append(mem.memoryRecord(row));
            QJsonObject page{{"results", results},
                             {"count", static_cast<double>(mem.store().countMemories(filter, now))},
                             {"list_complete", !more}};
            // Must come after the cut, so that the cursor names the last row actually sent; taken
            // from the extra row, it would make the next page skip that one. `rows` cannot be
            // empty here, as the limit is at least 1.
            if (more) page.insert("cursor", q(encodeCursor('m', rows.back().seq)));
            sendJson(res, 200, page);
        });
    });
    http.Get(admin + "/memories/stats", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            // One user's statistics, or those of all users when no uid is given.
            sendJson(res, 200, statsRecord(mem.store().memoryCounts(uidQuery(req), mem.nowMs())));
        });
    });
    http.Get(oneMemory + "/versions", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            const std::string id = pathParam(req, 1);
            const std::vector<MemoryRow> chain = mem.store().versions(id, mem.nowMs());
            // No separate lookup is made: an empty chain is taken to mean that the memory does not
            // exist.
            if (chain.empty()) throw memoryNotFound();
            sendJson(res, 200, versionPage(mem, chain, id));
        });
    });
    http.Get(oneMemory, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            const auto row = mem.store().memory(pathParam(req, 1), mem.nowMs());
            if (!row) throw memoryNotFound();
            sendJson(res, 200, mem.memoryRecord(*row));
        });
    });
    http.Delete(oneMemory, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            const std::string id = pathParam(req, 1);
            // The lookup comes first and, when it finds nothing at the present time, the deletion
            // is not attempted. Either failure gives the same 404.
            if (!mem.store().memory(id, mem.nowMs()) || !mem.store().deleteMemory(id)) throw memoryNotFound();
            sendJson(res, 200, QJsonObject{{"deleted", true}, {"id", q(id)}});
        });
    });

    http.Get(admin + "/documents", [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            const auto uid = uidQuery(req);
            const int limit = static_cast<int>(intQuery(req, "limit", 1, 100, 20));
            const int64_t offset = intQuery(req, "offset", 0, 1000000000, 0);
            const auto cursor = cursorQuery(req, 'd');
            // Cursor and offset are passed on together, and the extra row serves the same
            // look-ahead as in the memory list.
            std::vector<DocumentRow> rows = mem.store().listDocuments(uid, cursor, limit + 1, offset);
            const bool more = static_cast<int>(rows.size()) > limit;
            if (more) rows.resize(static_cast<size_t>(limit));
            QJsonArray documents;
            for (const DocumentRow& row : rows)
                documents.append(mem.documentRecord(row));
            QJsonObject page{{"documents", documents},
                             {"count", static_cast<double>(mem.store().countDocuments(uid))},
                             {"list_complete", !more}};
            // The letter 'd' must match the one given to `cursorQuery` above, or the next request
            // would be refused.
            if (more) page.insert("cursor", q(encodeCursor('d', rows.back().seq)));
            sendJson(res, 200, page);
        });
    });
    http.Get(oneDocument, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            const auto row = mem.store().document(pathParam(req, 1));
            if (!row) throw documentNotFound();
            // The key has been checked, so the document is shown whoever owns it.
            sendJson(res, 200, documentDetail(mem, *row));
        });
    });
    http.Delete(oneDocument, [&mem](const Request& req, Response& res) {
        memGuarded(res, [&] {
            requireMemAdmin(mem, req);
            const std::string id = pathParam(req, 1);
            // The result of the deletion alone decides between success and 404; no lookup comes
            // before it.
            if (!mem.store().deleteDocument(id)) throw documentNotFound();
            sendJson(res, 200, QJsonObject{{"deleted", true}, {"id", q(id)}});
        });
    });
}

} // namespace norv::server
