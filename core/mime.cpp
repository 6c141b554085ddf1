/*
 * Settles which MIME type a file gets and what that type counts as. A declared type takes
 * precedence over one guessed from the file name's extension, and the guess comes from a fixed
 * table. Classification and the document check both first reduce a type to its bare lower-case
 * form, so parameters and letter case do not affect their answers. The only state is two constant
 * tables, so calls need no order.
 */
#include "core/mime.h"

#include "core/text.h"

#include <QHash>
#include <QStringList>

namespace norv::core {

namespace {
// Keys must be lower case and without a dot, because the lookup lowercases the extension first.
// The table is built on the first call and then shared.
const QHash<QString, QString>& extensionTable() {
    static const QHash<QString, QString> table{
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"webp", "image/webp"},
        {"gif", "image/gif"}, {"heic", "image/heic"}, {"heif", "image/heif"}, {"avif", "image/avif"},
        {"bmp", "image/bmp"}, {"svg", "image/svg+xml"},
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"}, {"wav", "audio/wav"},
        {"ogg", "audio/ogg"}, {"opus", "audio/opus"}, {"flac", "audio/flac"},
        {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mov", "video/quicktime"}, {"webm", "video/webm"},
        {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
        {"pdf", "application/pdf"}, {"zip", "application/zip"}, {"rar", "application/vnd.rar"},
        {"7z", "application/x-7z-compressed"}, {"gz", "application/gzip"}, {"tar", "application/x-tar"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"txt", "text/plain"}, {"md", "text/markdown"}, {"csv", "text/csv"}, {"json", "application/json"},
        {"html", "text/html"}, {"xml", "application/xml"},
        {"apk", "application/vnd.android.package-archive"}, {"ipa", "application/octet-stream"},
        {"bin", "application/octet-stream"},
    };
    return table;
}

// Cuts the parameters before trimming, so a space left in front of the semicolon goes too:
// "Text/HTML ; charset=utf-8" becomes "text/html".
QString essence(const QString& mime) {
    QString lower = mime.toLower();
    const qsizetype semi = lower.indexOf(QLatin1Char(';'));
    if (semi >= 0) lower.truncate(semi);
    return trimmed(lower);
}
} // namespace

QString guessMimeFromName(const QString& name) {
    // The last dot decides, so "a.tar.gz" is looked up as "gz". A name without a dot is looked up
    // whole: "pdf" gives application/pdf, while "README" falls back to the generic type.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = (dot >= 0 ? name.mid(dot + 1) : name).toLower();
    return extensionTable().value(ext, QStringLiteral("application/octet-stream"));
}

QString classifyMime(const QString& mime) {
    const QString m = essence(mime);
    if (m.startsWith(QLatin1String("image/"))) return QStringLiteral("image");
    if (m.startsWith(QLatin1String("audio/"))) return QStringLiteral("audio");
    if (m.startsWith(QLatin1String("video/"))) return QStringLiteral("video");
    // Everything else lands here, including an empty type.
    return QStringLiteral("file");
}

QString resolveMime(const QString& name, const QString& mime) {
    const QString given = trimmed(mime);
    // The generic binary type says no more than a missing one, so the name decides in both cases.
    if (given.isEmpty() || given == QLatin1String("application/octet-stream")) return guessMimeFromName(name);
    // Parameters stay in the result; only the case changes.
    return given.toLower();
}

const QStringList& docMimeAllowList() {
    static const QStringList list{
        "application/pdf",
        "image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml", "image/bmp", "image/tiff",
        "text/plain", "text/csv", "text/markdown", "text/xml", "text/html", "text/css", "text/javascript",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation",
        "application/vnd.ms-excel", "application/vnd.ms-powerpoint", "application/vnd.ms-word",
        "application/json", "application/xml", "application/javascript", "application/typescript",
        "application/zip", "application/gzip", "application/x-tar", "application/x-7z-compressed",
        "video/mp4", "video/webm",
        "audio/mpeg", "audio/wav", "audio/ogg",
    };
    return list;
}

// Entries are compared whole, so new ones must be lower case and free of parameters to match.
bool isDocMimeAllowed(const QString& mime) { return docMimeAllowList().contains(essence(mime)); }

} // namespace norv::core
