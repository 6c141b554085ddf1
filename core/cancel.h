#pragma once
// Cancellation: a small token passed down to every request and long read.
#include <QObject>
#include <memory>

namespace norv::core {

class CancelState : public QObject {
    Q_OBJECT
public:
    bool isCancelled() const { return m_cancelled; }
    void cancel() {
        if (m_cancelled) return;
        m_cancelled = true;
        Q_EMIT cancelled();
    }
Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

using CancelToken = std::shared_ptr<CancelState>;

inline CancelToken makeCancelToken() { return std::make_shared<CancelState>(); }

class NorvShareError;
// The failure of a request that was cancelled or ran out of time (unavailable, retryable).
NorvShareError cancelledOrTimedOutError();
// Throws the cancellation error when the token was cancelled.
void throwIfCancelled(const CancelToken& token);

} // namespace norv::core
