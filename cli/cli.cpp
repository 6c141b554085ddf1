#include "cli/cli.h"

#include "cli/endpoints.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "core/content.h"
#include "core/error.h"
#include "core/mime.h"
#include "core/text.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdio>
#include <functional>
#include <csignal>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace norv::cli {

namespace {

using core::NorvShareError;

constexpr char kProgram[] = "norv-share-cli";

// ---- output ---------------------------------------------------------------------------------

void writeLine(std::FILE* stream, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}
void out(const QString& line) {
    writeLine(stdout, line);
}
void err(const QString& line) {
    writeLine(stderr, line);
}

// JSON escapes C0 controls itself; DEL, C1 controls and bidirectional formatting characters from the
// service are escaped too, so that the JSON text is safe on a terminal as well.
QString compact(const QJsonObject& object) {
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (core::isControlCharacter(c.unicode()))
            out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Text that came from the service (or from a file) on a terminal line: controls escaped.
QString shown(const QString& text) {
    return core::escapeControls(text);
}

QJsonObject errorJson(const NorvShareError& e) {
    QJsonObject o{{QStringLiteral("code"), e.code()},
                  {QStringLiteral("message"), e.message()},
                  {QStringLiteral("retryable"), e.retryable()}};
    if (e.status() != 0) o.insert(QStringLiteral("status"), e.status());
    if (e.serverCode()) o.insert(QStringLiteral("serviceCode"), *e.serverCode());
    if (e.details() && !e.details()->isEmpty()) {
        QJsonObject details;
        for (auto it = e.details()->cbegin(); it != e.details()->cend(); ++it)
            details.insert(it.key(), it.value());
        o.insert(QStringLiteral("details"), details);
    }
    return o;
}

// Warnings and errors of the share core, one line each. The core never puts secrets into fields.
core::ShareLogger stderrLogger() {
    const core::ShareLogger::Sink sink = [](const QString& event, const QVariantMap& fields) {
        QStringList parts;
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            parts.append(it.key() + QLatin1Char('=') + shown(it.value().toString()));
        err(QStringLiteral("[norv-share] ") + shown(event) +
            (parts.isEmpty() ? QString() : QStringLiteral(": ") + parts.join(QStringLiteral(", "))));
    };
    core::ShareLogger logger;
    logger.warn = sink;
    logger.error = sink;
    return logger;
}

bool stderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}
bool stdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

QByteArray readStandardInput() {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("cannot read standard input"), 0,
                             false);
    return in.readAll();
}

// Standard input read with echo off when it is a terminal, so that a token or password typed or
// pasted there does not stay on the screen. The terminal's settings come back at the end, and on
// Ctrl-C or a termination signal too.
termios g_savedTerminal{};
volatile std::sig_atomic_t g_echoOff = 0;

extern "C" void restoreTerminalAndExit(int signal) {
    if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

QByteArray readSecretInput() {
    if (!stdinIsTerminal() || ::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return readStandardInput();
    termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    const auto previousInt = std::signal(SIGINT, restoreTerminalAndExit);
    const auto previousTerm = std::signal(SIGTERM, restoreTerminalAndExit);
    g_echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    struct Restore {
        void (*previousInt)(int);
        void (*previousTerm)(int);
        ~Restore() {
            if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
            g_echoOff = 0;
            std::signal(SIGINT, previousInt);
            std::signal(SIGTERM, previousTerm);
        }
    } restore{previousInt, previousTerm};
    return readStandardInput();
}

// ---- commands and their options ---------------------------------------------------------------

// Bad usage: reported with a pointer to the command's help, exit status 2.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

namespace opt {
const QString help = QStringLiteral("help");
const QString apiBase = QStringLiteral("api-base");
const QString json = QStringLiteral("json");
const QString text = QStringLiteral("text");
const QString url = QStringLiteral("url");
const QString title = QStringLiteral("title");
const QString expiresIn = QStringLiteral("expires-in");
const QString password = QStringLiteral("password");
const QString passwordStdin = QStringLiteral("password-stdin");
const QString withToken = QStringLiteral("with-token");
const QString refreshToken = QStringLiteral("refresh-token");
} // namespace opt

struct CommandSpec {
    QString name;
    QString arguments; // after "[options]" in the usage line
    QString summary;
    QString description;
    QList<QCommandLineOption> options;
    bool takesFiles = false;
};

QCommandLineOption helpOption() {
    return QCommandLineOption({QStringLiteral("h"), opt::help}, QStringLiteral("Show this help."));
}
QCommandLineOption apiBaseOption() {
    return QCommandLineOption(opt::apiBase,
                              QStringLiteral("API base of the service (default: $%1, else the build's: %2). "
                                             "Share pages, console and token refresh follow its origin.")
                                  .arg(QLatin1String(kApiBaseEnv), core::defaultApiBase()),
                              QStringLiteral("URL"));
}
QCommandLineOption jsonOption(const QString& what) {
    return QCommandLineOption(opt::json,
                              QStringLiteral("Print %1 as JSON; a failure as {\"error\": {...}}.").arg(what));
}

const QList<CommandSpec>& commands() {
    static const QList<CommandSpec> list{
        {QStringLiteral("send"),
         QStringLiteral("[FILE...]"),
         QStringLiteral("Publish one share and print its short URL."),
         QStringLiteral(
             "Publishes a text, a link, files or a mix of them as one share. Without a sign-in the\n"
             "share is anonymous (24 hours, at most 5 active per address). Files are streamed from\n"
             "disk; several files, or a file of a type the service does not take, go as one ZIP."),
         {QCommandLineOption(opt::text, QStringLiteral("Body text."), QStringLiteral("T")),
          QCommandLineOption(opt::url, QStringLiteral("A link to share."), QStringLiteral("U")),
          QCommandLineOption(opt::title, QStringLiteral("Title."), QStringLiteral("T")),
          QCommandLineOption(opt::expiresIn, QStringLiteral("Retention in seconds (signed in only)."),
                             QStringLiteral("SECONDS")),
          QCommandLineOption(opt::password,
                             QStringLiteral("Access password (signed in only). Visible to other local users "
                                            "in the process list: prefer --password-stdin."),
                             QStringLiteral("P")),
          QCommandLineOption(
              opt::passwordStdin,
              QStringLiteral("Read the access password from the first line of standard input.")),
          apiBaseOption(), jsonOption(QStringLiteral("the publish result")), helpOption()},
         true},
        {QStringLiteral("records"),
         QString(),
         QStringLiteral("List the local records of the current account, newest first."),
         QStringLiteral("Lists this machine's records of published shares that the current account may see:\n"
                        "the anonymous ones and, when signed in, the account's own. One line per record:\n"
                        "short URL, kind, scope, claim state, expiry (UTC) and title, separated by tabs."),
         {jsonOption(QStringLiteral("{subject, records}")), helpOption()}},
        {QStringLiteral("claim"),
         QString(),
         QStringLiteral("Claim this machine's anonymous shares for the signed-in account."),
         QStringLiteral("Sends the claim tokens of the anonymous records to the service, which moves those\n"
                        "shares to the signed-in account, and prints the counts. Refused claims are final;\n"
                        "claims that got no answer are retried by a later run, with a growing wait."),
         {apiBaseOption(), jsonOption(QStringLiteral("the claim report")), helpOption()}},
        {QStringLiteral("login"),
         QString(),
         QStringLiteral("Sign in with an access token read from standard input."),
         QStringLiteral(
             "Reads the access token from the first line of standard input and, optionally, the\n"
             "refresh token from the second, and stores them sealed in the data folder, where the\n"
             "desktop app finds them too. The tokens belong to the service of the API base: other\n"
             "services are never sent them."),
         {QCommandLineOption(opt::withToken,
                             QStringLiteral("Read the tokens from standard input (required).")),
          QCommandLineOption(
              opt::refreshToken,
              QStringLiteral("Refresh token. Visible to other local users in the process list: "
                             "prefer the second line of standard input."),
              QStringLiteral("R")),
          QCommandLineOption(opt::expiresIn,
                             QStringLiteral("Lifetime of the access token in seconds; 0 or absent: unknown."),
                             QStringLiteral("S")),
          apiBaseOption(), helpOption()}},
        {QStringLiteral("logout"),
         QString(),
         QStringLiteral("Sign out: delete the stored tokens."),
         QStringLiteral("Deletes the stored token set. Local records stay."),
         {helpOption()}},
        {QStringLiteral("me"),
         QString(),
         QStringLiteral("Show the signed-in account's plan and usage."),
         QStringLiteral("Asks the service for the account's plan, its limits and its usage."),
         {apiBaseOption(), jsonOption(QStringLiteral("the service's answer")), helpOption()}},
    };
    return list;
}

const CommandSpec* findCommand(const QString& name) {
    for (const CommandSpec& spec : commands())
        if (spec.name == name) return &spec;
    return nullptr;
}

QString generalHelp() {
    QString text = QStringLiteral("Usage: %1 <command> [options]\n\n"
                                  "The headless front end of Norv Share.\n\nCommands:\n")
                       .arg(QLatin1String(kProgram));
    for (const CommandSpec& spec : commands())
        text += QStringLiteral("  %1%2\n").arg(spec.name, -10).arg(spec.summary);
    text += QStringLiteral("\nRun '%1 <command> --help' for a command's options.\n"
                           "Exit status: 0 success, 1 refused or failed, 2 bad usage.")
                .arg(QLatin1String(kProgram));
    return text;
}

QString commandHelp(const CommandSpec& spec, const QCommandLineParser& parser) {
    QString text = QStringLiteral("Usage: %1 %2 [options]").arg(QLatin1String(kProgram), spec.name);
    if (!spec.arguments.isEmpty()) text += QLatin1Char(' ') + spec.arguments;
    text += QStringLiteral("\n\n") + spec.description + QStringLiteral("\n\n");
    // The parser's own text lists the options; its first lines describe a program, not a command.
    const QString generated = parser.helpText();
    const qsizetype at = generated.indexOf(QStringLiteral("Options:"));
    if (at >= 0) text += generated.mid(at).trimmed();
    return text;
}

// ---- parsed invocations -----------------------------------------------------------------------

struct Parsed {
    const CommandSpec* spec = nullptr;
    QCommandLineParser* parser = nullptr;

    // Options the command line gave; asking the parser about options a command lacks is an error.
    bool isSet(const QString& name) const { return parser->optionNames().contains(name); }
    // A value option given at most once.
    std::optional<QString> single(const QString& name) const {
        if (!isSet(name)) return std::nullopt;
        const QStringList values = parser->values(name);
        if (values.size() > 1) throw UsageError(QStringLiteral("--%1 was given more than once").arg(name));
        return values.first();
    }
    bool json() const { return isSet(opt::json); }
    // For the commands that talk to the service.
    Endpoints endpoints() const {
        try {
            return endpointsFor(chosenApiBase(single(opt::apiBase)));
        } catch (const std::invalid_argument& e) {
            throw UsageError(QString::fromStdString(e.what()));
        }
    }
};

// Seconds as a number from 0 (`allowZero`, for "unknown") or 1 to `maximum`; anything else, 1e300
// included, is bad usage rather than something to clamp quietly.
double secondsOption(const QString& name, const QString& value, bool allowZero, double maximum) {
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0 || (!allowZero && seconds == 0) || seconds > maximum)
        throw UsageError(QStringLiteral("--%1 needs a number of seconds from %2 to %3, not \"%4\"")
                             .arg(name, allowZero ? QStringLiteral("0") : QStringLiteral("1"),
                                  core::jsonNumberText(maximum), value));
    return seconds;
}

// Retention: the longest any plan allows is a year; ten leave room without letting nonsense through.
constexpr double kMaxRetentionSeconds = 3650.0 * 86400;

// A stored sign-in of another service is not used here (nor sent): say so, since the command then
// runs signed out. Raises when the stored sign-in cannot be read.
QCoro::Task<> noteForeignSignIn(Session& session) {
    auto reading = session.auth().getTokens();
    const std::optional<core::AuthTokens> tokens = co_await reading;
    if (tokens && !session.auth().issuedHere(*tokens))
        err(QStringLiteral("note: the stored sign-in belongs to %1, not to %2; it is not used here")
                .arg(shown(tokens->origin.value_or(session.auth().options().legacyOrigin)),
                     shown(session.auth().options().origin)));
}

// ---- send -------------------------------------------------------------------------------------

struct SendArgs {
    std::optional<QString> text;
    std::optional<QString> url;
    std::optional<QString> title;
    std::optional<double> expiresIn;
    std::optional<QString> password;
    bool passwordFromStdin = false;
    QStringList files;
    bool json = false;
    Endpoints endpoints;
};

SendArgs parseSend(const Parsed& p) {
    SendArgs a;
    a.text = p.single(opt::text);
    a.url = p.single(opt::url);
    a.title = p.single(opt::title);
    if (const auto value = p.single(opt::expiresIn))
        a.expiresIn = secondsOption(opt::expiresIn, *value, false, kMaxRetentionSeconds);
    a.password = p.single(opt::password);
    a.passwordFromStdin = p.isSet(opt::passwordStdin);
    if (a.password && a.passwordFromStdin)
        throw UsageError(QStringLiteral("--password and --password-stdin exclude each other"));
    a.files = p.parser->positionalArguments();
    if (!a.text && !a.url && a.files.isEmpty())
        throw UsageError(QStringLiteral("nothing to share: give --text, --url or files"));
    a.json = p.json();
    a.endpoints = p.endpoints();
    return a;
}

QCoro::Task<int> sendCommand(SendArgs a) {
    core::ShareInput input;
    input.text = a.text;
    input.url = a.url;
    input.title = a.title;
    input.expiresIn = a.expiresIn;
    if (a.passwordFromStdin) {
        const QString line = QString::fromUtf8(readSecretInput()).section(QLatin1Char('\n'), 0, 0);
        input.password = line.endsWith(QLatin1Char('\r')) ? line.chopped(1) : line;
    } else {
        input.password = a.password;
    }
    // Every file is checked before anything is sent; none is read whole.
    for (const QString& path : a.files) {
        const QString name = QFileInfo(path).fileName();
        const QString mime = core::resolveMime(name, QString());
        core::FileInput file;
        file.name = name;
        file.mime = mime;
        file.data = core::Content(core::UploadSourcePtr(core::FileSource::open(path, mime, name)));
        input.files.push_back(std::move(file));
    }

    auto opening = Session::open(SessionOptions{a.endpoints, true, true, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    core::NorvShareClient& client = session->client();

    // An anonymous share cannot carry a password: the service would publish it unprotected.
    if (input.password) {
        auto checking = session->auth().isLoggedIn();
        if (!co_await checking)
            throw NorvShareError(
                QStringLiteral("invalid_request"),
                QStringLiteral("a password needs a signed-in account: anonymous shares cannot be "
                               "protected (run '%1 login --with-token' first)")
                    .arg(QLatin1String(kProgram)),
                0, false);
    }

    auto noting = noteForeignSignIn(*session);
    co_await noting;
    auto preparing = client.prepareForAccount(input);
    core::PreparedShare prepared = co_await preparing;
    for (const QString& warning : prepared.warnings)
        err(QStringLiteral("warning: ") + shown(warning));

    ProgressBar bar(stderr, stderrIsTerminal());
    core::SendOptions options;
    options.allowAnonymous = true;
    options.queueOnFailure = false;
    options.onProgress = [&bar](const core::PublishProgress& progress) { bar.update(progress); };
    auto sending = client.sendPrepared(std::move(prepared), options);
    const core::PublishResult result = co_await sending;
    bar.finish();
    out(a.json ? compact(result.toJson()) : shown(result.shortUrl));
    co_return kExitOk;
}

// ---- records ----------------------------------------------------------------------------------

QString utcText(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

QCoro::Task<int> recordsCommand(bool json) {
    // Listing stays local: the stored token is read for its account, never renewed.
    auto opening = Session::open(SessionOptions{endpointsFor(std::nullopt), true, false, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto listing = session->client().listLocalRecordsForCurrentAccount();
    const core::AccountRecords records = co_await listing;
    if (json) {
        QJsonArray list;
        for (const core::LocalShareRecord& record : records.records) {
            QJsonObject o = record.toJson();
            o.remove(QStringLiteral("claimToken"));
            list.append(o);
        }
        out(compact(QJsonObject{{QStringLiteral("subject"), records.subject ? QJsonValue(*records.subject)
                                                                            : QJsonValue(QJsonValue::Null)},
                                {QStringLiteral("records"), list}}));
        co_return kExitOk;
    }
    for (const core::LocalShareRecord& record : records.records) {
        QString title = record.title.value_or(QString());
        title.replace(QLatin1Char('\t'), QLatin1Char(' '));
        title.replace(QLatin1Char('\n'), QLatin1Char(' '));
        title.replace(QLatin1Char('\r'), QLatin1Char(' '));
        QStringList columns{record.shortUrl, record.kind, record.scope, record.claimState,
                            utcText(record.expiresAt), title};
        for (QString& column : columns)
            column = shown(column);
        out(columns.join(QLatin1Char('\t')));
    }
    co_return kExitOk;
}

// ---- claim ------------------------------------------------------------------------------------

QCoro::Task<int> claimCommand(bool json, Endpoints endpoints) {
    auto opening = Session::open(SessionOptions{endpoints, true, true, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto noting = noteForeignSignIn(*session);
    co_await noting;
    auto claiming = session->client().bindAnonymous();
    const core::BindLocalReport report = co_await claiming;
    if (json) {
        out(compact(report.toJson()));
    } else {
        QString line = QStringLiteral("attempted %1, bound %2, failed %3")
                           .arg(report.attempted)
                           .arg(report.bound)
                           .arg(report.failed);
        if (report.reason) line += QStringLiteral(" (%1)").arg(shown(*report.reason));
        out(line);
    }
    if (report.reason == QLatin1String("not_logged_in")) {
        err(QStringLiteral("not signed in: run '%1 login --with-token' first").arg(QLatin1String(kProgram)));
        co_return kExitFailed;
    }
    co_return kExitOk;
}

// ---- login, logout ----------------------------------------------------------------------------

struct LoginArgs {
    std::optional<QString> refreshToken;
    double expiresIn = 0;
    Endpoints endpoints;
};

LoginArgs parseLogin(const Parsed& p) {
    if (!p.isSet(opt::withToken))
        throw UsageError(
            QStringLiteral("the CLI signs in only with --with-token (a token on standard input); "
                           "browser sign-in belongs to the desktop app"));
    LoginArgs a;
    a.refreshToken = p.single(opt::refreshToken);
    if (const auto value = p.single(opt::expiresIn))
        a.expiresIn = secondsOption(opt::expiresIn, *value, true, core::kMaxTokenLifetimeSeconds);
    a.endpoints = p.endpoints();
    return a;
}

bool hasWhiteSpace(const QString& text) {
    for (const QChar c : text)
        if (c.isSpace() || c.category() == QChar::Other_Control) return true;
    return false;
}

QCoro::Task<int> loginCommand(LoginArgs a) {
    if (stdinIsTerminal())
        err(QStringLiteral(
            "Paste the access token (and the refresh token on a second line), then press Ctrl-D:"));
    QStringList lines;
    for (const QString& line : QString::fromUtf8(readSecretInput()).split(QLatin1Char('\n'))) {
        const QString token = line.trimmed();
        if (!token.isEmpty()) lines.append(token);
    }
    if (lines.isEmpty())
        throw NorvShareError(QStringLiteral("invalid_request"), QStringLiteral("The token must not be empty"),
                             0, false);
    if (lines.size() > 2)
        throw NorvShareError(
            QStringLiteral("invalid_request"),
            QStringLiteral("standard input holds more than an access token and a refresh token"), 0, false);
    if (lines.size() == 2 && a.refreshToken)
        throw UsageError(
            QStringLiteral("the refresh token came both on standard input and with --refresh-token"));

    core::AuthTokens tokens;
    tokens.accessToken = lines[0];
    const QString refresh = a.refreshToken ? a.refreshToken->trimmed() : lines.value(1);
    if (!refresh.isEmpty()) tokens.refreshToken = refresh;
    for (const QString& token : {tokens.accessToken, refresh})
        if (hasWhiteSpace(token))
            throw NorvShareError(QStringLiteral("invalid_request"),
                                 QStringLiteral("a token is one word without spaces or control characters"),
                                 0, false);
    if (a.expiresIn > 0)
        tokens.expiresAt = core::systemNowMs() + static_cast<std::int64_t>(std::llround(a.expiresIn * 1000));

    // The set is stamped with the origin of the API base: sessions for other services never send it.
    auto opening = Session::open(SessionOptions{a.endpoints, true, false, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto storing = session->auth().setTokens(tokens);
    co_await storing;
    const std::optional<QString> subject = core::tokenSubject(tokens.accessToken);
    out(subject ? QStringLiteral("signed in as account %1").arg(shown(*subject)) : QStringLiteral("signed in"));
    co_return kExitOk;
}

QCoro::Task<int> logoutCommand() {
    auto opening = Session::open(SessionOptions{endpointsFor(std::nullopt), false, false, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto clearing = session->auth().clear();
    co_await clearing;
    out(QStringLiteral("signed out"));
    co_return kExitOk;
}

// ---- me ---------------------------------------------------------------------------------------

QCoro::Task<int> meCommand(bool json, Endpoints endpoints) {
    auto opening = Session::open(SessionOptions{endpoints, true, true, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto noting = noteForeignSignIn(*session);
    co_await noting;
    auto asking = session->client().getAccount();
    const core::MeResponse me = co_await asking;
    if (json) {
        out(compact(me.raw));
        co_return kExitOk;
    }
    const QString email = me.raw.value(QStringLiteral("email")).toString();
    if (!email.isEmpty()) out(QStringLiteral("account: %1").arg(shown(email)));
    out(QStringLiteral("plan: %1%2")
            .arg(shown(me.plan), me.planName ? QStringLiteral(" (%1)").arg(shown(*me.planName)) : QString()));
    for (auto it = me.usage.cbegin(); it != me.usage.cend(); ++it)
        out(QStringLiteral("%1: %2 of %3")
                .arg(shown(it.key()))
                .arg(it.value().used)
                .arg(it.value().limit ? QString::number(*it.value().limit) : QStringLiteral("unlimited")));
    co_return kExitOk;
}

// ---- running ----------------------------------------------------------------------------------

using Command = std::function<QCoro::Task<int>()>;

void reportUsage(const QString& command, const QString& text) {
    const QString who =
        command.isEmpty() ? QLatin1String(kProgram) : QLatin1String(kProgram) + QLatin1Char(' ') + command;
    err(QStringLiteral("%1: %2").arg(who, text));
    err(QStringLiteral("Try '%1 --help'.").arg(who));
}

int reportFailure(const NorvShareError& e, bool json) {
    if (e.code() == core::kSignInUnreadableCode) {
        err(QStringLiteral("the stored sign-in cannot be read (%1); nothing was sent. Run '%2 logout' to "
                           "clear it, then sign in again.")
                .arg(shown(e.message()), QLatin1String(kProgram)));
        if (json) out(compact(QJsonObject{{QStringLiteral("error"), errorJson(e)}}));
        return kExitFailed;
    }
    err(shown(e.message().isEmpty() ? e.code() : e.message()));
    if (json) out(compact(QJsonObject{{QStringLiteral("error"), errorJson(e)}}));
    return kExitFailed;
}

QCoro::Task<> settle(Command command, QString name, bool json, int* status, bool* done, QEventLoop* loop) {
    try {
        auto task = command();
        *status = co_await task;
    } catch (const UsageError& e) {
        reportUsage(name, e.text());
        *status = kExitUsage;
    } catch (...) {
        *status = reportFailure(core::toError(std::current_exception()), json);
    }
    *done = true;
    loop->quit();
}

int runCommand(Command command, const QString& name, bool json) {
    QEventLoop loop;
    int status = kExitFailed;
    bool done = false;
    settle(std::move(command), name, json, &status, &done, &loop);
    if (!done) loop.exec();
    return status;
}

// Validates the parsed options and returns the work to do; throws UsageError.
Command commandFor(const Parsed& p) {
    const QString& name = p.spec->name;
    if (!p.spec->takesFiles && !p.parser->positionalArguments().isEmpty())
        throw UsageError(
            QStringLiteral("unexpected argument \"%1\"").arg(p.parser->positionalArguments().first()));
    if (name == QLatin1String("send")) {
        SendArgs a = parseSend(p);
        return [a] { return sendCommand(a); };
    }
    if (name == QLatin1String("records")) {
        const bool json = p.json();
        return [json] { return recordsCommand(json); };
    }
    if (name == QLatin1String("claim")) {
        const bool json = p.json();
        const Endpoints endpoints = p.endpoints();
        return [json, endpoints] { return claimCommand(json, endpoints); };
    }
    if (name == QLatin1String("login")) {
        const LoginArgs a = parseLogin(p);
        return [a] { return loginCommand(a); };
    }
    if (name == QLatin1String("logout")) return [] { return logoutCommand(); };
    if (name == QLatin1String("me")) {
        const bool json = p.json();
        const Endpoints endpoints = p.endpoints();
        return [json, endpoints] { return meCommand(json, endpoints); };
    }
    throw UsageError(QStringLiteral("unknown command \"%1\"").arg(name));
}

} // namespace

int run(const QStringList& arguments) {
    const QStringList args = arguments.mid(1);
    if (args.isEmpty()) {
        reportUsage(QString(), QStringLiteral("no command given"));
        return kExitUsage;
    }
    const QString& first = args.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        if (first == QLatin1String("help") && args.size() > 1) {
            // "help <command>" is "<command> --help".
            return run(QStringList{arguments.first(), args[1], QStringLiteral("--help")});
        }
        out(generalHelp());
        return kExitOk;
    }
    if (first == QLatin1String("--version")) {
        out(QStringLiteral("%1 %2").arg(QLatin1String(kProgram), QLatin1String(NORV_VERSION)));
        return kExitOk;
    }
    const CommandSpec* spec = findCommand(first);
    if (!spec) {
        reportUsage(QString(), first.startsWith(QLatin1Char('-'))
                                   ? QStringLiteral("unknown option \"%1\"; a command comes first").arg(first)
                                   : QStringLiteral("unknown command \"%1\"").arg(first));
        return kExitUsage;
    }

    QCommandLineParser parser;
    parser.addOptions(spec->options);
    if (spec->takesFiles)
        parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Files to share."),
                                     QStringLiteral("[FILE...]"));
    if (!parser.parse(QStringList{arguments.first()} + args.mid(1))) {
        reportUsage(spec->name, parser.errorText());
        return kExitUsage;
    }
    if (parser.isSet(opt::help)) {
        out(commandHelp(*spec, parser));
        return kExitOk;
    }
    const Parsed parsed{spec, &parser};
    Command command;
    bool json = false;
    try {
        json = parsed.json();
        command = commandFor(parsed);
    } catch (const UsageError& e) {
        reportUsage(spec->name, e.text());
        return kExitUsage;
    }
    return runCommand(std::move(command), spec->name, json);
}

} // namespace norv::cli
