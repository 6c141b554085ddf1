// Similarity search of memories: the score table (full coverage 1.0, partial in between, unrelated below
// the client's threshold), Chinese and Japanese without spaces, normalization, ordering, count against
// limit, and access counts.
#include "mem_fixture.h"

#include "server/mem_text.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace norv::server::test {
namespace {

using namespace std::chrono_literals;

// Checks memory search at three depths: over HTTP with this fixture, on the scoring functions
// alone, and on the index against the reference scorer with random texts. Before each fixture
// test, SetUp signs in one account and stores six memories in four languages, keeping their ids by
// text. The tests then ask through search, which returns the parsed reply, or scoreOf, which picks
// out the score of one seeded memory. Memories that a test adds join these six, so they take part
// in its later searches. One test also uses the store's scoring hook to stop a request halfway.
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
    // The query is percent-encoded here, while extra is appended as it stands and has to begin
    // with an ampersand. The status is checked with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    QJsonObject search(const QString& q, const std::string& extra = {}) {
        const Reply r = memGet("/memories/search?q=" + pct(q) + extra, user.access);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // Score of the memory with that content in a search at threshold 0, or -1 when it is not among the hits.
    double scoreOf(const QString& q, const char* content) {
        // Threshold 0 lets weak matches through, and limit 100 leaves ample room for the seeded
        // six. The content must be one of the seeded texts, letter for letter: operator[] would
        // add an empty id for another text, and the result would be -1.
        for (const QJsonValue& hit : search(q, "&threshold=0&limit=100")["results"].toArray())
            if (hit["id"].toString() == ids[content]) return hit["score"].toDouble();
        return -1;
    }

    Tokens user;
    std::map<std::string, QString> ids;
};

TEST_F(MemSearchTest, ScoreTable) {
    // Partial matches get bounds rather than exact values, as their score depends on the weight of
    // each word over the stored texts.
    struct Row {
        const char* query;
        const char* memory;
        double min, max; // score bounds; -1: not a hit at all
    };
    // Traced for 我喜欢苹果: its pairs are 我喜, 喜欢, 欢苹 and 苹果, and the memory holds only 喜欢, so the
    // score stays above 0 and below a half. For 喜欢的水果 the pairs 喜欢, 欢的, 的水 and 水果 are all there,
    // which gives 1.0. In the France row the lower bound 0.0 still demands a hit, because a miss
    // returns -1.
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
    // This query does share a word with the color memory and is a hit at threshold 0, so here it
    // is the threshold that drops it.
    page = search("what is the capital of france", "&threshold=0.5");
    EXPECT_EQ(page["count"].toInt(), 0);
}

// All five pairs of the query, 最喜, 喜欢, 欢的, 的水 and 水果, occur in the memory, so the score is exactly
// 1.0, and no other seeded text comes into the answer.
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
    // Repeats the phrase past the wanted length and cuts it there. The length counts UTF-16 units,
    // and the characters used here take one unit each, so the cut never splits one.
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
        // 1,000 characters at 9 bytes make 9,000 bytes; the check makes sure the query alone is
        // over 8,192.
        ASSERT_GT(pct(text).size(), 8192u);
        const QString id = remember(user.access, text)["id"].toString();
        uploadDoc(user.access, "long.txt", text);

        // At 0.9 only the text itself should pass; in the second round the long Chinese memory is
        // stored as well and must stay below.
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
    // Holds one word of the three-word query below, so it is a hit with a lower score than the
    // five notes and comes last.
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
    // No threshold is sent here, and the single-word memory is no longer counted: it falls below
    // the default.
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
    // The filter leaves the five notes out, so this search does not raise their access counts.
    EXPECT_EQ(page["count"].toInt(), 1);

    // Hits count as accesses; misses and memories beyond the limit do not.
    const auto accesses = [&](const QString& id) {
        return memGet("/memories/" + id.toStdString(), user.access).json()["access_count"].toInt();
    };
    EXPECT_EQ(accesses(alpha[4]), 2);
    EXPECT_EQ(accesses(alpha[3]), 2);
    // The oldest note was returned by the first search alone; in the second it matched but lay
    // beyond limit 2.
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

// Works on the scorer without a server. A score is the weight of the query terms found in a text
// divided by the weight of all query terms.
TEST(MemTextTest, ScoresAreIdfWeightedSharesOfTheQuery) {
    const std::vector<std::string> a = mem::textTerms("red apple pie");
    const std::vector<std::string> b = mem::textTerms("red car");
    const std::vector<std::string> c = mem::textTerms("red bus");
    const mem::Scorer scorer(mem::queryTerms("red apple"), {&a, &b, &c});
    EXPECT_DOUBLE_EQ(scorer.score(a), 1.0);
    // "red" is in every text, "apple" in one: the rare word weighs more.
    const double idfRed = 1 + std::log(4.0 / 4.0), idfApple = 1 + std::log(4.0 / 2.0);
    // With three texts, red in all of them weighs 1 + ln(4/4) = 1 and apple in one weighs 1 +
    // ln(4/2), about 1.693, so a text with red alone scores 1 / 2.693, about 0.371.
    EXPECT_NEAR(scorer.score(b), idfRed / (idfRed + idfApple), 1e-12);
    // A query of punctuation has no terms; the score is then 0 and not the result of a division by
    // zero.
    EXPECT_DOUBLE_EQ(mem::Scorer(mem::queryTerms("!!!"), {&a}).score(a), 0.0);
    // Han runs give bigrams to queries, characters and bigrams to texts.
    EXPECT_EQ(mem::queryTerms(QString::fromUtf8("北京烤鸭")),
              (std::vector<std::string>{"京烤", "北京", "烤鸭"}));
    // The expected lists are in byte order, which puts 京 before 北.
    EXPECT_EQ(mem::textTerms(QString::fromUtf8("北京")), (std::vector<std::string>{"京", "北", "北京"}));
}

// The search index gives exactly the scores of the reference scorer over the same texts: random texts of a
// small vocabulary (so that terms repeat), some removed or replaced, random filters, queries and an extra text
// that counts in the corpus without being indexed.
TEST(MemIndexTest, ScoresAreTheReferenceScorersOverEveryText) {
    // A fixed seed gives the same rounds in each run, so a failing round number can be reached
    // again.
    std::mt19937 random(20240611);
    const std::vector<std::string> vocabulary{"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta",
                                              "北京", "京烤", "烤鸭", "東京", "天気", "晴れ", "x", "y"};
    // Draws at least one word and at most the given number, and ends with fewer when a word is
    // drawn twice. Sorting comes first because unique removes only equal neighbours.
    const auto someTerms = [&](int most) {
        std::vector<std::string> terms;
        const int n = 1 + static_cast<int>(random() % static_cast<unsigned>(most));
        for (int i = 0; i < n; ++i)
            terms.push_back(vocabulary[random() % vocabulary.size()]);
        std::sort(terms.begin(), terms.end());
        terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
        return terms;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        mem::TermIndex index;
        std::map<int64_t, std::vector<std::string>> texts; // what the index should hold, by row
        const int count = 1 + static_cast<int>(random() % 60);
        for (int64_t seq = 1; seq <= count; ++seq) {
            texts[seq] = someTerms(6);
            mem::TermIndex::Text text;
            text.seq = seq;
            text.type = seq % 3 ? "semantic" : "episodic";
            // Both ways of adding a text are used in turn. The string behind the view is a
            // temporary that lives until the call returns, so the index cannot rely on it
            // afterwards.
            if (seq % 2)
                index.add(text, texts[seq]);
            else
                index.add(text, std::string_view(mem::joinTerms(texts[seq]))); // as the store keeps them
        }
        for (int change = 0; change < count / 3; ++change) {
            // The row may have been removed by an earlier change, so this also covers removing an
            // absent row and adding one back; adding an existing row replaces its text.
            const int64_t seq = 1 + static_cast<int64_t>(random() % static_cast<unsigned>(count));
            if (random() % 2) {
                index.remove(seq);
                texts.erase(seq);
            } else {
                texts[seq] = someTerms(6);
                mem::TermIndex::Text text;
                text.seq = seq;
                text.type = "semantic";
                index.add(text, texts[seq]);
            }
        }
        const bool onlySemantic = random() % 2;
        // Marks by position which texts take part; weigh and hits both get the same marks, so
        // weights and results refer to the same texts.
        const std::vector<char> searched = index.select(
            [&](const mem::TermIndex::Text& t) { return !onlySemantic || t.type == "semantic"; });
        std::vector<const std::vector<std::string>*> corpus;
        std::map<int64_t, const std::vector<std::string>*> bySeq;
        for (const auto& [seq, terms] : texts) {
            const auto* t = index.find(seq);
            ASSERT_NE(t, nullptr);
            if (onlySemantic && t->type != "semantic") continue;
            corpus.push_back(&terms);
            bySeq[seq] = &terms;
        }
        const std::vector<std::string> extra = someTerms(4);
        const std::vector<mem::TermIndex::Key> extraKeys = mem::TermIndex::keysOf(extra);
        const bool withExtra = random() % 2;
        std::vector<const std::vector<mem::TermIndex::Key>*> extras;
        // The extra text joins both sides or neither, or the word weights would differ.
        if (withExtra) {
            extras.push_back(&extraKeys);
            corpus.push_back(&extra);
        }
        const std::vector<std::string> query = someTerms(5);
        const mem::Scorer reference(query, corpus);
        const double threshold = (random() % 5) / 5.0;
        const auto weights = index.weigh(query, searched, extras);
        std::map<int64_t, double> found;
        for (const auto& [score, i] : index.hits(weights, searched, threshold))
            found[index.text(i).seq] = score;
        std::map<int64_t, double> expected;
        for (const auto& [seq, terms] : bySeq) {
            const double score = reference.score(*terms);
            // A text without any query term is no hit even at threshold 0, and a score equal to
            // the threshold is one.
            if (score > 0 && score >= threshold) expected[seq] = score;
        }
        // The doubles are compared for exact equality, so the index has to arrive at the same
        // rounding as the reference, not merely close to it.
        EXPECT_EQ(found, expected);
        EXPECT_EQ(mem::TermIndex::score(weights, extraKeys), reference.score(extra));
    }
}

// One account's scoring holds up no other account: while an account's duplicate check, then its search, is
// held in the middle of scoring, another account creates, lists, searches and uploads as usual.
TEST_F(MemSearchTest, AnAccountsScoringHoldsUpNoOtherAccount) {
    MemStore& store = server_->memServer()->service().store();
    const Tokens other = account("mem-search-other@example.com");
    httplib::Client cli = memClient();
    // If the other account were blocked, its request would time out after 10 seconds and answer
    // would turn that into 0, well before the hook lets go by itself after 30.
    cli.set_read_timeout(10, 0);
    const auto answer = [&](const httplib::Result& r) { return r ? r->status : 0; };

    const std::function<int()> heldWork[] = {
        [&] { return memPost("/memories", QJsonObject{{"content", "held while scoring"}}, user.access).status; },
        [&] { return memGet("/memories/search?q=favorite", user.access).status; },
        [&] { return memGet("/documents/search?q=favorite", user.access).status; },
    };
    const int heldStatus[] = {201, 200, 200};
    for (size_t w = 0; w < std::size(heldWork); ++w) {
        SCOPED_TRACE(w);
        // Fresh for each round. The hook and the thread use these locals by reference, so before
        // the round ends the thread is joined and the hook taken off.
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, release = false;
        // Runs inside the server's scoring and blocks it there. Requests of other accounts pass
        // straight through; the wait is limited, so a test that fails to release it does not hang
        // forever.
        store.setScoringHook([&](const std::string& uid) {
            if (uid != user.uid) return;
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, 30s, [&] { return release; });
        });
        int status = 0;
        std::thread holder([&] { status = heldWork[w](); });
        bool reached = false;
        {
            std::unique_lock lock(mutex);
            reached = changed.wait_for(lock, 30s, [&] { return held; });
        }
        EXPECT_TRUE(reached) << "the held request reaches scoring";
        // If scoring was not reached the checks are skipped, but release and join still follow:
        // destroying a thread that is still joinable ends the program.
        if (reached) {
            EXPECT_EQ(answer(cli.Post("/api/v1/memories", auth(other.access),
                                      text(QJsonObject{{"content", QString("My favorite color is %1").arg(w)}}),
                                      "application/json")),
                      201);
            EXPECT_EQ(answer(cli.Get("/api/v1/memories/search?q=favorite", auth(other.access))), 200);
            EXPECT_EQ(answer(cli.Get("/api/v1/memories", auth(other.access))), 200);
            EXPECT_EQ(answer(cli.Post("/api/v1/documents", auth(other.access),
                                      text(QJsonObject{{"filename", "n.txt"}, {"content", "favorite notes"}}),
                                      "application/json")),
                      201);
            EXPECT_EQ(answer(cli.Get("/api/v1/documents/search?q=favorite", auth(other.access))), 200);
            // The held account's reads that score nothing go on too.
            EXPECT_EQ(answer(cli.Get("/api/v1/memories/stats", auth(user.access))), 200);
        }
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        holder.join();
        EXPECT_EQ(status, heldStatus[w]);
        store.setScoringHook({});
    }
}

// The index follows every change: new content, type, level and expiry, deletion, supersession, documents
// deleted, and an administrator's deletion.
TEST_F(MemSearchTest, SearchesFollowEveryChange) {
    // Collects the hit ids in order, chunk_id for documents and id for memories. The name hides
    // the member ids within this test.
    const auto ids = [&](const std::string& path, const std::string& token = {}) {
        std::vector<QString> out;
        const Reply r = memGet(path, token.empty() ? user.access : token);
        EXPECT_EQ(r.status, 200) << r.body;
        for (const QJsonValue& hit : r.json()["results"].toArray())
            out.push_back(hit[hit["document_id"].isString() ? "chunk_id" : "id"].toString());
        return out;
    };
    const QString id = remember(user.access, "Quarterly report draft lives in the shared folder")["id"].toString();
    const std::string one = "/memories/" + id.toStdString();
    EXPECT_EQ(ids("/memories/search?q=quarterly"), std::vector<QString>{id});

    ASSERT_EQ(memPatch(one, QJsonObject{{"content", "Annual budget sheet lives in the finance folder"}}, user.access).status, 200);
    EXPECT_TRUE(ids("/memories/search?q=quarterly").empty()) << "old words are gone";
    EXPECT_EQ(ids("/memories/search?q=annual%20budget"), std::vector<QString>{id});

    ASSERT_EQ(memPatch(one, QJsonObject{{"memory_type", "procedural"}}, user.access).status, 200);
    EXPECT_TRUE(ids("/memories/search?q=annual%20budget&type=semantic").empty());
    EXPECT_EQ(ids("/memories/search?q=annual%20budget&type=procedural"), std::vector<QString>{id});

    ASSERT_EQ(memPatch(one, QJsonObject{{"ttl_level", "buffer"}}, user.access).status, 200);
    // 25 hours, one more than a buffer memory lives.
    advance(25 * 3600);
    user = account("mem-search@example.com"); // the earlier token has expired too
    EXPECT_TRUE(ids("/memories/search?q=annual%20budget").empty()) << "expired";

    const QString kept = remember(user.access, "Parking spot number is 42 on level B")["id"].toString();
    const QString newer = remember(user.access, "parking spot number is 42 on level b")["id"].toString();
    EXPECT_EQ(ids("/memories/search?q=parking%20spot"), std::vector<QString>{newer}) << "the older one is superseded";
    ASSERT_EQ(memDel("/memories/" + newer.toStdString(), user.access).status, 200);
    EXPECT_TRUE(ids("/memories/search?q=parking%20spot").empty()) << "deleted; the superseded one stays out";
    (void)kept;

    const QString admin = remember(user.access, "Dentist appointment on Tuesday")["id"].toString();
    // This deletion comes in with the admin key and no user token, and the search of the owner
    // must still notice it.
    ASSERT_EQ(reply(memClient().Delete("/api/v1/admin/memories/" + admin.toStdString(),
                                       {{kMemAdminKeyHeader, kTestMemAdminKey}})).status,
              200);
    EXPECT_TRUE(ids("/memories/search?q=dentist").empty()) << "deleted by an administrator";

    const QJsonObject doc = uploadDoc(user.access, "trip.txt", "Flight to Lisbon leaves at nine");
    EXPECT_EQ(ids("/documents/search?q=lisbon").size(), 1u);
    // Deleting the document must take its chunks out of the search as well.
    ASSERT_EQ(memDel("/documents/" + doc["id"].toString().toStdString(), user.access).status, 200);
    EXPECT_TRUE(ids("/documents/search?q=lisbon").empty());
    uploadDoc(user.access, "later.txt", "Train to Lisbon leaves at ten");
    EXPECT_EQ(ids("/documents/search?q=lisbon").size(), 1u) << "a document uploaded after the index was made";
}

} // namespace
} // namespace norv::server::test
