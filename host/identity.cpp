/*
 * Formats a message as one UTF-8 line and flushes it to standard error at once.
 */
#include "host/identity.h"

#include <cstdio>

namespace norv::host {

void logLine(const QString& text) {
    const QByteArray line = QStringLiteral("[norv-share] %1\n").arg(text).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace norv::host
