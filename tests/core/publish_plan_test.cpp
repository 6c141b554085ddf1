// The publish plan: mode, file names, the Markdown message, days, metadata and the archive.
#include "core/normalize.h"
#include "core/publish_plan.h"
#include "tests/support/run_task.h"

#include <QHash>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace norv::core;
using norv::test::runTask;

namespace {

// Sets no MIME type, so the tests rely on the one derived from the name, such as image/png for
// a.png.
FileInput file(const QString& name, int size = 3) {
    FileInput f;
    f.name = name;
    f.data = Content(QByteArray(size, 'x'));
    return f;
}

// Runs the real normalization, so plans are tested on shares as they arrive in practice: trimmed,
// with a title and a retention filled in. It passes no context, so wording used during preparation
// is the default one.
PreparedShare prepared(std::optional<QString> text, std::optional<QString> url, std::vector<FileInput> files = {},
                       std::optional<QString> title = std::nullopt) {
    ShareInput in;
    in.text = text;
    in.url = url;
    in.files = std::move(files);
    in.title = title;
    return prepareShare(in);
}

// Milliseconds since the epoch: 2023-11-14 22:13:20 UTC, which is the stamp 20231114-221320 in the
// expected file names.
constexpr std::int64_t kNow = 1700000000000;

// Short templates that show which text the plan asks for with which values, and where the Markdown
// marks around them go. The catalog's real wording is tested with the catalog (share_wording_test).
class TemplateWording final : public ShareWording {
public:
    QString text(const QString& key, const Values& values) const override {
        static const QHash<QString, QString> templates{
            {share_text::link, "L:{url}"},
            {share_text::chat, "C({provider})"},
            {share_text::conversation, "V:{name}/{type}"},
            {share_text::untitledConversation, "U"},
            {share_text::messageCount, "N={count}"},
            {share_text::note, "O:{note}"},
            {share_text::chatLine, "{sender}>{text}"},
            {share_text::withoutText, "[{type}]"},
            {share_text::attachments, "A"},
            {share_text::attachment, "{name}[{details}]"},
            {share_text::detailSeparator, "|"},
            {share_text::untitled, "T0"},
            {share_text::filesTitle, "{first}+{count}"},
            {share_text::unknownSender, "?"},
            {share_text::textFileName, "m-{stamp}"},
        };
        // A key missing from the table comes back as itself, so an unexpected request shows up in
        // the output. A placeholder without a value stays visible in braces for the same reason.
        QString out = templates.value(key, key);
        for (const auto& [name, value] : values)
            out.replace(u'{' + name + u'}', value.toString());
        return out;
    }
    // Prints the exact byte count, so 1536 shows as 1536b and no rounding can hide a wrong size.
    QString fileSize(std::int64_t bytes) const override {
        return QString::number(bytes) + QStringLiteral("b");
    }
};

const ShareWordingPtr kWording = std::make_shared<TemplateWording>();

} // namespace

TEST(PublishPlan, ModeDecision) {
    struct Case {
        const char* what;
        PreparedShare share;
        const char* mode;
    };
    // A link alone stays a link, even with a title, and text alone is a message. A single file is
    // a "doc" if its type is allowed: .docx is, .doc is not and goes into an archive. Combining
    // text with a link or file, or sending two files, needs an archive even when each file would
    // be allowed alone.
    const std::vector<Case> cases{
        {"url", prepared(std::nullopt, "https://e.com"), "link"},
        {"url and title", prepared(std::nullopt, "https://e.com", {}, QString("T")), "link"},
        {"url and text", prepared("hello", "https://e.com"), "zip"},
        {"one png", prepared(std::nullopt, std::nullopt, {file("a.png")}), "doc"},
        {"png and text", prepared("t", std::nullopt, {file("a.png")}), "zip"},
        {"one .doc", prepared(std::nullopt, std::nullopt, {file("a.doc")}), "zip"},
        {"one .docx", prepared(std::nullopt, std::nullopt, {file("a.docx")}), "doc"},
        {"two allowed", prepared(std::nullopt, std::nullopt, {file("a.png"), file("b.pdf")}), "zip"},
        {"text", prepared("only text", std::nullopt), "message"},
    };
    for (const Case& c : cases) EXPECT_EQ(decidePublishMode(c.share), c.mode) << c.what;
}

TEST(PublishPlan, NamesAndUrls) {
    EXPECT_EQ(formatStamp(kNow), "20231114-221320");
    EXPECT_EQ(zipFileName(kNow), "norv-share-20231114-221320.zip");
    EXPECT_EQ(messageFileName(kNow, QStringLiteral("md"), kWording), "m-20231114-221320.md");
    // Repeated slashes at the end of the base are removed, so the result has a single one before
    // the code.
    EXPECT_EQ(shortUrlFor("abc", "https://s.example//"), "https://s.example/abc");
    EXPECT_EQ(consoleUrlFor("doc", "https://c.example/"), "https://c.example/console/docs");
    EXPECT_EQ(consoleUrlFor("link", "https://c.example"), "https://c.example/console/links");
    // Without a base address a default is used; just the path is checked, which leaves that
    // default free to change.
    EXPECT_TRUE(consoleUrlFor("doc").endsWith("/console/docs"));
}

TEST(PublishPlan, Markdown) {
    // The heading comes from the title and the text follows in full, even though its first line
    // repeats the title.
    EXPECT_EQ(buildMessageMarkdown(prepared("Hello\nworld", std::nullopt, {}, QString("Hello")), kWording),
              "# Hello\n\nHello\nworld\n");
    // With no text the link follows the heading directly. The attachment's details are its type
    // and size, joined by the separator.
    const PreparedShare withFile = prepared(std::nullopt, "https://e.com/x", {file("a.png", 1536)}, QString("T"));
    EXPECT_EQ(buildMessageMarkdown(withFile, kWording),
              "# T\n\nL:https://e.com/x\n\n## A\n\n- a.png[image/png|1536b]\n");

    ShareInput in;
    in.chat = QJsonDocument::fromJson(R"({"provider":"telegram","captureMethod":"manual","note":"n1",
      "conversation":{"type":"dm","id":"c-7"},
      "messages":[{"sender":"Alice","type":"image","sentAt":0},{"sender":"Bob","type":"text","text":" hey ","sentAt":1700000000123}]})")
                  .object();
    PrepareContext context;
    // The wording is needed at both steps: here for text chosen during preparation, such as a
    // fallback title, and again below for the Markdown itself.
    context.wording = kWording;
    // The conversation has no name, so its id c-7 is shown. A sentAt of 0 prints no time, while
    // 1700000000123 prints in UTC with its milliseconds. A message without text shows its type,
    // and " hey " is trimmed.
    EXPECT_EQ(buildMessageMarkdown(prepareShare(in, context), kWording),
              "# T0\n\n## C(telegram)\n\n- V:c-7/dm\n- N=2\n- O:n1\n\n"
              "- Alice>[image]\n- [2023-11-14T22:13:20.123Z] Bob>hey\n");
    // A chat without a name or id is the untitled conversation; a file without a type or size shows its name
    // alone.
    in.chat->insert("conversation", QJsonObject{{"type", "group"}});
    EXPECT_TRUE(buildMessageMarkdown(prepareShare(in, context), kWording).contains("- V:U/group\n"));
}

TEST(PublishPlan, TheWordingOfThePlanIsTheOneGiven) {
    PublishPlanOptions options;
    // A fixed time makes the stamp in the file names predictable.
    options.now = kNow;
    options.wording = kWording;
    const PublishPlan message = runTask(buildPublishPlan(prepared("Hello", std::nullopt), options));
    EXPECT_EQ(message.file->name, "m-20231114-221320.md");
    const PreparedShare share = prepared("text", "https://e.com/", {file("b.bin", 100)});
    const PublishPlan zip = runTask(buildPublishPlan(share, options));
    const QByteArray archive = runTask(zip.file->data->read(0, zip.totalBytes));
    // Finding the Markdown as plain bytes works because the message is stored in the archive
    // without compression.
    EXPECT_TRUE(archive.contains("L:https://e.com/\n\n## A\n\n- b.bin[application/octet-stream|100b]\n"));
    // buildZipEntries is given no time here, so the archive's bytes must not depend on
    // options.now; that value shows in the file name.
    EXPECT_EQ(archive, createZip(runTask(buildZipEntries(share, kWording))));
}

TEST(PublishPlan, DaysAndMetadata) {
    // Part of a day counts as a whole one: 90000 seconds is just over one day and gives 2. Zero
    // and a missing value both give 7.
    EXPECT_EQ(wholeDays(90000), 2);
    EXPECT_EQ(wholeDays(0), 7);
    EXPECT_EQ(wholeDays(std::nullopt), 7);
    EXPECT_EQ(wholeDays(86400), 1);
    // The result stays between one day and the limit, which is 30 when none is given. A limit of 0
    // still leaves 1 day.
    EXPECT_EQ(clampDays(30, 14), 14);
    EXPECT_EQ(clampDays(45, std::nullopt), 30);
    EXPECT_EQ(clampDays(3, 0), 1);

    ShareInput in;
    in.files = {file("a.png")};
    // 30 days passes normalization, so the cut to 14 in the plan comes from maxDocExpDays.
    in.expiresIn = 30 * 86400;
    in.password = "secret";
    in.title = "  My pic  ";
    const PreparedShare share = prepareShare(in);
    PublishPlanOptions signedIn;
    signedIn.now = kNow;
    signedIn.maxDocExpDays = 14;
    const PublishPlan plan = runTask(buildPublishPlan(share, signedIn));
    EXPECT_EQ(plan.mode, "doc");
    EXPECT_EQ(plan.keepDays, 14);
    EXPECT_EQ(plan.file->name, "a.png");
    EXPECT_EQ(plan.file->mime, "image/png");
    EXPECT_EQ(plan.totalBytes, 3);
    EXPECT_EQ(plan.metadata.toJson(), (QJsonObject{{"comment", "My pic"}, {"exp_days", 14}, {"password", "secret"}}));

    // The same share published anonymously is kept for one day, and its metadata has just the
    // comment: neither the retention nor the password is sent along.
    PublishPlanOptions anonymous;
    anonymous.anonymous = true;
    const PublishPlan anon = runTask(buildPublishPlan(share, anonymous));
    EXPECT_EQ(anon.keepDays, 1);
    EXPECT_EQ(anon.metadata.toJson(), (QJsonObject{{"comment", "My pic"}}));

    const PublishPlan link = runTask(buildPublishPlan(prepared(std::nullopt, "https://e.com"), signedIn));
    EXPECT_EQ(link.mode, "link");
    EXPECT_EQ(link.url, "https://e.com/");
    // The default retention of 604800 seconds gives 7 days, below the limit of 14 in signedIn. A
    // link has nothing to upload, hence zero bytes and no metadata.
    EXPECT_EQ(link.keepDays, 7);
    EXPECT_EQ(link.totalBytes, 0);
    EXPECT_TRUE(link.metadata.isEmpty());
}

TEST(PublishPlan, MessageAndArchive) {
    PublishPlanOptions options;
    options.now = kNow;
    options.wording = kWording;
    const PublishPlan message = runTask(buildPublishPlan(prepared("Hello", std::nullopt), options));
    EXPECT_EQ(message.mode, "message");
    EXPECT_EQ(message.file->name, "m-20231114-221320.md");
    EXPECT_EQ(message.file->mime, "text/markdown");
    // Reading from 0 to totalBytes must give the whole message. Its title was taken from the text,
    // so Hello appears as heading and body.
    EXPECT_EQ(runTask(message.file->data->read(0, message.totalBytes)), QByteArray("# Hello\n\nHello\n"));

    // A user file named message.md keeps its name; the message becomes message-2.md. The
    // streamed archive is the archive the in-memory writer makes.
    const PreparedShare share = prepared("text", std::nullopt, {file("message.md"), file("b.bin", 100)});
    const PublishPlan zip = runTask(buildPublishPlan(share, options));
    EXPECT_EQ(zip.mode, "zip");
    EXPECT_EQ(zip.file->name, "norv-share-20231114-221320.zip");
    EXPECT_EQ(zip.file->mime, "application/zip");
    const QByteArray streamed = runTask(zip.file->data->read(0, zip.totalBytes));
    EXPECT_EQ(streamed, createZip(runTask(buildZipEntries(share, kWording))));
    EXPECT_TRUE(streamed.contains("message-2.md"));
    // The size in the plan must match the bytes the source delivers, since readers use totalBytes
    // to ask for the whole archive.
    EXPECT_EQ(zip.totalBytes, streamed.size());
}
