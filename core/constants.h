#pragma once
// Protocol limits shared by the application, the service and receiving devices.
// Changing one of them needs a new protocol version.
#include <QString>
#include <QStringList>
#include <cstdint>

namespace norv::core {

inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr int MAX_ITEMS = 50;
inline constexpr std::int64_t MAX_FILE_BYTES = 2147483648LL;
inline constexpr std::int64_t ANON_MAX_FILE_BYTES = 10485760LL;
inline constexpr int ANON_QUOTA_LIMIT = 5;
inline constexpr int ANON_TTL_SECONDS = 86400;
inline constexpr int MAX_CHAT_MESSAGES = 200;
inline constexpr int MAX_TEXT_BYTES = 16384;
inline constexpr int MAX_TITLE_CHARS = 200;
inline constexpr int MAX_MESSAGE_CHARS = 8192;
inline constexpr int MAX_URL_CHARS = 2048;
inline constexpr int MIN_PASSWORD_CHARS = 4;
inline constexpr int MAX_PASSWORD_CHARS = 128;
inline constexpr std::int64_t DEFAULT_EXPIRES_IN = 604800;
inline constexpr std::int64_t MIN_EXPIRES_IN = 86400;
inline constexpr std::int64_t MAX_EXPIRES_IN = 2592000;
inline constexpr int CLAIM_BATCH_MAX = 20;
inline constexpr int CLAIM_TOKEN_MAX_CHARS = 512;
inline constexpr int PAIR_CODE_CHARS = 8;
inline constexpr int PAIR_CODE_TTL_SECONDS = 300;
inline constexpr int NOTICE_LIST_DEFAULT_LIMIT = 20;
inline constexpr int NOTICE_LIST_MAX_LIMIT = 50;
inline constexpr int NOTICE_TITLE_CHARS = 200;
inline constexpr int NOTICE_SOURCE_CHARS = 64;
inline constexpr char DEVICE_ID_PREFIX[] = "dev_";

// Origins of the service; the build picks them (local stand-in by default).
QString defaultApiBase();
QString sharePageBase();
QString consoleBase();
QString defaultRefreshUrl();

// Enumerations of the protocol: lower-case strings sent and stored as they stand.
namespace enums {
const QStringList& platform();
const QStringList& shareKind();
const QStringList& itemType();
const QStringList& chatProvider();
const QStringList& captureMethod();
const QStringList& conversationType();
const QStringList& messageType();
const QStringList& noticeType();
const QStringList& ackStatus();
const QStringList& pairStatus();
const QStringList& errorCode();
const QStringList& bindKind();
} // namespace enums

} // namespace norv::core
