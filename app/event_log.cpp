#include "app/event_log.h"

#include "app/app_context.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>

namespace norv::app {

EventLog::EventLog(AppContext& context, QString path, QObject* parent) : QObject(parent), m_path(std::move(path)) {
    Shell* shell = context.shell();
    StatusStore* status = context.status();
    connect(&context.host(), &HostCommands::deepLinkReceived, this, [this](const QString& link) {
        write({{QStringLiteral("event"), QStringLiteral("deepLink")},
               {QStringLiteral("sha256"), QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex())}});
    });
    connect(&context.host(), &HostCommands::filesDropped, this, [this](const QStringList& paths, std::optional<QPointF>) {
        write({{QStringLiteral("event"), QStringLiteral("files")}, {QStringLiteral("count"), static_cast<int>(paths.size())}});
    });
    connect(shell, &Shell::routeChanged, this, [this, shell] {
        write({{QStringLiteral("event"), QStringLiteral("route")}, {QStringLiteral("route"), shell->route()}});
    });
    connect(shell, &Shell::composeTextChanged, this, [this, shell] {
        write({{QStringLiteral("event"), QStringLiteral("composeText")}, {QStringLiteral("text"), shell->composeText()}});
    });
    connect(shell, &Shell::uiLocaleChanged, this, [this, shell] {
        write({{QStringLiteral("event"), QStringLiteral("locale")}, {QStringLiteral("locale"), shell->uiLocale()}});
    });
    connect(shell, &Shell::startedChanged, this, [this, shell] {
        write({{QStringLiteral("event"), QStringLiteral("started")}, {QStringLiteral("locale"), shell->uiLocale()}});
    });
    const auto statusEvent = [this, status] {
        write({{QStringLiteral("event"), QStringLiteral("status")},
               {QStringLiteral("loggedIn"), status->loggedIn()},
               {QStringLiteral("queueSize"), status->queueSize()}});
    };
    connect(status, &StatusStore::loggedInChanged, this, statusEvent);
    connect(status, &StatusStore::queueSizeChanged, this, statusEvent);
    connect(status, &StatusStore::statusKnownChanged, this, statusEvent);
    connect(status, &StatusStore::toastChanged, this, [this, status] {
        if (!status->hasToast()) return;
        write({{QStringLiteral("event"), QStringLiteral("toast")},
               {QStringLiteral("kind"), status->toastKind()},
               {QStringLiteral("text"), status->toastText()}});
    });
    connect(context.binding(), &Binding::recordsChanged, this,
            [this] { write({{QStringLiteral("event"), QStringLiteral("recordsChanged")}}); });
}

void EventLog::write(const QJsonObject& event) {
    QFile file(m_path);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly)) return;
    file.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace norv::app
