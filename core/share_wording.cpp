/*
 * Keeps one process-wide default wording behind a mutex and lists the text keys of a share. While
 * none is installed, defaultShareWording() creates one that shows keys and values.
 */
#include "core/share_wording.h"

#include "core/text.h"

#include <QMutex>
#include <QMutexLocker>

namespace norv::core {

namespace {

class KeyWording final : public ShareWording {
public:
    // A count of 3 for share.message.count reads "share.message.count(count=3)"; without values
    // the key stands alone.
    QString text(const QString& key, const Values& values) const override {
        QStringList parts;
        for (const auto& [name, value] : values)
            parts << name + QLatin1Char('=') + placeholderText(value);
        return parts.isEmpty() ? key
                               : key + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    QString fileSize(std::int64_t bytes) const override { return formatBytes(static_cast<double>(bytes)); }
};

struct Installed {
    QMutex mutex;
    ShareWordingPtr wording;
};

// A function-local static is built on first use and thread-safely, so initialization order does
// not matter.
Installed& installed() {
    static Installed instance;
    return instance;
}

} // namespace

const QStringList& shareTextKeys() {
    using namespace share_text;
    static const QStringList keys{untitled,     filesTitle, unknownSender,  textFileName,
                                  link,         chat,       conversation,   untitledConversation,
                                  messageCount, note,       chatLine,       withoutText,
                                  attachments,  attachment, detailSeparator};
    return keys;
}

// Returns a shared pointer copied under the lock, so a caller's wording survives a later
// replacement.
ShareWordingPtr defaultShareWording() {
    Installed& state = installed();
    QMutexLocker lock(&state.mutex);
    if (!state.wording) state.wording = std::make_shared<KeyWording>();
    return state.wording;
}

void setDefaultShareWording(ShareWordingPtr wording) {
    Installed& state = installed();
    QMutexLocker lock(&state.mutex);
    // Installing null brings back the key wording on the next request.
    state.wording = std::move(wording);
}

} // namespace norv::core
