#pragma once
// The memory state layer: side-effect-free functions over the memory service's records (memories,
// statistics, documents, chunks and search hits): vocabularies and their texts, counts, list merging,
// content previews, version summaries, the encoding of a document upload, number and size formatting.
// Records are the service's JSON objects, read tolerantly: a missing or ill-typed field takes its default.
#include "manage/links_state.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace norv::manage {

inline constexpr double MEMORY_SEARCH_THRESHOLD = 0.5;
inline constexpr double DOCUMENT_SEARCH_THRESHOLD = 0.4;
inline constexpr int MEMORY_PAGE_SIZE = 20;
inline constexpr int DOCUMENT_PAGE_SIZE = 20;
// The memory service's limit on a document's content, in UTF-16 code units.
inline constexpr int MAX_DOCUMENT_CONTENT_CHARS = 500000;
// A UTF-8 file longer than this cannot decode to MAX_DOCUMENT_CONTENT_CHARS units (a byte-order mark
// and at most one unit per byte), so it is refused before it is read.
inline constexpr qint64 MAX_DOCUMENT_FILE_BYTES = 3 + MAX_DOCUMENT_CONTENT_CHARS * 3LL;
inline constexpr int MEMORY_PREVIEW_LENGTH = 280;
inline constexpr int VERSION_PREVIEW_LENGTH = 160;

const QStringList& memoryTypes();      // semantic, episodic, procedural
const QStringList& ttlLevels();        // buffer, working, permanent
const QStringList& memoryFilters();    // all, then the three types
const QStringList& textDocumentExtensions(); // .txt, .md, .json, .csv

bool isMemoryType(const QString& value);
bool isTtlLevel(const QString& value);
QString memoryTypeLabelKey(const QString& type);
QString ttlLevelLabelKey(const QString& level);
QString memoryTypeText(const Locale& locale, const QString& type);
QString ttlLevelText(const Locale& locale, const QString& level);
QString documentStatusLabelKey(const QString& status);
QString documentStatusText(const Locale& locale, const QString& status);
// "ok", "warning", "danger" or "neutral".
QString documentStatusTone(const QString& status);

// 0 for a missing or non-finite value; else the value held within 0 and 1, in whole percent (halves up).
int importancePercent(const QJsonValue& value);
QString formatImportance(const Locale& locale, const QJsonValue& value);

// One count per type (level), in vocabulary order; a missing or non-finite count is 0.
QList<QPair<QString, double>> memoryTypeCounts(const QJsonObject& stats);
QList<QPair<QString, double>> ttlCounts(const QJsonObject& stats);

// current followed by incoming; records without a non-empty string id vanish; an id seen again
// replaces the record where it first appeared.
QList<QJsonObject> mergeMemories(const QList<QJsonObject>& current, const QList<QJsonObject>& incoming);
// Keyed by document and chunk together: a new key is appended; a repeated one replaces the kept hit
// when its score is at least the kept one's (a missing score counts 0).
QList<QJsonObject> mergeDocHits(const QList<QJsonObject>& current, const QList<QJsonObject>& incoming);

// White-space runs collapsed to one space and trimmed; when longer than max, its first max − 1 units
// (never the first half of a surrogate pair alone) and "…".
QString contentPreview(const QString& content, int max = MEMORY_PREVIEW_LENGTH);
bool isLongContent(const QString& content, int max = MEMORY_PREVIEW_LENGTH);

// Unix milliseconds of a number (taken as milliseconds) or an ISO 8601 text; 0 when unknown.
double memoryTimestamp(const QJsonValue& value);

struct MemoryVersionView {
    QString id;
    QString content;
    QString preview;
    double createdAt = 0; // milliseconds; 0 when unknown
    int deltaChars = 0;   // length change against the next older version
    bool isCurrent = false;
};
// Newest first; the newest is current.
QList<MemoryVersionView> summarizeMemoryVersions(const QList<QJsonObject>& versions);

// "—" for a missing, non-finite or negative size; "1023 B", "1.5 KB", "10 KB", "1.0 MB" …
QString formatDocumentSize(const QJsonValue& bytes);
QString documentExtension(const QString& filename);
bool isTextDocumentFilename(const QString& filename);
std::optional<QString> mimeTypeForFilename(const QString& filename);

struct DocumentUploadPayload {
    QString filename;
    QString mimeType;
    QString encoding = QStringLiteral("utf-8");
    QString content;
    QJsonObject toJson() const;
};
struct DocumentUploadResult {
    std::optional<DocumentUploadPayload> payload;
    QString error; // filename_required, content_required or content_too_large; "" with a payload
};
DocumentUploadResult encodeDocumentUpload(const QString& filename, const QString& content);
// The manager text of an encodeDocumentUpload error.
QString documentUploadErrorText(const Locale& locale, const QString& error);

QString formatThreshold(double value);
QString formatSearchScore(const QJsonValue& score);

QString memoryExpiryText(const Locale& locale, const QJsonObject& memory);
QString memoryCreatedText(const Locale& locale, const QJsonObject& memory);
QString memoryUpdatedText(const Locale& locale, const QJsonObject& memory);
QString memoryAccessText(const Locale& locale, const QJsonObject& memory);
QString documentCreatedText(const Locale& locale, const QJsonObject& document);
QString documentChunkText(const Locale& locale, const QJsonObject& document);

// A text id usable in a path: a non-empty string other than "." and "..".
bool isUsableId(const QJsonValue& id);

} // namespace norv::manage
