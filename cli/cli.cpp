/*
 * Turns an argument list into one command, runs it and returns an exit status. run settles the
 * language first, finds the command in the table that commands() builds, and lets Qt parse the
 * remaining arguments. commandFor then validates the options and packs plain values into a
 * closure, which runCommand drives on a local event loop through settle. Commands are coroutines
 * that open a Session, await its client, sign-in or queue, and print results to stdout; notes,
 * progress and error texts go to stderr. Usage errors travel as UsageError, other failures become
 * a NorvShareError, and settle maps both to a status.
 */
#include "cli/cli.h"

#include "app/i18n.h"
#include "app/settings.h"
#include "cli/endpoints.h"
#include "cli/language.h"
#include "cli/log.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "core/content.h"
#include "core/data_dir.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/mime.h"
#include "core/share_queue.h"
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

QString program() {
    return QLatin1String(kProgram);
}

// A text of the catalog in the language of this run.
QString say(const QString& key, const app::TextVars& vars = {}) {
    // The language is looked up on each call, so a text made before run has called
    // setInterfaceLanguage would come out in whatever language was set until then. For the same
    // reason no translated text here is kept in a static.
    return app::t(app::interfaceLanguage(), key, vars);
}

// What the user reads about a failure, in the language of this run.
QString failureText(const NorvShareError& e) {
    return app::errorText(app::interfaceLanguage(), e);
}

// ---- output ---------------------------------------------------------------------------------

void writeLine(std::FILE* stream, const QString& line) {
    // The newline is part of the same write as the text, and the flush makes the line visible at
    // once to a pipe reader and keeps stdout and stderr lines in the order they were issued.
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

// A failure for scripts: the code and reason to decide on, the text worded for the user.
QJsonObject errorJson(const NorvShareError& e) {
    // These three fields are present in each error object; the ones below appear only when they
    // carry something. Errors raised in this code pass 0 as their status, so their JSON has no
    // "status" field.
    QJsonObject o{{QStringLiteral("code"), e.code()},
                  {QStringLiteral("message"), failureText(e)},
                  {QStringLiteral("retryable"), e.retryable()}};
    if (!e.reason().isEmpty()) o.insert(QStringLiteral("reason"), e.reason());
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
    // Builds one line such as "[norv-share] event: a=1, b=2". QVariantMap iterates in key order,
    // so the fields come sorted, and without fields the colon is left out as well.
    const core::ShareLogger::Sink sink = [](const QString& event, const QVariantMap& fields) {
        QStringList parts;
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            parts.append(it.key() + QLatin1Char('=') + shown(it.value().toString()));
        err(QStringLiteral("[norv-share] ") + shown(event) +
            (parts.isEmpty() ? QString() : QStringLiteral(": ") + parts.join(QStringLiteral(", "))));
    };
    // Both severities share the sink, so the printed line does not tell a warning from an error.
    // Copying the sink is harmless, as it captures nothing.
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
        throw NorvShareError(QStringLiteral("internal"), say(QStringLiteral("cli.error.stdinUnreadable")), 0,
                             false);
    // Reads up to the end of the input, not to the end of a line: at a terminal the user has to
    // finish with Ctrl-D. Closing a QFile opened on an existing FILE* leaves stdin itself open.
    return in.readAll();
}

// Standard input read with echo off when it is a terminal, so that a token or password typed or
// pasted there does not stay on the screen. The terminal's settings come back at the end, and on
// Ctrl-C or a termination signal too.
termios g_savedTerminal{};
// Tells the signal handler and the Restore destructor whether g_savedTerminal has to be put back.
// Both variables are global because a handler receives nothing but the signal number, and volatile
// sig_atomic_t is the type a handler may share with the code it interrupts.
volatile std::sig_atomic_t g_echoOff = 0;

// Puts the terminal back, then lets the signal act as if it had not been caught: with the default
// action restored, raising it again ends the process by that signal, so a calling shell sees an
// interrupted program and not an ordinary exit. Keep to async-signal-safe calls here; Qt or stdio
// could deadlock when the signal lands inside them.
extern "C" void restoreTerminalAndExit(int signal) {
    if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

QByteArray readSecretInput() {
    // The order of the two tests matters: the settings are fetched only for a terminal, and
    // g_savedTerminal is filled before a handler that uses it can be installed. Piped input, or a
    // terminal whose settings cannot be fetched, is read as it is.
    if (!stdinIsTerminal() || ::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return readStandardInput();
    termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // With ECHO off the Enter key would not show either; ECHONL still echoes the newline, so the
    // next message starts on its own line.
    quiet.c_lflag |= ECHONL;
    // The handlers go in before echo is switched off. The other way round, a Ctrl-C between the
    // two steps would end the process with the terminal left silent.
    const auto previousInt = std::signal(SIGINT, restoreTerminalAndExit);
    const auto previousTerm = std::signal(SIGTERM, restoreTerminalAndExit);
    // TCSAFLUSH also discards what was typed but not yet read. The flag holds whether the change
    // took effect, so the terminal is written back only if it was really altered.
    g_echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    struct Restore {
        void (*previousInt)(int);
        void (*previousTerm)(int);
        // Runs after the input was read and also when reading throws. The terminal comes first and
        // the former handlers last, so a signal arriving in between still meets the handler that
        // restores the echo.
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
    // Carries the text as UTF-8 through what(), and text() decodes it again, so translated
    // messages survive. The type is unrelated to NorvShareError, which lets settle and run tell
    // misuse from a failed operation by the catch clause alone.
    explicit UsageError(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

namespace opt {
// Shared by commands(), which declares the options, and by the code that asks for them through
// Parsed, so that a declaration and its lookup use the same spelling.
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
    // What the user types, with a single space inside for the queue group, as in "queue list". run
    // joins group and subcommand in exactly this form before the lookup, and commandFor compares
    // against it.
    QString name;
    QString arguments; // after "[options]" in the usage line
    QString summary;
    QString description;
    QList<QCommandLineOption> options;
    // Marks a command that accepts any number of positional arguments. With this false and
    // `arguments` empty, commandFor refuses positional arguments.
    bool takesFiles = false;
};

QCommandLineOption helpOption() {
    // The short name comes first because commandHelp prints names in this order, giving "-h,
    // --help".
    return QCommandLineOption({QStringLiteral("h"), opt::help}, say(QStringLiteral("cli.option.help")));
}
QCommandLineOption apiBaseOption() {
    return QCommandLineOption(
        opt::apiBase,
        say(QStringLiteral("cli.option.apiBase"), {{QStringLiteral("variable"), QLatin1String(kApiBaseEnv)},
                                                   {QStringLiteral("default"), core::defaultApiBase()}}),
        QStringLiteral("URL"));
}
QCommandLineOption jsonOption() {
    return QCommandLineOption(opt::json, say(QStringLiteral("cli.option.json")));
}

// How long a failed draft of the offline queue waits after each failure, in the language's words.
QString replayWaits() {
    QStringList waits;
    // Asks the queue's own backoff function for the first four failures, so the help text follows
    // a change of the schedule. Whole hours are worded as hours and the rest as minutes: a wait of
    // 120 minutes reads as 2 hours, one of 90 stays 90 minutes.
    for (std::int64_t failures = 1; failures <= 4; ++failures) {
        const qint64 minutes = core::replayBackoffMs(failures) / 60000;
        waits << (minutes % 60 == 0
                      ? say(QStringLiteral("format.durationHours"), {{QStringLiteral("count"), minutes / 60}})
                      : say(QStringLiteral("format.durationMinutes"), {{QStringLiteral("count"), minutes}}));
    }
    return waits.join(say(QStringLiteral("share.message.detailSeparator")));
}

// The commands with their texts in the language of this run.
QList<CommandSpec> commands() {
    // The table is built anew on each call because its texts depend on the language of the run;
    // callers get it by value and must not keep references into it beyond the loop.
    const auto text = [](const char* key, const app::TextVars& vars = {}) {
        return say(QLatin1String(key), vars);
    };
    // The order here is the order in the general help. An entry also needs a branch in commandFor;
    // without one it is listed and parsed but ends as an unknown command.
    return {
        {QStringLiteral("send"),
         QStringLiteral("[FILE...]"),
         text("cli.send.summary"),
         text("cli.send.description", {{QStringLiteral("hours"), core::ANON_TTL_SECONDS / 3600},
                                       {QStringLiteral("limit"), core::ANON_QUOTA_LIMIT}}),
         {QCommandLineOption(opt::text, text("cli.option.text"), QStringLiteral("T")),
          QCommandLineOption(opt::url, text("cli.option.url"), QStringLiteral("U")),
          QCommandLineOption(opt::title, text("cli.option.title"), QStringLiteral("T")),
          QCommandLineOption(opt::expiresIn, text("cli.option.expiresIn"), QStringLiteral("SECONDS")),
          QCommandLineOption(opt::password, text("cli.option.password"), QStringLiteral("P")),
          QCommandLineOption(opt::passwordStdin, text("cli.option.passwordStdin")),
          QCommandLineOption(opt::queueOnFailure, text("cli.option.queueOnFailure")), apiBaseOption(),
          jsonOption(), helpOption()},
         true},
        {QStringLiteral("records"),
         QString(),
         text("cli.records.summary"),
         text("cli.records.description"),
         {jsonOption(), helpOption()}},
        {QStringLiteral("claim"),
         QString(),
         text("cli.claim.summary"),
         text("cli.claim.description"),
         {apiBaseOption(), jsonOption(), helpOption()}},
        {QStringLiteral("login"),
         QString(),
         text("cli.login.summary"),
         text("cli.login.description"),
         {QCommandLineOption(opt::withToken, text("cli.option.withToken")),
          QCommandLineOption(opt::refreshToken, text("cli.option.refreshToken"), QStringLiteral("R")),
          QCommandLineOption(opt::expiresIn, text("cli.option.tokenLifetime"), QStringLiteral("S")),
          apiBaseOption(), helpOption()}},
        {QStringLiteral("logout"),
         QString(),
         text("cli.logout.summary"),
         text("cli.logout.description"),
         {helpOption()}},
        {QStringLiteral("me"),
         QString(),
         text("cli.me.summary"),
         text("cli.me.description"),
         {apiBaseOption(), jsonOption(), helpOption()}},
        {QStringLiteral("queue list"),
         QString(),
         text("cli.queueList.summary"),
         text("cli.queueList.description"),
         {jsonOption(), helpOption()}},
        {QStringLiteral("queue replay"),
         QString(),
         text("cli.queueReplay.summary"),
         text("cli.queueReplay.description", {{QStringLiteral("waits"), replayWaits()}}),
         {QCommandLineOption(opt::all, text("cli.option.all")), apiBaseOption(), jsonOption(), helpOption()}},
        {QStringLiteral("queue remove"),
         QStringLiteral("ID"),
         text("cli.queueRemove.summary"),
         text("cli.queueRemove.description"),
         {helpOption()}},
        {QStringLiteral("queue clear"),
         QString(),
         text("cli.queueClear.summary"),
         text("cli.queueClear.description"),
         {QCommandLineOption(opt::yes, text("cli.option.yes")), helpOption()}},
        {QStringLiteral("config"),
         QString(),
         text("cli.config.summary"),
         text("cli.config.description", {{QStringLiteral("variable"), QLatin1String(kApiBaseEnv)}}),
         {apiBaseOption(), jsonOption(), helpOption()}},
    };
}

std::optional<CommandSpec> findCommand(const QString& name) {
    // The match is exact and case-sensitive. The result is a copy, since the list being searched
    // is a temporary that is gone when the loop ends.
    for (const CommandSpec& spec : commands())
        if (spec.name == name) return spec;
    return std::nullopt;
}

// Rows of two columns, the first padded to the widest (in characters; the names are ASCII).
QString columns(const QList<QPair<QString, QString>>& rows) {
    // A negative field width makes arg() pad on the right. With "send" and "queue replay" the
    // width is 12, so "send" gets 8 spaces of padding and then the two that separate the columns.
    // The text ends with a newline after the last row, and without rows it is empty.
    qsizetype width = 0;
    for (const auto& [left, right] : rows)
        width = std::max(width, left.size());
    QString text;
    for (const auto& [left, right] : rows)
        text += QStringLiteral("  %1  %2\n").arg(left, -int(width)).arg(right);
    return text;
}

QString generalHelp() {
    QList<QPair<QString, QString>> rows;
    for (const CommandSpec& spec : commands())
        rows.append({spec.name, spec.summary});
    return say(QStringLiteral("cli.help.usage"), {{QStringLiteral("program"), program()}}) +
           QStringLiteral("\n\n") + say(QStringLiteral("cli.help.about")) + QStringLiteral("\n\n") +
           say(QStringLiteral("cli.help.commands")) + QLatin1Char('\n') + columns(rows) + QLatin1Char('\n') +
           say(QStringLiteral("cli.help.commandHelp"), {{QStringLiteral("program"), program()}}) +
           QLatin1Char('\n') + say(QStringLiteral("cli.help.language")) + QLatin1Char('\n') +
           say(QStringLiteral("cli.help.exitStatus"));
}

QString queueHelp() {
    // Filters the full table by prefix, so a new queue subcommand shows up here by itself. mid(6)
    // cuts "queue " off, turning "queue list" into "list".
    QList<QPair<QString, QString>> rows;
    for (const CommandSpec& spec : commands())
        if (spec.name.startsWith(QLatin1String("queue "))) rows.append({spec.name.mid(6), spec.summary});
    return say(QStringLiteral("cli.help.queueUsage"), {{QStringLiteral("program"), program()}}) +
           QStringLiteral("\n\n") + say(QStringLiteral("cli.help.queueAbout")) + QStringLiteral("\n\n") +
           say(QStringLiteral("cli.help.subcommands")) + QLatin1Char('\n') + columns(rows) +
           QLatin1Char('\n') +
           say(QStringLiteral("cli.help.subcommandHelp"), {{QStringLiteral("program"), program()}});
}

QString commandHelp(const CommandSpec& spec) {
    QString text = say(QStringLiteral("cli.help.commandUsage"),
                       {{QStringLiteral("program"), program()}, {QStringLiteral("command"), spec.name}});
    if (!spec.arguments.isEmpty()) text += QLatin1Char(' ') + spec.arguments;
    text += QStringLiteral("\n\n") + spec.description + QStringLiteral("\n\n");
    QList<QPair<QString, QString>> rows;
    // Derives the rows from the same option objects the parser is given, so the help cannot list
    // an option the command rejects. A one-letter name gets one dash and a longer one two, and a
    // value name follows in brackets: "--title <T>".
    for (const QCommandLineOption& option : spec.options) {
        QStringList names;
        for (const QString& name : option.names())
            names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        QString left = names.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty()) left += QStringLiteral(" <%1>").arg(option.valueName());
        rows.append({left, option.description()});
    }
    text += say(QStringLiteral("cli.help.options")) + QLatin1Char('\n') + columns(rows);
    if (spec.takesFiles)
        text += QLatin1Char('\n') + say(QStringLiteral("cli.help.arguments")) + QLatin1Char('\n') +
                columns({{spec.arguments, say(QStringLiteral("cli.help.files"))}});
    // columns() leaves a newline at the end and out() adds another; trimming keeps the help from
    // ending in an empty line.
    return text.trimmed();
}

// ---- parsed invocations -----------------------------------------------------------------------

struct Parsed {
    // Both pointers borrow locals of run and own nothing. commandFor copies what a command needs
    // into its closure, so no coroutine depends on them.
    const CommandSpec* spec = nullptr;
    QCommandLineParser* parser = nullptr;

    // Options the command line gave; asking the parser about options a command lacks is an error.
    bool isSet(const QString& name) const { return parser->optionNames().contains(name); }
    // A value option given at most once.
    std::optional<QString> single(const QString& name) const {
        // isSet compares names as they were typed, so it would miss an option given by an alias.
        // Help is the one option with a second name, and run asks the parser about it directly.
        if (!isSet(name)) return std::nullopt;
        const QStringList values = parser->values(name);
        // A second occurrence is refused instead of letting one silently win: "--title a --title
        // b" is bad usage. An explicit empty value is still a value, so the result is then set but
        // empty.
        if (values.size() > 1)
            throw UsageError(say(QStringLiteral("cli.usage.repeated"), {{QStringLiteral("option"), name}}));
        return values.first();
    }
    bool json() const { return isSet(opt::json); }
    // For the commands that talk to the service: the addresses of --api-base or the environment;
    // nothing leaves the choice to the stored settings, read once the data folder is open.
    std::optional<Addresses> chosen() const {
        // A malformed address is the caller's mistake and becomes bad usage; a NorvShareError with
        // another reason passes through unchanged. The message names the environment variable too,
        // because the rejected address may have come from there. A UsageError from single() is not
        // caught here.
        try {
            return chosenAddresses(single(opt::apiBase));
        } catch (const NorvShareError& e) {
            if (e.reason() != core::reason::apiBaseInvalid) throw;
            throw UsageError(say(QStringLiteral("cli.usage.apiBase"),
                                 {{QStringLiteral("variable"), QLatin1String(kApiBaseEnv)},
                                  {QStringLiteral("error"), failureText(e)}}));
        }
    }
};

// Seconds as a number from 0 (`allowZero`, for "unknown") or 1 to `maximum`; anything else, 1e300
// included, is bad usage rather than something to clamp quietly.
double secondsOption(const QString& name, const QString& value, bool allowZero, double maximum) {
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds < 0 || (!allowZero && seconds == 0) || seconds > maximum)
        throw UsageError(say(QStringLiteral("cli.usage.seconds"),
                             {{QStringLiteral("option"), name},
                              {QStringLiteral("min"), allowZero ? QStringLiteral("0") : QStringLiteral("1")},
                              {QStringLiteral("max"), core::jsonNumberText(maximum)},
                              {QStringLiteral("value"), value}}));
    return seconds;
}

// Retention: the longest any plan allows is a year; ten leave room without letting nonsense through.
constexpr double kMaxRetentionSeconds = 3650.0 * 86400;

// A stored sign-in of another service is not used here (nor sent): say so, since the command then
// runs signed out. Raises when the stored sign-in cannot be read.
QCoro::Task<> noteForeignSignIn(Session& session) {
    auto reading = session.auth().getTokens();
    const std::optional<core::AuthTokens> tokens = co_await reading;
    // Only a note: the stored set stays as it is and the command continues. Tokens that carry no
    // origin are reported under legacyOrigin, so the message still has a service to name.
    if (tokens && !session.auth().issuedHere(*tokens))
        err(say(QStringLiteral("cli.note.foreignSignIn"),
                {{QStringLiteral("stored"),
                  shown(tokens->origin.value_or(session.auth().options().legacyOrigin))},
                 {QStringLiteral("current"), shown(session.auth().options().origin)}}));
}

// ---- send -------------------------------------------------------------------------------------

struct SendArgs {
    // For the optional values in this struct, unset means the option was not given, while an
    // option given with an empty value is set and empty. draftOf later folds the two cases
    // together for text, link and title.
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
    // The two password options exclude each other. The test comes during parsing, so the conflict
    // is reported before sendCommand starts waiting for input on stdin.
    if (a.password && a.passwordFromStdin) throw UsageError(say(QStringLiteral("cli.usage.passwordTwice")));
    a.files = p.parser->positionalArguments();
    // Text, link and files may be combined, but at least one of them must be there; a title or
    // password alone is nothing to publish.
    if (!a.text && !a.url && a.files.isEmpty())
        throw UsageError(say(QStringLiteral("cli.usage.nothingToShare")));
    a.json = p.json();
    a.queueOnFailure = p.isSet(opt::queueOnFailure);
    // A bad address surfaces here, before a password is asked for, a file is opened or a session
    // exists.
    a.chosen = p.chosen();
    return a;
}

std::optional<QString> passwordOf(const core::ShareInput& input) {
    // Makes an empty password equal to none for the draft, so the queue is never handed an empty
    // one to seal.
    return input.password && !input.password->isEmpty() ? input.password : std::nullopt;
}

// The publication itself, from the sign-in check to the service's answer. Every failure here is one
// the draft may be queued for.
QCoro::Task<core::PublishResult> publishInput(Session& session, core::ShareInput input) {
    core::NorvShareClient& client = session.client();
    // An anonymous share cannot carry a password: the service would publish it unprotected.
    if (input.password) {
        // The check comes before the preparation and the upload, so nothing has left the machine
        // when it fails. With --queue-on-failure this error queues the draft as well, and a
        // replay, which insists on a sign-in, can then publish it together with its password.
        auto checking = session.auth().isLoggedIn();
        if (!co_await checking)
            throw NorvShareError(QStringLiteral("invalid_request"),
                                 say(QStringLiteral("cli.error.passwordNeedsSignIn"),
                                     {{QStringLiteral("program"), program()}}),
                                 0, false);
    }

    auto noting = noteForeignSignIn(session);
    co_await noting;
    auto preparing = client.prepareForAccount(input);
    core::PreparedShare prepared = co_await preparing;
    // Warnings are printed before the progress bar exists, so they cannot land in the middle of
    // its line.
    for (const core::ShareWarning& warning : prepared.warnings)
        err(say(QStringLiteral("cli.warning"),
                {{QStringLiteral("text"), shown(app::warningText(app::interfaceLanguage(), warning))}}));

    // The bar lives in this coroutine's frame and the callback below holds a reference to it. That
    // works because sendPrepared is awaited here, so the frame stays alive while progress is
    // reported.
    ProgressBar bar(stderr, stderrIsTerminal());
    core::SendOptions options;
    options.allowAnonymous = true;
    // The client is told not to queue: sendCommand does that itself through the session's offline
    // queue, where it can also report the draft's id.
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
    // The id is made here, once per queued draft. It is what the user later passes to `queue
    // remove` and what the replay reports under clientShareId.
    draft.clientShareId = core::newUuid();
    draft.createdAt = core::systemNowMs();
    // Turns a set but empty value into an unset one, so the draft does not record fields that hold
    // nothing.
    const auto nonEmpty = [](const std::optional<QString>& v) { return v && !v->isEmpty() ? v : std::nullopt; };
    draft.text = nonEmpty(a.text);
    draft.url = nonEmpty(a.url);
    draft.title = nonEmpty(a.title);
    // The command line allows fractions, the draft stores whole seconds: 90.5 becomes 91. When
    // signed in without --expires-in the field stays unset, and just the signed-out case gets a
    // lifetime filled in.
    if (a.expiresIn)
        draft.expiresIn = static_cast<std::int64_t>(std::llround(*a.expiresIn));
    else if (!signedIn)
        draft.expiresIn = app::ANON_EXPIRES_IN;
    draft.password = password;
    for (const QString& path : a.files) {
        // The reference holds path, name, size and type, not the bytes. A relative path is
        // resolved against the current folder now, and the size is the one the file has at this
        // moment.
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

// Runs in two stages: publish, then, if that failed and --queue-on-failure was given, store a
// draft and report both outcomes. Reading the password, opening the files and opening the session
// happen before the try block, so a failure there is reported as usual and queues nothing.
QCoro::Task<int> sendCommand(SendArgs a) {
    core::ShareInput input;
    input.text = a.text;
    input.url = a.url;
    input.title = a.title;
    input.expiresIn = a.expiresIn;
    if (a.passwordFromStdin) {
        // Takes the first line and drops one trailing carriage return, so "abc\r\ndef" gives
        // "abc". Other blanks are kept, since they may belong to the password; input after the
        // first line is ignored.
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

    // Copied out before `input` is moved away below. A password read from stdin is held nowhere
    // else, as SendArgs records just the fact that it was to be read.
    const std::optional<QString> password = passwordOf(input);
    std::optional<NorvShareError> failure;
    try {
        auto publishing = publishInput(*session, std::move(input));
        const core::PublishResult result = co_await publishing;
        out(a.json ? compact(result.toJson()) : shown(result.shortUrl));
        co_return kExitOk;
    } catch (...) {
        // Without the option the exception goes on to settle. Otherwise it is kept in `failure`
        // and handled after the block, because C++ does not allow co_await inside a catch handler
        // and the next step has to await the sign-in state.
        if (!a.queueOnFailure) throw;
        failure = core::toError(std::current_exception());
    }

    // The draft goes into the desktop app's offline queue, as its compose page would put it there.
    bool signedIn = false;
    // Asks again instead of reusing an earlier answer, since publishInput may have failed before
    // it had one. The result decides whether the draft gets the anonymous lifetime, and a sign-in
    // that cannot be read must not cost the user the draft.
    try {
        auto checking = session->auth().isLoggedIn();
        signedIn = co_await checking;
    } catch (const NorvShareError& e) {
        // Queued as a signed-out draft would be; a later replay signs in anyway.
        qCInfo(lcCli).noquote() << "the sign-in could not be read for the queued draft:"
                                << core::logText(e.message());
        signedIn = false;
    }
    // A copy, so that the "queued" detail can be added for the report while the queue entry stores
    // the failure as it happened.
    NorvShareError reported = *failure;
    std::optional<app::QueuedEntry> queued;
    std::optional<QString> notQueued;
    try {
        // A failure to queue is caught and told separately. Letting it escape would hide the
        // reason why the share was not published in the first place.
        queued = session->queue().enqueueQueued(draftOf(a, password, signedIn), failureText(*failure));
    } catch (...) {
        notQueued = failureText(core::toError(std::current_exception()));
    }
    // The detail is the text "true" or "false", not a JSON boolean, and ends up under
    // error.details. It is set before failureText runs, so the wording can depend on it.
    reported.setDetail(QStringLiteral("queued"), queued ? QStringLiteral("true") : QStringLiteral("false"));
    err(shown(failureText(reported)));
    if (queued)
        err(say(QStringLiteral("cli.queued"),
                {{QStringLiteral("id"), queued->clientShareId}, {QStringLiteral("program"), program()}}));
    else
        err(say(QStringLiteral("cli.notQueued"),
                {{QStringLiteral("error"), shown(notQueued.value_or(QString()))}}));
    if (a.json) {
        // Scripts get one object on stdout even on failure. Its "queued" member, with the id, is
        // present only if the draft was stored, so its absence means there is nothing to replay.
        QJsonObject answer{{QStringLiteral("error"), errorJson(reported)}};
        if (queued) answer.insert(QStringLiteral("queued"), QJsonObject{{QStringLiteral("clientShareId"), queued->clientShareId}});
        out(compact(answer));
    }
    // A queued draft is still not a published one, so the status stays a failure in both cases.
    co_return kExitFailed;
}

// ---- records ----------------------------------------------------------------------------------

QString utcText(std::int64_t ms) {
    // Milliseconds since the epoch as ISO text in UTC, with the fraction dropped: 1500 gives
    // 1970-01-01T00:00:01Z. Output therefore does not vary with the time zone of the machine.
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
            // The claim token is taken out of the record before it is printed, since this output
            // is likely to end up in pipes and logs.
            QJsonObject o = record.toJson();
            o.remove(QStringLiteral("claimToken"));
            list.append(o);
        }
        // The subject is written as null when there is no account, so the key is present in either
        // case.
        out(compact(QJsonObject{{QStringLiteral("subject"), records.subject ? QJsonValue(*records.subject)
                                                                            : QJsonValue(QJsonValue::Null)},
                                {QStringLiteral("records"), list}}));
        co_return kExitOk;
    }
    for (const core::LocalShareRecord& record : records.records) {
        QString title = record.title.value_or(QString());
        // Tabs separate the columns and a newline ends the row, so neither may occur within the
        // title. They become spaces before shown() runs, which would otherwise print them as
        // escapes.
        title.replace(QLatin1Char('\t'), QLatin1Char(' '));
        title.replace(QLatin1Char('\n'), QLatin1Char(' '));
        title.replace(QLatin1Char('\r'), QLatin1Char(' '));
        QStringList columns{record.shortUrl, record.kind, record.scope, record.claimState,
                            utcText(record.expiresAt), title};
        // Escapes the columns one by one before joining; doing it on the joined line would escape
        // the separating tabs too.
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
    // Hands over to the client, which returns a report even when nothing could be claimed; a
    // missing sign-in arrives as a reason in it, not as an exception.
    auto claiming = session->client().bindAnonymous();
    const core::BindLocalReport report = co_await claiming;
    if (json) {
        out(compact(report.toJson()));
    } else {
        app::TextVars counts{{QStringLiteral("attempted"), report.attempted},
                             {QStringLiteral("bound"), report.bound},
                             {QStringLiteral("failed"), report.failed}};
        // The reason is added only together with the catalog text that has a place for it; the
        // choice below tests the same condition and must stay in step.
        if (report.reason) counts.append({QStringLiteral("reason"), shown(*report.reason)});
        out(say(report.reason ? QStringLiteral("cli.claim.reportWithReason")
                              : QStringLiteral("cli.claim.report"),
                counts));
    }
    // An unset reason compares unequal, so the usual case falls through. The report has already
    // gone to stdout at this point; the hint follows on stderr. Other reasons and a nonzero failed
    // count leave the status at kExitOk and are told by the report alone.
    if (report.reason == QLatin1String("not_logged_in")) {
        err(say(QStringLiteral("cli.claim.signInFirst"), {{QStringLiteral("program"), program()}}));
        co_return kExitFailed;
    }
    co_return kExitOk;
}

// ---- login, logout ----------------------------------------------------------------------------

struct LoginArgs {
    std::optional<QString> refreshToken;
    // 0 stands for an unknown lifetime, which is why parseLogin lets secondsOption accept it;
    // loginCommand then stores no expiry.
    double expiresIn = 0;
    std::optional<Addresses> chosen;
};

LoginArgs parseLogin(const Parsed& p) {
    // The option takes no value: it confirms that the token comes on stdin, so that it does not
    // appear among the program's arguments.
    if (!p.isSet(opt::withToken)) throw UsageError(say(QStringLiteral("cli.usage.loginWithToken")));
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
    // The prompt goes to stderr, which leaves the result line as the only thing on stdout, and it
    // is skipped when the token is piped in.
    if (stdinIsTerminal()) err(say(QStringLiteral("cli.login.paste")));
    QStringList lines;
    // Blank lines are dropped and the rest trimmed, which also removes carriage returns:
    // "abc\r\n\r\ndef\n" yields "abc" and "def". The first line is the access token, an optional
    // second one the refresh token.
    for (const QString& line : QString::fromUtf8(readSecretInput()).split(QLatin1Char('\n'))) {
        const QString token = line.trimmed();
        if (!token.isEmpty()) lines.append(token);
    }
    if (lines.isEmpty())
        throw NorvShareError(QStringLiteral("invalid_request"), say(QStringLiteral("error.emptyToken")), 0,
                             false);
    if (lines.size() > 2)
        throw NorvShareError(QStringLiteral("invalid_request"), say(QStringLiteral("cli.error.tooManyLines")),
                             0, false);
    // Known only after stdin was read, so this usage error is thrown from inside the coroutine;
    // settle still turns it into the usage status.
    if (lines.size() == 2 && a.refreshToken) throw UsageError(say(QStringLiteral("cli.usage.refreshTwice")));

    core::AuthTokens tokens;
    tokens.accessToken = lines[0];
    // value(1) gives an empty text when there was one line, so "no refresh token" and an empty
    // --refresh-token take the same path and leave the field unset.
    const QString refresh = a.refreshToken ? a.refreshToken->trimmed() : lines.value(1);
    if (!refresh.isEmpty()) tokens.refreshToken = refresh;
    for (const QString& token : {tokens.accessToken, refresh})
        if (hasWhiteSpace(token))
            throw NorvShareError(QStringLiteral("invalid_request"),
                                 say(QStringLiteral("cli.error.tokenWithSpaces")), 0, false);
    // Scaled to milliseconds before rounding, so fractions of a second count: 3600 adds 3600000
    // and 0.5 adds 500.
    if (a.expiresIn > 0)
        tokens.expiresAt = core::systemNowMs() + static_cast<std::int64_t>(std::llround(a.expiresIn * 1000));

    // The set is stamped with the origin of the API base: sessions for other services never send it.
    auto opening = Session::open(SessionOptions{a.chosen, true, false, stderrLogger()});
    std::unique_ptr<Session> session = co_await opening;
    auto storing = session->auth().setTokens(tokens);
    co_await storing;
    // The account name is taken from the token itself. When it yields none, the sign-in is stored
    // all the same and a message without a name is printed.
    const std::optional<QString> subject = core::tokenSubject(tokens.accessToken);
    out(subject ? say(QStringLiteral("cli.signedInAs"), {{QStringLiteral("account"), shown(*subject)}})
                : say(QStringLiteral("cli.signedIn")));
    co_return kExitOk;
}

QCoro::Task<int> logoutCommand() {
    auto opening = Session::open(SessionOptions{std::nullopt, false, false, stderrLogger(), true});
    std::unique_ptr<Session> session = co_await opening;
    // Awaited before the confirmation, so if clearing fails the exception reaches settle and the
    // user is not told that they are signed out.
    auto clearing = session->auth().clear();
    co_await clearing;
    out(say(QStringLiteral("cli.signedOut")));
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
        // Prints the service's answer as received instead of the parsed fields, so scripts also
        // see members this program does not interpret.
        out(compact(me.raw));
        co_return kExitOk;
    }
    // A missing or non-text email converts to an empty text, and the line is then left out.
    const QString email = me.raw.value(QStringLiteral("email")).toString();
    if (!email.isEmpty())
        out(say(QStringLiteral("cli.me.account"), {{QStringLiteral("email"), shown(email)}}));
    out(me.planName
            ? say(QStringLiteral("cli.me.planWithName"),
                  {{QStringLiteral("plan"), shown(me.plan)}, {QStringLiteral("name"), shown(*me.planName)}})
            : say(QStringLiteral("cli.me.plan"), {{QStringLiteral("plan"), shown(me.plan)}}));
    // One line per counter, in the order of the container. An absent limit means there is none and
    // is worded as unlimited, not shown as 0.
    for (auto it = me.usage.cbegin(); it != me.usage.cend(); ++it)
        out(say(QStringLiteral("cli.me.usage"),
                {{QStringLiteral("name"), shown(it.key())},
                 {QStringLiteral("used"), QString::number(it.value().used)},
                 {QStringLiteral("limit"), it.value().limit ? QString::number(*it.value().limit)
                                                            : say(QStringLiteral("common.unlimited"))}}));
    co_return kExitOk;
}

// ---- queue ------------------------------------------------------------------------------------

// One line that says which draft this is: its title, else the first line of its text, its link or
// its files.
QString draftSummary(const app::QueuedEntry& e) {
    // Fields that hold nothing but blanks are passed over, so the next candidate gets its turn.
    if (e.title && !e.title->trimmed().isEmpty()) return e.title->trimmed();
    // Trimmed before the first line is cut out: for a text that starts with empty lines, such as
    // "\n\nHello\nworld", the result is "Hello" and not an empty line.
    if (e.text && !e.text->trimmed().isEmpty()) return e.text->trimmed().section(QLatin1Char('\n'), 0, 0);
    if (e.url && !e.url->trimmed().isEmpty()) return e.url->trimmed();
    // One file is shown by its name; three are shown as the first name plus a count of 2, the
    // files besides the named one.
    if (!e.files.isEmpty())
        return e.files.size() == 1 ? e.files.first().name
                                   : say(QStringLiteral("cli.draft.files"),
                                         {{QStringLiteral("first"), e.files.first().name},
                                          {QStringLiteral("count"), qint64(e.files.size() - 1)}});
    return say(QStringLiteral("cli.draft.empty"));
}

QString oneLine(QString text) {
    // Keeps a value inside its tab-separated column. The replacement must come before shown(),
    // which would turn the same characters into visible escapes.
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return shown(text);
}

// An entry as `queue list --json` shows it: everything but the password, of which only its presence.
QJsonObject listedEntry(const app::QueuedEntry& e, std::int64_t now) {
    QJsonObject o = app::OfflineQueue::entryToJson(e);
    // The stored password is removed even though it is sealed; hasPassword replaces it and is
    // false for an empty one.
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
    // Taken once, so all entries are compared with the same moment and two with equal times cannot
    // differ in being due.
    const std::int64_t now = core::systemNowMs();
    if (json) {
        QJsonArray list;
        for (const app::QueuedEntry& e : entries)
            list.append(listedEntry(e, now));
        out(compact(QJsonObject{{QStringLiteral("entries"), list}}));
        co_return kExitOk;
    }
    for (const app::QueuedEntry& e : entries) {
        // "due" is a constant word and not a catalog text, so scripts can test this column in any
        // language; otherwise it holds the UTC time of the next attempt.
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
        // Tests presence without parsing the value, so a damaged set counts as still stored.
        return store.get(kAuthStoragePrefix + core::kAuthKey).has_value();
    } catch (const NorvShareError& e) {
        // Unreadable is not signed out: the replay goes on and the next send says what is wrong.
        qCInfo(lcCli).noquote() << "the token set could not be looked at:" << core::logText(e.message());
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
        throw NorvShareError(
            QStringLiteral("AUTH_REQUIRED"),
            say(QStringLiteral("cli.error.replayNeedsSignIn"), {{QStringLiteral("program"), program()}}), 0,
            false);

    app::OfflineQueue& queue = session->queue();
    // Collected before the replay starts, as the progress callback receives nothing but an id. An
    // entry queued after this point is missing here, and the callback falls back to its id.
    QMap<QString, QString> summaries;
    for (const app::QueuedEntry& e : queue.listQueued())
        summaries.insert(e.clientShareId, oneLine(draftSummary(e)));

    const bool terminal = stderrIsTerminal();
    ProgressBar bar(stderr, terminal);
    QJsonArray published;
    QJsonArray failures;
    app::QueueFlushOptions options;
    options.force = all;
    // The index counts from 0, so the first of three drafts reads "[1/3]". Without a terminal
    // these lines are left out.
    options.onProgress = [&](const QString& id, int index, int total) {
        if (terminal) err(QStringLiteral("[%1/%2] %3").arg(index + 1).arg(total).arg(summaries.value(id, id)));
    };
    options.onPublishProgress = [&bar](const core::PublishProgress& progress) { bar.update(progress); };
    // The bar is ended first so that the result does not run into its line. In text mode the line
    // is printed as soon as the draft is through, with constant English words for scripts; with
    // --json the results are collected and printed as one object at the end. onFailed works alike.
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
    // A plain pointer is enough for the callback: the session belongs to this coroutine's frame,
    // which stays alive until the awaited replay has ended.
    core::LocalKeyValueStore* store = session->store().get();
    options.signedOut = [store] { return !tokenSetStored(*store); };
    Session* replaying = session.get();
    // The client is wrapped in a shared_ptr whose deleter does nothing, since the session owns it;
    // with the default deleter it would be destroyed twice.
    auto flushing = queue.flushQueue(
        [replaying]() -> QCoro::Task<std::shared_ptr<core::NorvShareClient>> {
            // The session outlives the pass; the queue only borrows its client.
            co_return std::shared_ptr<core::NorvShareClient>(&replaying->client(), [](core::NorvShareClient*) {});
        },
        options);
    const app::QueueFlushResult result = co_await flushing;
    // Covers the case where the last progress came without one of the two callbacks following it.
    bar.finish();

    // These drafts were published but are still in the queue, so they are reported even though the
    // sends themselves succeeded.
    for (const QString& removal : result.removalErrors)
        err(say(QStringLiteral("cli.replay.removalFailed"), {{QStringLiteral("error"), shown(removal)}}));
    // Failed drafts whose next retry time was not kept are due again at once: said, not only logged.
    if (!result.writeErrors.isEmpty())
        err(say(QStringLiteral("queue.backoffWriteFailed"), {{QStringLiteral("count"), qlonglong(result.writeErrors.size())}}));
    if (json) {
        out(compact(QJsonObject{{QStringLiteral("attempted"), result.attempted},
                                {QStringLiteral("succeeded"), result.succeeded},
                                {QStringLiteral("failed"), result.failed},
                                {QStringLiteral("remaining"), result.remaining},
                                {QStringLiteral("settled"), result.settled},
                                {QStringLiteral("published"), published},
                                {QStringLiteral("failures"), failures}}));
    } else {
        // Drafts an earlier replay published but could not take out of the queue leave it now, unsent.
        if (result.settled > 0) out(say(QStringLiteral("queue.settled"), {{QStringLiteral("count"), qlonglong(result.settled)}}));
        out(say(QStringLiteral("cli.replay.report"), {{QStringLiteral("attempted"), result.attempted},
                                                      {QStringLiteral("published"), result.succeeded},
                                                      {QStringLiteral("failed"), result.failed},
                                                      {QStringLiteral("remaining"), result.remaining}}));
    }
    // Drafts that remain because they were not tried do not make the run a failure. A failed send
    // or a failed removal does, while a retry time that could not be written is merely reported
    // above.
    co_return result.failed == 0 && result.removalErrors.isEmpty() ? kExitOk : kExitFailed;
}

QCoro::Task<int> queueRemoveCommand(QString id) {
    auto opening = Session::open(SessionOptions{std::nullopt, false, false, stderrLogger(), true});
    std::unique_ptr<Session> session = co_await opening;
    // An id that matches no entry is an error rather than a silent success, so a mistyped id gets
    // noticed.
    if (!session->queue().removeQueued(id))
        throw NorvShareError(QStringLiteral("not_found"),
                             say(QStringLiteral("cli.error.noSuchDraft"),
                                 {{QStringLiteral("id"), shown(id)}, {QStringLiteral("program"), program()}}),
                             0, false);
    out(say(QStringLiteral("cli.removed"), {{QStringLiteral("id"), shown(id)}}));
    co_return kExitOk;
}

QCoro::Task<int> queueClearCommand(bool yes) {
    auto opening = Session::open(SessionOptions{std::nullopt, false, false, stderrLogger(), true});
    std::unique_ptr<Session> session = co_await opening;
    app::OfflineQueue& queue = session->queue();
    // The snapshot serves for the question and for the removal alike, so what the user agreed to
    // is what gets removed.
    const QList<app::QueuedEntry> entries = queue.listQueued();
    if (entries.isEmpty()) {
        out(say(QStringLiteral("cli.queue.empty")));
        co_return kExitOk;
    }
    if (!yes) {
        err(say(QStringLiteral("cli.queue.clearQuestion"),
                {{QStringLiteral("count"), qint64(entries.size())}}));
        QFile in;
        QString answer;
        // Reads at most 64 bytes of one line. If stdin cannot be opened or is at its end, the
        // answer stays empty and counts as no.
        if (in.open(stdin, QIODevice::ReadOnly))
            answer = QString::fromUtf8(in.readLine(64)).trimmed().toLower();
        QStringList yesAnswers;
        // The accepted words are a comma-separated catalog text, so they follow the language. Both
        // sides are trimmed and lower-cased: if the text were "y, yes", the input " YES" would
        // match.
        for (const QString& word : say(QStringLiteral("cli.queue.yesAnswers")).split(QLatin1Char(',')))
            yesAnswers << word.trimmed().toLower();
        // The separate test for an empty answer matters: a stray comma in the catalog text would
        // add an empty word to the list, and plain Enter would then clear the queue.
        if (answer.isEmpty() || !yesAnswers.contains(answer)) {
            err(say(QStringLiteral("cli.queue.nothingRemoved")));
            // Declining is reported as a failure status, so a caller can tell it from a queue that
            // was emptied.
            co_return kExitFailed;
        }
    }
    // Exactly the drafts that were counted: one queued meanwhile (by the desktop app, say) stays.
    const int removed = queue.removeEntries(entries);
    // The number comes from the removal itself, not from the size of the snapshot.
    out(say(QStringLiteral("cli.queue.removedCount"), {{QStringLiteral("count"), removed}}));
    co_return kExitOk;
}

// ---- config -----------------------------------------------------------------------------------

QCoro::Task<int> configCommand(bool json, std::optional<Addresses> chosen) {
    // Reads the stored settings only where they already are: looking creates no data folder.
    const QString dataDir = core::dataDirPath();
    // Stays null when the store file does not exist, and effectiveAddresses is then called without
    // stored settings. No Session is opened here, so neither the sign-in nor the queue is touched.
    std::unique_ptr<core::LocalKeyValueStore> store;
    if (QFileInfo::exists(dataDir + QLatin1Char('/') + QLatin1String(core::LocalKeyValueStore::kFileName)))
        store = std::make_unique<core::LocalKeyValueStore>(dataDir);
    const Addresses addresses = effectiveAddresses(chosen, store.get());
    const core::Endpoints& e = addresses.endpoints;
    struct Row {
        // `key` names the row in the JSON and does not change with the language; `label` is its
        // translated counterpart for the text output. `source` is printed raw in JSON and
        // completes the catalog key "cli.source." in text, so a new source needs an entry there.
        QString key;
        QString label;
        QString value;
        QString source;
    };
    // Three of the addresses report the same source, that of the API base; only the refresh
    // address has a source of its own.
    const QList<Row> rows{{QStringLiteral("apiBase"), say(QStringLiteral("cli.config.apiBase")), e.apiBase,
                           addresses.apiBaseSource},
                          {QStringLiteral("sharePageBase"), say(QStringLiteral("cli.config.sharePages")),
                           e.sharePageBase, addresses.apiBaseSource},
                          {QStringLiteral("consoleBase"), say(QStringLiteral("cli.config.console")),
                           e.consoleBase, addresses.apiBaseSource},
                          {QStringLiteral("refreshUrl"), say(QStringLiteral("cli.config.refresh")),
                           e.refreshUrl, addresses.refreshUrlSource}};
    if (json) {
        QJsonObject o{{QStringLiteral("dataDir"), dataDir}};
        for (const Row& row : rows)
            o.insert(row.key, QJsonObject{{QStringLiteral("value"), row.value}, {QStringLiteral("source"), row.source}});
        out(compact(o));
        co_return kExitOk;
    }
    out(say(QStringLiteral("cli.config.dataFolder")) + QLatin1Char('\t') + shown(dataDir));
    for (const Row& row : rows)
        out(QStringLiteral("%1\t%2\t(%3)")
                .arg(row.label, shown(row.value), say(QStringLiteral("cli.source.") + row.source)));
    co_return kExitOk;
}

// ---- running ----------------------------------------------------------------------------------

using Command = std::function<QCoro::Task<int>()>;

void reportUsage(const QString& command, const QString& text) {
    // Names the program and, if known, the command, as in "norv-share-cli queue list". The same
    // words go into the hint below, so the user is pointed to the help of that command; with an
    // empty command it is the general help.
    const QString who =
        command.isEmpty() ? QLatin1String(kProgram) : QLatin1String(kProgram) + QLatin1Char(' ') + command;
    err(QStringLiteral("%1: %2").arg(who, text));
    err(say(QStringLiteral("cli.usage.tryHelp"), {{QStringLiteral("command"), who}}));
}

int reportFailure(const NorvShareError& e, bool json) {
    // This code gets advice on what to do in place of the error's own text on stderr. The JSON is
    // the same as for other failures, so scripts still find the code there.
    if (e.code() == core::kSignInUnreadableCode) {
        err(say(QStringLiteral("cli.error.signInUnreadable"), {{QStringLiteral("program"), program()}}));
        if (json) out(compact(QJsonObject{{QStringLiteral("error"), errorJson(e)}}));
        return kExitFailed;
    }
    err(shown(failureText(e)));
    if (json) out(compact(QJsonObject{{QStringLiteral("error"), errorJson(e)}}));
    return kExitFailed;
}

// The outermost coroutine: it takes the command by value so that the closure lives in this frame
// while its task runs. The three pointers lead to locals of runCommand, which does not return
// before this has finished. Nothing may escape from here, since nobody awaits the result; the last
// catch clause sees to that.
QCoro::Task<> settle(Command command, QString name, bool json, int* status, bool* done, QEventLoop* loop) {
    try {
        auto task = command();
        *status = co_await task;
    } catch (const UsageError& e) {
        // Usage errors found while a command is running end here, and those found by commandFor
        // are handled in run; both give the same message and status.
        reportUsage(name, e.text());
        *status = kExitUsage;
    } catch (...) {
        *status = reportFailure(core::toError(std::current_exception()), json);
    }
    *done = true;
    // Must follow the assignment to `done`. If the command finished without suspending, the loop
    // is not running yet and quit() has no effect; the flag is then what tells runCommand not to
    // enter it.
    loop->quit();
}

int runCommand(Command command, const QString& name, bool json) {
    QEventLoop loop;
    int status = kExitFailed;
    bool done = false;
    // The coroutine starts at once and runs up to its first real suspension, so a command such as
    // config may already be complete when this call returns. Entering the loop then would block
    // forever, hence the test of `done`.
    settle(std::move(command), name, json, &status, &done, &loop);
    if (!done) loop.exec();
    return status;
}

// Validates the parsed options and returns the work to do; throws UsageError.
Command commandFor(const Parsed& p) {
    const QString& name = p.spec->name;
    // Qt's parser accepts positional arguments whether or not they were declared, so "records foo"
    // has to be refused here. Commands that do declare arguments are exempt: send takes them as
    // files, and `queue remove` checks its id below.
    if (!p.spec->takesFiles && p.spec->arguments.isEmpty() && !p.parser->positionalArguments().isEmpty())
        throw UsageError(say(QStringLiteral("cli.usage.unexpectedArgument"),
                             {{QStringLiteral("value"), p.parser->positionalArguments().first()}}));
    if (name == QLatin1String("send")) {
        SendArgs a = parseSend(p);
        // The closures capture values, and the coroutines take their parameters by value too, so
        // nothing refers back to Parsed once this function has returned.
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
        // Parsed here and not inside the closure, so a missing --with-token or a bad lifetime is
        // reported before the user is asked to paste a token.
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
        // Exactly one id, and not a blank one; none and several are refused alike, so the command
        // never removes just a part of what was asked.
        if (ids.size() != 1 || ids.first().trimmed().isEmpty())
            throw UsageError(say(QStringLiteral("cli.usage.removeOneId")));
        const QString id = ids.first().trimmed();
        return [id] { return queueRemoveCommand(id); };
    }
    if (name == QLatin1String("queue clear")) {
        const bool yes = p.isSet(opt::yes);
        // Without a terminal nobody can answer the question: a script says --yes.
        if (!yes && !stdinIsTerminal()) throw UsageError(say(QStringLiteral("cli.usage.clearNeedsYes")));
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
    // run has looked the name up in commands() already, so this is reached only by a command that
    // is listed there but has no branch above.
    throw UsageError(say(QStringLiteral("cli.usage.unknownCommand"), {{QStringLiteral("name"), name}}));
}

} // namespace

// Takes "--lang CODE" or "--lang=CODE" out of the arguments (options end at "--"). Nothing when not
// given; an empty text when given without a value.
std::optional<QString> takeLanguage(QStringList& args) {
    std::optional<QString> value;
    // The index advances only past arguments that stay, because removal moves the next one into
    // the same place. ["--lang", "de", "send"] gives "de" and leaves ["send"]. When the option is
    // repeated, the last value wins.
    for (qsizetype i = 0; i < args.size();) {
        const QString& arg = args.at(i);
        // After "--" the arguments are operands, so a file that is really called "--lang" can
        // still be shared.
        if (arg == QLatin1String("--")) break;
        if (arg == QLatin1String("--lang")) {
            // The value is copied before the removal, which also invalidates `arg`. As the last
            // argument, "--lang" has no value: the result is an empty text and just one element is
            // removed.
            value = i + 1 < args.size() ? args.at(i + 1) : QString();
            args.remove(i, i + 1 < args.size() ? 2 : 1);
        } else if (arg.startsWith(QLatin1String("--lang="))) {
            // "--lang=" is 7 characters long, so "--lang=de" gives "de" and a bare "--lang=" gives
            // an empty text.
            value = arg.mid(7);
            args.remove(i);
        } else {
            ++i;
        }
    }
    return value;
}

int run(const QStringList& arguments) {
    QStringList args = arguments.mid(1);
    // The language comes first: every text of the run, a usage error included, is in it.
    const std::optional<QString> langValue = takeLanguage(args);
    const std::optional<app::UiLocale> flag = langValue ? languageOfFlag(*langValue) : std::nullopt;
    // The stored settings are read only when --lang leaves the choice to them.
    app::setInterfaceLanguage(
        chooseLanguage(flag, flag ? std::nullopt : storedLanguage(), processEnvironment()));
    // Checked after the language has been chosen from the remaining sources, so the complaint
    // about an unknown code can itself be worded in the user's language.
    if (langValue && !flag) {
        reportUsage(QString(),
                    say(QStringLiteral("cli.usage.language"), {{QStringLiteral("value"), *langValue}}));
        return kExitUsage;
    }
    if (args.isEmpty()) {
        reportUsage(QString(), say(QStringLiteral("cli.usage.noCommand")));
        return kExitUsage;
    }
    const QString first = args.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        // Calls run again with the words after "help" and "--help" at the end, so "help send"
        // becomes "send --help". The language has to be put back because it was already taken out
        // of args. A leading "help" is dropped per call, so "help help" ends in the general help.
        if (first == QLatin1String("help") && args.size() > 1) {
            // "help <command>" is "<command> --help".
            return run(QStringList{arguments.first()} + args.mid(1) + QStringList{QStringLiteral("--help")} +
                       (langValue ? QStringList{QStringLiteral("--lang"), *langValue} : QStringList{}));
        }
        out(generalHelp());
        return kExitOk;
    }
    if (first == QLatin1String("--version")) {
        out(QStringLiteral("%1 %2").arg(program(), QLatin1String(NORV_VERSION)));
        return kExitOk;
    }
    // "queue" is a group: its subcommand completes the command's name.
    QString name = first;
    // How many words the name took up: 1, or 2 for the queue group. The parser later gets what
    // follows them.
    qsizetype consumed = 1;
    if (first == QLatin1String("queue")) {
        // value(1) returns an empty text for a bare "queue" instead of failing. An empty word or
        // an option in this place means the subcommand is missing, and any other unknown word is
        // reported as an unknown subcommand.
        const QString sub = args.value(1);
        if (sub == QLatin1String("--help") || sub == QLatin1String("-h")) {
            out(queueHelp());
            return kExitOk;
        }
        if (sub.isEmpty() || sub.startsWith(QLatin1Char('-')) || !findCommand(first + QLatin1Char(' ') + sub)) {
            reportUsage(first, sub.isEmpty() || sub.startsWith(QLatin1Char('-'))
                                   ? say(QStringLiteral("cli.usage.subcommandFirst"))
                                   : say(QStringLiteral("cli.usage.unknownSubcommand"),
                                         {{QStringLiteral("name"), sub}}));
            return kExitUsage;
        }
        name = first + QLatin1Char(' ') + sub;
        consumed = 2;
    }
    const std::optional<CommandSpec> spec = findCommand(name);
    if (!spec) {
        // A leading dash means an option was put in front of the command, which gets its own
        // message: the option may well exist, but it has to come after the command.
        reportUsage(
            QString(),
            first.startsWith(QLatin1Char('-'))
                ? say(QStringLiteral("cli.usage.optionBeforeCommand"), {{QStringLiteral("name"), first}})
                : say(QStringLiteral("cli.usage.unknownCommand"), {{QStringLiteral("name"), first}}));
        return kExitUsage;
    }

    QCommandLineParser parser;
    parser.addOptions(spec->options);
    if (spec->takesFiles)
        parser.addPositionalArgument(QStringLiteral("FILE"), say(QStringLiteral("cli.help.files")),
                                     spec->arguments);
    // parse() reports trouble by its return value, whereas process() would print and exit on its
    // own. Qt takes the first list element for the program name and skips it, so the original one
    // is put in front again.
    if (!parser.parse(QStringList{arguments.first()} + args.mid(consumed))) {
        // The parser's own words (Qt's) name the option it did not understand.
        reportUsage(spec->name, parser.errorText());
        return kExitUsage;
    }
    // Handled before validation, so "send --help" works with nothing to share. Asking the parser
    // covers -h as well as --help.
    if (parser.isSet(opt::help)) {
        out(commandHelp(*spec));
        return kExitOk;
    }
    const Parsed parsed{&*spec, &parser};
    Command command;
    bool json = false;
    try {
        // False for a command without that option, as isSet looks through the options found on the
        // command line. It is kept outside the closure because settle needs it to decide whether a
        // failure is printed as JSON too.
        json = parsed.json();
        command = commandFor(parsed);
    } catch (const UsageError& e) {
        reportUsage(spec->name, e.text());
        return kExitUsage;
    }
    return runCommand(std::move(command), spec->name, json);
}

} // namespace norv::cli
