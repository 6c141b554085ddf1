#pragma once
// Switches the process's local time zone for the life of the object and restores it afterwards.
#include <QByteArray>
#include <QtGlobal>
#include <ctime>

namespace norv::test {

class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char* zone) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZoneGuard() {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    TimeZoneGuard(const TimeZoneGuard&) = delete;
    TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

private:
    QByteArray m_old;
    bool m_had;
};

} // namespace norv::test
