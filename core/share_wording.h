#pragma once
// The words a share carries to its recipients (its generated title, the Markdown message of a files or
// chat share, the name of a text share's file) follow the sender's interface language. The core only
// joins them; the program that publishes supplies them from its catalog (app::shareWording) and
// installs the wording of its interface language as the default.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <memory>

namespace norv::core {

class ShareWording {
public:
    using Values = QList<QPair<QString, QVariant>>;
    virtual ~ShareWording() = default;
    // The catalog text of key with its placeholders filled, each value inserted as it stands; a numeric
    // "count" chooses the plural form.
    virtual QString text(const QString& key, const Values& values = {}) const = 0;
    // A file size in the language's number format and units ("5.5 MB", "5,5 Mo").
    virtual QString fileSize(std::int64_t bytes) const = 0;
};
using ShareWordingPtr = std::shared_ptr<const ShareWording>;

// The catalog texts a share is worded with. The Markdown marks (headings, list items) are the core's.
namespace share_text {
inline const QString untitled = QStringLiteral("share.untitled");     // a share with nothing to name it by
inline const QString filesTitle = QStringLiteral("share.filesTitle"); // {first} {count}: several files
inline const QString unknownSender = QStringLiteral("share.unknownSender");
inline const QString textFileName = QStringLiteral("share.textFileName"); // {stamp}; the extension is added
inline const QString link = QStringLiteral("share.message.link");         // {url}
inline const QString chat = QStringLiteral("share.message.chat");         // {provider}: heading
inline const QString conversation = QStringLiteral("share.message.conversation"); // {name} {type}
inline const QString untitledConversation = QStringLiteral("share.message.untitledConversation");
inline const QString messageCount = QStringLiteral("share.message.count");      // {count}
inline const QString note = QStringLiteral("share.message.note");               // {note}
inline const QString chatLine = QStringLiteral("share.message.chatLine");       // {sender} {text}
inline const QString withoutText = QStringLiteral("share.message.withoutText"); // {type}
inline const QString attachments = QStringLiteral("share.message.attachments"); // heading
inline const QString attachment = QStringLiteral("share.message.attachment");   // {name} {details}
inline const QString detailSeparator = QStringLiteral("share.message.detailSeparator");
} // namespace share_text
const QStringList& shareTextKeys();

// The wording of callers that name none: the one the program installed for its interface language.
// Until one is installed a text reads as its key and values (as the catalog shows a key it lacks), so a
// program that forgets is seen at once.
ShareWordingPtr defaultShareWording();
void setDefaultShareWording(ShareWordingPtr wording);
// The given wording, else the default.
inline ShareWordingPtr wordingOr(const ShareWordingPtr& wording) {
    return wording ? wording : defaultShareWording();
}

} // namespace norv::core
