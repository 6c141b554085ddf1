#pragma once
// Helpers of the host tests: host failures as text, files, environment variables set for one test.
#include "app/host_commands.h"
#include "app/i18n.h"
#include "core/error.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace norv::test {

// The host's failure of an action as a Chinese user reads it (the texts the host has always shown), or
// nothing when it succeeded. A failure of another kind than a host failure is reported with its code so
// the assertion shows it.
inline std::optional<QString> hostFailure(const std::function<void()>& action,
                                          const QString& locale = QStringLiteral("zh")) {
    try {
        action();
    } catch (const core::NorvShareError& error) {
        if (error.code() != app::kHostErrorCode)
            return QStringLiteral("<code %1> %2").arg(error.code(), error.message());
        return app::errorText(locale, error);
    }
    return std::nullopt;
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("write failed");
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
    return file.readAll();
}

// Sets (or with nullopt unsets) environment variables for the life of the object.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }
    void set(const char* name, const std::optional<QString>& value) {
        std::optional<QByteArray> old;
        if (qEnvironmentVariableIsSet(name)) old = qgetenv(name);
        m_saved.emplace_back(QByteArray(name), old);
        if (value)
            qputenv(name, value->toLocal8Bit());
        else
            qunsetenv(name);
    }

private:
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

} // namespace norv::test
