// The memory state functions as tables: vocabularies and their texts, importance, counts, merging,
// previews that never split a surrogate pair, version summaries, document names, sizes and uploads.
#include "manage/mem_api.h"
#include "manage/mem_state.h"
#include "manage/manager_catalog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

using namespace norv;
using namespace norv::manage;

namespace {

const Locale en = QStringLiteral("en");

// Joins each record's id with one more string field, so one list comparison shows both the order
// and which copy survived: "b2" is the record b whose v is "2". A missing or non-string field adds
// nothing.
QStringList ids(const QList<QJsonObject>& list, const char* extra = "v") {
    QStringList out;
    for (const QJsonObject& r : list)
        out << r.value("id").toString() + r.value(QLatin1String(extra)).toString();
    return out;
}

} // namespace

// Each word goes through all four functions, also those of vocabularies it does not belong to. The
// type and level texts hand an unlisted word back unchanged, and only an empty one becomes
// "Unknown"; the status text replaces whatever it does not know and gives it the neutral tone.
TEST(MemState, VocabularyTexts) {
    struct Case {
        QString value;
        QString type, ttl, status, tone;
    };
    const std::vector<Case> cases = {
        {"semantic", "Semantic", "semantic", "Unknown status", "neutral"},
        {"episodic", "Episodic", "episodic", "Unknown status", "neutral"},
        {"procedural", "Procedural", "procedural", "Unknown status", "neutral"},
        {"permanent", "permanent", "Permanent", "Unknown status", "neutral"},
        {"buffer", "buffer", "Buffer", "Unknown status", "neutral"},
        {"working", "working", "Working", "Unknown status", "neutral"},
        {"ready", "ready", "ready", "Ready", "ok"},
        {"processing", "processing", "processing", "Processing", "warning"},
        {"error", "error", "error", "Failed", "danger"},
        {"", "Unknown", "Unknown", "Unknown status", "neutral"},
        {"Semantic", "Semantic", "Semantic", "Unknown status", "neutral"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        EXPECT_EQ(memoryTypeText(en, c.value), c.type);
        EXPECT_EQ(ttlLevelText(en, c.value), c.ttl);
        EXPECT_EQ(documentStatusText(en, c.value), c.status);
        EXPECT_EQ(documentStatusTone(c.value), c.tone);
    }
    EXPECT_EQ(memoryTypeLabelKey("episodic"), "mem.type.episodic");
    // The key functions treat unlisted words differently from the text functions: they give the
    // key for unknown instead of the word itself. Matching is case-sensitive, so "Permanent" is as
    // unknown as "other".
    EXPECT_EQ(memoryTypeLabelKey("other"), "common.unknown");
    EXPECT_EQ(ttlLevelLabelKey("permanent"), "mem.ttl.permanent");
    EXPECT_EQ(ttlLevelLabelKey("Permanent"), "common.unknown");
    EXPECT_EQ(memoryFilters(), QStringList({"all", "semantic", "episodic", "procedural"}));
}

TEST(MemState, ImportanceParsingAndText) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        QJsonValue value;
        int percent;
    };
    const std::vector<Case> cases = {
        {1.7, 100}, {-1, 0}, {0.555, 56}, {0.5, 50}, {0.005, 1}, {0.8, 80}, {0, 0}, {1, 100},
        {QJsonValue(), 0}, {QJsonValue(QJsonValue::Undefined), 0}, {"0.7", 0}, {inf, 0}, {QJsonValue(std::nan("")), 0},
    };
    for (const Case& c : cases) {
        // The label is the value as compact JSON. JSON cannot spell infinity or NaN, so those rows
        // show as [null], just like the null row.
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.value}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(importancePercent(c.value), c.percent);
    }
    EXPECT_EQ(formatImportance(en, 0.8), "Importance 80%");
    // For German only the number is checked, which leaves the translators free in the wording
    // around it.
    EXPECT_EQ(formatImportance(QStringLiteral("de"), 0.25).contains("25"), true);
}

TEST(MemState, StatsRows) {
    // The input mixes good counts with a count given as a string, a type outside the vocabulary
    // and an optional field of the wrong type. None of these may fail the whole reply.
    const QJsonObject stats = normalizeMemoryStats(QJsonObject{
        {"total", 5},
        {"by_type", QJsonObject{{"episodic", 3}, {"semantic", "2"}, {"other", 9}}},
        {"by_ttl", QJsonObject{{"permanent", 1}, {"buffer", 4}}},
        {"active", "4"},
    });
    EXPECT_EQ(stats.value("total").toDouble(), 5);
    // An optional field that is absent or not a number is left out of the result, so a view can
    // tell "not reported" from 0. The total is different: it is present even when the reply holds
    // nonsense.
    EXPECT_FALSE(stats.contains("active"));
    EXPECT_FALSE(stats.contains("archived"));
    EXPECT_FALSE(stats.contains("avg_importance"));
    // The expected lists have a fixed order and hold every known name. Semantic reads 0 because
    // "2" is a string, procedural and working read 0 because the reply lacks them, and "other" is
    // dropped.
    const QList<QPair<QString, double>> types = {{"semantic", 0}, {"episodic", 3}, {"procedural", 0}};
    const QList<QPair<QString, double>> levels = {{"buffer", 4}, {"working", 0}, {"permanent", 1}};
    EXPECT_EQ(memoryTypeCounts(stats), types);
    EXPECT_EQ(ttlCounts(stats), levels);

    // Only a total: every type and level reads 0, nothing else appears.
    const QJsonObject bare = normalizeMemoryStats(QJsonObject{{"total", 5}});
    for (const auto& [name, count] : memoryTypeCounts(bare) + ttlCounts(bare))
        EXPECT_EQ(count, 0) << name.toStdString();
    // The default of -1 would show if total were missing, so this proves that an unusable total is
    // stored as 0.
    EXPECT_EQ(normalizeMemoryStats(QJsonObject{{"total", "x"}}).value("total").toDouble(-1), 0);
    EXPECT_EQ(normalizeMemoryStats(QJsonObject{{"avg_importance", 0.25}}).value("avg_importance").toDouble(), 0.25);
}

TEST(MemState, MergingMemoriesAndHits) {
    const QList<QJsonObject> current = {{{"id", "a"}, {"v", "1"}}, {{"id", "b"}, {"v", "1"}}};
    // One record replaces b, three have no usable id (missing, empty, a number) and one is new.
    const QList<QJsonObject> incoming = {{{"id", "b"}, {"v", "2"}}, {{"v", "no id"}}, {{"id", ""}}, {{"id", 7}},
                                         {{"id", "c"}, {"v", "1"}}};
    // A known id is replaced at its old position, so b stays second with its new content; a new id
    // goes to the end. Records without a non-empty string id are dropped, as they could never be
    // matched again.
    EXPECT_EQ(ids(mergeMemories(current, incoming)), QStringList({"a1", "b2", "c1"}));
    // Duplicates inside the incoming list are merged by the same rule, and the later one wins.
    EXPECT_EQ(ids(mergeMemories({}, {{{"id", "x"}, {"v", "1"}}, {{"id", "x"}, {"v", "2"}}})), QStringList({"x2"}));

    struct Case {
        const char* name;
        QList<QJsonObject> current, incoming;
        QStringList kept; // content of the hits, in order
    };
    // Builds one search hit. An undefined score leaves the key out altogether, so that row tests a
    // missing field and not a null one.
    const auto hit = [](const char* doc, int chunk, QJsonValue score, const char* content) {
        QJsonObject h{{"document_id", doc}, {"chunk_index", chunk}, {"content", content}};
        if (!score.isUndefined()) h.insert("score", score);
        return h;
    };
    // A hit is identified by document and chunk together, so chunk 1 of document d is added next
    // to chunk 0. For the same chunk the incoming hit replaces the held one when its score is at
    // least as high: 0.5 against 0.5 takes the new text, while a missing score counts as 0 and
    // loses to 0.1.
    const std::vector<Case> cases = {
        {"higher score wins", {hit("d", 0, 0.5, "old")}, {hit("d", 0, 0.7, "new")}, {"new"}},
        {"lower score loses", {hit("d", 0, 0.7, "old")}, {hit("d", 0, 0.5, "new")}, {"old"}},
        {"equal scores keep the later", {hit("d", 0, 0.5, "old")}, {hit("d", 0, 0.5, "new")}, {"new"}},
        {"missing score counts 0", {hit("d", 0, 0.1, "old")}, {hit("d", 0, QJsonValue(QJsonValue::Undefined), "new")}, {"old"}},
        {"other chunk appends", {hit("d", 0, 0.5, "a")}, {hit("d", 1, 0.1, "b"), hit("e", 0, 0.1, "c")}, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList contents;
        for (const QJsonObject& h : mergeDocHits(c.current, c.incoming))
            contents << h.value("content").toString();
        EXPECT_EQ(contents, c.kept);
    }
}

TEST(MemState, ContentPreviewWithoutSplittingPairs) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    struct Case {
        const char* name;
        QString content;
        int max;
        QString preview;
        bool isLong;
    };
    // The limit counts UTF-16 units after trimming and collapsing white space, and it includes the
    // ellipsis: 281 letters become 279 plus the ellipsis. In the collapsing row 329 units shrink
    // to 150 + 1 + 129 = 280 and fit. With a limit of 5, "aaa" and the pair leave room for only
    // half the pair at the fourth unit, so the whole pair goes and the preview has 4 units.
    const std::vector<Case> cases = {
        {"short stays", "  a \n\t b  ", 280, "a b", false},
        {"exactly max", QString(280, 'x'), 280, QString(280, 'x'), false},
        {"one over", QString(281, 'x'), 280, QString(279, 'x') + QStringLiteral("…"), true},
        {"runs collapse first", QString(150, 'x') + QString(50, ' ') + QString(129, 'y'), 280,
         QString(150, 'x') + " " + QString(129, 'y'), false},
        {"pair at the cut is dropped whole", QString(3, 'a') + smile + "bbbb", 5, "aaa…", true},
        {"pair before the cut stays", QString(2, 'a') + smile + "bbbb", 5, "aa" + smile + "…", true},
        {"version length", QString(200, 'v'), 160, QString(159, 'v') + "…", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contentPreview(c.content, c.max), c.preview);
        // Both functions must measure the same collapsed text against the same limit. If they
        // differed, a card could offer to expand a text that is already complete, or cut one
        // without saying so.
        EXPECT_EQ(isLongContent(c.content, c.max), c.isLong);
        const QString preview = contentPreview(c.content, c.max);
        EXPECT_FALSE(!preview.isEmpty() && preview.at(preview.size() - 1).isHighSurrogate());
        EXPECT_EQ(preview.toUtf8().contains("\xEF\xBF\xBD"), false); // nothing lost to U+FFFD
    }
}

// Times are milliseconds since the epoch. A number passes through, an ISO string is parsed with or
// without a fraction, and everything else gives 0, which stands for "no time".
TEST(MemState, TimestampsAndVersionSummaries) {
    EXPECT_EQ(memoryTimestamp(1.5e12), 1.5e12);
    EXPECT_EQ(memoryTimestamp("2025-05-01T12:34:56.789Z"), 1746102896789.0);
    EXPECT_EQ(memoryTimestamp("2025-05-01T12:34:56Z"), 1746102896000.0);
    EXPECT_EQ(memoryTimestamp("yesterday"), 0);
    EXPECT_EQ(memoryTimestamp(""), 0);
    EXPECT_EQ(memoryTimestamp(QJsonValue()), 0);
    EXPECT_EQ(memoryTimestamp(true), 0);

    // Reply order: newest first, with ties and missing times.
    const QList<QJsonObject> versions = {
        {{"id", "v3"}, {"content", "third text!"}, {"created_at", "2025-05-03T00:00:00.000Z"}},
        {{"id", "v2b"}, {"content", "second b"}, {"created_at", "2025-05-02T00:00:00.000Z"}},
        {{"id", "v2a"}, {"content", "second a text"}, {"created_at", "2025-05-02T00:00:00.000Z"}},
        {{"id", "vu"}, {"content", "by update"}, {"updated_at", "2025-05-01T00:00:00.000Z"}},
        {{"id", "v0"}, {"content", "none"}},
    };
    // The summary orders the versions itself. The two with equal times come out as v2a before v2b,
    // the reverse of their input order; vu has no creation time and is placed by its update time;
    // v0 has neither, counts as 0 and goes last.
    const QList<MemoryVersionView> views = summarizeMemoryVersions(versions);
    QStringList order;
    for (const MemoryVersionView& v : views)
        order << v.id;
    EXPECT_EQ(order, QStringList({"v3", "v2a", "v2b", "vu", "v0"}));
    // The checks below index the list, so a wrong size has to end the test here.
    ASSERT_EQ(views.size(), 5);
    EXPECT_TRUE(views[0].isCurrent);
    for (int i = 1; i < views.size(); ++i)
        EXPECT_FALSE(views[i].isCurrent);
    // The change in length is taken against the next older version in the sorted order: 11 - 13 =
    // -2 for v3 and 13 - 8 = 5 for v2a. The oldest version has nothing to compare with and reports
    // 0.
    EXPECT_EQ(views[0].deltaChars, QString("third text!").size() - QString("second a text").size());
    EXPECT_EQ(views[1].deltaChars, QString("second a text").size() - QString("second b").size());
    EXPECT_EQ(views[4].deltaChars, 0);
    EXPECT_EQ(views[4].createdAt, 0);
    EXPECT_EQ(views[3].createdAt, memoryTimestamp("2025-05-01T00:00:00.000Z"));
    EXPECT_EQ(views[0].preview, "third text!");
    EXPECT_TRUE(summarizeMemoryVersions({}).isEmpty());
}

TEST(MemState, DocumentNamesSizesAndUploads) {
    struct NameCase {
        QString name, extension;
        bool text;
        std::optional<QString> mime;
    };
    // The extension is taken from the last dot of the trimmed name, in lower case and with its
    // dot, so "a.tar.md" gives ".md". A dot at the very start or end makes no extension. A MIME
    // type is given just for the text extensions; ".pdf" is recognised as an extension but has
    // none.
    const std::vector<NameCase> names = {
        {".env", "", false, std::nullopt},          {"notes.", "", false, std::nullopt},
        {"A.MD", ".md", true, "text/markdown"},     {" data.csv ", ".csv", true, "text/csv"},
        {"x.json", ".json", true, "application/json"}, {"r.txt", ".txt", true, "text/plain"},
        {"report.pdf", ".pdf", false, std::nullopt}, {"notes", "", false, std::nullopt},
        {"a.tar.md", ".md", true, "text/markdown"},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(documentExtension(c.name), c.extension);
        EXPECT_EQ(isTextDocumentFilename(c.name), c.text);
        EXPECT_EQ(mimeTypeForFilename(c.name), c.mime);
    }

    struct SizeCase {
        QJsonValue bytes;
        QString text;
    };
    // Units step by 1024. Values below 10 in a larger unit keep one decimal and larger ones none,
    // hence "1.5 KB" but "10 KB". TB is the last unit, so 2048 of them are not converted further.
    // Zero is a real size, while negative, null and string values give a dash.
    const std::vector<SizeCase> sizes = {
        {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {10240, "10 KB"}, {1048576, "1.0 MB"},
        {0, "0 B"}, {-1, "—"}, {QJsonValue(), "—"}, {"12", "—"},
        {1024.0 * 1024 * 1024 * 1024 * 2048, "2048 TB"},
    };
    for (const SizeCase& c : sizes)
        EXPECT_EQ(formatDocumentSize(c.bytes), c.text) << c.text.toStdString();

    struct UploadCase {
        QString filename, content, error, mime;
    };
    // The file name is checked before the content, so an upload with neither reports the name. A
    // name without an extension is accepted and falls back to plain text, although
    // mimeTypeForFilename gives nothing for it. The limit is inclusive: 500000 characters pass and
    // 500001 do not.
    const std::vector<UploadCase> uploads = {
        {"data.csv", "a,b", "", "text/csv"},
        {"notes", "x", "", "text/plain"},
        {"  ", "x", "filename_required", ""},
        {"a.txt", "   \n\t", "content_required", ""},
        {"", "", "filename_required", ""},
        {"a.txt", QString(500000, 'x'), "", "text/plain"},
        {"a.txt", QString(500001, 'x'), "content_too_large", ""},
    };
    for (const UploadCase& c : uploads) {
        SCOPED_TRACE(c.filename.toStdString() + " " + std::to_string(c.content.size()));
        const DocumentUploadResult result = encodeDocumentUpload(c.filename, c.content);
        EXPECT_EQ(result.error, c.error);
        // A result holds either an error or a payload, never both, so a caller may decide by
        // either one.
        EXPECT_EQ(result.payload.has_value(), c.error.isEmpty());
        if (result.payload) {
            EXPECT_EQ(result.payload->mimeType, c.mime);
            EXPECT_EQ(result.payload->encoding, "utf-8");
            EXPECT_EQ(result.payload->content, c.content);
            EXPECT_EQ(result.payload->filename, c.filename.trimmed());
        }
    }
    // The name is trimmed but the content is kept as it is. White space matters only for deciding
    // whether there is any content at all.
    const DocumentUploadResult untrimmed = encodeDocumentUpload(" a.md ", "  body  ");
    ASSERT_TRUE(untrimmed.payload);
    EXPECT_EQ(untrimmed.payload->filename, "a.md");
    EXPECT_EQ(untrimmed.payload->content, "  body  ");
    EXPECT_EQ(documentUploadErrorText(en, "content_too_large"), "Content exceeds the 500000-character limit");
    EXPECT_EQ(documentUploadErrorText(en, "filename_required"), "Filename is required");
    EXPECT_EQ(documentUploadErrorText(en, "content_required"), "Document content is required");
    // A file that large cannot decode to the limit, so it is not read at all.
    EXPECT_EQ(MAX_DOCUMENT_FILE_BYTES, 1500003);
}

TEST(MemState, NumbersAndCardTexts) {
    EXPECT_EQ(formatThreshold(0.5), "0.5");
    EXPECT_EQ(formatThreshold(0.4), "0.4");
    // A threshold that is not finite becomes "0", so no text such as "inf" can reach a field or a
    // request.
    EXPECT_EQ(formatThreshold(std::numeric_limits<double>::infinity()), "0");
    // Scores have two fixed decimals, and a value that is not a number is shown like a score of 0.
    EXPECT_EQ(formatSearchScore(0.4567), "0.46");
    EXPECT_EQ(formatSearchScore(QJsonValue()), "0.00");
    EXPECT_EQ(formatSearchScore("0.9"), "0.00");

    // A record with nothing but an id stands for a sparse reply. Each text needs its own answer to
    // that: a missing expiry means never, missing counts read as 0, and missing dates give an
    // empty string so that no label is shown.
    const QJsonObject bare{{"id", "m"}};
    EXPECT_EQ(memoryExpiryText(en, bare), "Never expires");
    EXPECT_EQ(memoryExpiryText(en, QJsonObject{{"expires_at", QJsonValue()}}), "Never expires");
    // Only the leading word is compared, so the test does not depend on how the date after it is
    // written.
    EXPECT_TRUE(memoryExpiryText(en, QJsonObject{{"expires_at", "2030-01-01T00:00:00.000Z"}}).startsWith("Expires "));
    EXPECT_EQ(memoryCreatedText(en, bare), "");
    EXPECT_TRUE(memoryCreatedText(en, QJsonObject{{"created_at", "2030-01-01T00:00:00.000Z"}}).startsWith("Created "));
    EXPECT_TRUE(memoryUpdatedText(en, QJsonObject{{"updated_at", "2030-01-01T00:00:00.000Z"}}).startsWith("Updated "));
    EXPECT_EQ(memoryAccessText(en, bare), "0 accesses");
    EXPECT_EQ(memoryAccessText(en, QJsonObject{{"access_count", 3}}), "3 accesses");
    EXPECT_EQ(documentChunkText(en, QJsonObject{{"chunk_count", 3}}), "3 chunks");
    EXPECT_EQ(documentChunkText(en, bare), "0 chunks");
    EXPECT_EQ(documentCreatedText(en, bare), "");

    // In a URL path the segments "." and ".." are resolved away, so a request with such an id
    // would reach a different resource. Three dots are an ordinary segment and stay usable. A
    // number is refused, not turned into a string.
    for (const QJsonValue& id : {QJsonValue(""), QJsonValue("."), QJsonValue(".."), QJsonValue(3), QJsonValue()})
        EXPECT_FALSE(isUsableId(id));
    EXPECT_TRUE(isUsableId("doc_1"));
    EXPECT_TRUE(isUsableId("..."));
}
