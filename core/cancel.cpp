#include "core/cancel.h"

#include "core/error.h"

namespace norv::core {

void throwIfCancelled(const CancelToken& token) {
    if (token && token->isCancelled()) {
        NorvShareError error(QStringLiteral("unavailable"), QStringLiteral("请求已取消或超时"), 0, true);
        error.setAborted(true);
        throw error;
    }
}

} // namespace norv::core
