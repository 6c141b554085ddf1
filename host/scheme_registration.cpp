#include "host/scheme_registration.h"

#include "host/identity.h"
#include "host/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <optional>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <QSettings>
#endif

namespace norv::host {

namespace {

[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

// Base folder from an XDG variable; a relative or empty value is not a usable base and falls back to home.
QString xdgFolder(const char* variable, const QString& fallbackUnderHome) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return value;
    return QDir::homePath() + QLatin1Char('/') + fallbackUnderHome;
}

// Writes the file only when its content differs, atomically (a crash never leaves half a file).
void writeIfChanged(const QString& path, const QByteArray& content) {
    QFile existing(path);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1: %2").arg(path, existing.errorString()));
        if (existing.readAll() == content) return;
        existing.close();
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        fail(QStringLiteral("cannot create the folder of %1").arg(path));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    file.write(content);
    if (!file.commit()) fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

QByteArray trimmedKey(const QByteArray& line) {
    const qsizetype equals = line.indexOf('=');
    return equals < 0 ? QByteArray() : line.left(equals).trimmed();
}

bool isGroupHeader(const QByteArray& line) {
    const QByteArray trimmed = line.trimmed();
    return trimmed.startsWith('[') && trimmed.endsWith(']');
}

// The key of our entries that names the program links start (the Exec line may name a launcher).
constexpr char kProgramKey[] = "X-Norv-Share-Program";

// A value as the Desktop Entry format stores a string: backslashes doubled (line breaks never get here).
QString escapedValue(const QString& value) {
    return QString(value).replace(QLatin1Char('\\'), QLatin1String("\\\\"));
}

bool hasMarker(const QByteArray& entry) {
    for (const QByteArray& line : entry.split('\n'))
        if (line.trimmed() == kRunTimeMarker) return true;
    return false;
}

// The value of a key of the entry's [Desktop Entry] group, unescaped; empty when absent.
QString entryValue(const QByteArray& entry, const QByteArray& key) {
    for (const QByteArray& line : entry.split('\n')) {
        if (trimmedKey(line) != key) continue;
        const QString raw = QString::fromUtf8(line.mid(line.indexOf('=') + 1).trimmed());
        QString value;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw.at(i) == u'\\' && i + 1 < raw.size()) ++i;
            value += raw.at(i);
        }
        return value;
    }
    return {};
}

// The program an entry of ours starts: its own key, or (entries written before that key) the Exec
// line's first argument, as desktopExecLine wrote it.
QString registeredProgram(const QByteArray& entry) {
    const QString named = entryValue(entry, kProgramKey);
    if (!named.isEmpty()) return named;
    const QString exec = entryValue(entry, "Exec");
    QString program;
    if (exec.startsWith(QLatin1Char('"'))) {
        for (qsizetype i = 1; i < exec.size() && exec.at(i) != u'"'; ++i) {
            if (exec.at(i) == u'\\' && i + 1 < exec.size()) ++i;
            program += exec.at(i);
        }
    } else {
        program = exec.section(QLatin1Char(' '), 0, 0);
    }
    return program.replace(QLatin1String("%%"), QLatin1String("%"));
}

#ifdef Q_OS_UNIX
// Whether someone other than this user and the system owns the file or folder, or may write to it.
bool othersCanWrite(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != 0 && info.st_uid != ::geteuid());
}
#endif

// The first folder (or the file itself) on the way to path that someone else could change: writable by
// others (a sticky folder such as /tmp included: another user may recreate a name there once it is
// gone) or owned by a user other than this one and root. Both the path as given and the one its links
// lead to are looked at. With stickyIsSafe, a sticky folder counts as safe for what this user owns in it
// (nobody else may remove or rename it while it is there).
std::optional<QString> changeableByOthers(const QString& path, bool stickyIsSafe = false) {
#ifdef Q_OS_UNIX
    QStringList chain;
    for (const QString& start : {QDir::cleanPath(path), QFileInfo(path).canonicalFilePath()}) {
        for (QString at = start; !at.isEmpty();) {
            chain.append(at);
            const QString parent = QFileInfo(at).absolutePath();
            if (parent == at) break;
            at = parent;
        }
    }
    for (const QString& at : chain) {
        struct stat info {};
        if (::stat(QFile::encodeName(at).constData(), &info) != 0) continue;
        const bool writableByOthers = (info.st_mode & S_IWOTH) != 0;
        const bool sticky = (info.st_mode & S_ISVTX) != 0 && S_ISDIR(info.st_mode);
        if (writableByOthers && !(stickyIsSafe && sticky)) return at;
        if (info.st_uid != 0 && info.st_uid != ::geteuid()) return at;
    }
#else
    Q_UNUSED(path);
    Q_UNUSED(stickyIsSafe);
#endif
    return std::nullopt;
}

// Whether the program file itself is this user's (or the system's) and nobody else may write to it.
bool programIsOurs(const QString& program) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(program).constData(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && !othersCanWrite(info);
#else
    Q_UNUSED(program);
    return true;
#endif
}

// The desktop entry of that id the desktop would find: the user's data folder first, then the system's.
QString findDesktopEntry(const QString& applications, const QString& desktopId) {
    QStringList folders{applications};
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders.append(dir + QStringLiteral("/applications"));
    for (const QString& folder : folders) {
        const QString candidate = folder + QLatin1Char('/') + desktopId;
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    return {};
}

// The desktop id mimeapps.list gives as the type's default, if any: the first of its list.
QByteArray defaultApplication(const QByteArray& mimeapps, const QByteArray& mimeType) {
    bool inGroup = false;
    for (const QByteArray& line : mimeapps.split('\n')) {
        if (isGroupHeader(line)) {
            inGroup = line.trimmed() == "[Default Applications]";
            continue;
        }
        if (inGroup && trimmedKey(line) == mimeType)
            return line.mid(line.indexOf('=') + 1).trimmed().split(';').value(0).trimmed();
    }
    return {};
}

QByteArray desktopEntry(const SchemeRegistration& registration, const QString& exec) {
    // Every other key is a plain value; a name with a line break would end the line early.
    QString name = registration.applicationName;
    name.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QStringList lines{
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Version=1.0"),
        QStringLiteral("Name=%1").arg(name),
        QStringLiteral("Exec=%1").arg(exec),
        QStringLiteral("Terminal=false"),
        // Not a menu entry of its own: it exists so that links and "Open with" reach the app.
        QStringLiteral("NoDisplay=true"),
        // Every file type is a kind of application/octet-stream, so file managers offer the app for any file.
        QStringLiteral("MimeType=x-scheme-handler/%1;application/octet-stream;").arg(registration.scheme),
        QStringLiteral("Categories=Network;"),
        QStringLiteral("%1=%2").arg(QLatin1String(kProgramKey), escapedValue(registration.executablePath)),
        QString::fromLatin1(kRunTimeMarker),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

// The entry's bytes, or nothing when there is no file.
std::optional<QByteArray> readEntry(const QString& path) {
    QFile entry(path);
    if (!entry.exists()) return std::nullopt;
    if (!entry.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(path, entry.errorString()));
    return entry.readAll();
}

// Removes the per-user entry and launcher an unpacked build wrote, and nothing else: a file there
// without the marker is the user's own.
[[maybe_unused]] void removeRunTimeEntry(const QString& path, const QString& launcher) {
    const std::optional<QByteArray> entry = readEntry(path);
    if (!entry || !hasMarker(*entry)) return;
    QFile file(path);
    if (!file.remove()) fail(QStringLiteral("cannot remove %1: %2").arg(path, file.errorString()));
    const std::optional<QByteArray> script = readEntry(launcher);
    if (script && script->contains(kRunTimeMarker)) QFile::remove(launcher);
}

// A shell script at a path without spaces that starts the program with the link: xdg-open (xdg-utils
// 1.1) takes the Exec line's first word as the program, so a quoted path with a space never worked.
// For a program in a folder others can change (an unpacked copy under /tmp), the script starts it only
// while it is still a file of this user's (or the system's) that nobody else may write: once the copy
// is gone, another user may make the same name again, and their file must never get the links.
QByteArray launcherScript(const QString& program, bool guarded) {
    QString quoted = program;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    QString script = QStringLiteral("#!/bin/sh\n# %1\nprogram='%2'\n").arg(QLatin1String(kRunTimeMarker), quoted);
    if (guarded)
        script += QStringLiteral(
            "if [ -L \"$program\" ] || [ -z \"$(find \"$program\" -maxdepth 0 -type f \\( -user \"$(id -u)\" -o -user 0 \\) "
            "! -perm /022 2>/dev/null)\" ]; then\n"
            "    echo \"not started: $program is no longer this user's own program\" >&2\n"
            "    exit 1\n"
            "fi\n");
    script += QStringLiteral("exec \"$program\" \"$@\"\n");
    return script.toUtf8();
}

} // namespace

QString installedDesktopEntry(const QString& executablePath, const QString& appId) {
    if (executablePath.isEmpty() || appId.isEmpty()) return {};
    // The data folder as the install rules place it relative to the program folder ("../share").
    const QString entry = QDir::cleanPath(QFileInfo(executablePath).absolutePath() + QLatin1Char('/') +
                                          QStringLiteral(NORV_INSTALL_DATA_FROM_BIN) +
                                          QStringLiteral("/applications/") + appId + QStringLiteral(".desktop"));
    return QFileInfo(entry).isFile() ? entry : QString();
}

QString desktopExecLine(const QString& executablePath) {
    if (executablePath.contains(QLatin1Char('\n')) || executablePath.contains(QLatin1Char('\r')))
        fail(QStringLiteral("the program path contains a line break: %1").arg(executablePath));
    // A plain path goes unquoted: xdg-open of xdg-utils 1.1 takes the Exec line's first word as the
    // program, quotes and all, and browsers hand links to it. A path with characters the format reserves
    // is quoted: '"', '`', '$' and '\' escaped with a backslash, and the whole value then goes through the
    // format's string escaping, which doubles every backslash once more. A literal '%' is "%%" anywhere.
    static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (const QChar c : executablePath)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString arg;
    for (const QChar c : executablePath) {
        if (needsQuotes && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) arg += u'\\';
        if (c == u'%') arg += u'%';
        arg += c;
    }
    if (!needsQuotes) return arg + QStringLiteral(" %u");
    arg.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return QLatin1Char('"') + arg + QStringLiteral("\" %u");
}

QByteArray withDefaultApplication(const QByteArray& mimeapps, const QByteArray& mimeType,
                                  const QByteArray& desktopId) {
    const QByteArray entry = mimeType + '=' + desktopId;
    QList<QByteArray> lines = mimeapps.split('\n');
    const bool endedWithNewline = mimeapps.isEmpty() || mimeapps.endsWith('\n');
    if (endedWithNewline && !lines.isEmpty()) lines.removeLast();

    qsizetype group = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines.at(i).trimmed() == "[Default Applications]") {
            group = i;
            break;
        }
    }
    if (group < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) lines.append(QByteArray());
        lines.append("[Default Applications]");
        lines.append(entry);
    } else {
        qsizetype end = group + 1;
        while (end < lines.size() && !isGroupHeader(lines.at(end)))
            ++end;
        bool replaced = false;
        for (qsizetype i = group + 1; i < end; ++i) {
            if (trimmedKey(lines.at(i)) != mimeType) continue;
            if (!replaced) {
                lines[i] = entry;
                replaced = true;
            } else {
                // A second line for the same type would be read instead of ours by some tools.
                lines.removeAt(i);
                --i;
                --end;
            }
        }
        if (!replaced) {
            // After the group's last non-blank line, so that a blank separator line stays a separator.
            qsizetype at = end;
            while (at > group + 1 && lines.at(at - 1).trimmed().isEmpty())
                --at;
            lines.insert(at, entry);
        }
    }
    QByteArray out = lines.join('\n');
    out.append('\n');
    return out;
}

void registerUrlScheme(const SchemeRegistration& registration) {
    if (registration.executablePath.isEmpty() || !QDir::isAbsolutePath(registration.executablePath))
        fail(QStringLiteral("the program path is not absolute: %1").arg(registration.executablePath));
#if defined(Q_OS_WIN)
    // Per user, no elevation: HKCU\Software\Classes\<scheme>\shell\open\command.
    QSettings classes(QStringLiteral("HKEY_CURRENT_USER\\Software\\Classes\\") + registration.scheme,
                      QSettings::NativeFormat);
    classes.setValue(QStringLiteral("Default"), QStringLiteral("URL:%1").arg(registration.applicationName));
    classes.setValue(QStringLiteral("URL Protocol"), QString());
    classes.setValue(QStringLiteral("shell/open/command/Default"),
                     QStringLiteral("\"%1\" \"%2\"")
                         .arg(QDir::toNativeSeparators(registration.executablePath), QStringLiteral("%1")));
    classes.sync();
    if (classes.status() != QSettings::NoError) fail(QStringLiteral("cannot write the registry"));
#elif defined(Q_OS_MACOS)
        // CFBundleURLTypes in Info.plist declares the scheme; links arrive as QFileOpenEvent.
#else
    const QString desktopId = registration.appId + QStringLiteral(".desktop");
    const QString dataHome = xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share"));
    const QString applications = dataHome + QStringLiteral("/applications");
    const QString entryPath = applications + QLatin1Char('/') + desktopId;
    const QString launcher = dataHome + QLatin1Char('/') + registration.appId + QStringLiteral("/open-link");
    if (!installedDesktopEntry(registration.executablePath, registration.appId).isEmpty()) {
        // The package's entry declares the scheme and is the one menus show; the default in
        // mimeapps.list, if an unpacked build set it, names the same desktop id and stays valid.
        removeRunTimeEntry(entryPath, launcher);
        return;
    }
    const std::optional<QByteArray> present = readEntry(entryPath);
    if (present && !hasMarker(*present)) {
        // The user's own entry under that name, perhaps for this very program: theirs to keep.
        qCInfo(lcScheme).noquote() << "left as it is, being the user's own:" << core::logText(entryPath);
        return;
    }
    if (present) {
        // Links would go to whatever later appears at the program's path once it is gone, or to what
        // another user puts there: another user may make a name again under /tmp. An entry that already
        // goes through the guarded launcher is safe as it is, and stays (nothing is rewritten at each start).
        const QString program = registeredProgram(*present);
        const bool throughLauncher = entryValue(*present, "Exec") == desktopExecLine(launcher);
        if (!program.isEmpty() && (!QFileInfo::exists(program) || !programIsOurs(program) ||
                                   (changeableByOthers(program) && !throughLauncher)))
            removeRunTimeEntry(entryPath, launcher);
    }
    // The program itself must be this user's; a folder on its way that others can change is answered by
    // the launcher's check at every link.
    const QString program = QFileInfo(registration.executablePath).canonicalFilePath();
    if (program.isEmpty() || !programIsOurs(program))
        fail(QStringLiteral("not registered: %1 is not a program file of this user's that only this user may change")
                 .arg(registration.executablePath));
    const bool guarded = changeableByOthers(program).has_value();

    QString exec = desktopExecLine(program);
    if (exec.startsWith(QLatin1Char('"')) || guarded) {
        if (desktopExecLine(launcher).startsWith(QLatin1Char('"')))
            fail(QStringLiteral("not registered: the path of %1 has a space or another character links cannot "
                                "pass, and so has the launcher's place %2")
                     .arg(registration.executablePath, launcher));
        if (const auto folder = changeableByOthers(QFileInfo(launcher).absolutePath(), true))
            fail(QStringLiteral("not registered: the launcher's place %1 lies in %2, which other users can change")
                     .arg(launcher, *folder));
        writeIfChanged(launcher, launcherScript(program, guarded));
        if (!QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            fail(QStringLiteral("cannot make %1 executable").arg(launcher));
        exec = desktopExecLine(launcher);
    }
    SchemeRegistration resolved = registration;
    resolved.executablePath = program;
    writeIfChanged(entryPath, desktopEntry(resolved, exec));

    const QString mimeappsPath =
        xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/mimeapps.list");
    QByteArray mimeapps;
    QFile existing(mimeappsPath);
    if (existing.exists()) {
        // A list that cannot be read is never replaced by one holding only our line.
        if (!existing.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1: %2").arg(mimeappsPath, existing.errorString()));
        mimeapps = existing.readAll();
        existing.close();
    }
    const QByteArray mimeType = ("x-scheme-handler/" + registration.scheme).toUtf8();
    // A default the user chose for another program stays; one that names nothing any more does not.
    const QByteArray current = defaultApplication(mimeapps, mimeType);
    if (!current.isEmpty() && current != desktopId.toUtf8()) {
        const QString other = findDesktopEntry(applications, QString::fromUtf8(current));
        const std::optional<QByteArray> otherEntry = other.isEmpty() ? std::nullopt : readEntry(other);
        if (otherEntry && !hasMarker(*otherEntry)) {
            qCInfo(lcScheme).noquote() << "the user's handler of" << QString::fromUtf8(mimeType) << "stays:"
                                       << core::logText(QString::fromUtf8(current));
            return;
        }
    }
    writeIfChanged(mimeappsPath, withDefaultApplication(mimeapps, mimeType, desktopId.toUtf8()));
#endif
}

bool registerUrlSchemeOrLog(const SchemeRegistration& registration) {
    try {
        registerUrlScheme(registration);
        return true;
    } catch (const std::exception& error) {
        qCWarning(lcScheme).noquote() << "the deep-link scheme could not be registered:"
                                      << core::logText(QString::fromUtf8(error.what()));
        return false;
    }
}

} // namespace norv::host
