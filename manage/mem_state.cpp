/*
 * Turns loosely typed JSON records of memories, versions and documents into the texts, numbers and
 * ordered lists that the UI shows, and checks a document before it is uploaded. The functions keep
 * no changing state; the shared word lists are built once and then just read. A field that is
 * missing or has the wrong type gives a neutral result instead of an error. Scores, counts and
 * times pass through finite(), and times also through memoryTimestamp(), where 0 stands for no
 * time. Texts for the user come from the catalogue through tManager(), with known words mapped to
 * keys by prefix.
 */
#include "manage/mem_state.h"

#include "core/error.h"
#include "core/text.h"
#include "manage/manage_format.h"
#include "manage/manager_catalog.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>
#include <cmath>

namespace norv::manage {

namespace {

// Accepts real JSON numbers alone: the string "5", true, null and a missing field all give
// nothing. Callers can so tell a missing value from a true zero and choose their own default.
std::optional<double> finite(const QJsonValue& value) {
    if (!value.isDouble() || !std::isfinite(value.toDouble())) return std::nullopt;
    return value.toDouble();
}

// Three cases: a known word is looked up under its prefix, an unknown one is shown as it came, and
// an empty one becomes the common "unknown" text. For example "semantic" with the prefix
// "mem.type." uses the key "mem.type.semantic", while "custom" stays "custom". The caller decides
// what is known, so one function serves both vocabularies.
QString vocabularyText(const Locale& locale, const QString& value, bool known, const QString& prefix) {
    if (known) return tManager(locale, prefix + value);
    if (!value.isEmpty()) return value;
    return tManager(locale, QStringLiteral("common.unknown"));
}

// The result follows the order of names and has one entry for each, with 0 where the count is
// missing; other keys in the map are left out. If the field is absent or not an object, toObject()
// gives an empty map and all counts are 0.
QList<QPair<QString, double>> countsOf(const QJsonObject& stats, const char* field, const QStringList& names) {
    const QJsonObject map = stats.value(QLatin1String(field)).toObject();
    QList<QPair<QString, double>> out;
    for (const QString& name : names)
        out.append({name, finite(map.value(name)).value_or(0)});
    return out;
}

// A numeric id gives an empty string too, so mergeMemories() treats such a record as having no id.
QString idOf(const QJsonObject& record) {
    const QJsonValue id = record.value(QLatin1String("id"));
    return id.isString() ? id.toString() : QString();
}

// Returns an empty text for a missing or unreadable time, so the row can leave the label out. The
// catalogue text behind key needs a "time" parameter.
QString timeOrEmpty(const Locale& locale, const QJsonValue& value, const char* key) {
    const double ms = memoryTimestamp(value);
    if (ms == 0) return QString();
    return tManager(locale, QLatin1String(key), {{QStringLiteral("time"), formatManageDateTime(locale, ms)}});
}

} // namespace

// The order matters: counts and filters are listed in it. A static inside the function is built at
// first use, so other static lists can rely on it whatever the order of initialisation.
const QStringList& memoryTypes() {
    static const QStringList types = {QStringLiteral("semantic"), QStringLiteral("episodic"),
                                      QStringLiteral("procedural")};
    return types;
}

const QStringList& ttlLevels() {
    static const QStringList levels = {QStringLiteral("buffer"), QStringLiteral("working"),
                                       QStringLiteral("permanent")};
    return levels;
}

// Derived from memoryTypes(), so a new type becomes a filter without a change here.
const QStringList& memoryFilters() {
    static const QStringList filters = QStringList{QStringLiteral("all")} + memoryTypes();
    return filters;
}

// Lower case with the leading dot, the form documentExtension() returns. An extension added here
// also needs a line in mimeTypeForFilename(), or it is uploaded as text/plain.
const QStringList& textDocumentExtensions() {
    static const QStringList extensions = {QStringLiteral(".txt"), QStringLiteral(".md"), QStringLiteral(".json"),
                                           QStringLiteral(".csv")};
    return extensions;
}

// The comparison is exact and case matters, so "Semantic" is not a known type.
bool isMemoryType(const QString& value) { return memoryTypes().contains(value); }
bool isTtlLevel(const QString& value) { return ttlLevels().contains(value); }

// Gives a key, so an unknown type can yield no more than the common "unknown" label;
// memoryTypeText() shows the raw word instead.
QString memoryTypeLabelKey(const QString& type) {
    return isMemoryType(type) ? QStringLiteral("mem.type.") + type : QStringLiteral("common.unknown");
}

QString ttlLevelLabelKey(const QString& level) {
    return isTtlLevel(level) ? QStringLiteral("mem.ttl.") + level : QStringLiteral("common.unknown");
}

QString memoryTypeText(const Locale& locale, const QString& type) {
    return vocabularyText(locale, type, isMemoryType(type), QStringLiteral("mem.type."));
}

QString ttlLevelText(const Locale& locale, const QString& level) {
    return vocabularyText(locale, level, isTtlLevel(level), QStringLiteral("mem.ttl."));
}

// A status outside these three maps to the unknown key, so its raw word does not reach the user,
// unlike an unknown memory type.
QString documentStatusLabelKey(const QString& status) {
    if (status == QLatin1String("processing") || status == QLatin1String("ready") || status == QLatin1String("error"))
        return QStringLiteral("mem.doc.status.") + status;
    return QStringLiteral("mem.doc.status.unknown");
}

QString documentStatusText(const Locale& locale, const QString& status) {
    return tManager(locale, documentStatusLabelKey(status));
}

QString documentStatusTone(const QString& status) {
    if (status == QLatin1String("ready")) return QStringLiteral("ok");
    if (status == QLatin1String("processing")) return QStringLiteral("warning");
    if (status == QLatin1String("error")) return QStringLiteral("danger");
    return QStringLiteral("neutral");
}

int importancePercent(const QJsonValue& value) {
    const std::optional<double> n = finite(value);
    if (!n) return 0;
    const double held = std::clamp(*n, 0.0, 1.0);
    return static_cast<int>(std::floor(held * 100 + 0.5));
}

QString formatImportance(const Locale& locale, const QJsonValue& value) {
    return tManager(locale, QStringLiteral("mem.memory.importanceValue"),
                    {{QStringLiteral("value"), importancePercent(value)}});
}

// With {"semantic": 4} under "by_type" the result is semantic 4, episodic 0, procedural 0.
QList<QPair<QString, double>> memoryTypeCounts(const QJsonObject& stats) {
    return countsOf(stats, "by_type", memoryTypes());
}

QList<QPair<QString, double>> ttlCounts(const QJsonObject& stats) { return countsOf(stats, "by_ttl", ttlLevels()); }

// Joins a new page to the rows already held without duplicates. A record seen again replaces the
// older one but keeps its place, so rows do not jump: [a, b] with [b', c] gives [a, b', c].
QList<QJsonObject> mergeMemories(const QList<QJsonObject>& current, const QList<QJsonObject>& incoming) {
    QList<QJsonObject> out;
    // Maps an id to its index in out. The indexes stay right because records are replaced or
    // appended there, not removed or moved.
    QHash<QString, qsizetype> at;
    for (const QList<QJsonObject>* list : {&current, &incoming})
        for (const QJsonObject& record : *list) {
            const QString id = idOf(record);
            // Without an id a record cannot be matched or acted on, so it is left out.
            if (id.isEmpty()) continue;
            if (const auto it = at.constFind(id); it != at.constEnd()) {
                out[it.value()] = record;
                continue;
            }
            // Must come before the append, while out.size() is still the index the new record will
            // get.
            at.insert(id, out.size());
            out.append(record);
        }
    return out;
}

// Joins chunk hits so that each chunk of a document appears once, at the place where it was first
// seen. The list is not sorted again by score, even when a better hit replaces a weaker one.
QList<QJsonObject> mergeDocHits(const QList<QJsonObject>& current, const QList<QJsonObject>& incoming) {
    // The newline keeps the two parts apart: without it document "1" with chunk 12 and document
    // "11" with chunk 2 would both give "112". A missing chunk index reads as 0 and so shares the
    // key of chunk 0.
    const auto keyOf = [](const QJsonObject& hit) {
        const QJsonValue document = hit.value(QLatin1String("document_id"));
        const QJsonValue chunk = hit.value(QLatin1String("chunk_index"));
        return (document.isString() ? document.toString() : core::jsonNumberText(document.toDouble())) +
               QLatin1Char('\n') + core::jsonNumberText(chunk.toDouble());
    };
    QList<QJsonObject> out;
    QHash<QString, qsizetype> at;
    for (const QList<QJsonObject>* list : {&current, &incoming})
        for (const QJsonObject& hit : *list) {
            const QString key = keyOf(hit);
            if (const auto it = at.constFind(key); it != at.constEnd()) {
                const double kept = finite(out[it.value()].value(QLatin1String("score"))).value_or(0);
                // The higher score wins and a tie goes to the later hit; a missing score counts as
                // 0. With 0.4 held, 0.7 replaces it and 0.3 does not.
                if (finite(hit.value(QLatin1String("score"))).value_or(0) >= kept) out[it.value()] = hit;
                continue;
            }
            at.insert(key, out.size());
            out.append(hit);
        }
    return out;
}

namespace {
// Shrinks each run of white space to one blank and drops it at both ends. A blank is written just
// before the next visible character, and not while out is empty, so "  a \n b " becomes "a b".
QString collapseSpace(const QString& content) {
    QString out;
    out.reserve(content.size());
    bool inSpace = false;
    for (const QChar c : content) {
        if (core::isProtocolSpace(c.unicode())) {
            inSpace = true;
            continue;
        }
        if (inSpace && !out.isEmpty()) out.append(QLatin1Char(' '));
        inSpace = false;
        out.append(c);
    }
    return out;
}
} // namespace

// Measures and cuts the collapsed text, in UTF-16 units as QString counts them. The cut is asked
// for at max - 1 to leave a place for the ellipsis: with max 10, a text of 25 units is cut at 9 or
// where safeCut() decides. The lower bound of 0 covers a max of 0.
QString contentPreview(const QString& content, int max) {
    const QString collapsed = collapseSpace(content);
    if (collapsed.size() <= max) return collapsed;
    return collapsed.left(core::safeCut(collapsed, std::max(0, max - 1))) + core::kEllipsis;
}

// Measures the same collapsed text as contentPreview(), so with an equal max it is true exactly
// when the preview has been cut.
bool isLongContent(const QString& content, int max) { return collapseSpace(content).size() > max; }

// Gives milliseconds since 1970. A number is taken as it is, and an ISO string is parsed, so
// "1970-01-01T00:00:01Z" gives 1000. Anything else gives 0, which callers read as no time. Qt
// takes a string without an offset as local time.
double memoryTimestamp(const QJsonValue& value) {
    if (const std::optional<double> n = finite(value)) return *n;
    if (!value.isString() || value.toString().isEmpty()) return 0;
    QDateTime parsed = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    // A second attempt for ISO strings that the form with milliseconds does not accept.
    if (!parsed.isValid()) parsed = QDateTime::fromString(value.toString(), Qt::ISODate);
    if (!parsed.isValid()) return 0;
    return static_cast<double>(parsed.toMSecsSinceEpoch());
}

// Works from oldest to newest, since each length is compared with the version before it, and
// returns the list newest first. Lengths 10, 15 and 12 in time order give changes of 0, +5 and -3,
// returned as -3, +5, 0.
QList<MemoryVersionView> summarizeMemoryVersions(const QList<QJsonObject>& versions) {
    struct Entry {
        QJsonObject record;
        double time;
    };
    QList<Entry> entries;
    for (const QJsonObject& version : versions) {
        double time = memoryTimestamp(version.value(QLatin1String("created_at")));
        // Used when created_at is missing or unreadable, so that the version can still be placed
        // in time.
        if (time == 0) time = memoryTimestamp(version.value(QLatin1String("updated_at")));
        entries.append({version, time});
    }
    // Stable, so versions with equal times keep the order they came in. Versions without any time
    // have 0 and normally sort as the oldest.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    QList<MemoryVersionView> oldestFirst;
    // -1 marks that there is no earlier version. Zero would not do, since an empty content has
    // that length.
    qsizetype previousLength = -1;
    for (const Entry& entry : entries) {
        MemoryVersionView view;
        view.id = idOf(entry.record);
        view.content = entry.record.value(QLatin1String("content")).toString();
        view.preview = contentPreview(view.content, VERSION_PREVIEW_LENGTH);
        view.createdAt = entry.time;
        // Compares the full contents, not the previews, which may have been cut.
        view.deltaChars = previousLength < 0 ? 0 : static_cast<int>(view.content.size() - previousLength);
        previousLength = view.content.size();
        oldestFirst.append(view);
    }
    // Has to happen before the reversal, while the newest version is still last. The check is
    // needed because last() must not be called on an empty list.
    if (!oldestFirst.isEmpty()) oldestFirst.last().isCurrent = true;
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    return oldestFirst;
}

// Uses steps of 1024, with one decimal below 10 and none from there on: 1536 gives "1.5 KB" and
// 20480 gives "20 KB". A missing, non-numeric or negative size gives a dash.
QString formatDocumentSize(const QJsonValue& bytes) {
    const std::optional<double> n = finite(bytes);
    if (!n || *n < 0) return QStringLiteral("—");
    if (*n < 1024) return core::jsonNumberText(*n) + QStringLiteral(" B");
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = *n / 1024;
    int unit = 0;
    // The limit of 3 keeps the index inside the four units, so larger sizes stay in TB.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', value >= 10 ? 0 : 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// Trims, lowers the case and takes the part from the last dot: " Notes.MD " gives ".md" and
// "a.b.json" gives ".json". A name without a dot, with its last dot in first place as in ".txt",
// or ending in a dot has no extension.
QString documentExtension(const QString& filename) {
    const QString name = core::trimmed(filename).toLower();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return QString();
    return name.mid(dot);
}

bool isTextDocumentFilename(const QString& filename) {
    return textDocumentExtensions().contains(documentExtension(filename));
}

// Leaves the default to the caller by returning nothing for other extensions.
std::optional<QString> mimeTypeForFilename(const QString& filename) {
    const QString extension = documentExtension(filename);
    if (extension == QLatin1String(".txt")) return QStringLiteral("text/plain");
    if (extension == QLatin1String(".md")) return QStringLiteral("text/markdown");
    if (extension == QLatin1String(".json")) return QStringLiteral("application/json");
    if (extension == QLatin1String(".csv")) return QStringLiteral("text/csv");
    return std::nullopt;
}

// The keys are the field names of the upload request. The encoding is whatever the struct starts
// with, since encodeDocumentUpload() does not set it.
QJsonObject DocumentUploadPayload::toJson() const {
    return {{QStringLiteral("filename"), filename},
            {QStringLiteral("mime_type"), mimeType},
            {QStringLiteral("encoding"), encoding},
            {QStringLiteral("content"), content}};
}

// Returns either a payload or an error code, and the first failed check decides which code. The
// name is sent trimmed but the content unchanged. A content of exactly MAX_DOCUMENT_CONTENT_CHARS
// units passes. The extension is not checked here: other names are sent as text/plain, and callers
// that want to refuse them use isTextDocumentFilename().
DocumentUploadResult encodeDocumentUpload(const QString& filename, const QString& content) {
    DocumentUploadResult result;
    const QString name = core::trimmed(filename);
    if (name.isEmpty()) {
        result.error = QStringLiteral("filename_required");
    } else if (core::isBlank(content)) {
        result.error = QStringLiteral("content_required");
    } else if (content.size() > MAX_DOCUMENT_CONTENT_CHARS) {
        result.error = QStringLiteral("content_too_large");
    } else {
        DocumentUploadPayload payload;
        payload.filename = name;
        payload.mimeType = mimeTypeForFilename(name).value_or(QStringLiteral("text/plain"));
        payload.content = content;
        result.payload = payload;
    }
    return result;
}

// The codes must match those set by encodeDocumentUpload(). The last line serves
// "content_required" and any code not named above it.
QString documentUploadErrorText(const Locale& locale, const QString& error) {
    if (error == QLatin1String("filename_required"))
        return tManager(locale, QStringLiteral("mem.doc.error.filenameRequired"));
    if (error == QLatin1String("content_too_large"))
        return tManager(locale, QStringLiteral("mem.doc.error.tooLarge"),
                        {{QStringLiteral("max"), MAX_DOCUMENT_CONTENT_CHARS}});
    return tManager(locale, QStringLiteral("mem.doc.error.contentRequired"));
}

// Infinity and NaN would print as words, so they become "0". Other values get one decimal, so 1
// gives "1.0".
QString formatThreshold(double value) {
    if (!std::isfinite(value)) return QStringLiteral("0");
    return QString::number(value, 'f', 1);
}

// QString::number() ignores the locale, so the decimal sign is a point in each language: 0.5 gives
// "0.50" and a missing score "0.00".
QString formatSearchScore(const QJsonValue& score) {
    return QString::number(finite(score).value_or(0), 'f', 2);
}

// Unlike the created and updated texts, a missing time gives a sentence of its own instead of an
// empty text, because having no expiry is worth showing.
QString memoryExpiryText(const Locale& locale, const QJsonObject& memory) {
    const double ms = memoryTimestamp(memory.value(QLatin1String("expires_at")));
    if (ms == 0) return tManager(locale, QStringLiteral("mem.memory.noExpiry"));
    return tManager(locale, QStringLiteral("mem.memory.expiresAt"),
                    {{QStringLiteral("time"), formatManageDateTime(locale, ms)}});
}

QString memoryCreatedText(const Locale& locale, const QJsonObject& memory) {
    return timeOrEmpty(locale, memory.value(QLatin1String("created_at")), "mem.memory.createdAt");
}

QString memoryUpdatedText(const Locale& locale, const QJsonObject& memory) {
    return timeOrEmpty(locale, memory.value(QLatin1String("updated_at")), "mem.memory.updatedAt");
}

// A missing count is shown as 0, so the text has a number in any case.
QString memoryAccessText(const Locale& locale, const QJsonObject& memory) {
    return tManager(locale, QStringLiteral("mem.memory.accessCount"),
                    {{QStringLiteral("count"), finite(memory.value(QLatin1String("access_count"))).value_or(0)}});
}

QString documentCreatedText(const Locale& locale, const QJsonObject& document) {
    return timeOrEmpty(locale, document.value(QLatin1String("created_at")), "mem.doc.createdAt");
}

QString documentChunkText(const Locale& locale, const QJsonObject& document) {
    return tManager(locale, QStringLiteral("mem.doc.chunks"),
                    {{QStringLiteral("count"), finite(document.value(QLatin1String("chunk_count"))).value_or(0)}});
}

// In a URL path "." and ".." mean the current and the parent level, so they could not name a
// record there. As in idOf(), an id must be a string: the number 7 is refused.
bool isUsableId(const QJsonValue& id) {
    if (!id.isString()) return false;
    const QString text = id.toString();
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..");
}

} // namespace norv::manage
