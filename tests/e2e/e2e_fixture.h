#pragma once
// Real processes for the end-to-end tests: the stand-in service on a free loopback port, norv-share-cli
// on a data folder of its own (with a private home, so nothing of the real user is touched), and a
// private D-Bus session with an unlocked gnome-keyring for the keychain runs.
#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <ostream>

// Readable QStrings in assertion messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace norv::test {

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
    // Standard output as one JSON object; an empty object when it is none.
    QJsonObject json() const;
    // Standard error without the one warning line of a data folder that keeps its key in a file.
    QString errWithoutKeyFileWarning() const;
    // For assertion messages.
    QString describe() const;
};

struct Tokens {
    QString access;
    QString refresh;
    QString apiBase; // the service that issued them: the sign-in belongs to it
};

class StandInServer {
public:
    // Starts norv-share-server on a free loopback port with a fresh data folder; fails the current
    // test when it does not come up.
    StandInServer();
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    bool running() const { return m_process.state() == QProcess::Running; }
    // SIGTERM and wait: the address stays valid but nothing answers there any more.
    void stop();

    QString apiBase() const { return m_apiBase; }
    QString origin() const { return m_origin; }
    QString dataDir() const { return m_data.path(); }

    // A fresh token pair for the account (created when needed) from `norv-share-server token`.
    Tokens token(const QString& email, const QString& plan = QString()) const;

private:
    QTemporaryDir m_data;
    QProcess m_process;
    QString m_apiBase;
    QString m_origin;
};

// A private session bus with gnome-keyring unlocked on it; ends with the object.
class KeyringSession {
public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Empty when the session came up; otherwise why not.
    const QString& failure() const { return m_failure; }
    const QString& busAddress() const { return m_address; }

private:
    QTemporaryDir m_home;
    QProcess m_bus;
    QString m_address;
    QString m_failure;
};

// One user's machine for the CLI: a home and a data folder. Without a keyring session no session bus
// is reachable, so the CLI keeps its key in the data folder's key file.
class CliMachine {
public:
    explicit CliMachine(const KeyringSession* keyring = nullptr);

    QString dataDir() const { return m_root.path() + QStringLiteral("/data"); }

    // Runs norv-share-cli with the arguments and standard input; waits for it to end.
    ProcessResult run(const QStringList& args, const QByteArray& input = QByteArray()) const;
    // The same with standard input, output and error on a pseudo-terminal (output holds everything).
    // `typed` is typed on the terminal once the program has turned echo off (or after a few seconds).
    ProcessResult runOnTerminal(const QStringList& args, const QByteArray& typed = QByteArray()) const;
    // `login --with-token` for the tokens' service, both tokens on standard input; fails the test when
    // refused.
    void login(const Tokens& tokens) const;
    // `records --json`.
    QJsonObject records() const;

    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_root;
    const KeyringSession* m_keyring;
};

// An HTTP answer of the stand-in's share pages.
struct PageAnswer {
    int status = 0;
    QByteArray body;
    QMap<QString, QString> headers; // lower-case names
};
// GET, or POST of a form when `form` is given; redirects are not followed.
PageAnswer fetchPage(const QString& url, const std::optional<QMap<QString, QString>>& form = std::nullopt);

// Every file under a folder, recursively, with its bytes.
QMap<QString, QByteArray> filesUnder(const QString& folder);

// Random bytes for test files.
QByteArray randomBytes(int size);

// A file of the given bytes in a folder; returns its path.
QString writeFile(const QString& folder, const QString& name, const QByteArray& bytes);

} // namespace norv::test
