#pragma once
// A diagnostic record of what the app handled, one JSON object a line, written only when the
// environment names a file (NORV_SHARE_EVENT_LOG). Used by the end-to-end tests and for support: it
// never holds a token, a password, a deep link or the text a link put into the form (links appear as
// their SHA-256, texts as their length and SHA-256), and only the user may read it (created 0600).
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace norv::app {

inline constexpr char kEventLogEnv[] = "NORV_SHARE_EVENT_LOG";

class AppContext;

class EventLog : public QObject {
    Q_OBJECT
public:
    // Starts recording the context's events into path.
    EventLog(AppContext& context, QString path, QObject* parent = nullptr);
    void write(const QJsonObject& event);

private:
    QString m_path;
};

} // namespace norv::app
