// What a share carries to its recipients: its generated title, the Markdown message of a files or chat
// share and the name of a text share's file.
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

TEST(ShareWording, ChineseSharesKeepTheirBytes) {
    const PreparedShare files = prepareShare(filesShare());
    EXPECT_EQ(files.title.toStdString(), "site-plan.png 等 5 个文件");
    EXPECT_EQ(buildMessageMarkdown(files).toUtf8().toStdString(), kChineseFiles);
    EXPECT_EQ(buildMessageMarkdown(prepareShare(mixedShare())).toUtf8().toStdString(), kChineseMixed);
    EXPECT_EQ(buildMessageMarkdown(prepareShare(bareChatShare())).toUtf8().toStdString(), kChineseBareChat);
    EXPECT_EQ(messageFileName(kNow).toStdString(), "message-20231114-221320.md");
}

} // namespace
