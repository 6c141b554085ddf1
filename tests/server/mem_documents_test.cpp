// Knowledge-base documents over real HTTP: upload, listing, detail with chunks, chunk search, deletion,
// refusals, quotas, and the chunking rules on a generated document.
#include "mem_fixture.h"

#include "server/mem_text.h"
#include "server/validation.h"

#include <QRegularExpression>

namespace norv::server::test {
namespace {

// Drives the document endpoints through a running server: each fixture test registers its own
// accounts, posts text as JSON and checks the records, chunks and search hits that come back. An
// upload's returned id leads to the detail request, whose chunks are then compared with the source
// text or used to build search phrases. Totals and quotas are counted per account, so a test that
// adds an upload must also adjust the counts it expects later. The chunking function is also
// called directly, without a server, where exact cut positions matter.
class MemDocumentsTest : public MemTest {};

// A document with short paragraphs, an overlong paragraph of sentences, an overlong word, CJK sentences and
// runs of astral characters; every word "w<number>" occurs once.
QString generatedDocument() {
    // The counter is shared by all the word-producing sections below, which keeps a word unique
    // across the whole document and lets a search phrase point to one chunk.
    int next = 0;
    const auto word = [&] { return QString("w%1").arg(next++); };
    QString text;
    for (int p = 0; p < 12; ++p) {
        QString para;
        // Paragraphs cycle through 3 to 7 sentences, and sentence s has 6 + s words. The first
        // paragraph has sentences of 6, 7 and 8 words, so it uses w0 to w20.
        for (int s = 0; s < 3 + p % 5; ++s) {
            for (int w = 0; w < 6 + s; ++w)
                para += word() + (w + 1 < 6 + s ? " " : "");
            para += ". ";
        }
        text += para.trimmed() + "\n\n";
    }
    // Sentences here end in "!" rather than ".", and the paragraph is more than three times the
    // 1,000-unit chunk limit, so it has to be divided at something weaker than a blank line.
    QString longPara; // about 3,500 units of sentences without a blank line
    while (longPara.size() < 3500) {
        for (int w = 0; w < 9; ++w)
            longPara += word() + " ";
        longPara += word() + "! ";
    }
    text += longPara.trimmed() + "\n\n";
    text += QString(2600, 'x') + "\n\n"; // an overlong word
    // One repetition is 25 UTF-16 units, so the loop stops at exactly 1,800 after 72 rounds. That
    // is more than one chunk can hold, which the search for a repeated phrase relies on.
    QString cjk;
    while (cjk.size() < 1800)
        cjk += QString::fromUtf8("这是一个关于长江的句子。我们今天去看看吧！真的吗？");
    text += cjk + "\n";
    QString astral = "a"; // an odd start, so a hard cut at 1,000 units would fall inside a pair
    // Both characters take two UTF-16 units, giving 2,801 units with the leading "a" and no
    // whitespace or punctuation to break at.
    for (int i = 0; i < 1400; ++i)
        astral += QString::fromUtf8(i % 2 ? "😀" : "𝒜");
    text += astral + "\n";
    // These lines have single newlines and no sentence marks, so a line end is the strongest break
    // inside this section.
    for (int line = 0; line < 40; ++line)
        text += word() + " " + word() + " " + word() + "\n";
    return text;
}

// Chunks lose whitespace at their edges, so the joined chunks can equal the source only after
// whitespace is removed from both sides.
QString withoutSpaces(QString s) {
    s.remove(QRegularExpression("\\s"));
    return s;
}

// Follows one account through the life of its documents. The order matters: the listing expects
// all five uploads, newest first, and the last search expects just one of them to be deleted.
TEST_F(MemDocumentsTest, UploadListDetailSearchAndDelete) {
    const Tokens user = account("doc-owner@example.com");
    const QString content =
        QString::fromUtf8("# Notes\n\nThe launch window opens in March.\n\nCafé prices: 3 €.\n");
    const QJsonObject doc = uploadDoc(user.access, "notes.md", content, "text/markdown");
    EXPECT_DOCUMENT_SHAPE(doc);
    EXPECT_EQ(doc["filename"].toString(), "notes.md");
    EXPECT_EQ(doc["mime_type"].toString(), "text/markdown");
    // The size is in UTF-8 bytes, not UTF-16 units: "é" takes two bytes and "€" three, so these 62
    // units are 65 bytes.
    EXPECT_EQ(doc["size_bytes"].toInt(), content.toUtf8().size());
    EXPECT_EQ(doc["chunk_count"].toInt(), 1);
    EXPECT_EQ(doc["status"].toString(), "ready");
    EXPECT_EQ(doc["user_id"].toString().toStdString(), user.uid);
    const std::string id = doc["id"].toString().toStdString();

    uploadDoc(user.access, "data.csv", "name,score\nann,3\nbob,4\n", "text/csv");
    uploadDoc(user.access, "conf.json", R"({"launch": "March"})", "application/json");
    // A media type with parameters is read without them; without one it follows the name.
    Reply r = memPost("/documents",
                      QJsonObject{{"filename", "plain.txt"},
                                  {"mime_type", "Text/Plain; charset=UTF-8"},
                                  {"content", "plain text"}},
                      user.access);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["mime_type"].toString(), "text/plain");
    // There is no mime_type here, so the type has to come from the ".md" ending. uploadDoc() sends
    // a type with each request, which is why this case posts directly.
    r = memPost("/documents", QJsonObject{{"filename", "guess.md"}, {"content", "markdown"}}, user.access);
    EXPECT_EQ(r.json()["mime_type"].toString(), "text/markdown");

    r = memGet("/documents", user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["count"].toInt(), 5);
    QJsonArray docs = r.json()["documents"].toArray();
    ASSERT_EQ(docs.size(), 5);
    for (const QJsonValue& d : docs)
        EXPECT_DOCUMENT_SHAPE(d);
    EXPECT_EQ(docs.at(0)["filename"].toString(), "guess.md") << "newest first";
    // Newest first, the order is guess.md, plain.txt, conf.json, data.csv, notes.md. Offset 3
    // leaves the last two, while count still gives the total of 5, not the page size.
    r = memGet("/documents?limit=2&offset=3", user.access);
    EXPECT_EQ(r.json()["count"].toInt(), 5);
    docs = r.json()["documents"].toArray();
    ASSERT_EQ(docs.size(), 2);
    EXPECT_EQ(docs.at(1)["filename"].toString(), "notes.md");

    r = memGet("/documents/" + id, user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_DOCUMENT_SHAPE(r.json());
    const QJsonArray chunks = r.json()["chunks"].toArray();
    ASSERT_EQ(chunks.size(), 1);
    EXPECT_EQ(chunks.at(0)["document_id"].toString().toStdString(), id);
    EXPECT_EQ(chunks.at(0)["chunk_index"].toInt(), 0);
    // The whole text fits in one chunk, and the stored chunk is the trimmed content, so the final
    // newline is gone but the blank lines inside stay.
    EXPECT_EQ(chunks.at(0)["content"].toString(), trimmed(content));
    EXPECT_TRUE(chunks.at(0)["id"].isString());
    EXPECT_GT(chunks.at(0)["token_count"].toInt(), 0);

    // Only notes.md and conf.json hold both words. They are not adjacent there and are written
    // "March", so a full score of 1.0 requires neither an exact phrase nor matching case.
    r = memGet("/documents/search?q=" + pct("launch march"), user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["query"].toString(), "launch march");
    EXPECT_EQ(r.json()["count"].toInt(), 2);
    QJsonArray hits = r.json()["results"].toArray();
    ASSERT_EQ(hits.size(), 2);
    for (const QJsonValue& h : hits) {
        EXPECT_TRUE(h["document_id"].isString());
        EXPECT_TRUE(h["filename"].isString());
        EXPECT_TRUE(h["chunk_index"].isDouble());
        EXPECT_TRUE(h["content"].isString());
        EXPECT_DOUBLE_EQ(h["score"].toDouble(), 1.0);
    }
    // As in the listing, limit shortens the results array but not count.
    r = memGet("/documents/search?q=" + pct("launch march") + "&limit=1", user.access);
    EXPECT_EQ(r.json()["count"].toInt(), 2);
    EXPECT_EQ(r.json()["results"].toArray().size(), 1);
    EXPECT_EQ(memGet("/documents/search?q=" + pct("volcano eruption"), user.access).json()["count"].toInt(),
              0);

    // Deletion is checked from three sides: the detail request no longer finds the id, a second
    // delete gives 404, and the search drops from two hits to the one in conf.json.
    r = memDel("/documents/" + id, user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (QJsonObject{{"deleted", true}, {"id", QString::fromStdString(id)}}));
    EXPECT_EQ(memGet("/documents/" + id, user.access).json()["error"].toString(), "DOCUMENT_NOT_FOUND");
    EXPECT_EQ(memDel("/documents/" + id, user.access).status, 404);
    r = memGet("/documents/search?q=" + pct("launch march"), user.access);
    EXPECT_EQ(r.json()["count"].toInt(), 1) << "the deleted document's chunks are gone";
}

// A document's name reads as what it is, in the memory service as in the share service: bidirectional
// controls (which make "invoice\u202Efdp.txt" show as "invoicetxt.pdf") and control characters are shown
// as "_" by both.
TEST_F(MemDocumentsTest, NamesFollowTheShareServiceRule) {
    const Tokens user = account("names@example.com");
    // Each pair gives the name as sent and the name expected back. A control becomes one "_" each,
    // so three in a row give "___". Everything up to the last slash or backslash is dropped, so
    // "folder/inner\" vanishes and the control after it still shows as "_". The Hebrew letters
    // stay, because they are ordinary letters and not direction controls.
    const struct {
        const char* raw;
        const char* shown;
    } names[] = {
        {"invoice\u202Efdp.txt", "invoice_fdp.txt"},
        {"\u202Aleft\u202B\u202C\u202D.md", "_left___.md"},
        {"isolates \u2066a\u2067b\u2068c\u2069.txt", "isolates _a_b_c_.txt"},
        {"marks\u200E\u200F\u061C.csv", "marks___.csv"},
        {"next line\u0085 and csi\u009B.txt", "next line_ and csi_.txt"},
        {"folder/inner\\\u202Ename.txt", "_name.txt"},
        {"plain \u05E9\u05DC\u05D5\u05DD.txt", "plain \u05E9\u05DC\u05D5\u05DD.txt"},
    };
    for (const auto& name : names) {
        const QString raw = QString::fromUtf8(name.raw);
        SCOPED_TRACE(raw.toStdString());
        const QJsonObject doc = uploadDoc(user.access, raw, "text");
        EXPECT_EQ(doc["filename"].toString(), QString::fromUtf8(name.shown));
        // The same raw name goes to the share service as a file upload, which answers 200 where
        // the memory service answers 201. Comparing the two answers with each other makes a change
        // to just one service's naming rule fail here.
        const Reply shared = upload("/api/v1/docs", raw.toStdString(), "text/plain", "text", {}, user.access);
        ASSERT_EQ(shared.status, 200) << shared.body;
        EXPECT_EQ(shared.json()["result"]["doc"]["filename"].toString(), doc["filename"].toString())
            << "the share service shows it the same way";
    }
}

// Each row changes one thing in an otherwise valid request, so the expected status, code and field
// can be traced to that single change.
TEST_F(MemDocumentsTest, RefusalsTable) {
    const Tokens user = account("doc-refusals@example.com");
    const Tokens other = account("doc-other@example.com");
    const std::string id = uploadDoc(user.access, "mine.txt", "private words")["id"].toString().toStdString();
    const auto body = [](QJsonObject o) {
        return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    };
    const QJsonObject ok{
        {"filename", "a.txt"}, {"mime_type", "text/plain"}, {"encoding", "utf-8"}, {"content", "hello"}};
    // Works on a copy of the valid body, so rows don't affect each other. An undefined value
    // removes the key, which is how the "missing" rows differ from the blank and wrong-type rows.
    const auto with = [&](const char* key, QJsonValue value) {
        QJsonObject o = ok;
        if (value.isUndefined())
            o.remove(key);
        else
            o.insert(key, value);
        return body(o);
    };

    struct Case {
        const char* name;
        std::string method, path, body, token;
        int status;
        const char* code;
        // A null field means that the error names no request field, and the loop then skips that
        // check. The authentication and not-found rows use this.
        const char* field;
    };
    const std::string t = user.access;
    const std::vector<Case> cases{
        {"bad JSON", "POST", "/documents", "{", t, 400, "VALIDATION_ERROR", "body"},
        {"unknown field", "POST", "/documents", with("pages", 3), t, 400, "VALIDATION_ERROR", "pages"},
        {"filename missing", "POST", "/documents", with("filename", QJsonValue::Undefined), t, 400,
         "VALIDATION_ERROR", "filename"},
        {"filename blank", "POST", "/documents", with("filename", "   "), t, 400, "VALIDATION_ERROR",
         "filename"},
        {"filename wrong type", "POST", "/documents", with("filename", 7), t, 400, "VALIDATION_ERROR",
         "filename"},
        {"content missing", "POST", "/documents", with("content", QJsonValue::Undefined), t, 400,
         "VALIDATION_ERROR", "content"},
        {"content blank", "POST", "/documents", with("content", " \n "), t, 400, "VALIDATION_ERROR",
         "content"},
        {"content wrong type", "POST", "/documents", with("content", QJsonArray{}), t, 400,
         "VALIDATION_ERROR", "content"},
        {"PDF", "POST", "/documents", with("mime_type", "application/pdf"), t, 415, "UNSUPPORTED_FORMAT",
         "mime_type"},
        {"image", "POST", "/documents", with("mime_type", "image/png"), t, 415, "UNSUPPORTED_FORMAT",
         "mime_type"},
        {"base64", "POST", "/documents", with("encoding", "base64"), t, 415, "UNSUPPORTED_FORMAT",
         "encoding"},
        {"500,001 units", "POST", "/documents", with("content", QString(500001, 'd')), t, 413,
         "CONTENT_TOO_LARGE", "content"},
        {"search blank", "GET", "/documents/search?q=", "", t, 400, "VALIDATION_ERROR", "q"},
        {"search threshold", "GET", "/documents/search?q=a&threshold=2", "", t, 400, "VALIDATION_ERROR",
         "threshold"},
        {"list limit", "GET", "/documents?limit=0", "", t, 400, "VALIDATION_ERROR", "limit"},
        {"no token", "POST", "/documents", body(ok), "", 401, "AUTH_REQUIRED", nullptr},
        {"no token list", "GET", "/documents", "", "", 401, "AUTH_REQUIRED", nullptr},
        {"no token search", "GET", "/documents/search?q=a", "", "", 401, "AUTH_REQUIRED", nullptr},
        {"other user get", "GET", "/documents/" + id, "", other.access, 404, "DOCUMENT_NOT_FOUND", nullptr},
        {"other user delete", "DELETE", "/documents/" + id, "", other.access, 404, "DOCUMENT_NOT_FOUND",
         nullptr},
        {"unknown", "GET", "/documents/doc_nothing", "", t, 404, "DOCUMENT_NOT_FOUND", nullptr},
    };
    for (const Case& c : cases) {
        httplib::Client cli = memClient();
        const std::string path = "/api/v1" + c.path;
        // Any method other than GET or POST is sent as DELETE, so a row with another method needs
        // a new branch here. An empty token sends no Authorization header.
        const Reply r = reply(c.method == "GET"    ? cli.Get(path, auth(c.token))
                              : c.method == "POST" ? cli.Post(path, auth(c.token), c.body, "application/json")
                                                   : cli.Delete(path, auth(c.token)));
        // The body is cut to 200 characters in the message to keep failure output readable.
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
        EXPECT_EQ(r.json()["error"].toString().toStdString(), c.code) << c.name;
        if (c.field) {
            EXPECT_EQ(r.json()["params"]["field"].toString().toStdString(), c.field) << c.name;
        }
    }

    // The limit is tested from both sides: 500,001 units are refused and the error reports the
    // maximum, while 500,000 are accepted.
    Reply r = memPost("/documents", with("content", QString(500001, 'd')), t);
    EXPECT_EQ(r.json()["params"]["max"].toInt(), 500000);
    r = memPost("/documents", with("content", QString(500000, 'd')), t);
    EXPECT_EQ(r.status, 201) << "exactly 500,000 units pass";
    // Another user's document and an id that doesn't exist must give identical bodies, so the
    // answer doesn't reveal that the document exists.
    EXPECT_EQ(memGet("/documents/" + id, other.access).body,
              memGet("/documents/doc_nothing", other.access).body);
    // The owner can still read the document, which shows that the other user's refused DELETE in
    // the table removed nothing.
    EXPECT_EQ(memGet("/documents/" + id, t).status, 200);
}

// Checks properties that hold for any good division instead of fixed cut positions, so the break
// rules may be tuned without rewriting this test.
TEST_F(MemDocumentsTest, ChunksRespectTheLimitsAndFindTheirPhrases) {
    const Tokens user = account("doc-chunks@example.com");
    const QString content = generatedDocument();
    ASSERT_GT(content.size(), 9000);
    const QJsonObject doc = uploadDoc(user.access, "generated.txt", content);
    const std::string id = doc["id"].toString().toStdString();
    const Reply r = memGet("/documents/" + id, user.access);
    ASSERT_EQ(r.status, 200);
    const QJsonArray chunks = r.json()["chunks"].toArray();
    ASSERT_GT(chunks.size(), 8);
    EXPECT_EQ(doc["chunk_count"].toInt(), chunks.size());

    // This local hides the fixture's joined() function, which the shape macros call, so those
    // macros can't be used below it in this test.
    QString joined;
    for (int k = 0; k < chunks.size(); ++k) {
        const QString c = chunks.at(k)["content"].toString();
        EXPECT_EQ(chunks.at(k)["chunk_index"].toInt(), k) << "consecutive";
        EXPECT_LE(c.size(), 1000) << "chunk " << k;
        EXPECT_FALSE(trimmed(c).isEmpty()) << "chunk " << k;
        // A surrogate pair split between two chunks would leave half a character in each, so both
        // ends of the chunk are checked.
        EXPECT_FALSE(c.front().isLowSurrogate()) << "chunk " << k << " starts inside a pair";
        EXPECT_FALSE(c.back().isHighSurrogate()) << "chunk " << k << " ends inside a pair";
        joined += c;
    }
    EXPECT_EQ(withoutSpaces(joined), withoutSpaces(content)) << "nothing lost, nothing repeated";
    // Natural breaks: the short paragraphs end chunks at a sentence end or a paragraph, not mid-word.
    EXPECT_TRUE(chunks.at(0)["content"].toString().endsWith('.'))
        << chunks.at(0)["content"].toString().toStdString();

    // A phrase unique to chunk k is found at chunk k.
    int checked = 0;
    for (int k = 0; k < chunks.size(); ++k) {
        // Splitting also on "." and "!" frees words from their sentence marks: "w5." gives "w5".
        // The pattern below then drops the run of "x", the CJK text and the astral characters.
        const QStringList words = chunks.at(k)["content"].toString().split(QRegularExpression("[\\s.!]+"));
        QStringList unique;
        for (const QString& w : words)
            if (QRegularExpression("^w\\d+$").match(w).hasMatch()) unique << w;
        // Chunks made up of the unnumbered sections have too few unique words for a phrase and are
        // skipped.
        if (unique.size() < 3) continue;
        // Takes up to three neighbouring words from the middle: with 20 words these are numbers 10
        // to 12, counted from zero. With only three or four words the phrase has two.
        const QString phrase = unique.mid(unique.size() / 2, 3).join(' ');
        const Reply s = memGet("/documents/search?q=" + pct(phrase), user.access);
        ASSERT_EQ(s.status, 200);
        const QJsonArray hits = s.json()["results"].toArray();
        ASSERT_FALSE(hits.isEmpty()) << phrase.toStdString();
        // Only the first hit is compared, so the chunk that holds the whole phrase must rank
        // first.
        EXPECT_EQ(hits.at(0)["chunk_index"].toInt(), k) << phrase.toStdString();
        EXPECT_DOUBLE_EQ(hits.at(0)["score"].toDouble(), 1.0);
        EXPECT_EQ(hits.at(0)["document_id"].toString().toStdString(), id);
        ++checked;
    }
    // Keeps the loop from passing without having tested much, since chunks can be skipped.
    EXPECT_GE(checked, 5);

    // A phrase in many chunks gives one hit per chunk.
    const Reply s =
        memGet("/documents/search?q=" + pct(QString::fromUtf8("长江")) + "&limit=100", user.access);
    // The limit of 100 leaves room for every matching chunk, so the array size can be compared
    // with count below. The set shows that no chunk is listed twice.
    const QJsonArray hits = s.json()["results"].toArray();
    EXPECT_GE(hits.size(), 2);
    QSet<int> seen;
    for (const QJsonValue& h : hits)
        seen.insert(h["chunk_index"].toInt());
    EXPECT_EQ(seen.size(), hits.size());
    EXPECT_EQ(s.json()["count"].toInt(), hits.size());
}

// Calls the chunker directly with small inputs whose best cut can be worked out by hand.
TEST(MemChunkTest, CutsAtTheBestBreakAndNeverInsideAPair) {
    // No break at all: a hard cut that steps back before a pair.
    const QString astral = "a" + QString::fromUtf8("😀").repeated(600);
    const std::vector<QString> pieces = mem::chunkText(astral, 1000);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 999);
    EXPECT_EQ(pieces[0] + pieces[1], astral);
    // A paragraph break wins over a later line or sentence break.
    const QString text = QString(500, 'a') + "\n\n" + QString(300, 'b') + ". " + QString(400, 'c');
    const std::vector<QString> parts = mem::chunkText(text, 1000);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], QString(500, 'a'));
    // Japanese sentence ends.
    const QString ja = QString::fromUtf8("あ").repeated(600) + QString::fromUtf8("。") +
                       QString::fromUtf8("い").repeated(600);
    const std::vector<QString> jaParts = mem::chunkText(ja, 1000);
    ASSERT_EQ(jaParts.size(), 2u);
    EXPECT_TRUE(jaParts[0].endsWith(QString::fromUtf8("。")));
    // Text of whitespace alone gives no pieces at all, not one empty piece.
    EXPECT_TRUE(mem::chunkText("  \n\n  ", 1000).empty());
}

// Uses a separate account for each quota, so that reaching one limit can't hide or cause the
// other.
TEST_F(MemDocumentsTest, QuotasCountDocumentsAndStoredCharacters) {
    const Tokens many = account("doc-many@example.com");
    // The texts are tiny, so the 21st upload can be refused only for the number of documents.
    // uploadDoc() itself expects 201, which proves that the first 20 pass.
    for (int i = 0; i < 20; ++i)
        uploadDoc(many.access, QString("d%1.txt").arg(i), QString("document %1").arg(i));
    Reply r = memPost("/documents", QJsonObject{{"filename", "x.txt"}, {"content", "one more"}}, many.access);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.json()["error"].toString(), "DOCUMENT_COUNT_LIMIT_REACHED");
    EXPECT_EQ(r.json()["params"]["limit"].toInt(), 20);

    const Tokens big = account("doc-big@example.com");
    // Four documents of 500,000 characters reach the 2,000,000 limit exactly and are accepted, so
    // a single further character is refused. Four is far below the document count limit, which
    // gives the other error code.
    for (int i = 0; i < 4; ++i)
        uploadDoc(big.access, QString("big%1.txt").arg(i), QString(500000, QChar('a' + i)));
    r = memPost("/documents", QJsonObject{{"filename", "x.txt"}, {"content", "z"}}, big.access);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.json()["error"].toString(), "DOCUMENT_LIMIT_REACHED");
    EXPECT_EQ(r.json()["params"]["limit"].toInt(), 2000000);

    const Tokens pro = account("doc-pro@example.com", "pro");
    // Goes one past the 20 documents at which the default account was stopped. The texts are
    // identical, so repeated content under different names still counts as separate documents.
    for (int i = 0; i < 21; ++i)
        uploadDoc(pro.access, QString("p%1.txt").arg(i), "pro document");
    EXPECT_EQ(memGet("/documents", pro.access).json()["count"].toInt(), 21);
}

} // namespace
} // namespace norv::server::test
