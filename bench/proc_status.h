#pragma once
// A field of a process's /proc/<pid>/status as a number ("VmHWM:" gives the peak resident memory in
// KiB, "voluntary_ctxt_switches:" a count), or -1 when the process or the field is not there. The
// benchmarks read their peers' and their own programs' memory and wake-ups through it.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

inline long procStatus(qint64 pid, const char* field) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}
