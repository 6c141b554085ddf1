/*
 * Builds the one failure used for both cancellation and timeouts; throwIfCancelled also marks it
 * aborted, which cancelledOrTimedOutError does not.
 */
#include "core/cancel.h"

#include "core/error.h"

namespace norv::core {

NorvShareError cancelledOrTimedOutError() {
    NorvShareError error(QStringLiteral("unavailable"),
                         QStringLiteral("the request was cancelled or timed out"), 0, true);
    error.setReason(reason::cancelledOrTimedOut);
    return error;
}

// A null token counts as not cancelled.
void throwIfCancelled(const CancelToken& token) {
    if (token && token->isCancelled()) {
        NorvShareError error = cancelledOrTimedOutError();
        error.setAborted(true);
        throw error;
    }
}

} // namespace norv::core
