#pragma once
// What every cell of the fault table shares: the time limits a cell gives its client, a runner that
// tells a client that gives up from one that hangs, and the error each fault must end in.
#include "app/i18n.h"
#include "core/error.h"
#include "tests/e2e/e2e_fixture.h" // readable QStrings in failure messages
#include "tests/support/fault_proxy.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>

namespace norv::test {

inline void PrintTo(Fault fault, std::ostream* os) { *os << faultName(fault); }

// The limits a client gets in a cell: head (sending and the wait for the head), silence inside the body,
// and the whole body.
struct CellLimits {
    int headMs;
    int idleMs;
    int answerMs;
};
inline CellLimits limitsFor(Fault fault) {
    // The limit a stall runs into is short; the others stay generous, so that a loaded machine never
    // meets the wrong one first.
    switch (fault) {
    case Fault::StalledHead: return {600, 20000, 30000};
    case Fault::StalledBody: return {20000, 600, 30000};
    case Fault::EndlessDrip: return {20000, 20000, 900};
    default: return {20000, 20000, 30000};
    }
}
// Far beyond every limit of the cell: a client still waiting then would wait forever.
inline int hangGuardMs(Fault fault) { return isStall(fault) ? 15000 : 60000; }

template <typename T> struct Outcome {
    std::optional<T> value;
    std::optional<core::NorvShareError> error;
    std::string otherFailure; // anything thrown that is not a NorvShareError
    bool hung = false;        // still running when the guard ran out
    bool ok() const { return value.has_value(); }
};

namespace detail {
template <typename T>
QCoro::Task<> settleOutcome(QCoro::Task<T> task, Outcome<T>* outcome, bool* done, QEventLoop* loop) {
    try {
        outcome->value = co_await task;
    } catch (const core::NorvShareError& e) {
        outcome->error = e;
    } catch (const std::exception& e) {
        outcome->otherFailure = e.what();
    } catch (...) {
        outcome->otherFailure = "unknown exception";
    }
    *done = true;
    loop->quit();
}
} // namespace detail

// Runs the task to its end. When it is still running after guardMs, the cell has found a hang: the
// outcome says so and letGo() (the proxy's release) frees the client, so the test ends either way.
template <typename T> Outcome<T> runBounded(QCoro::Task<T> task, int guardMs, const std::function<void()>& letGo) {
    static_assert(!std::is_void_v<T>, "wrap a Task<> so that it yields a value");
    Outcome<T> outcome;
    bool done = false;
    QEventLoop loop;
    detail::settleOutcome(std::move(task), &outcome, &done, &loop);
    if (done) return outcome;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
        outcome.hung = true;
        if (letGo) letGo();
        // Freed and still not done: nothing more to wait for.
        QTimer::singleShot(20000, &loop, [&done] {
            if (!done) {
                std::fputs("the operation did not end even after the proxy let go\n", stderr);
                std::abort();
            }
        });
    });
    guard.start(guardMs);
    while (!done)
        loop.exec();
    return outcome;
}

inline QCoro::Task<bool> yieldingTrue(QCoro::Task<> task) {
    co_await task;
    co_return true;
}

// The two families of clients word their failures differently.
enum class ClientFamily {
    Share,  // the API client of the share core (publish, claim, queue replay)
    Manage, // the management transport of the consoles
};

// The message each fault must end in, where it is fixed.
inline std::optional<QString> expectedMessage(Fault fault, ClientFamily family, const CellLimits& limits) {
    switch (fault) {
    case Fault::Refused:
    case Fault::ResetBeforeHead:
    case Fault::ResetDuringBody:
    case Fault::TruncatedBody:
        return QStringLiteral("network request failed");
    case Fault::StalledHead:
        return family == ClientFamily::Share ? QStringLiteral("the request was cancelled or timed out")
                                             : QStringLiteral("request timed out (%1 ms)").arg(limits.headMs);
    case Fault::StalledBody:
        return family == ClientFamily::Share ? QStringLiteral("the request was cancelled or timed out")
                                             : QStringLiteral("request timed out (%1 ms)").arg(limits.idleMs);
    case Fault::EndlessDrip:
        return family == ClientFamily::Share
                   ? QStringLiteral("the request was cancelled or timed out")
                   : QStringLiteral("request timed out (%1 ms)").arg(limits.answerMs);
    case Fault::ServerErrorJson:
        return QString::fromLatin1(FaultProxy::kErrorJsonMessage);
    case Fault::WrongContentType:
        return QStringLiteral("the service's answer is not valid JSON");
    default:
        return std::nullopt;
    }
}

// What a user reads about a fault of the share core (in English), where it is fixed: the catalog's
// text of the failure, never the developers' message.
inline std::optional<QString> expectedUserText(Fault fault) {
    const QString en = QStringLiteral("en");
    switch (fault) {
    case Fault::Refused:
    case Fault::ResetBeforeHead:
    case Fault::ResetDuringBody:
    case Fault::TruncatedBody:
        return app::t(en, QStringLiteral("error.network"));
    case Fault::StalledHead:
    case Fault::StalledBody:
    case Fault::EndlessDrip:
        return app::t(en, QStringLiteral("error.cancelledOrTimedOut"));
    case Fault::ServerErrorJson: // a code of its own, worded by its status (503)
        return app::t(en, QStringLiteral("error.service.unavailable"));
    case Fault::WrongContentType:
        return app::t(en, QStringLiteral("error.answerInvalid"));
    default:
        return std::nullopt;
    }
}

// Which text of a failure a check looks at: its message (for developers) or what the user reads.
enum class Wording { Developer, User };

// Checks that the failure names the fault: a code, a text, and retryable where trying again may help.
inline void expectFaultError(const core::NorvShareError& e, Fault fault, ClientFamily family,
                             const CellLimits& limits, Wording wording = Wording::Developer) {
    SCOPED_TRACE(std::string("code ") + e.code().toStdString() + ", message " + e.message().toStdString());
    EXPECT_FALSE(e.message().isEmpty());
    EXPECT_FALSE(e.aborted()) << "a fault is not a cancellation";
    if (const auto message =
            wording == Wording::User ? expectedUserText(fault) : expectedMessage(fault, family, limits)) {
        EXPECT_EQ(e.message(), *message);
    }
    switch (fault) {
    case Fault::Refused:
    case Fault::ResetBeforeHead:
    case Fault::ResetDuringBody:
    case Fault::TruncatedBody:
        EXPECT_EQ(e.code(), QStringLiteral("unavailable"));
        EXPECT_TRUE(e.retryable());
        EXPECT_EQ(e.status(), 0);
        break;
    case Fault::StalledHead:
    case Fault::StalledBody:
    case Fault::EndlessDrip:
        EXPECT_EQ(e.code(), family == ClientFamily::Share ? QStringLiteral("unavailable") : QStringLiteral("timeout"));
        EXPECT_TRUE(e.retryable());
        break;
    case Fault::ServerErrorJson:
        EXPECT_EQ(e.code(), QString::fromLatin1(FaultProxy::kErrorJsonCode));
        EXPECT_EQ(e.status(), FaultProxy::kErrorJsonStatus);
        EXPECT_TRUE(e.retryable());
        break;
    case Fault::ServerErrorHtml:
        EXPECT_EQ(e.code(), core::codeForStatus(FaultProxy::kErrorHtmlStatus));
        EXPECT_EQ(e.status(), FaultProxy::kErrorHtmlStatus);
        EXPECT_TRUE(e.retryable());
        break;
    case Fault::WrongContentType:
        // A protocol violation; whether it is worth another try, each family decides for itself.
        EXPECT_EQ(e.code(), QStringLiteral("internal"));
        break;
    default:
        ADD_FAILURE() << faultName(fault) << " must not fail";
    }
}

// A cell's name for gtest: "StalledHead".
inline std::string faultParamName(const ::testing::TestParamInfo<Fault>& info) { return faultName(info.param); }

} // namespace norv::test
