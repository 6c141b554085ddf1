#pragma once
// Turns a share input into a prepared share within the protocol limits, or refuses it.
#include "core/model.h"

namespace norv::core {

// Throws NorvShareError (status 0, not retryable) when the share cannot be published.
// Reads no file content: only the size of each file is looked at.
PreparedShare prepareShare(const ShareInput& input, const PrepareContext& context = {});

// True when the input has no text, no URL, no files and no chat.
bool isEmptyShare(const ShareInput& input);

// Validates a chat payload: unknown top-level fields are violations, unknown fields of the
// conversation and of messages are dropped. Each violation is "path: rule".
struct ChatValidation {
    ChatPayload chat;
    QStringList violations;
};
ChatValidation validateChatPayload(const QJsonObject& chat);

} // namespace norv::core
