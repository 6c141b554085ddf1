#pragma once
// Runs a coroutine to its end in a local event loop and rethrows its failure.
// (QCoro::waitFor of the packaged version never returns when the task throws.)
//
// Beware: the packaged QCoro's `co_return x;` MOVES from a non-const lvalue x. Never co_return a
// member, a captured variable or anything else that must keep its value: copy it to a local first.
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <type_traits>

namespace norv::test {

namespace detail {
template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error, bool* done,
                     QEventLoop* loop) {
    try {
        *result = co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> settleVoid(QCoro::Task<> task, std::exception_ptr* error, bool* done, QEventLoop* loop) {
    try {
        co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
} // namespace detail

template <typename T> T runTask(QCoro::Task<T> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        detail::settleVoid(std::move(task), &error, &done, &loop);
        if (!done) loop.exec();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        detail::settle(std::move(task), &result, &error, &done, &loop);
        if (!done) loop.exec();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Runs the event loop for a while, so that work still under way after an aborted operation
// (a source read that was in flight) can finish before the test ends.
inline void drainEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The failure a call raises, or nothing.
template <typename E, typename F> std::optional<E> failureOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace norv::test
