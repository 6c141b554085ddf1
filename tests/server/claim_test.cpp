// Claiming anonymous shares for an account: once per account, idempotent, with a reason for each failure.
#include "records_fixture.h"
#include "server_fixture.h"

namespace norv::server::test {
namespace {

// The three strings that name a share and prove the right to claim it. item() copies them
// unchanged into a request, so a test builds a bad claim by altering one field of a copy.
struct Anonymous {
    std::string kind;
    std::string slug;
    std::string claimToken;
};

class ClaimTest : public ServerTest {
protected:
    Anonymous anonDoc() {
        // The status is checked with EXPECT because gtest's fatal ASSERT macros need a function
        // returning void. After a failed upload the test therefore goes on with whatever the body
        // held.
        const Reply r = upload("/api/v1/anon/docs", "a.txt", "text/plain", "hello", {}, {}, "claimer");
        EXPECT_EQ(r.status, 200) << r.body;
        return {"doc", r.json()["result"]["doc"]["slug"].toString().toStdString(),
                r.json()["result"]["claim_token"].toString().toStdString()};
    }
    Anonymous anonLink() {
        const Reply r = postJson("/api/v1/anon/links", QJsonObject{{"url", "https://example.com/claimed"}},
                                 {}, {{"User-Agent", "claimer"}});
        EXPECT_EQ(r.status, 200) << r.body;
        // A link's slug sits under link and its token at the top level, whereas anonDoc() finds
        // both inside result.
        return {"link", r.json()["link"]["slug"].toString().toStdString(),
                r.json()["claim_token"].toString().toStdString()};
    }
    static QJsonObject item(const Anonymous& a) {
        return {{"kind", QString::fromStdString(a.kind)},
                {"slug", QString::fromStdString(a.slug)},
                {"claim_token", QString::fromStdString(a.claimToken)}};
    }
    Reply bind(const QJsonArray& items, const std::string& token) {
        return postJson("/api/v1/anon/bind", QJsonObject{{"items", items}}, token);
    }
    // kind:slug -> error code, for the failed list of a claim answer.
    static std::map<std::string, std::string> failures(const Reply& r) {
        // Keying by kind and slug makes the comparison independent of the order of the failed
        // list. Tests compare the whole map, so an unexpected failure breaks them just as a
        // missing one does.
        std::map<std::string, std::string> out;
        for (const QJsonValue& f : r.json()["result"]["failed"].toArray())
            out[f["kind"].toString().toStdString() + ":" + f["slug"].toString().toStdString()] =
                f["error"].toString().toStdString();
        return out;
    }
};

TEST_F(ClaimTest, AnAccountClaimsAnonymousSharesOnceAndRepeatsHarmlessly) {
    const Anonymous doc = anonDoc();
    const Anonymous link = anonLink();
    const Tokens alice = account("alice@example.com");
    const Tokens bob = account("bob@example.com");

    // Both passes send the same request and must get the same answer: in the second, alice already
    // owns both shares, and they still have to come back as bound.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply r = bind({item(doc), item(link)}, alice.access);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(checkBind(r.value()).empty()) << describe(checkBind(r.value()));
        const QJsonArray bound = r.json()["result"]["bound"].toArray();
        // The size must be certain before the entries are indexed below, which also expects the
        // order of the request: document first, link second.
        ASSERT_EQ(bound.size(), 2) << "attempt " << attempt << ": " << r.body;
        EXPECT_EQ(bound[0]["short_url"].toString().toStdString(), origin() + "/" + doc.slug);
        EXPECT_EQ(bound[1]["short_url"].toString().toStdString(), origin() + "/" + link.slug);
        EXPECT_TRUE(r.json()["result"]["failed"].toArray().isEmpty());
    }

    // Two successful claims of each share count once, so usage reads 1 and not 2.
    const Reply me = get("/api/v1/me", alice.access);
    EXPECT_EQ(me.json()["usage"]["docs"]["used"].toInt(), 1);
    EXPECT_EQ(me.json()["usage"]["links"]["used"].toInt(), 1);
    const Reply owned = get("/api/v1/links/" + link.slug, alice.access);
    ASSERT_EQ(owned.status, 200) << owned.body;
    EXPECT_EQ(owned.json()["uid"].toString().toStdString(), alice.uid);
    EXPECT_TRUE(owned.json().contains("id")) << "a claimed link gets a record id";

    // Bob sends the correct tokens, but the shares now belong to alice. The request as a whole
    // still succeeds with 200, and the refusal shows up per item.
    const Reply stolen = bind({item(doc), item(link)}, bob.access);
    ASSERT_EQ(stolen.status, 200);
    EXPECT_TRUE(stolen.json()["result"]["bound"].toArray().isEmpty());
    EXPECT_EQ(failures(stolen), (std::map<std::string, std::string>{{"doc:" + doc.slug, "CLAIM_INVALID"},
                                                                    {"link:" + link.slug, "CLAIM_INVALID"}}));
    // The answer is 404, which does not tell bob that the link exists.
    EXPECT_EQ(get("/api/v1/links/" + link.slug, bob.access).status, 404);
}

TEST_F(ClaimTest, EachFailedItemSaysWhy) {
    const Anonymous good = anonLink();
    const Anonymous wrongToken = anonDoc();
    const Anonymous doc = anonDoc();
    const Tokens user = account("carol@example.com");

    // The slug still names a real document, so the token alone can cause CLAIM_INVALID.
    Anonymous forged = wrongToken;
    forged.claimToken = "nct_not-the-right-one";
    Anonymous wrongKind = doc;
    // Slug and token both fit a document. The expected LINK_NOT_FOUND shows that the kind decides
    // where the slug is looked up, before the token matters.
    wrongKind.kind = "link";
    const Anonymous missingDoc{"doc", "NoSuchDoc", "nct_x"};
    const Anonymous missingLink{"link", "NoSuchLink", "nct_x"};

    const Reply r =
        bind({item(good), item(forged), item(wrongKind), item(missingDoc), item(missingLink)}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkBind(r.value()).empty()) << describe(checkBind(r.value()));
    // The good link is bound although the four items after it fail: a claim is not all or nothing.
    EXPECT_EQ(r.json()["result"]["bound"].toArray().size(), 1);
    EXPECT_EQ(failures(r), (std::map<std::string, std::string>{{"doc:" + forged.slug, "CLAIM_INVALID"},
                                                               {"link:" + doc.slug, "LINK_NOT_FOUND"},
                                                               {"doc:NoSuchDoc", "DOC_NOT_FOUND"},
                                                               {"link:NoSuchLink", "LINK_NOT_FOUND"}}));
}

TEST_F(ClaimTest, SharesPastTheirDayCanNoLongerBeClaimed) {
    const Anonymous doc = anonDoc();
    // 86400 seconds are 24 × 60 × 60, exactly one day, so the limit itself already counts as
    // expired. The account is made after the jump so that its own token is fresh.
    advance(86400);
    const Tokens user = account("late@example.com");
    const Reply r = bind({item(doc)}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(failures(r), (std::map<std::string, std::string>{{"doc:" + doc.slug, "CLAIM_EXPIRED"}}));
}

TEST_F(ClaimTest, ClaimRequestsAreCheckedStrictly) {
    const Tokens user = account("strict@example.com");
    // No such document exists, and none is needed: the variants below each break the form in one
    // way and must be refused for that, with no per-item result.
    const QJsonObject valid{{"kind", "doc"}, {"slug", "abc"}, {"claim_token", "t"}};
    QJsonArray tooMany;
    // Every entry is well formed, so the count of 21 is the only thing wrong with this list.
    for (int i = 0; i < 21; ++i)
        tooMany.append(valid);
    QJsonObject extra = valid;
    extra.insert("note", "x");
    QJsonObject badKind = valid;
    badKind["kind"] = "file";
    QJsonObject noToken = valid;
    noToken.remove("claim_token");
    QJsonObject longSlug = valid;
    longSlug["slug"] = QString(65, 'a');
    QJsonObject longToken = valid;
    longToken["claim_token"] = QString(513, 't');

    // Besides the altered items, the list covers an empty array and an array holding a string
    // where an object belongs.
    for (const QJsonArray& items :
         {QJsonArray{}, tooMany, QJsonArray{extra}, QJsonArray{badKind}, QJsonArray{noToken},
          QJsonArray{longSlug}, QJsonArray{longToken}, QJsonArray{"doc"}}) {
        const Reply r = bind(items, user.access);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json()["error"].toString(), "invalid_request") << r.body;
    }
    // Unknown fields are refused beside items as well as inside an item.
    EXPECT_EQ(
        postJson("/api/v1/anon/bind", QJsonObject{{"items", QJsonArray{valid}}, {"more", 1}}, user.access)
            .status,
        400);
    // The body is well formed here, so the missing account is what gets refused.
    EXPECT_EQ(bind({valid}, {}).status, 401);
}

TEST_F(ClaimTest, ClaimsStayWithinThePlansLimits) {
    const Tokens user = account("full@example.com");
    // Fifty links, numbered 0 to 49, use up the plan's links and leave its documents untouched.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(postJson("/api/v1/links", QJsonObject{{"url", "https://example.com/" + QString::number(i)}},
                           user.access)
                      .status,
                  200);
    const Anonymous link = anonLink();
    const Anonymous doc = anonDoc();
    // The link that no longer fits comes first, which shows that its refusal does not stop the
    // document behind it.
    const Reply r = bind({item(link), item(doc)}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkBind(r.value()).empty()) << describe(checkBind(r.value()));
    EXPECT_EQ(failures(r), (std::map<std::string, std::string>{{"link:" + link.slug, "quota_exceeded"}}));
    ASSERT_EQ(r.json()["result"]["bound"].toArray().size(), 1) << "documents have room of their own";
    const QJsonObject usage = get("/api/v1/me", user.access).json()["usage"].toObject();
    // Still 50: the refused link was not counted.
    EXPECT_EQ(usage["links"]["used"].toInt(), 50);
    EXPECT_EQ(usage["docs"]["used"].toInt(), 1);
}

} // namespace
} // namespace norv::server::test
