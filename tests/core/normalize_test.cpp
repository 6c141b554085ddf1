// Share normalization: order of checks, codes and reasons, warnings, title, retention and kind. The core
// links no catalog here, so its default wording names the catalog keys and values it asks for.
#include "core/error.h"
#include "core/normalize.h"
#include "core/text.h"
#include "tests/support/run_task.h"

#include <QFile>

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace norv::core;

namespace {

// Builds an in-memory file of the given number of 'x' bytes. Without a mime argument the field
// stays unset, so the type has to come from the name. The default of 3 bytes keeps the empty-file
// warning out of tests that don't ask for it; sizes too big to allocate go through SizeOnly
// instead.
FileInput file(const QString& name, std::int64_t size = 3, const QString& mime = QString()) {
    FileInput f;
    f.name = name;
    f.data = Content(QByteArray(static_cast<int>(size), 'x'));
    if (!mime.isEmpty()) f.mime = mime;
    return f;
}

// For contents that file() can't make: a source that reports its own size, or a
// default-constructed Content.
FileInput withContent(const QString& name, Content content) {
    FileInput f;
    f.name = name;
    f.data = std::move(content);
    return f;
}

// A source that only claims a size; normalization must never read it.
class SizeOnly final : public UploadSource {
public:
    explicit SizeOnly(std::int64_t size) : m_size(size) {}
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return "application/pdf"; }
    QString name() const override { return "big.pdf"; }
    // Not a coroutine, so the throw happens on the call itself. It is a std::logic_error, which
    // refusal() doesn't catch, so a stray read fails the test instead of passing as a refusal.
    QCoro::Task<QByteArray> read(std::int64_t, std::int64_t) override { throw std::logic_error("read"); }

private:
    std::int64_t m_size;
};

// Returns the error prepareShare throws, so a test can compare its fields. If the share is
// accepted, control falls past the try block and the runtime_error fails the test, rather than
// handing back an empty error to compare.
NorvShareError refusal(const ShareInput& input, const PrepareContext& ctx = {}) {
    try {
        prepareShare(input, ctx);
    } catch (const NorvShareError& e) {
        return e;
    }
    throw std::runtime_error("share was accepted");
}

// A typo in the JSON doesn't fail here: fromJson gives a null document, whose object() is empty.
// The test would then run on an empty chat.
QJsonObject chat(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

ShareWarning warned(const QString& reason, const Details& params = {}) {
    return ShareWarning{reason, params};
}

// Carries what normalization has to clean up: the unknown fields x and junk, a padded sender and
// an empty one. The Chat test checks the result for each.
const char* kChat =
    R"({"provider":"wechat","captureMethod":"manual","conversation":{"type":"group","name":"Team","x":1},
  "messages":[{"sender":"  Alice ","type":"text","text":"hi","junk":true},{"sender":"","type":"image","sentAt":0}]})";

} // namespace

// Each case breaks one rule, or two where the order of checks matters, and pins the code, reason
// and details of the refusal. The cases run with a default PrepareContext.
TEST(Normalize, Refusals) {
    struct Case {
        const char* what;
        ShareInput input;
        const char* code;
        QString reason;
        Details params; // the values its text names, taken from the limits
    };
    std::vector<Case> cases;
    {
        ShareInput in;
        // 51 is the first count over the limit of 50; FileLimitsAndWarnings shows that 50 files
        // are accepted.
        for (int i = 0; i < 51; ++i)
            in.items.push_back(FileInput{}); // invalid content is never looked at
        cases.push_back({"51 files", in, "invalid_request", reason::tooManyFiles, {{"max", "50"}}});
    }
    {
        ShareInput in;
        // One byte over the limit of 2147483648 (2 GiB). The limit itself is accepted in
        // FileLimitsAndWarnings, so the two tests together fix the boundary.
        in.files.push_back(
            withContent("a", Content(UploadSourcePtr(std::make_shared<SizeOnly>(2147483649LL)))));
        cases.push_back(
            {"too big", in, "payload_too_large", reason::fileTooLarge, {{"limit", "2147483648"}}});
    }
    {
        // Found by the normalization fuzzer: a negative size was accepted as the file's size.
        ShareInput in;
        in.files.push_back(withContent("report.pdf", Content(UploadSourcePtr(std::make_shared<SizeOnly>(-4690)))));
        cases.push_back(
            {"negative size", in, "invalid_request", reason::fileSizeInvalid, {{"name", "report.pdf"}}});
    }
    {
        ShareInput in;
        FileInput f = file("a.txt");
        f.type = "document";
        // Goes in through items rather than files, with the type set by the caller. The refused
        // value comes back in the details.
        in.items.push_back(f);
        cases.push_back({"bad type", in, "invalid_request", reason::unknownItemType, {{"type", "document"}}});
    }
    auto url = [](const QString& u) {
        ShareInput in;
        in.url = u;
        return in;
    };
    // The details hold the trimmed address, without the spaces around it.
    cases.push_back({"no scheme",
                     url("  example.com "),
                     "invalid_request",
                     reason::urlInvalid,
                     {{"url", "example.com"}}});
    // This one parses as a URL, so it gets the reason for its scheme and no details, unlike the
    // address without a scheme above.
    cases.push_back({"ftp", url("ftp://h/x"), "invalid_request", reason::urlSchemeRefused, {}});
    // The prefix has 14 characters, and 14 + 2035 = 2049, one over the limit of 2048.
    cases.push_back({"long url",
                     url("https://e.com/" + QString(2035, 'a')),
                     "invalid_request",
                     reason::urlTooLong,
                     {{"max", "2048"}}});
    // A bad address is shortened before it goes into the details: of 200 characters, 119 stay and
    // the ellipsis makes 120.
    cases.push_back({"long bad url",
                     url(QString(200, 'b')),
                     "invalid_request",
                     reason::urlInvalid,
                     {{"url", QString(119, 'b') + "…"}}});
    const Details passwordLimits{{"min", "4"}, {"max", "128"}};
    // "abc" is one character short of the minimum. The empty string is a password that was given,
    // so it is refused rather than read as no password. nullptr is a marker for the 129-character
    // one, one over the maximum.
    for (const char* pw : std::initializer_list<const char*>{"abc", "", nullptr}) {
        ShareInput in;
        in.text = "x";
        in.password = pw ? QString(pw) : QString(129, 'p');
        cases.push_back({"password", in, "invalid_request", reason::passwordLength, passwordLimits});
    }
    {
        ShareInput in;
        // Control characters count as blank along with spaces, tabs and line breaks, so this text
        // leaves nothing to share.
        in.text = " \t\x01\x02 \n ";
        cases.push_back({"blank text", in, "invalid_request", reason::shareEmpty, {}});
        // The earlier case holds its own copy of the share, so changing it here doesn't affect
        // that case.
        in.password = "ab"; // reported before emptiness
        cases.push_back(
            {"password before empty", in, "invalid_request", reason::passwordLength, passwordLimits});
    }
    {
        ShareInput in;
        // The text keeps the share from being empty, so the refusal can be put down to the file's
        // content.
        in.text = "x";
        in.items.push_back(withContent("a", Content()));
        cases.push_back({"bad content", in, "invalid_request", reason::fileContentUnsupported, {}});
    }
    for (const Case& c : cases) {
        const NorvShareError e = refusal(c.input);
        EXPECT_EQ(e.code(), c.code) << c.what;
        EXPECT_EQ(e.reason(), c.reason) << c.what;
        // Missing details and empty details compare equal here. Otherwise the match is exact, so
        // an extra value fails as well as a missing one.
        EXPECT_EQ(e.details().value_or(Details{}), c.params) << c.what;
        EXPECT_FALSE(e.message().isEmpty()) << c.what;
        // A refusal made while preparing carries status 0 and isn't retryable: the same input
        // would be refused again.
        EXPECT_EQ(e.status(), 0);
        EXPECT_FALSE(e.retryable());
    }
}

TEST(Normalize, FileLimitsAndWarnings) {
    ShareInput in;
    // Two checks in one file: the Windows path must shrink to its last part, and a size exactly at
    // the limit must pass.
    in.files.push_back(
        withContent("C:\\x\\big.pdf", Content(UploadSourcePtr(std::make_shared<SizeOnly>(2147483648LL)))));
    // An empty file is accepted with a warning. The warning shows the cleaned name, where the
    // question mark has become an underscore.
    in.files.push_back(file("empty?.txt", 0));
    for (int i = 0; i < 48; ++i)
        in.files.push_back(file(QString("f%1.png").arg(i)));
    const PreparedShare p = prepareShare(in);
    ASSERT_EQ(p.files.size(), 50u);
    EXPECT_EQ(p.files[0].name, "big.pdf");
    EXPECT_EQ(p.files[0].size, 2147483648LL);
    EXPECT_EQ(p.files[0].mime, "application/pdf");
    EXPECT_EQ(p.files[1].size, 0);
    EXPECT_EQ(p.warnings, QList<ShareWarning>{warned(warning::emptyFile, {{"name", "empty_.txt"}})});
    // No title was given, so it is built from the first file's name and the count: 2 files above
    // plus 48 images make 50.
    EXPECT_EQ(p.title, "share.filesTitle(first=big.pdf, count=50)");
    EXPECT_EQ(p.kind, "mixed");
    EXPECT_TRUE(p.files[0].clientItemId.startsWith("ci_"));
    EXPECT_NE(p.files[0].clientItemId, p.files[1].clientItemId);
}

TEST(Normalize, FileMetadata) {
    ShareInput in;
    FileInput f = file("", 5, "application/octet-stream");
    // Zero is treated differently by field: a width of 0 is dropped, while a duration of 0 is
    // kept.
    f.width = 0;
    f.height = 10;
    f.durationMs = 0;
    // The caption is cut to 1000 characters, the text to 20000 bytes of UTF-8. With plain ASCII
    // the two measures agree, so the expected sizes are easy to follow.
    f.caption = QString(1200, 'c');
    f.text = QString(25000, 't');
    in.items.push_back(f);
    const PreparedShare p = prepareShare(in);
    const PreparedFile& pf = p.files.at(0);
    EXPECT_EQ(pf.name, "file");
    EXPECT_EQ(pf.mime, "application/octet-stream");
    EXPECT_EQ(pf.type, "file");
    EXPECT_FALSE(pf.width);
    EXPECT_EQ(pf.height, 10);
    EXPECT_EQ(pf.durationMs, 0);
    EXPECT_EQ(pf.caption->size(), 1000);
    EXPECT_EQ(pf.text->toUtf8().size(), 20000);
    // The source made for the bytes reports the replacement name "file", not the empty one given,
    // while raw still holds the buffer.
    EXPECT_EQ(pf.source->name(), "file");
    EXPECT_EQ(pf.source->size(), 5);
    EXPECT_TRUE(pf.raw.isBuffer());
}

TEST(Normalize, TextUrlTitle) {
    {
        ShareInput in;
        // One byte over the limit. The ellipsis takes three bytes in UTF-8, so 16381 letters stay
        // and 16381 + 3 = 16384. The title taken from the same text stops at 80 characters.
        in.text = QString(16385, 'a');
        const PreparedShare p = prepareShare(in);
        EXPECT_EQ(p.text->toUtf8().size(), 16384);
        EXPECT_TRUE(p.text->endsWith("…"));
        EXPECT_EQ(p.warnings, QList<ShareWarning>{warned(warning::textTruncated, {{"max", "16384"}})});
        EXPECT_EQ(p.kind, "text");
        EXPECT_EQ(p.title.size(), 80);
    }
    {
        ShareInput in;
        // The address is trimmed, its host put in lower case and the missing slash added. The host
        // then serves as the title.
        in.url = " https://Example.COM ";
        const PreparedShare p = prepareShare(in);
        EXPECT_EQ(*p.url, "https://example.com/");
        EXPECT_EQ(p.title, "example.com");
        EXPECT_EQ(p.kind, "link");
        EXPECT_FALSE(p.text);
    }
    {
        ShareInput in;
        // A title of nothing but white space counts as none, so the title falls back to the file
        // names.
        in.title = " \n\t ";
        in.files = {file("a.txt"), file("b.txt"), file("c.txt")};
        const PreparedShare p = prepareShare(in);
        EXPECT_EQ(p.title, "share.filesTitle(first=a.txt, count=3)");
        EXPECT_EQ(p.kind, "file");
    }
    {
        ShareInput in;
        in.title = QString(201, 't');
        in.text = "body";
        const PreparedShare p = prepareShare(in);
        EXPECT_EQ(p.title.size(), 200);
        EXPECT_EQ(p.warnings, QList<ShareWarning>{warned(warning::titleTruncated)});
    }
    {
        ShareInput in;
        // The Windows line ending becomes a single newline, and the second line stays in the
        // title.
        in.title = "Line one\r\nline two";
        in.url = "http://h.example/";
        const PreparedShare p = prepareShare(in);
        EXPECT_EQ(p.title, "Line one\nline two");
    }
}

TEST(Normalize, Retention) {
    struct Case {
        // A double, because the caller may pass fractions of a second; the result is in whole
        // seconds.
        std::optional<double> given;
        PrepareContext ctx;
        std::int64_t expected;
        QList<ShareWarning> warnings;
    };
    const auto raised = [](const char* seconds) {
        return warned(warning::retentionRaised, {{"seconds", seconds}});
    };
    const auto lowered = [](const char* seconds) {
        return warned(warning::retentionLowered, {{"seconds", seconds}});
    };
    PrepareContext dflt;
    dflt.defaultExpiresIn = 172800;
    PrepareContext small;
    small.maxExpiresIn = 3600;
    PrepareContext max14;
    max14.maxExpiresIn = 14 * 86400;
    // Limits that name no possible retention are ignored, like a missing one.
    PrepareContext negativeMax;
    // Used as a limit, this would push a retention below zero. Instead 86400 stays as it is and a
    // missing value still becomes 604800.
    negativeMax.maxExpiresIn = -2592000;
    PrepareContext zeroMax;
    zeroMax.maxExpiresIn = 0;
    PrepareContext fractionMax;
    // Above zero, but less than half a second, so a plain test for a positive number would not be
    // enough to rule it out.
    fractionMax.maxExpiresIn = 0.4;
    // With no limits set, a missing value becomes 7 days (604800), less than a day is raised to
    // 86400 and more than 30 days is lowered to 2592000, both with a warning. Rounding is to the
    // nearest second and gives no warning: 90000.4 becomes 90000, and 90000.5 becomes 90001.
    const std::vector<Case> cases{
        {std::nullopt, {}, 604800, {}},
        {std::nullopt, dflt, 172800, {}},
        {3600, {}, 86400, {raised("86400")}},
        {10000000, {}, 2592000, {lowered("2592000")}},
        {90000.4, {}, 90000, {}},
        {90000.5, {}, 90001, {}},
        {2592000, max14, 1209600, {lowered("1209600")}},
        {100000, small, 100000 > 3600 ? 3600 : 0, {lowered("3600")}},
        {10, small, 86400, {raised("86400")}},
        {86400, negativeMax, 86400, {}},
        {std::nullopt, negativeMax, 604800, {}},
        {10000000, zeroMax, 2592000, {lowered("2592000")}},
        {100000, fractionMax, 100000, {}},
    };
    for (const Case& c : cases) {
        ShareInput in;
        in.text = "t";
        in.expiresIn = c.given;
        const PreparedShare p = prepareShare(in, c.ctx);
        // Rows without a given retention show as -1 in a failure message.
        EXPECT_EQ(p.expiresIn, c.expected) << c.given.value_or(-1);
        EXPECT_EQ(p.warnings, c.warnings) << c.given.value_or(-1);
    }
}

TEST(Normalize, Kind) {
    // Files of one type give that type as the kind. Files of different types, or files, text and
    // link combined, give "mixed".
    auto kindOf = [](std::vector<FileInput> files, bool text, bool url) {
        ShareInput in;
        in.files = std::move(files);
        if (text) in.text = "t";
        if (url) in.url = "https://e.com";
        return prepareShare(in).kind;
    };
    EXPECT_EQ(kindOf({file("a.pdf")}, true, false), "mixed");
    EXPECT_EQ(kindOf({file("a.png"), file("b.jpg")}, false, false), "image");
    EXPECT_EQ(kindOf({file("a.png"), file("b.pdf")}, false, false), "mixed");
    EXPECT_EQ(kindOf({file("a.mp3")}, false, false), "audio");
    EXPECT_EQ(kindOf({}, true, true), "mixed");
    EXPECT_EQ(kindOf({}, false, true), "link");
    EXPECT_EQ(kindOf({}, true, false), "text");
}

TEST(Normalize, Chat) {
    ShareInput in;
    in.chat = chat(kChat);
    const PreparedShare p = prepareShare(in);
    EXPECT_EQ(p.kind, "chat");
    EXPECT_EQ(p.title, "Team");
    // Comparing the whole object shows at once that the sender was trimmed and that junk was
    // dropped.
    const QJsonArray messages = p.chat->value("messages").toArray();
    EXPECT_EQ(messages.at(0).toObject(),
              (QJsonObject{{"sender", "Alice"}, {"type", "text"}, {"text", "hi"}}));
    // An empty sender is replaced by wording; the default wording answers with the key itself.
    EXPECT_EQ(messages.at(1).toObject().value("sender").toString(), "share.unknownSender");
    EXPECT_FALSE(p.chat->value("conversation").toObject().contains("x"));

    // 250 messages keep 200 and warn; a text goes with it as "mixed".
    QJsonObject many = chat(kChat);
    QJsonArray list;
    for (int i = 0; i < 250; ++i)
        list.append(QJsonObject{{"sender", "A"}, {"type", "text"}, {"text", QString(9000, 'm')}});
    // Replaces the two messages of the fixture. Each text has 9000 letters, so the same input also
    // tests the cut to 8192.
    many.insert("messages", list);
    in.chat = many;
    in.text = "also";
    const PreparedShare big = prepareShare(in);
    EXPECT_EQ(big.chat->value("messages").toArray().size(), 200);
    EXPECT_EQ(big.chat->value("messages").toArray().at(0).toObject().value("text").toString().size(), 8192);
    EXPECT_TRUE(big.warnings.contains(warned(warning::chatTruncated, {{"max", "200"}})));
    EXPECT_EQ(big.kind, "mixed");
}

TEST(Normalize, ChatViolations) {
    struct Case {
        const char* json;
        QString violations;
        QString issues;
    };
    // Problems are collected rather than stopping at the first, joined with "; " and counted in
    // issues. Their order follows the checks, not the input: the missing captureMethod comes after
    // the conversation's fields. The unknown top-level field extra is refused, though x and junk
    // inside kChat are just dropped. An itemIndex of 50 is one too high because indexes start at 0
    // and a share holds 50 files.
    const std::vector<Case> cases{
        {R"({"provider":"qq","captureMethod":"api","conversation":{"type":"dm"},"messages":[]})",
         "messages: must have at least 1 entry", "1"},
        {R"({"provider":"qq","captureMethod":"api","conversation":{"type":"dm"},"messages":[{"sender":"a","type":"text"}],"extra":1})",
         "extra: unknown field", "1"},
        {R"({"provider":"icq","conversation":{"type":"room","participantCount":0},"messages":[{"sender":"a","type":"gif","itemIndex":50,"sentAt":-1}]})",
         "provider: must be one of wechat, qq, x, facebook, whatsapp, telegram, signal, "
         "other; "
         "conversation.type: must be one of dm, group, channel; conversation.participantCount: must be at "
         "least 1; "
         "captureMethod: is required; messages.0.sentAt: must be at least 0; "
         "messages.0.type: must be one of text, image, voice, video, file, sticker, link, system; "
         "messages.0.itemIndex: must be at most 49",
         "7"},
        {R"({"provider":"x","captureMethod":"api","conversation":null,"messages":[5,{"sender":"a","type":"text","meta":{"k":1}}],"note":null})",
         "conversation: must be an object; messages.0: must be an object; "
         "messages.1.meta.k: must be a string; "
         "note: must be a string",
         "4"},
    };
    for (const Case& c : cases) {
        ShareInput in;
        in.chat = chat(c.json);
        const NorvShareError e = refusal(in);
        EXPECT_EQ(e.code(), "invalid_request");
        EXPECT_EQ(e.reason(), reason::chatInvalid);
        EXPECT_EQ(e.details()->value("violations"), c.violations) << c.json;
        EXPECT_EQ(e.details()->value("issues"), c.issues) << c.json;
    }
}

TEST(Normalize, HostileTextNeverBreaks) {
    // Lone surrogates, a megabyte of emoji and control characters: shortened, never cut inside a pair.
    QString text = QString(QChar(0xD800)) + QStringLiteral("a") + QString(QChar(0xDC00));
    // Each round adds a surrogate pair, four bytes in UTF-8, and a control character. The emoji
    // alone come to 1.2 million bytes, far over the limit.
    for (int i = 0; i < 300000; ++i)
        text += QStringLiteral("\U0001F600\x01");
    text += QChar(0xD83D); // a high surrogate without its partner at the very end
    ShareInput in;
    in.text = text;
    in.title = QString(QChar(0xDFFF)).repeated(300);
    const PreparedShare p = prepareShare(in);
    // At most, not exactly: four-byte characters need not fill the space left before the ellipsis.
    EXPECT_LE(utf8Bytes(*p.text), 16384);
    EXPECT_TRUE(p.text->endsWith("…"));
    // The ellipsis is one UTF-16 unit, so size() - 2 is the last unit kept from the text. A high
    // surrogate there would mean a pair was split.
    EXPECT_FALSE(QChar::isHighSurrogate(p.text->at(p.text->size() - 2).unicode()));
    EXPECT_EQ(p.title.size(), 200);
    EXPECT_EQ(p.warnings, (QList<ShareWarning>{warned(warning::textTruncated, {{"max", "16384"}}),
                                               warned(warning::titleTruncated)}));
}

TEST(Normalize, EmptyShareDetection) {
    ShareInput in;
    EXPECT_TRUE(isEmptyShare(in));
    // U+3000 is the ideographic space; it counts as blank like an ordinary one.
    in.text = " \u3000 ";
    in.url = "\t";
    EXPECT_TRUE(isEmptyShare(in));
    in.files.push_back(file("a"));
    EXPECT_FALSE(isEmptyShare(in));
    ShareInput withChat;
    // A chat counts by being present, even when its object has no fields.
    withChat.chat = QJsonObject{};
    EXPECT_FALSE(isEmptyShare(withChat));
}

// The link URL rule shared with the service: the same table is read by the service's tests.
TEST(LinkUrls, OnlyValidUrlStringsAreTakenAsTheServiceTakesThem) {
    QFile file(QStringLiteral(NORV_TEST_DATA_DIR "/link_urls.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).object().value("cases").toArray();
    // A table that fails to parse gives an empty array, and the loop below would then pass without
    // checking a single address.
    ASSERT_GT(cases.size(), 40);
    for (const QJsonValue& value : cases) {
        const QString url = value.toObject().value("url").toString();
        const bool valid = value.toObject().value("valid").toBool();
        ShareInput input;
        input.url = url;
        const auto error = norv::test::failureOf<NorvShareError>([&] { prepareShare(input); });
        EXPECT_EQ(!error.has_value(), valid) << url.toStdString();
        if (error) {
            // The reason is left open, since the addresses in the table can fail different checks.
            EXPECT_EQ(error->code(), "invalid_request") << url.toStdString();
        }
    }
}
