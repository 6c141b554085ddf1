#pragma once
// A one-shot event that coroutines can wait for: the first caller does the work, later callers wait
// until it has finished instead of doing it again.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <vector>

namespace norv::app {

class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    struct Awaiter {
        Notifier* notifier;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { notifier->m_waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    // Resumes at the next notify(), from the event loop (never inside notify() itself, so the
    // notifier's caller finishes its step first). Name the awaiter before awaiting it.
    Awaiter wait() { return Awaiter{this}; }

    void notify() {
        std::vector<std::coroutine_handle<>> waiters;
        waiters.swap(m_waiters);
        for (std::coroutine_handle<> handle : waiters)
            QTimer::singleShot(0, this, [handle] { handle.resume(); });
    }

private:
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace norv::app
