/*
 * Supplies the service addresses fixed at build time and the protocol's enumerations as string
 * lists. The address functions wrap macros set by the build, while the local macro NORV_ENUM
 * generates the list functions and is undefined after the last one.
 */
#include "core/constants.h"

namespace norv::core {

// QStringLiteral needs a literal, so each of these macros must expand to a quoted string or the
// file does not compile.
QString defaultApiBase() { return QStringLiteral(NORV_DEFAULT_API_BASE); }
QString sharePageBase() { return QStringLiteral(NORV_DEFAULT_SHARE_PAGE_BASE); }
QString consoleBase() { return QStringLiteral(NORV_DEFAULT_CONSOLE_BASE); }
QString defaultRefreshUrl() { return QStringLiteral(NORV_DEFAULT_REFRESH_URL); }

namespace enums {
// The static list is built on the first call and lasts until the program exits, so callers may
// keep the reference. NORV_ENUM(bindKind, "doc", "link") defines bindKind(), which returns those
// two strings in that order.
#define NORV_ENUM(fn, ...)                                                                                   \
    const QStringList& fn() {                                                                                \
        static const QStringList values{__VA_ARGS__};                                                        \
        return values;                                                                                       \
    }
NORV_ENUM(platform, "windows", "macos", "linux", "android", "ios", "web", "browser-ext", "cli", "esp32")
NORV_ENUM(shareKind, "text", "link", "image", "audio", "video", "file", "chat", "mixed")
NORV_ENUM(itemType, "image", "audio", "video", "file")
NORV_ENUM(chatProvider, "wechat", "qq", "x", "facebook", "whatsapp", "telegram", "signal", "other")
NORV_ENUM(captureMethod, "share-sheet", "notification", "accessibility", "export-import", "web-content-script",
          "api", "manual")
NORV_ENUM(conversationType, "dm", "group", "channel")
NORV_ENUM(messageType, "text", "image", "voice", "video", "file", "sticker", "link", "system")
NORV_ENUM(noticeType, "share.new", "share.updated", "share.deleted", "ping")
NORV_ENUM(ackStatus, "shown", "stored", "error", "skip")
NORV_ENUM(pairStatus, "pending", "claimed", "expired")
NORV_ENUM(errorCode, "invalid_request", "unauthorized", "forbidden", "not_found", "expired", "quota_exceeded",
          "payload_too_large", "rate_limited", "conflict", "internal", "unavailable")
NORV_ENUM(bindKind, "doc", "link")
#undef NORV_ENUM
} // namespace enums

} // namespace norv::core
