/*
 * Checks JSON response bodies and returns the problems found as a list of strings, empty when the
 * body is as expected. Most checks hand the value to a record rule from core and turn its
 * violation paths into issues through fromClient. The statistics and error bodies are instead
 * walked field by field with Checker, whose nested instances append to one shared list. describe()
 * joins such a list into text for a test message.
 */
#include "records_fixture.h"

#include "core/records.h"

#include <QJsonArray>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace norv::server::test {

namespace {

// Serves as the upper bound for counts that have no real limit; range() prints it as "inf".
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

// Checks the fields of one JSON object and appends each problem to a list owned by the caller,
// which must outlive the checker. Methods report and carry on, so one pass can collect several
// problems. Issues start with the path: a checker at ".overview" reports a missing field as
// ".overview.total_visits: missing".
class Checker {
public:
    // A value that is not an object leaves o_ empty, so later checks would also report every
    // required field as missing. The callers at the root avoid that by testing ok() first; the
    // nested checkers do not, and list those fields too.
    Checker(const QJsonValue& v, std::string path, Issues& issues) : path_(std::move(path)), issues_(issues) {
        if (!v.isObject())
            fail("", "not an object");
        else
            o_ = v.toObject();
    }
    bool ok() const { return isObject_; }

    // The length is counted in UTF-16 units, as QString does, and both bounds are allowed.
    void str(const char* name, int min, int max, bool required = true) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        if (!v.isString()) return fail(name, "not a string");
        const auto n = v.toString().size();
        if (n < min || n > max) fail(name, "length " + std::to_string(n) + " outside " + range(min, max));
    }
    void integer(const char* name, int64_t min, int64_t max, bool required = true) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        if (!v.isDouble()) return fail(name, "not a number");
        const double d = v.toDouble();
        // JSON numbers arrive as doubles, so 3.0 counts as whole and 3.5 does not.
        if (std::floor(d) != d) return fail(name, "not a whole number");
        if (d < static_cast<double>(min) || d > static_cast<double>(max))
            fail(name, "value outside " + range(min, max));
    }
    void number(const char* name, double min, double max, bool required = true) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        if (!v.isDouble() || v.toDouble() < min || v.toDouble() > max) fail(name, "not a number in range");
    }
    void boolean(const char* name, bool required = true) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        if (!v.isBool()) fail(name, "not a boolean");
    }
    void isTrue(const char* name) {
        if (o_.value(name) != QJsonValue(true)) fail(name, "not exactly true");
    }
    void oneOf(const char* name, std::initializer_list<const char*> values, bool required = true) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        for (const char* value : values)
            if (v == QJsonValue(value)) return;
        fail(name, "not one of the enumeration");
    }
    // A list of at most `max` entries; `each` checks one entry.
    template <class F> void list(const char* name, int min, int max, bool required, F each) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        if (!v.isArray()) return fail(name, "not a list");
        const QJsonArray a = v.toArray();
        // A wrong size does not stop the check: the entries are still visited, each with its index
        // in the path, such as ".devices.0".
        if (a.size() < min || a.size() > max) fail(name, "size outside " + range(min, max));
        for (qsizetype i = 0; i < a.size(); ++i)
            each(a[i], path_ + "." + name + "." + std::to_string(i));
    }
    // Only presence is tested here. The callback must check the type itself, either by building a
    // Checker on the value or by calling isObject().
    template <class F> void object(const char* name, bool required, F check) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        check(v, path_ + "." + name);
    }
    const QJsonObject& obj() const { return o_; }

private:
    // Returns true when the caller should stop, not only when the field is missing. A missing
    // optional field passes silently, while an explicit null is an issue even for an optional one.
    bool absent(const char* name, const QJsonValue& v, bool required) {
        if (v.isUndefined()) {
            if (required) fail(name, "missing");
            return true;
        }
        if (v.isNull()) {
            fail(name, "null");
            return true;
        }
        return false;
    }
    static std::string range(int64_t min, int64_t max) {
        return "[" + std::to_string(min) + ", " +
               (max == kMaxInt ? std::string("inf") : std::to_string(max)) + "]";
    }
    // An empty name means the value itself is wrong, and only then does ok() turn false. A bad
    // field leaves ok() true.
    void fail(const std::string& name, const std::string& what) {
        issues_.push_back((name.empty() ? path_ : path_ + "." + name) + ": " + what);
        if (name.empty()) isObject_ = false;
    }

    QJsonObject o_;
    std::string path_;
    Issues& issues_;
    bool isObject_ = true;
};

// The client's own validation, with its violation paths as issues.
Issues fromClient(const core::records::Rule& rule, const QJsonValue& v) {
    Issues issues;
    for (const QString& path : core::records::validate(rule, v).violations)
        issues.push_back((path.isEmpty() ? std::string("(root)") : path.toStdString()) + ": violates the record");
    return issues;
}

} // namespace

Issues checkDocShare(const QJsonValue& v) { return fromClient(core::records::objectRule(core::records::docShare()), v); }
Issues checkLinkRecord(const QJsonValue& v) {
    return fromClient(core::records::objectRule(core::records::linkRecord()), v);
}
Issues checkDeviceInfo(const QJsonValue& v) {
    return fromClient(core::records::objectRule(core::records::deviceInfo()), v);
}
// Unlike the other checks here, this one passes the body through dropNulls before the rule sees
// it.
Issues checkMe(const QJsonValue& raw) { return fromClient(core::records::meResponseRule(), dropNulls(raw)); }

// At the root, a value that is not an object gives a single issue and ends the check. Otherwise
// all sections are examined, and their issues come out in the order of the checks below.
Issues checkStats(const QJsonValue& v) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    c.object("overview", true, [&](const QJsonValue& o, const std::string& p) {
        Checker ov(o, p, issues);
        ov.integer("total_visits", 0, kMaxInt);
        ov.integer("unique_countries", 0, kMaxInt);
        ov.integer("unique_referers", 0, kMaxInt);
    });
    c.list("time_series", 0, 100000, true, [&](const QJsonValue& e, const std::string& p) {
        Checker point(e, p, issues);
        // Only the length is checked: a date such as 2024-01-31 has 10 characters.
        point.str("date", 10, 10);
        point.integer("visits", 0, kMaxInt);
    });
    // The three rankings share one row shape, so one loop covers them. Each may be empty but must
    // be present, with at most 100 rows.
    for (const char* name : {"top_countries", "top_referers", "devices"}) {
        c.list(name, 0, 100, true, [&](const QJsonValue& e, const std::string& p) {
            Checker row(e, p, issues);
            row.str("label", 1, 256);
            row.integer("count", 0, kMaxInt);
            row.number("percentage", 0, 100);
        });
    }
    return issues;
}

Issues checkCreateDoc(const QJsonValue& v, bool anonymous) {
    return fromClient(core::records::docCreateResponse(anonymous), v);
}
Issues checkCreateLink(const QJsonValue& v, bool anonymous) {
    return fromClient(core::records::linkCreateResponse(anonymous), v);
}
Issues checkBind(const QJsonValue& v) { return fromClient(core::records::bindResponse(), v); }
Issues checkPairStart(const QJsonValue& v) { return fromClient(core::records::pairStartResponse(), v); }
Issues checkPairClaim(const QJsonValue& v) { return fromClient(core::records::pairClaimResponse(), v); }
Issues checkDeviceList(const QJsonValue& v) { return fromClient(core::records::listDevicesResponse(), v); }
Issues checkHealth(const QJsonValue& v) { return fromClient(core::records::healthResponse(), v); }

// The error code must not be empty, but the message may be. params must be present and an object,
// even if it is empty; its contents are not checked.
Issues checkErrorBody(const QJsonValue& v) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    c.str("error", 1, 64);
    c.str("message", 0, 500);
    c.object("params", true, [&](const QJsonValue& p, const std::string& path) {
        if (!p.isObject()) issues.push_back(path + ": not an object");
    });
    return issues;
}

QJsonValue dropNulls(const QJsonValue& v) { return core::records::dropNulls(v); }

// Puts each issue on its own line; an empty list gives an empty string.
std::string describe(const Issues& issues) {
    std::string out;
    for (const std::string& i : issues)
        out += i + "\n";
    return out;
}

} // namespace norv::server::test
