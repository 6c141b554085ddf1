// What a share carries to its recipients: its generated title, the Markdown message of a files or chat
// share and the name of a text share's file.
#include "app/i18n.h"
#include "core/normalize.h"
#include "core/publish_plan.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace norv::core;

namespace {

// A source that only tells its size: the message names files without reading them.
class SizedSource final : public UploadSource {
public:
    SizedSource(std::int64_t size, QString name) : m_size(size), m_name(std::move(name)) {}
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return QString(); }
    QString name() const override { return m_name; }
    QCoro::Task<QByteArray> read(std::int64_t, std::int64_t) override { co_return QByteArray(); }

private:
    std::int64_t m_size;
    QString m_name;
};

FileInput sized(const QString& name, std::int64_t size) {
    FileInput f;
    f.name = name;
    f.data = Content(UploadSourcePtr(std::make_shared<SizedSource>(size, name)));
    return f;
}

// Sizes from bytes to gigabytes, a generated title and an empty file.
ShareInput filesShare() {
    ShareInput in;
    in.files = {sized("site-plan.png", 5767168), sized("notes.txt", 512), sized("budget.xlsx", 12800),
                sized("footage.mp4", 1610612736), sized("empty.txt", 0)};
    return in;
}

// Every part of a message: text, link, chat (a blank sender, a message without text, a time) and a file.
ShareInput mixedShare() {
    ShareInput in;
    in.title = QStringLiteral("Trip");
    in.text = QStringLiteral("See you at 9");
    in.url = QStringLiteral("https://example.com/plan");
    in.files = {sized("a.png", 1536)};
    in.chat = QJsonDocument::fromJson(R"({"provider":"wechat","captureMethod":"manual","note":"from the group",
      "conversation":{"type":"group","name":"Weekend","id":"g-1"},
      "messages":[{"sender":"  ","type":"text","text":"hi"},{"sender":"Bob","type":"file","sentAt":1700000000123},
                  {"sender":"Ann","type":"text","text":"ok"}]})")
                  .object();
    return in;
}

// A chat without a name or id and nothing else: both placeholders.
ShareInput bareChatShare() {
    ShareInput in;
    in.chat = QJsonDocument::fromJson(R"({"provider":"telegram","captureMethod":"manual",
      "conversation":{"type":"dm"},"messages":[{"sender":"Alice","type":"image"}]})")
                  .object();
    return in;
}

constexpr std::int64_t kNow = 1700000000000;

// The bytes a Chinese session sent before the words moved into the catalog; they must not change.
const char* const kChineseFiles = "# site-plan.png 等 5 个文件\n\n## 附件\n\n"
                                  "- site-plan.png（image/png，5.5 MB）\n"
                                  "- notes.txt（text/plain，512 B）\n"
                                  "- budget.xlsx（application/vnd.openxmlformats-officedocument.spreadsheetml.sheet，13 KB）\n"
                                  "- footage.mp4（video/mp4，1.5 GB）\n"
                                  "- empty.txt（text/plain，0 B）\n";
const char* const kChineseMixed = "# Trip\n\nSee you at 9\n\n链接：https://example.com/plan\n\n"
                                  "## 聊天记录（wechat）\n\n- 会话：Weekend（group）\n- 消息：3 条\n- 备注：from the group\n\n"
                                  "- 未知：hi\n- [2023-11-14T22:13:20.123Z] Bob：（file）\n- Ann：ok\n\n"
                                  "## 附件\n\n- a.png（image/png，1.5 KB）\n";
const char* const kChineseBareChat = "# 未命名分享\n\n## 聊天记录（telegram）\n\n- 会话：未命名会话（dm）\n- 消息：1 条\n\n"
                                     "- Alice：（image）\n";

// The message of a share prepared and worded in one language.
std::string messageIn(const QString& locale, const ShareInput& input) {
    PrepareContext context;
    context.wording = norv::app::shareWording(locale);
    return buildMessageMarkdown(prepareShare(input, context), context.wording).toUtf8().toStdString();
}

TEST(ShareWording, ChineseSharesKeepTheirBytes) {
    const ShareWordingPtr zh = norv::app::shareWording(QStringLiteral("zh"));
    PrepareContext context;
    context.wording = zh;
    EXPECT_EQ(prepareShare(filesShare(), context).title.toStdString(), "site-plan.png 等 5 个文件");
    EXPECT_EQ(messageIn(QStringLiteral("zh"), filesShare()), kChineseFiles);
    EXPECT_EQ(messageIn(QStringLiteral("zh"), mixedShare()), kChineseMixed);
    EXPECT_EQ(messageIn(QStringLiteral("zh"), bareChatShare()), kChineseBareChat);
    EXPECT_EQ(messageFileName(kNow, QStringLiteral("md"), zh).toStdString(), "message-20231114-221320.md");
}

TEST(ShareWording, EnglishSharesAreWordedInEnglish) {
    EXPECT_EQ(messageIn(QStringLiteral("en"), filesShare()),
              "# site-plan.png and others (5 files)\n\n## Attachments\n\n"
              "- site-plan.png (image/png, 5.5 MB)\n"
              "- notes.txt (text/plain, 512 B)\n"
              "- budget.xlsx (application/vnd.openxmlformats-officedocument.spreadsheetml.sheet, 13 KB)\n"
              "- footage.mp4 (video/mp4, 1.5 GB)\n"
              "- empty.txt (text/plain, 0 B)\n");
    EXPECT_EQ(messageIn(QStringLiteral("en"), mixedShare()),
              "# Trip\n\nSee you at 9\n\nLink: https://example.com/plan\n\n"
              "## Chat (wechat)\n\n- Conversation: Weekend (group)\n- Messages: 3\n- Note: from the group\n\n"
              "- Unknown: hi\n- [2023-11-14T22:13:20.123Z] Bob: (file)\n- Ann: ok\n\n"
              "## Attachments\n\n- a.png (image/png, 1.5 KB)\n");
    EXPECT_EQ(messageIn(QStringLiteral("en"), bareChatShare()),
              "# Untitled share\n\n## Chat (telegram)\n\n- Conversation: Untitled conversation (dm)\n"
              "- Messages: 1\n\n- Alice: (image)\n");
}

TEST(ShareWording, TitlesSizesAndFileNamesFollowTheLanguage) {
    struct Case {
        const char* locale;
        const char* title;    // of the five files
        const char* size;     // of site-plan.png
        const char* textFile; // a text share's file
    };
    const Case cases[] = {
        {"en", "site-plan.png and others (5 files)", "5.5 MB", "message-20231114-221320.md"},
        {"zh", "site-plan.png 等 5 个文件", "5.5 MB", "message-20231114-221320.md"},
        {"ja", "site-plan.png など 5 個のファイル", "5.5 MB", "メッセージ-20231114-221320.md"},
        {"fr", "site-plan.png et autres (5\u00a0fichiers)", "5,5\u00a0Mo", "message-20231114-221320.md"},
        {"de", "site-plan.png und weitere (5 Dateien)", "5,5 MB", "Nachricht-20231114-221320.md"},
        {"es", "site-plan.png y otros (5 archivos)", "5,5 MB", "mensaje-20231114-221320.md"},
        {"ru", "site-plan.png и другие (5 файлов)", "5,5 МБ", "сообщение-20231114-221320.md"},
    };
    for (const Case& c : cases) {
        const QString locale = QString::fromUtf8(c.locale);
        const ShareWordingPtr wording = norv::app::shareWording(locale);
        PrepareContext context;
        context.wording = wording;
        EXPECT_EQ(prepareShare(filesShare(), context).title.toStdString(), c.title) << c.locale;
        EXPECT_EQ(wording->fileSize(5767168).toStdString(), c.size) << c.locale;
        EXPECT_EQ(messageFileName(kNow, QStringLiteral("md"), wording).toStdString(), c.textFile) << c.locale;
    }
    // Russian counts choose their form: two and twenty-one files read differently from five.
    const ShareWordingPtr ru = norv::app::shareWording(QStringLiteral("ru"));
    EXPECT_EQ(ru->text(share_text::filesTitle, {{"first", "a"}, {"count", 2}}).toStdString(),
              "a и другие (2 файла)");
    EXPECT_EQ(ru->text(share_text::filesTitle, {{"first", "a"}, {"count", 21}}).toStdString(),
              "a и другие (21 файл)");
}

TEST(ShareWording, NamesThatLookLikePlaceholdersStayAsTheyAre) {
    ShareInput in;
    in.files = {sized("{details}", 3), sized("{count}.txt", 3)};
    EXPECT_EQ(messageIn(QStringLiteral("zh"), in),
              "# {details} 等 2 个文件\n\n## 附件\n\n- {details}（application/octet-stream，3 B）\n"
              "- {count}.txt（text/plain，3 B）\n");
}

TEST(ShareWording, TheProgramsLanguageIsTheDefaultWording) {
    // Until a language is chosen, shares are worded in English, never in catalog keys.
    EXPECT_EQ(defaultShareWording()->text(share_text::untitled).toStdString(), "Untitled share");
    norv::app::setInterfaceLanguage(QStringLiteral("zh"));
    EXPECT_EQ(prepareShare(bareChatShare()).title.toStdString(), "未命名分享");
    EXPECT_EQ(norv::app::interfaceLanguage().toStdString(), "zh");
    norv::app::setInterfaceLanguage(QStringLiteral("pt")); // not an interface language: English
    EXPECT_EQ(prepareShare(bareChatShare()).title.toStdString(), "Untitled share");
    EXPECT_EQ(norv::app::interfaceLanguage().toStdString(), "en");
}

} // namespace
