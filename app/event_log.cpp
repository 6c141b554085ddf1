/*
 * Connects, once in the constructor, to signals of the context's host, shell, status store and
 * binding; each handler builds a small JSON object and hands it to write(). Links and compose text
 * go through sha256() first, while routes, locales and toast texts are recorded as they are. The
 * path is the only state kept: the file is opened and closed again for each event.
 */
#include "app/event_log.h"

#include "app/app_context.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace norv::app {

namespace {

// Needed in two places: open() applies permissions only to a file it creates, so one that already
// exists is tightened separately in the constructor.
constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Hashes the UTF-8 bytes and answers 64 lowercase hex digits, so a test can compute the same value
// from the text it sent.
QString sha256(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

EventLog::EventLog(AppContext& context, QString path, QObject* parent) : QObject(parent), m_path(std::move(path)) {
    // A log left by an earlier run may be open to others; what follows is the user's only.
    if (QFileInfo(m_path).isFile()) QFile::setPermissions(m_path, kOwnerOnly);
    // The handlers keep these raw pointers. Each is also the sender of the connections that read
    // it, so no handler runs after its object is gone.
    Shell* shell = context.shell();
    StatusStore* status = context.status();
    connect(&context.host(), &HostCommands::deepLinkReceived, this, [this](const QString& link) {
        write({{QStringLiteral("event"), QStringLiteral("deepLink")}, {QStringLiteral("sha256"), sha256(link)}});
    });
    // Only the number of paths is recorded; the paths and the drop position are left out.
    connect(&context.host(), &HostCommands::filesDropped, this, [this](const QStringList& paths, std::optional<QPointF>) {
        write({{QStringLiteral("event"), QStringLiteral("files")}, {QStringLiteral("count"), static_cast<int>(paths.size())}});
    });
    connect(shell, &Shell::routeChanged, this, [this, shell] {
        write({{QStringLiteral("event"), QStringLiteral("route")}, {QStringLiteral("route"), shell->route()}});
    });
    // What a link put into the form is the user's writing (or a page's): its length and hash tell a test
    // or a support request what arrived without the log holding it.
    connect(shell, &Shell::composeTextChanged, this, [this, shell] {
        const QString text = shell->composeText();
        write({{QStringLiteral("event"), QStringLiteral("composeText")},
               {QStringLiteral("length"), static_cast<int>(text.size())},
               {QStringLiteral("sha256"), sha256(text)}});
    });
    connect(shell, &Shell::uiLocaleChanged, this, [this, shell] {
        write({{QStringLiteral("event"), QStringLiteral("locale")}, {QStringLiteral("locale"), shell->uiLocale()}});
    });
    connect(shell, &Shell::startedChanged, this, [this, shell] {
        write({{QStringLiteral("event"), QStringLiteral("started")}, {QStringLiteral("locale"), shell->uiLocale()}});
    });
    // Three signals share this snapshot, so a change of both values can give two lines.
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

// Appends, so lines of earlier runs stay. If the file cannot be opened the event is dropped
// silently. Compact JSON escapes line breaks inside strings, which keeps one event on one line.
void EventLog::write(const QJsonObject& event) {
    QFile file(m_path);
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly, kOwnerOnly)) return;
    file.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace norv::app
