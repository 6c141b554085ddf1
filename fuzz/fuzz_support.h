#pragma once
// Shared by the fuzz targets: a Qt application object for code that needs one, text from bytes, and a
// check that stops the run (libFuzzer keeps the input) when a property of the code under test breaks.
#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace norv::fuzz {

inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "norv-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

inline QByteArray bytesOf(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Invalid UTF-8 becomes U+FFFD, as it does for every text the program receives.
inline QString textOf(const uint8_t* data, size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

[[noreturn]] inline void broken(const char* property, const QString& detail = QString()) {
    std::fprintf(stderr, "property broken: %s\n%s\n", property, detail.toUtf8().constData());
    std::abort();
}

inline void require(bool holds, const char* property, const QString& detail = QString()) {
    if (!holds) broken(property, detail);
}

} // namespace norv::fuzz
