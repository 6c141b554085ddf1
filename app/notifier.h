#pragma once
// A one-shot event that coroutines can wait for: the first caller does the work, later callers wait
// until it has finished instead of doing it again.
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>

namespace norv::app {

class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Waits for the next notify().
    QCoro::Task<> wait() { co_await qCoro(this, &Notifier::notified); }
    void notify() { Q_EMIT notified(); }

Q_SIGNALS:
    void notified();
};

} // namespace norv::app
