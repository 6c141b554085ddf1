// Document uploads: multipart bodies streamed to a temporary file while they arrive, size limits enforced
// as the bytes come in, and the record written only once the whole upload has been received.
#include "server/crypto.h"
#include "server/http_util.h"
#include "server/routes.h"
#include "server/validation.h"

#include <QJsonArray>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace norv::server {

namespace {

// Room for the multipart framing and the metadata part around the file itself.
constexpr int64_t kFormOverhead = 64 * 1024;
constexpr size_t kMetadataMax = 16 * 1024;
constexpr size_t kFileBuffer = 256 * 1024;

// The types the client also checks before it uploads a file on its own (it packs anything else into a ZIP).
const char* const kDocTypes[] = {
    "application/pdf",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/webp",
    "image/svg+xml",
    "image/bmp",
    "image/tiff",
    "text/plain",
    "text/csv",
    "text/markdown",
    "text/xml",
    "text/html",
    "text/css",
    "text/javascript",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.ms-word",
    "application/json",
    "application/xml",
    "application/javascript",
    "application/typescript",
    "application/zip",
    "application/gzip",
    "application/x-tar",
    "application/x-7z-compressed",
    "video/mp4",
    "video/webm",
    "audio/mpeg",
    "audio/wav",
    "audio/ogg",
};

// The type without its parameters, in lower case: "Text/HTML; charset=utf-8" becomes "text/html".
std::string essence(const std::string& contentType) {
    const QString t = QString::fromStdString(contentType).section(';', 0, 0).trimmed().toLower();
    return t.toStdString();
}

bool isAllowedType(const std::string& contentType) {
    const std::string e = essence(contentType);
    for (const char* type : kDocTypes)
        if (e == type) return true;
    return false;
}

// The form encodes '"', CR and LF in file names as %22, %0D and %0A; nothing else is decoded, so that a
// literal "%41" in a name stays as it is.
QString decodeFormFileName(const std::string& raw) {
    QString name = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    name.replace("%22", "\"")
        .replace("%0D", "\r")
        .replace("%0A", "\n")
        .replace("%0d", "\r")
        .replace("%0a", "\n");
    return name;
}

// The display name kept with the record. It is only ever shown or sent back, never used as a path.
std::string displayName(const std::string& raw) {
    QString name = decodeFormFileName(raw);
    // Either separator counts, whatever system the client runs on: "C:\docs\a.pdf" and
    // "docs/a.pdf" both give "a.pdf". With neither, the result is -1 and the name stays whole.
    const qsizetype cut = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
    if (cut >= 0) name = name.mid(cut + 1);
    name = trimmed(withVisibleCharacters(name));
    if (name.size() > 255) {
        name.truncate(255);
        // The limit counts UTF-16 units, so the cut can split a character made of two; the half
        // left at the end is dropped, giving 254.
        if (name.back().isHighSurrogate()) name.chop(1);
    }
    return name.isEmpty() ? std::string("file") : name.toStdString();
}

// What the reader callbacks gather about one upload. It owns the temporary file until tmpPath is
// cleared: an exit before that, by exception too, closes and removes the file through the
// destructor.
struct UploadState {
    enum class Part { None, File, Metadata } part = Part::None;
    bool fileSeen = false;
    bool metadataSeen = false;
    std::string filename;
    std::string contentType;
    std::string tmpPath;
    std::FILE* file = nullptr;
    std::vector<char> buffer;
    int64_t size = 0;
    std::string metadata;
    std::optional<ApiError> error;

    ~UploadState() { discard(); }
    void discard() {
        // Closing comes first and can still write out what is buffered. The destructor body runs
        // before the members are destroyed, so buffer is still there for it.
        if (file) std::fclose(file);
        file = nullptr;
        if (!tmpPath.empty()) {
            std::error_code ec;
            std::filesystem::remove(tmpPath, ec);
        }
        tmpPath.clear();
    }
};

// Refusals before the body is read leave it on the wire; the connection cannot be reused after them.
[[noreturn]] void refuseUnread(httplib::Response& res, ApiError error) {
    closeAfterResponse(res);
    throw error;
}

// Serves both kinds of upload. What can be refused from the headers and the current quota is
// refused first, through refuseUnread; then the body is streamed to disk, the metadata checked,
// the file moved to its final place and the row inserted. Once the body has been read to its end,
// plain throws are enough.
void handleUpload(ShareService& service, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader, bool anonymous) {
    std::optional<Account> account;
    if (!anonymous) {
        account = service.bearerAccount(req);
        if (!account) refuseUnread(res, {401, "AUTH_REQUIRED", "Sign-in required", {}});
    }
    // Null exactly when anonymous is true; the uses of plan and account below rely on that.
    const Plan* plan = account ? &service.planOf(*account) : nullptr;
    const int64_t maxBytes = plan ? plan->docMaxBytes() : kAnonMaxFileBytes;
    const QJsonObject sizeParams{{"maxBytes", static_cast<double>(maxBytes)}};

    if (!req.is_multipart_form_data())
        refuseUnread(res, {400, "invalid_request", "Documents are sent as multipart/form-data", {}});
    if (req.has_header("Content-Length")) {
        const auto length = QString::fromStdString(req.get_header_value("Content-Length")).toLongLong();
        // The header covers the whole form, so the allowance is added: with a limit of 10,000,000
        // bytes, a length up to 10,065,536 passes. This only spares the transfer; the file's own
        // bytes are counted as they arrive, which also covers a body sent without a length.
        if (length > maxBytes + kFormOverhead)
            refuseUnread(res, {413, "FILE_SIZE_EXCEEDED", "The file is larger than allowed", sizeParams});
    }
    // Anonymous creators are counted over documents and links together and also by bytes; an
    // account is counted over its documents only, with no limit here on their total size.
    Quota quota =
        anonymous ? Quota{Quota::Scope::Anonymous, anonymousKey(req), std::nullopt, kAnonActiveLimit,
                          kAnonBytesPerAddress}
                  : Quota{Quota::Scope::Account, account->uid, std::string("doc"), plan->docsActiveLimit, {}};
    // activeBytes may be given only when the quota has a maxBytes, which is dereferenced for it.
    // The figures in the anonymous messages are fixed text, not taken from the quota.
    const auto quotaError = [&](int64_t active, std::optional<int64_t> activeBytes = std::nullopt) {
        QJsonObject params{{"activeCount", static_cast<double>(active)}, {"loginRequired", anonymous}};
        if (quota.limit) params.insert("activeLimit", static_cast<double>(*quota.limit));
        if (activeBytes) {
            params.insert("activeBytes", static_cast<double>(*activeBytes));
            params.insert("bytesLimit", static_cast<double>(*quota.maxBytes));
        }
        return ApiError{429, "quota_exceeded",
                        !anonymous ? "The plan's document limit is reached"
                        : activeBytes
                            ? "Anonymous sharing keeps at most 20 MiB of documents; sign in to share more"
                            : "Anonymous sharing keeps at most 5 active shares; sign in to share more",
                        params};
    };
    // Checked again when the record is written; this early look only spares receiving a doomed upload.
    if (quota.limit) {
        const int64_t active = service.store().activeCount(quota, service.nowSeconds());
        if (active >= *quota.limit) refuseUnread(res, quotaError(active));
    }
    if (quota.maxBytes) {
        const int64_t bytes = service.store().activeBytes(quota, service.nowSeconds());
        // The least the file can measure if the form around it stays within its allowance: a
        // length of 1,065,536 announces 1,000,000 bytes. Small forms and those without a length
        // count as 0, so they are refused here only when the bytes are already used up.
        const int64_t announced =
            req.has_header("Content-Length")
                ? std::max<int64_t>(
                      QString::fromStdString(req.get_header_value("Content-Length")).toLongLong() -
                          kFormOverhead,
                      0)
                : 0;
        if (bytes >= *quota.maxBytes || bytes + announced > *quota.maxBytes)
            refuseUnread(res, quotaError(service.store().activeCount(quota, service.nowSeconds()), bytes));
    }

    UploadState st;
    // The first callback runs at the head of each part, the second for each piece of its content.
    // Returning false from either ends the reading and makes the reader return false; the reason
    // travels in st.error.
    const bool received = reader(
        [&](const httplib::MultipartFormData& part) {
            if (part.name == "file") {
                if (st.fileSeen) {
                    st.error = ApiError{400, "invalid_request", "Only one file per document",
                                        QJsonObject{{"field", "file"}}};
                    return false;
                }
                st.fileSeen = true;
                st.contentType = QString::fromStdString(part.content_type).trimmed().toLower().toStdString();
                if (!isAllowedType(st.contentType) || st.contentType.size() > 128) {
                    st.error =
                        ApiError{400, "UNSUPPORTED_FORMAT", "This file type is not accepted as a document",
                                 QJsonObject{{"contentType",
                                              QString::fromStdString(essence(st.contentType)).left(128)}}};
                    return false;
                }
                st.filename = displayName(part.filename);
                st.tmpPath = service.tmpDir() + "/" + randomId(24) + ".part";
                // A fresh name, created here and readable by the service's user only.
                const int fd = ::open(st.tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                // Held until the file is closed: a server starting on the same folder leaves it alone.
                if (fd >= 0) ::flock(fd, LOCK_EX);
                st.file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
                if (!st.file && fd >= 0) ::close(fd);
                if (!st.file) {
                    st.tmpPath.clear();
                    st.error = ApiError{500, "internal", "The upload could not be stored", {}};
                    return false;
                }
                st.buffer.resize(kFileBuffer);
                // Must come before the first write to the stream, and the buffer must not be
                // resized while the stream is open.
                std::setvbuf(st.file, st.buffer.data(), _IOFBF, st.buffer.size());
                st.part = UploadState::Part::File;
                return true;
            }
            // May come before or after the file, since it is parsed only after the whole body is
            // in. A second metadata part falls through to the refusal below.
            if (part.name == "metadata" && !st.metadataSeen) {
                st.metadataSeen = true;
                st.part = UploadState::Part::Metadata;
                return true;
            }
            st.error = ApiError{400, "invalid_request", "Unknown form part: " + part.name.substr(0, 64),
                                QJsonObject{{"field", QString::fromStdString(part.name.substr(0, 64))}}};
            return false;
        },
        [&](const char* data, size_t length) {
            if (st.part == UploadState::Part::File) {
                st.size += static_cast<int64_t>(length);
                // Counted before writing, so no more than maxBytes reach the file; one of exactly
                // maxBytes passes.
                if (st.size > maxBytes) {
                    st.error =
                        ApiError{413, "FILE_SIZE_EXCEEDED", "The file is larger than allowed", sizeParams};
                    return false;
                }
                if (std::fwrite(data, 1, length, st.file) != length) {
                    st.error = ApiError{500, "internal", "The upload could not be stored", {}};
                    return false;
                }
                return true;
            }
            if (st.part == UploadState::Part::Metadata) {
                if (st.metadata.size() + length > kMetadataMax) {
                    st.error = ApiError{413, "payload_too_large", "The metadata part is too large", {}};
                    return false;
                }
                st.metadata.append(data, length);
                return true;
            }
            return true;
        });

    if (!received) {
        st.discard();
        // The rest of the body may still be on the wire, so the connection is given up. Without a
        // reason in st.error, the reader itself failed.
        closeAfterResponse(res);
        throw st.error.value_or(
            ApiError{400, "invalid_request", "The upload was cut off or is not well-formed", {}});
    }
    if (!st.fileSeen) throwInvalid("file", "The form has no file part");
    // Writes went to a buffer, so a full disk may show only now; both results count before the
    // file is taken as stored. Clearing st.file keeps discard from closing it again, while tmpPath
    // stays set so that a refusal below still removes the file.
    const bool flushed = std::fflush(st.file) == 0;
    const bool closed = std::fclose(st.file) == 0;
    st.file = nullptr;
    if (!flushed || !closed) throw ApiError{500, "internal", "The upload could not be stored", {}};

    const JsonBody meta = st.metadata.empty() ? JsonBody::fromObject({}) : JsonBody::parse(st.metadata);
    std::optional<std::string> password;
    if (anonymous) {
        // Tested before allowOnly so that a password gets its own error code and message.
        if (meta.has("password"))
            throw ApiError{400, "PASSWORD_NOT_ALLOWED", "Anonymous documents cannot have a password",
                           QJsonObject{{"field", "password"}}};
        // Anonymous documents live one day, fixed: a retention is an unknown field for them.
        meta.allowOnly({"comment"});
    } else {
        meta.allowOnly({"comment", "exp_days", "password"});
    }
    const auto comment = meta.optString("comment", 0, 2048);
    const auto expDays = meta.optInteger("exp_days", 1, 100000);
    if (!anonymous) {
        // Asking for more than the plan allows is refused, not shortened; only the default used
        // when nothing is asked is lowered to the plan's maximum.
        if (expDays && *expDays > plan->docMaxExpDays)
            throw ApiError{400, "EXPIRY_EXCEEDS_PLAN_MAX", "The plan keeps documents for fewer days",
                           QJsonObject{{"field", "exp_days"}, {"maxDays", plan->docMaxExpDays}}};
        password = validateSharePassword(meta, "password");
    }

    const int64_t now = service.nowSeconds();
    ShareRow row;
    row.kind = "doc";
    row.slug = generateSlug();
    row.recordId = "d_" + randomId(16);
    row.filename = st.filename;
    row.contentType = st.contentType;
    row.size = st.size;
    row.fileKey = "f_" + randomId(24);
    if (comment && !comment->isEmpty()) row.comment = comment->toStdString();
    row.ctime = row.mtime = row.createdAt = now;
    std::string claimToken;
    if (anonymous) {
        row.uid = kAnonymousUid;
        row.expDays = 1;
        row.expiresAt = now + kAnonLifetimeSeconds;
        row.anonKey = quota.key;
        // The token itself goes out once, in the response; the row has only its hash, so it cannot
        // be read back later.
        claimToken = "nct_" + randomId(40);
        row.claimHash = sha256Hex(claimToken);
    } else {
        row.uid = account->uid;
        // If the default were 30 days and the plan's maximum 7, this would give 7, and the share
        // would end 604,800 seconds from now.
        row.expDays = expDays.value_or(std::min(kDefaultDocExpDays, plan->docMaxExpDays));
        row.expiresAt = now + row.expDays * 86400;
        if (password) row.passwordHash = hashPassword(*password);
    }

    const std::string finalPath = service.filePath(*row.fileKey);
    // The file is in place before the row is inserted, so a row does not become visible ahead of
    // its file. Clearing tmpPath ends the ownership of st: from here a failed insert has to remove
    // finalPath itself.
    std::filesystem::rename(st.tmpPath, finalPath);
    st.tmpPath.clear();
    InsertOutcome outcome;
    try {
        outcome = service.store().insertShare(row, quota, false, generateSlug, now);
    } catch (...) {
        // With an error code the removal does not throw, so its failure cannot hide the error
        // being passed on.
        std::error_code ec;
        std::filesystem::remove(finalPath, ec);
        throw;
    }
    // Uploads running side by side can all pass the early look; the check made at insertion
    // decides, and the file of a refused one is removed.
    if (outcome.status != InsertOutcome::Status::Inserted) {
        std::error_code ec;
        std::filesystem::remove(finalPath, ec);
        throw outcome.activeBytes > 0 || (quota.limit && outcome.activeCount < *quota.limit)
            ? quotaError(outcome.activeCount, outcome.activeBytes)
            : quotaError(outcome.activeCount);
    }

    // Built from the row the store gave back: insertShare took a copy of the local one, and the
    // slug may have been drawn again there.
    QJsonObject result{{"doc", service.docRecord(outcome.row)}};
    if (anonymous) result.insert("claim_token", QString::fromStdString(claimToken));
    sendJson(res, 200, QJsonObject{{"success", true}, {"result", result}});
}

} // namespace

// Both routes take the ContentReader form of Post, so the body reaches handleUpload as a stream
// and not as one string in memory. The handlers keep a reference to service, which must outlive
// their use by http.
void registerUploadRoutes(httplib::Server& http, ShareService& service) {
    const std::string api = kApiPrefix;
    http.Post(api + "/docs", [&service](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
        guarded(res, [&] { handleUpload(service, req, res, reader, false); });
    });
    http.Post(api + "/anon/docs", [&service](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
        guarded(res, [&] { handleUpload(service, req, res, reader, true); });
    });
}

} // namespace norv::server
