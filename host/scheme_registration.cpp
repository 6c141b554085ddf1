#include "host/scheme_registration.h"

#include "host/identity.h"
#include "host/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <stdexcept>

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

QByteArray desktopEntry(const SchemeRegistration& registration) {
    const QString exec = desktopExecLine(registration.executablePath);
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
        QString::fromLatin1(kRunTimeMarker),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

// Removes the per-user entry an unpacked build wrote, and nothing else: a file there without the
// marker is the user's own.
[[maybe_unused]] void removeRunTimeEntry(const QString& path) {
    QFile entry(path);
    if (!entry.exists()) return;
    if (!entry.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(path, entry.errorString()));
    const QList<QByteArray> lines = entry.readAll().split('\n');
    entry.close();
    bool ours = false;
    for (const QByteArray& line : lines)
        ours = ours || line.trimmed() == kRunTimeMarker;
    if (ours && !entry.remove()) fail(QStringLiteral("cannot remove %1: %2").arg(path, entry.errorString()));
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
    const QString applications =
        xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/applications");
    if (!installedDesktopEntry(registration.executablePath, registration.appId).isEmpty()) {
        // The package's entry declares the scheme and is the one menus show; the default in
        // mimeapps.list, if an unpacked build set it, names the same desktop id and stays valid.
        removeRunTimeEntry(applications + QLatin1Char('/') + desktopId);
        return;
    }
    writeIfChanged(applications + QLatin1Char('/') + desktopId, desktopEntry(registration));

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
    writeIfChanged(mimeappsPath,
                   withDefaultApplication(mimeapps, ("x-scheme-handler/" + registration.scheme).toUtf8(),
                                          desktopId.toUtf8()));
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
