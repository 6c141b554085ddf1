// A small program around SingleInstance for the tests: host_single_instance_probe DATA_DIR [ARGS...].
// As the instance it prints "primary SOCKET_PATH" and then one JSON line per later start (its arguments,
// working directory, the forwarded link and the "Open with" files); it ends when its standard input
// closes. A later start prints "forwarded" and ends with status 0; a start that can do neither prints the
// reason on standard error and ends with status 3. PROBE_WAIT_MS bounds how long a later start tries.
#include "host/identity.h"
#include "host/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {
void printLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv) {
    norv::host::hideDeepLinkArguments(argc, argv); // as the desktop app does
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    if (arguments.size() < 2) return 2;
    const QString dataDir = arguments.takeAt(1);
    const int waitMs =
        qEnvironmentVariableIsSet("PROBE_WAIT_MS") ? qEnvironmentVariableIntValue("PROBE_WAIT_MS") : 5000;

    norv::host::SingleInstance instance(norv::host::appId(), dataDir);
    QObject::connect(
        &instance, &norv::host::SingleInstance::messageReceived,
        [](const QStringList& args, const QString& cwd) {
            const auto link = norv::host::forwardedDeepLink(args);
            const QJsonObject message{
                {QStringLiteral("arguments"), QJsonArray::fromStringList(args)},
                {QStringLiteral("workingDirectory"), cwd},
                {QStringLiteral("link"), link ? QJsonValue(*link) : QJsonValue()},
                {QStringLiteral("paths"), QJsonArray::fromStringList(norv::host::openWithPaths(args, cwd))}};
            printLine(QJsonDocument(message).toJson(QJsonDocument::Compact));
        });
    switch (instance.start(arguments, QDir::currentPath(), waitMs)) {
    case norv::host::SingleInstance::Role::Forwarded:
        printLine("forwarded");
        return 0;
    case norv::host::SingleInstance::Role::Failed:
        std::fprintf(stderr, "%s\n", instance.errorString().toLocal8Bit().constData());
        return 3;
    case norv::host::SingleInstance::Role::Primary:
        break;
    }
    printLine("primary " + instance.socketPath().toLocal8Bit());
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    return app.exec();
}
