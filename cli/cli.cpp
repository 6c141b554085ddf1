#include "cli/cli.h"

#include "cli/endpoints.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "app/settings.h"
#include "core/content.h"
#include "core/data_dir.h"
#include "core/error.h"
#include "core/ids.h"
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
const QString queueOnFailure = QStringLiteral("queue-on-failure");
const QString all = QStringLiteral("all");
const QString yes = QStringLiteral("yes");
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
          QCommandLineOption(opt::queueOnFailure,
                             QStringLiteral("When the publication fails, put the draft into the offline queue "
                                            "(shared with the desktop app) for a later 'queue replay'.")),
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
        {QStringLiteral("queue list"),
         QString(),
         QStringLiteral("List the drafts of the offline queue, oldest first."),
         QStringLiteral("Lists the offline queue that this program shares with the desktop app. One line per\n"
                        "draft: id, queued (UTC), failed attempts, next attempt (UTC, or \"due\"), what it is\n"
                        "and the last error, separated by tabs. Passwords are never shown."),
         {jsonOption(QStringLiteral("{entries}")), helpOption()}},
        {QStringLiteral("queue replay"),
         QString(),
         QStringLiteral("Publish the due drafts of the offline queue (needs a sign-in)."),
         QStringLiteral("Publishes the drafts whose next attempt is due, one after another, as the signed-in\n"
                        "account. A published draft leaves the queue and gets a local record; a failed one\n"
                        "stays and waits 5 minutes, 15 minutes, 1 hour, then 6 hours before it is due again.\n"
                        "Only one replay runs at a time, here or in the desktop app."),
         {QCommandLineOption(opt::all, QStringLiteral("Every draft, due or not (the desktop app's \"Retry all\").")),
          apiBaseOption(), jsonOption(QStringLiteral("the counts and each outcome")), helpOption()}},
        {QStringLiteral("queue remove"),
         QStringLiteral("ID"),
         QStringLiteral("Remove one draft from the offline queue."),
         QStringLiteral("Removes the draft with this id (the first column of 'queue list')."),
         {helpOption()}},
        {QStringLiteral("queue clear"),
         QString(),
         QStringLiteral("Remove every draft from the offline queue."),
         QStringLiteral("Removes every draft of the offline queue, the desktop app's included. Asks first on a\n"
                        "terminal; without one, --yes is required."),
         {QCommandLineOption(opt::yes, QStringLiteral("Do not ask.")), helpOption()}},
        {QStringLiteral("config"),
         QString(),
         QStringLiteral("Show the service addresses in use and where each comes from."),
         QStringLiteral("Shows the data folder and the service addresses this program uses, each with its\n"
                        "source: flag (--api-base), environment (NORV_SHARE_API_BASE), settings (the desktop\n"
                        "app's stored settings) or default (the build's)."),
         {apiBaseOption(), jsonOption(QStringLiteral("the addresses and their sources")), helpOption()}},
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
        text += QStringLiteral("  %1%2\n").arg(spec.name, -14).arg(spec.summary);
    text += QStringLiteral("\nRun '%1 <command> --help' for a command's options.\n"
                           "Exit status: 0 success, 1 refused or failed, 2 bad usage.")
                .arg(QLatin1String(kProgram));
    return text;
}

QString queueHelp() {
    QString text = QStringLiteral("Usage: %1 queue <subcommand> [options]\n\n"
                                  "The offline queue, shared with the desktop app: drafts whose publication failed\n"
                                  "(see 'send --queue-on-failure'), kept with their files' paths, replayed later.\n\n"
                                  "Subcommands:\n")
                       .arg(QLatin1String(kProgram));
    for (const CommandSpec& spec : commands())
        if (spec.name.startsWith(QLatin1String("queue ")))
            text += QStringLiteral("  %1%2\n").arg(spec.name.mid(6), -8).arg(spec.summary);
    text += QStringLiteral("\nRun '%1 queue <subcommand> --help' for its options.").arg(QLatin1String(kProgram));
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
    // For the commands that talk to the service: the addresses of --api-base or the environment;
    // nothing leaves the choice to the stored settings, read once the data folder is open.
    std::optional<Addresses> chosen() const {
        try {
            return chosenAddresses(single(opt::apiBase));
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
    bool queueOnFailure = false;
    std::optional<Addresses> chosen;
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
    a.queueOnFailure = p.isSet(opt::queueOnFailure);
    a.chosen = p.chosen();
    return a;
}

std::optional<QString> passwordOf(const core::ShareInput& input) {
    return input.password && !input.password->isEmpty() ? input.password : std::nullopt;
}

// The publication itself, from the sign-in check to the service's answer. Every failure here is one
// the draft may be queued for.
QCoro::Task<core::PublishResult> publishInput(Session& session, core::ShareInput input) {
    core::NorvShareClient& client = session.client();
    // An anonymous share cannot carry a password: the service would publish it unprotected.
    if (input.password) {
        auto checking = session.auth().isLoggedIn();
        if (!co_await checking)
            throw NorvShareError(
                QStringLiteral("invalid_request"),
                QStringLiteral("a password needs a signed-in account: anonymous shares cannot be "
                               "protected (run '%1 login --with-token' first)")
                    .arg(QLatin1String(kProgram)),
                0, false);
    }

    auto noting = noteForeignSignIn(session);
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
    co_return result;
}

// What the offline queue keeps of a send: the files by absolute path (a replay may run from another
// folder, or in the desktop app), the password sealed by the queue. A draft made signed out keeps the
// one day an anonymous share would have had, as the desktop app's compose page does.
app::ShareDraft draftOf(const SendArgs& a, const std::optional<QString>& password, bool signedIn) {
    app::ShareDraft draft;
    draft.clientShareId = core::newUuid();
    draft.createdAt = core::systemNowMs();
    const auto nonEmpty = [](const std::optional<QString>& v) { return v && !v->isEmpty() ? v : std::nullopt; };
    draft.text = nonEmpty(a.text);
    draft.url = nonEmpty(a.url);
    draft.title = nonEmpty(a.title);
    if (a.expiresIn)
        draft.expiresIn = static_cast<std::int64_t>(std::llround(*a.expiresIn));
    else if (!signedIn)
        draft.expiresIn = app::ANON_EXPIRES_IN;
    draft.password = password;
    for (const QString& path : a.files) {
        const QFileInfo info(path);
        app::QueuedFileRef ref;
        ref.path = info.absoluteFilePath();
        ref.name = info.fileName();
        ref.size = info.size();
        ref.mime = core::resolveMime(ref.name, QString());
        draft.files.append(ref);
    }
    return draft;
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

    auto opening = Session::open(SessionOptions{a.chosen, true, true, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;

    const std::optional<QString> password = passwordOf(input);
    std::optional<NorvShareError> failure;
    try {
        auto publishing = publishInput(*session, std::move(input));
        const core::PublishResult result = co_await publishing;
        out(a.json ? compact(result.toJson()) : shown(result.shortUrl));
        co_return kExitOk;
    } catch (...) {
        if (!a.queueOnFailure) throw;
        failure = core::toError(std::current_exception());
    }

    // The draft goes into the desktop app's offline queue, as its compose page would put it there.
    bool signedIn = false;
    try {
        auto checking = session->auth().isLoggedIn();
        signedIn = co_await checking;
    } catch (const NorvShareError&) {
        signedIn = false;
    }
    NorvShareError reported = *failure;
    std::optional<app::QueuedEntry> queued;
    std::optional<QString> notQueued;
    try {
        queued = session->queue().enqueueQueued(draftOf(a, password, signedIn),
                                                failure->message().isEmpty() ? std::nullopt
                                                                             : std::optional<QString>(failure->message()));
    } catch (...) {
        notQueued = core::toError(std::current_exception()).message();
    }
    reported.setDetail(QStringLiteral("queued"), queued ? QStringLiteral("true") : QStringLiteral("false"));
    err(shown(reported.message().isEmpty() ? reported.code() : reported.message()));
    if (queued)
        err(QStringLiteral("queued in the offline queue as %1: 'norv-share-cli queue replay' (or the desktop app) "
                           "publishes it later, signed in")
                .arg(queued->clientShareId));
    else
        err(QStringLiteral("not queued: %1").arg(shown(notQueued.value_or(QString()))));
    if (a.json) {
        QJsonObject answer{{QStringLiteral("error"), errorJson(reported)}};
        if (queued) answer.insert(QStringLiteral("queued"), QJsonObject{{QStringLiteral("clientShareId"), queued->clientShareId}});
        out(compact(answer));
    }
    co_return kExitFailed;
}

// ---- records ----------------------------------------------------------------------------------

QString utcText(std::int64_t ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

QCoro::Task<int> recordsCommand(bool json) {
    // Listing stays local: the stored token is read for its account, never renewed.
    auto opening = Session::open(SessionOptions{std::nullopt, true, false, stderrLogger(), true});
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

QCoro::Task<int> claimCommand(bool json, std::optional<Addresses> chosen) {
    auto opening = Session::open(SessionOptions{chosen, true, true, stderrLogger()});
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
    std::optional<Addresses> chosen;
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
    a.chosen = p.chosen();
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
    auto opening = Session::open(SessionOptions{a.chosen, true, false, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto storing = session->auth().setTokens(tokens);
    co_await storing;
    const std::optional<QString> subject = core::tokenSubject(tokens.accessToken);
    out(subject ? QStringLiteral("signed in as account %1").arg(shown(*subject)) : QStringLiteral("signed in"));
    co_return kExitOk;
}

QCoro::Task<int> logoutCommand() {
    auto opening = Session::open(SessionOptions{std::nullopt, false, false, stderrLogger(), true});
    std::unique_ptr<Session> session = co_await opening;
    auto clearing = session->auth().clear();
    co_await clearing;
    out(QStringLiteral("signed out"));
    co_return kExitOk;
}

// ---- me ---------------------------------------------------------------------------------------

QCoro::Task<int> meCommand(bool json, std::optional<Addresses> chosen) {
    auto opening = Session::open(SessionOptions{chosen, true, true, stderrLogger()});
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

// ---- queue ------------------------------------------------------------------------------------

// One line that says which draft this is: its title, else the first line of its text, its link or
// its files.
QString draftSummary(const app::QueuedEntry& e) {
    if (e.title && !e.title->trimmed().isEmpty()) return e.title->trimmed();
    if (e.text && !e.text->trimmed().isEmpty()) return e.text->trimmed().section(QLatin1Char('\n'), 0, 0);
    if (e.url && !e.url->trimmed().isEmpty()) return e.url->trimmed();
    if (!e.files.isEmpty())
        return e.files.size() == 1 ? e.files.first().name
                                   : QStringLiteral("%1 (+%2 files)").arg(e.files.first().name).arg(e.files.size() - 1);
    return QStringLiteral("(empty draft)");
}

QString oneLine(QString text) {
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return shown(text);
}

// An entry as `queue list --json` shows it: everything but the password, of which only its presence.
QJsonObject listedEntry(const app::QueuedEntry& e, std::int64_t now) {
    QJsonObject o = app::OfflineQueue::entryToJson(e);
    o.remove(QStringLiteral("password"));
    o.insert(QStringLiteral("hasPassword"), e.storedPassword.has_value() && !e.storedPassword->isEmpty());
    o.insert(QStringLiteral("due"), e.nextAttemptAt <= now);
    return o;
}

QCoro::Task<int> queueListCommand(bool json) {
    // Listing opens no secret: passwords stay sealed and are not shown.
    auto opening = Session::open(SessionOptions{std::nullopt, false, false, stderrLogger(), true});
    std::unique_ptr<Session> session = co_await opening;
    const QList<app::QueuedEntry> entries = session->queue().listQueued();
    const std::int64_t now = core::systemNowMs();
    if (json) {
        QJsonArray list;
        for (const app::QueuedEntry& e : entries)
            list.append(listedEntry(e, now));
        out(compact(QJsonObject{{QStringLiteral("entries"), list}}));
        co_return kExitOk;
    }
    for (const app::QueuedEntry& e : entries) {
        const QString next = e.nextAttemptAt <= now ? QStringLiteral("due") : utcText(e.nextAttemptAt);
        out(QStringList{e.clientShareId, utcText(e.createdAt), QString::number(e.attempts), next,
                        oneLine(draftSummary(e)), oneLine(e.lastError.value_or(QString()))}
                .join(QLatin1Char('\t')));
    }
    co_return kExitOk;
}

// The token set is still stored (the user did not sign out in another program meanwhile). A plain
// look at the store: the replay asks this after a sign-in refusal, between two sends.
bool tokenSetStored(core::KeyValueStore& store) {
    try {
        return store.get(kAuthStoragePrefix + core::kAuthKey).has_value();
    } catch (const NorvShareError&) {
        return true;
    }
}

QCoro::Task<int> queueReplayCommand(bool all, bool json, std::optional<Addresses> chosen) {
    auto opening = Session::open(SessionOptions{chosen, true, true, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto noting = noteForeignSignIn(*session);
    co_await noting;
    // Drafts are published as the account, never anonymously: signed out, nothing is tried and no
    // entry is charged an attempt.
    auto checking = session->auth().isLoggedIn();
    if (!co_await checking)
        throw NorvShareError(QStringLiteral("AUTH_REQUIRED"),
                             QStringLiteral("not signed in: the offline queue is replayed as your account (run "
                                            "'%1 login --with-token' first); nothing was sent")
                                 .arg(QLatin1String(kProgram)),
                             0, false);

    app::OfflineQueue& queue = session->queue();
    QMap<QString, QString> summaries;
    for (const app::QueuedEntry& e : queue.listQueued())
        summaries.insert(e.clientShareId, oneLine(draftSummary(e)));

    const bool terminal = stderrIsTerminal();
    ProgressBar bar(stderr, terminal);
    QJsonArray published;
    QJsonArray failures;
    app::QueueFlushOptions options;
    options.force = all;
    options.onProgress = [&](const QString& id, int index, int total) {
        if (terminal) err(QStringLiteral("[%1/%2] %3").arg(index + 1).arg(total).arg(summaries.value(id, id)));
    };
    options.onPublishProgress = [&bar](const core::PublishProgress& progress) { bar.update(progress); };
    options.onPublished = [&](const app::QueuedEntry& entry, const core::PublishResult& result) {
        bar.finish();
        published.append(QJsonObject{{QStringLiteral("clientShareId"), entry.clientShareId},
                                     {QStringLiteral("result"), result.toJson()}});
        if (!json) out(QStringLiteral("published\t%1\t%2").arg(entry.clientShareId, shown(result.shortUrl)));
    };
    options.onFailed = [&](const app::QueuedEntry& entry, const QString& message) {
        bar.finish();
        failures.append(QJsonObject{{QStringLiteral("clientShareId"), entry.clientShareId},
                                    {QStringLiteral("message"), message}});
        if (!json) out(QStringLiteral("failed\t%1\t%2").arg(entry.clientShareId, oneLine(message)));
    };
    core::LocalKeyValueStore* store = session->store().get();
    options.signedOut = [store] { return !tokenSetStored(*store); };
    Session* replaying = session.get();
    auto flushing = queue.flushQueue(
        [replaying]() -> QCoro::Task<std::shared_ptr<core::NorvShareClient>> {
            // The session outlives the pass; the queue only borrows its client.
            co_return std::shared_ptr<core::NorvShareClient>(&replaying->client(), [](core::NorvShareClient*) {});
        },
        options);
    const app::QueueFlushResult result = co_await flushing;
    bar.finish();

    for (const QString& removal : result.removalErrors)
        err(QStringLiteral("published but still queued (the store refused its removal; remove it before the "
                           "next replay): %1")
                .arg(shown(removal)));
    if (json) {
        out(compact(QJsonObject{{QStringLiteral("attempted"), result.attempted},
                                {QStringLiteral("succeeded"), result.succeeded},
                                {QStringLiteral("failed"), result.failed},
                                {QStringLiteral("remaining"), result.remaining},
                                {QStringLiteral("published"), published},
                                {QStringLiteral("failures"), failures}}));
    } else {
        out(QStringLiteral("attempted %1, published %2, failed %3, remaining %4")
                .arg(result.attempted)
                .arg(result.succeeded)
                .arg(result.failed)
                .arg(result.remaining));
    }
    co_return result.failed == 0 && result.removalErrors.isEmpty() ? kExitOk : kExitFailed;
}

QCoro::Task<int> queueRemoveCommand(QString id) {
    auto opening = Session::open(SessionOptions{std::nullopt, false, false, stderrLogger(), true});
    std::unique_ptr<Session> session = co_await opening;
    if (!session->queue().removeQueued(id))
        throw NorvShareError(QStringLiteral("not_found"),
                             QStringLiteral("no queued draft has the id %1 (see '%2 queue list')")
                                 .arg(shown(id), QLatin1String(kProgram)),
                             0, false);
    out(QStringLiteral("removed %1").arg(shown(id)));
    co_return kExitOk;
}

QCoro::Task<int> queueClearCommand(bool yes) {
    auto opening = Session::open(SessionOptions{std::nullopt, false, false, stderrLogger(), true});
    std::unique_ptr<Session> session = co_await opening;
    app::OfflineQueue& queue = session->queue();
    const QList<app::QueuedEntry> entries = queue.listQueued();
    if (entries.isEmpty()) {
        out(QStringLiteral("the offline queue is empty"));
        co_return kExitOk;
    }
    if (!yes) {
        err(QStringLiteral("Remove all %1 drafts of the offline queue (the desktop app's too)? This cannot be "
                           "undone. [y/N] ")
                .arg(entries.size()));
        QFile in;
        QByteArray answer;
        if (in.open(stdin, QIODevice::ReadOnly)) answer = in.readLine(64).trimmed().toLower();
        if (answer != "y" && answer != "yes") {
            err(QStringLiteral("nothing was removed"));
            co_return kExitFailed;
        }
    }
    // Exactly the drafts that were counted: one queued meanwhile (by the desktop app, say) stays.
    const int removed = queue.removeEntries(entries);
    out(QStringLiteral("removed %1 drafts").arg(removed));
    co_return kExitOk;
}

// ---- config -----------------------------------------------------------------------------------

QCoro::Task<int> configCommand(bool json, std::optional<Addresses> chosen) {
    // Reads the stored settings only where they already are: looking creates no data folder.
    const QString dataDir = core::dataDirPath();
    std::unique_ptr<core::LocalKeyValueStore> store;
    if (QFileInfo::exists(dataDir + QLatin1Char('/') + QLatin1String(core::LocalKeyValueStore::kFileName)))
        store = std::make_unique<core::LocalKeyValueStore>(dataDir);
    const Addresses addresses = effectiveAddresses(chosen, store.get());
    const core::Endpoints& e = addresses.endpoints;
    struct Row {
        QString key;
        QString label;
        QString value;
        QString source;
    };
    const QList<Row> rows{{QStringLiteral("apiBase"), QStringLiteral("API base"), e.apiBase, addresses.apiBaseSource},
                          {QStringLiteral("sharePageBase"), QStringLiteral("share pages"), e.sharePageBase,
                           addresses.apiBaseSource},
                          {QStringLiteral("consoleBase"), QStringLiteral("console"), e.consoleBase,
                           addresses.apiBaseSource},
                          {QStringLiteral("refreshUrl"), QStringLiteral("token refresh"), e.refreshUrl,
                           addresses.refreshUrlSource}};
    if (json) {
        QJsonObject o{{QStringLiteral("dataDir"), dataDir}};
        for (const Row& row : rows)
            o.insert(row.key, QJsonObject{{QStringLiteral("value"), row.value}, {QStringLiteral("source"), row.source}});
        out(compact(o));
        co_return kExitOk;
    }
    out(QStringLiteral("data folder\t%1").arg(shown(dataDir)));
    for (const Row& row : rows)
        out(QStringLiteral("%1\t%2\t(%3)").arg(row.label, shown(row.value), row.source));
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
    if (!p.spec->takesFiles && p.spec->arguments.isEmpty() && !p.parser->positionalArguments().isEmpty())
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
        const std::optional<Addresses> chosen = p.chosen();
        return [json, chosen] { return claimCommand(json, chosen); };
    }
    if (name == QLatin1String("login")) {
        const LoginArgs a = parseLogin(p);
        return [a] { return loginCommand(a); };
    }
    if (name == QLatin1String("logout")) return [] { return logoutCommand(); };
    if (name == QLatin1String("queue list")) {
        const bool json = p.json();
        return [json] { return queueListCommand(json); };
    }
    if (name == QLatin1String("queue replay")) {
        const bool all = p.isSet(opt::all);
        const bool json = p.json();
        const std::optional<Addresses> chosen = p.chosen();
        return [all, json, chosen] { return queueReplayCommand(all, json, chosen); };
    }
    if (name == QLatin1String("queue remove")) {
        const QStringList ids = p.parser->positionalArguments();
        if (ids.size() != 1 || ids.first().trimmed().isEmpty())
            throw UsageError(QStringLiteral("queue remove takes exactly one ID (see 'queue list')"));
        const QString id = ids.first().trimmed();
        return [id] { return queueRemoveCommand(id); };
    }
    if (name == QLatin1String("queue clear")) {
        const bool yes = p.isSet(opt::yes);
        // Without a terminal nobody can answer the question: a script says --yes.
        if (!yes && !stdinIsTerminal())
            throw UsageError(QStringLiteral("queue clear asks first on a terminal; give --yes to clear without asking"));
        return [yes] { return queueClearCommand(yes); };
    }
    if (name == QLatin1String("config")) {
        const bool json = p.json();
        const std::optional<Addresses> chosen = p.chosen();
        return [json, chosen] { return configCommand(json, chosen); };
    }
    if (name == QLatin1String("me")) {
        const bool json = p.json();
        const std::optional<Addresses> chosen = p.chosen();
        return [json, chosen] { return meCommand(json, chosen); };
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
            return run(QStringList{arguments.first()} + args.mid(1) + QStringList{QStringLiteral("--help")});
        }
        out(generalHelp());
        return kExitOk;
    }
    if (first == QLatin1String("--version")) {
        out(QStringLiteral("%1 %2").arg(QLatin1String(kProgram), QLatin1String(NORV_VERSION)));
        return kExitOk;
    }
    // "queue" is a group: its subcommand completes the command's name.
    QString name = first;
    qsizetype consumed = 1;
    if (first == QLatin1String("queue")) {
        const QString sub = args.value(1);
        if (sub == QLatin1String("--help") || sub == QLatin1String("-h")) {
            out(queueHelp());
            return kExitOk;
        }
        if (sub.isEmpty() || sub.startsWith(QLatin1Char('-')) || !findCommand(first + QLatin1Char(' ') + sub)) {
            reportUsage(first, sub.isEmpty() || sub.startsWith(QLatin1Char('-'))
                                   ? QStringLiteral("a subcommand comes first: list, replay, remove or clear")
                                   : QStringLiteral("unknown subcommand \"%1\"").arg(sub));
            return kExitUsage;
        }
        name = first + QLatin1Char(' ') + sub;
        consumed = 2;
    }
    const CommandSpec* spec = findCommand(name);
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
    if (!parser.parse(QStringList{arguments.first()} + args.mid(consumed))) {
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
