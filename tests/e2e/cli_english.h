#pragma once
// norv-share-cli words its messages in its environment's language. These tests read its English texts
// (and ask for another language with --lang where they mean to), so the processes they start inherit an
// English environment whatever the machine's.
#include <QByteArray>
#include <QtGlobal>

namespace norv::test {

inline const bool kCliSpeaksEnglish = qputenv("LC_ALL", QByteArrayLiteral("C.UTF-8"));

} // namespace norv::test
