// Similarity search of memories: the score table (full coverage 1.0, partial in between, unrelated below
// the client's threshold), Chinese and Japanese without spaces, normalization, ordering, count against
// limit, and access counts.
#include "mem_fixture.h"

#include "server/mem_text.h"

#include <map>

namespace norv::server::test {
namespace {

class MemSearchTest : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        user = account("mem-search@example.com");
        for (const char* text : {"My favorite color is blue", "The cat sleeps on the warm windowsill",
                                 "Project Apollo deadline is next Friday", "我最喜欢的水果是芒果",
                                 "東京の天気は晴れです", "Der Kaffee schmeckt heute besonders gut"})
            ids[text] = remember(user.access, QString::fromUtf8(text))["id"].toString();
    }
    QJsonObject search(const QString& q, const std::string& extra = {}) {
        const Reply r = memGet("/memories/search?q=" + pct(q) + extra, user.access);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // Score of the memory with that content in a search at threshold 0, or -1 when it is not among the hits.
    double scoreOf(const QString& q, const char* content) {
        for (const QJsonValue& hit : search(q, "&threshold=0&limit=100")["results"].toArray())
            if (hit["id"].toString() == ids[content]) return hit["score"].toDouble();
        return -1;
    }

    Tokens user;
    std::map<std::string, QString> ids;
};

TEST_F(MemSearchTest, ScoreTable) {
    struct Row {
        const char* query;
        const char* memory;
        double min, max; // score bounds; -1: not a hit at all
    };
    const std::vector<Row> table{
        {"favorite color", "My favorite color is blue", 1.0, 1.0},
        {"my FAVORITE colors", "My favorite color is blue", 1.0, 1.0},
        {"ＦＡＶＯＲＩＴＥ　Ｃｏｌｏｒ", "My favorite color is blue", 1.0, 1.0}, // NFKC
        {"favorite color green", "My favorite color is blue", 0.5, 0.99},
        {"apollo deadline", "Project Apollo deadline is next Friday", 1.0, 1.0},
        {"when is the apollo deadline", "Project Apollo deadline is next Friday", 0.5, 0.99},
        {"cat", "The cat sleeps on the warm windowsill", 1.0, 1.0},
        {"quantum physics lecture", "My favorite color is blue", -1, -1},
        {"what is the capital of france", "My favorite color is blue", 0.0, 0.49},
        {"喜欢的水果", "我最喜欢的水果是芒果", 1.0, 1.0},
        {"芒果", "我最喜欢的水果是芒果", 1.0, 1.0},
        {"我喜欢苹果", "我最喜欢的水果是芒果", 0.01, 0.49},
        {"東京の天気", "東京の天気は晴れです", 1.0, 1.0},
        {"kaffee", "Der Kaffee schmeckt heute besonders gut", 1.0, 1.0},
    };
    for (const Row& row : table) {
        const double score = scoreOf(QString::fromUtf8(row.query), row.memory);
        if (row.min < 0) {
            EXPECT_EQ(score, -1) << row.query;
            continue;
        }
        EXPECT_GE(score, row.min) << row.query;
        EXPECT_LE(score, row.max) << row.query;
    }

    // At the client's default threshold (0.5) the unrelated query finds nothing.
    QJsonObject page = search("quantum physics lecture", "&threshold=0.5");
    EXPECT_EQ(page["count"].toInt(), 0);
    EXPECT_TRUE(page["results"].toArray().isEmpty());
    EXPECT_EQ(page["query"].toString(), "quantum physics lecture");
    page = search("what is the capital of france", "&threshold=0.5");
    EXPECT_EQ(page["count"].toInt(), 0);
}

TEST_F(MemSearchTest, AChineseQueryWithoutSpacesFindsTheChineseMemory) {
    const QJsonObject page = search(QString::fromUtf8("最喜欢的水果"), "&threshold=0.5");
    ASSERT_EQ(page["count"].toInt(), 1);
    const QJsonObject hit = page["results"][0].toObject();
    EXPECT_MEMORY_SHAPE(hit);
    EXPECT_EQ(hit["id"].toString(), ids["我最喜欢的水果是芒果"]);
    EXPECT_DOUBLE_EQ(hit["score"].toDouble(), 1.0);
    EXPECT_EQ(page["query"].toString(), QString::fromUtf8("最喜欢的水果"));
}

// A search as long as allowed, in a script whose characters take 9 bytes each once percent-encoded (over
// 8 KB of request line), is answered like any other, for memories and for documents; one character more is
// refused for its length, never for the length of the line.
TEST_F(MemSearchTest, TheLongestChineseAndJapaneseSearchesAreAnswered) {
    const auto repeated = [](const char* phrase, int units) {
        QString text;
        while (text.size() < units)
            text += QString::fromUtf8(phrase);
        return text.left(units);
    };
    const QString chinese = repeated("我们明天在长江边上的茶馆见面，", 1000);
    const QString japanese = repeated("明日は東京駅の近くの喫茶店で会いましょう。", 1000);
    for (const QString& text : {chinese, japanese}) {
        SCOPED_TRACE(text.left(8).toStdString());
        ASSERT_GT(pct(text).size(), 8192u);
        const QString id = remember(user.access, text)["id"].toString();
        uploadDoc(user.access, "long.txt", text);

        QJsonObject page = search(text, "&threshold=0.9");
        EXPECT_EQ(page["query"].toString(), text);
        ASSERT_EQ(page["count"].toInt(), 1);
        EXPECT_EQ(page["results"][0]["id"].toString(), id);

        Reply r = memGet("/documents/search?q=" + pct(text) + "&threshold=0.9", user.access);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(r.json()["count"].toInt(), 1);
        EXPECT_EQ(r.json()["results"][0]["filename"].toString(), "long.txt");

        for (const char* route : {"/memories/search", "/documents/search"}) {
            r = memGet(std::string(route) + "?q=" + pct(text + text.left(1)), user.access);
            EXPECT_EQ(r.status, 400) << route << " " << r.body.substr(0, 300);
            EXPECT_EQ(r.json()["error"].toString(), "VALIDATION_ERROR") << route;
            EXPECT_EQ(r.json()["params"]["field"].toString(), "q") << route;
        }
    }
}

TEST_F(MemSearchTest, HitsAreOrderedCountedAndCountAsAccesses) {
    std::vector<QString> alpha;
    for (int i = 0; i < 5; ++i)
        alpha.push_back(
            remember(user.access, QString("alpha release note number %1").arg(i))["id"].toString());
    remember(user.access, "alpha", "episodic");

    // Best first; equal scores newest first.
    QJsonObject page = search("alpha release note", "&threshold=0.25");
    QJsonArray hits = page["results"].toArray();
    ASSERT_EQ(hits.size(), 6);
    for (int i = 1; i < hits.size(); ++i)
        EXPECT_GE(hits.at(i - 1)["score"].toDouble(), hits.at(i)["score"].toDouble());
    EXPECT_EQ(hits.at(0)["id"].toString(), alpha[4]);
    EXPECT_LT(hits.at(5)["score"].toDouble(), 1.0);
    for (const QJsonValue& h : hits) {
        EXPECT_GE(h["score"].toDouble(), 0.25);
        EXPECT_LE(h["score"].toDouble(), 1.0);
    }

    // count is every match at or above the threshold; limit cuts the list only.
    page = search("alpha release", "&limit=2");
    EXPECT_EQ(page["count"].toInt(), 5);
    hits = page["results"].toArray();
    ASSERT_EQ(hits.size(), 2);
    EXPECT_EQ(hits.at(0)["id"].toString(), alpha[4]);
    EXPECT_EQ(hits.at(1)["id"].toString(), alpha[3]);
    EXPECT_EQ(hits.at(0)["access_count"].toInt(), 2)
        << "this search counts already (the first was the one above)";
    EXPECT_FALSE(hits.at(0)["last_accessed_at"].isNull());

    // The type filter.
    page = search("alpha", "&type=episodic");
    EXPECT_EQ(page["count"].toInt(), 1);

    // Hits count as accesses; misses and memories beyond the limit do not.
    const auto accesses = [&](const QString& id) {
        return memGet("/memories/" + id.toStdString(), user.access).json()["access_count"].toInt();
    };
    EXPECT_EQ(accesses(alpha[4]), 2);
    EXPECT_EQ(accesses(alpha[3]), 2);
    EXPECT_EQ(accesses(alpha[0]), 1);
    EXPECT_EQ(accesses(ids["My favorite color is blue"]), 0);
    const QJsonObject fetched = memGet("/memories/" + alpha[0].toStdString(), user.access).json();
    EXPECT_FALSE(fetched["last_accessed_at"].isNull());
    EXPECT_TRUE(memGet("/memories/" + ids["My favorite color is blue"].toStdString(), user.access)
                    .json()["last_accessed_at"]
                    .isNull());

    // Other users' memories are never found.
    const Tokens stranger = account("mem-search-stranger@example.com");
    EXPECT_EQ(memGet("/memories/search?q=alpha", stranger.access).json()["count"].toInt(), 0);
}

TEST(MemTextTest, ScoresAreIdfWeightedSharesOfTheQuery) {
    const std::vector<std::string> a = mem::textTerms("red apple pie");
    const std::vector<std::string> b = mem::textTerms("red car");
    const std::vector<std::string> c = mem::textTerms("red bus");
    const mem::Scorer scorer(mem::queryTerms("red apple"), {&a, &b, &c});
    EXPECT_DOUBLE_EQ(scorer.score(a), 1.0);
    // "red" is in every text, "apple" in one: the rare word weighs more.
    const double idfRed = 1 + std::log(4.0 / 4.0), idfApple = 1 + std::log(4.0 / 2.0);
    EXPECT_NEAR(scorer.score(b), idfRed / (idfRed + idfApple), 1e-12);
    EXPECT_DOUBLE_EQ(mem::Scorer(mem::queryTerms("!!!"), {&a}).score(a), 0.0);
    // Han runs give bigrams to queries, characters and bigrams to texts.
    EXPECT_EQ(mem::queryTerms(QString::fromUtf8("北京烤鸭")),
              (std::vector<std::string>{"京烤", "北京", "烤鸭"}));
    EXPECT_EQ(mem::textTerms(QString::fromUtf8("北京")), (std::vector<std::string>{"京", "北", "北京"}));
}

} // namespace
} // namespace norv::server::test
