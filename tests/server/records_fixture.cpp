#include "records_fixture.h"

#include <QJsonArray>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace norv::server::test {

namespace {

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

class Checker {
public:
    Checker(const QJsonValue& v, std::string path, Issues& issues) : path_(std::move(path)), issues_(issues) {
        if (!v.isObject())
            fail("", "not an object");
        else
            o_ = v.toObject();
    }
    bool ok() const { return isObject_; }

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
        if (a.size() < min || a.size() > max) fail(name, "size outside " + range(min, max));
        for (qsizetype i = 0; i < a.size(); ++i)
            each(a[i], path_ + "." + name + "." + std::to_string(i));
    }
    template <class F> void object(const char* name, bool required, F check) {
        const QJsonValue v = o_.value(name);
        if (absent(name, v, required)) return;
        check(v, path_ + "." + name);
    }
    const QJsonObject& obj() const { return o_; }

private:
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
    void fail(const std::string& name, const std::string& what) {
        issues_.push_back((name.empty() ? path_ : path_ + "." + name) + ": " + what);
        if (name.empty()) isObject_ = false;
    }

    QJsonObject o_;
    std::string path_;
    Issues& issues_;
    bool isObject_ = true;
};

const std::initializer_list<const char*> kPlatforms = {"windows", "macos",       "linux", "android", "ios",
                                                       "web",     "browser-ext", "cli",   "esp32"};

void docShare(const QJsonValue& v, const std::string& path, Issues& issues) {
    Checker c(v, path, issues);
    if (!c.ok()) return;
    c.str("uid", 0, 128);
    c.str("id", 0, 64);
    c.str("slug", 1, 64);
    c.str("filename", 0, 512);
    c.str("r2_key", 0, 1024);
    c.str("content_type", 0, 128);
    c.integer("size", 0, kMaxInt);
    c.str("comment", 0, 2048, false);
    c.integer("ctime", 0, kMaxInt);
    c.integer("mtime", 0, kMaxInt);
    c.integer("exp_days", 0, kMaxInt);
    c.str("password", 0, 128, false);
    c.integer("max_downloads", 0, kMaxInt);
    c.integer("download_count", 0, kMaxInt);
    c.boolean("disable_download");
    c.boolean("burn_after_reading");
    c.list("allowed_emails", 0, 100, false, [&](const QJsonValue& e, const std::string& p) {
        if (!e.isString() || e.toString().size() > 320) issues.push_back(p + ": bad email");
    });
    c.integer("view_count", 0, kMaxInt);
}

void linkRecord(const QJsonValue& v, const std::string& path, Issues& issues) {
    Checker c(v, path, issues);
    if (!c.ok()) return;
    c.str("uid", 0, 128);
    c.str("id", 0, 64, false);
    c.str("url", 0, 2048);
    c.str("slug", 1, 64);
    c.str("comment", 0, 2048, false);
    c.integer("ctime", 0, kMaxInt);
    c.integer("mtime", 0, kMaxInt);
    c.integer("exp_days", 0, kMaxInt);
    c.str("password", 0, 128, false);
    c.list("rules", 0, 20, false, [](const QJsonValue&, const std::string&) {});
    c.list("ab_targets", 2, 10, false, [](const QJsonValue&, const std::string&) {});
    c.str("title", 0, 2048, false);
    c.str("description", 0, 2048, false);
    c.str("image", 0, 2048, false);
}

void deviceInfo(const QJsonValue& v, const std::string& path, Issues& issues) {
    Checker c(v, path, issues);
    if (!c.ok()) return;
    c.str("id", 0, 64);
    c.str("name", 0, 128);
    c.oneOf("platform", kPlatforms);
    c.list("capabilities", 0, 64, false, [&](const QJsonValue& e, const std::string& p) {
        if (!e.isString() || e.toString().size() > 32) issues.push_back(p + ": bad capability");
    });
    c.integer("created_at", 0, kMaxInt);
    c.integer("last_seen_at", 0, kMaxInt, false);
}

void success(Checker& c) {
    c.isTrue("success");
}

} // namespace

Issues checkDocShare(const QJsonValue& v) {
    Issues issues;
    docShare(v, "", issues);
    return issues;
}

Issues checkLinkRecord(const QJsonValue& v) {
    Issues issues;
    linkRecord(v, "", issues);
    return issues;
}

Issues checkDeviceInfo(const QJsonValue& v) {
    Issues issues;
    deviceInfo(v, "", issues);
    return issues;
}

Issues checkMe(const QJsonValue& raw) {
    Issues issues;
    Checker c(dropNulls(raw), "", issues);
    if (!c.ok()) return issues;
    c.str("plan", 1, 32);
    c.str("planName", 0, 64, false);
    c.object("planLimits", true, [&](const QJsonValue& v, const std::string& p) {
        Checker l(v, p, issues);
        for (const char* name : {"slugMinLength", "bulkBatchSize", "docFileSizeMB", "docMaxExpDays",
                                 "linkMaxExpirationDays", "linkMaxKeepDays"})
            l.integer(name, 0, kMaxInt, false);
    });
    c.object("usage", false, [&](const QJsonValue& v, const std::string& p) {
        if (!v.isObject()) return issues.push_back(p + ": not an object");
        const QJsonObject usage = v.toObject();
        for (auto it = usage.begin(); it != usage.end(); ++it) {
            Checker u(it.value(), p + "." + it.key().toStdString(), issues);
            u.integer("used", 0, kMaxInt);
            u.integer("limit", 0, kMaxInt, false);
        }
    });
    return issues;
}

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
        point.str("date", 10, 10);
        point.integer("visits", 0, kMaxInt);
    });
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
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    success(c);
    c.object("result", true, [&](const QJsonValue& r, const std::string& p) {
        Checker result(r, p, issues);
        result.object("doc", true,
                      [&](const QJsonValue& d, const std::string& dp) { docShare(d, dp, issues); });
        result.str("claim_token", 1, 512, anonymous);
    });
    return issues;
}

Issues checkCreateLink(const QJsonValue& v, bool anonymous) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    success(c);
    c.object("link", true, [&](const QJsonValue& l, const std::string& p) { linkRecord(l, p, issues); });
    c.str("claim_token", 1, 512, anonymous);
    return issues;
}

Issues checkBind(const QJsonValue& v) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    success(c);
    c.object("result", true, [&](const QJsonValue& r, const std::string& p) {
        Checker result(r, p, issues);
        result.list("bound", 0, 20, true, [&](const QJsonValue& e, const std::string& ep) {
            Checker item(e, ep, issues);
            item.oneOf("kind", {"doc", "link"});
            item.str("slug", 1, 64);
            item.str("short_url", 0, 2048);
        });
        result.list("failed", 0, 20, true, [&](const QJsonValue& e, const std::string& ep) {
            Checker item(e, ep, issues);
            item.oneOf("kind", {"doc", "link"});
            item.str("slug", 1, 64);
            item.str("error", 0, 64);
        });
    });
    return issues;
}

Issues checkPairStart(const QJsonValue& v) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    success(c);
    c.object("result", true, [&](const QJsonValue& r, const std::string& p) {
        Checker result(r, p, issues);
        result.str("code", 4, 16);
        result.integer("expires_at", 0, kMaxInt);
    });
    return issues;
}

Issues checkPairClaim(const QJsonValue& v) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    success(c);
    c.object("result", true, [&](const QJsonValue& r, const std::string& p) {
        Checker result(r, p, issues);
        result.object("device", true,
                      [&](const QJsonValue& d, const std::string& dp) { deviceInfo(d, dp, issues); });
        result.str("device_token", 1, 256);
        result.str("uid", 0, 128);
    });
    return issues;
}

Issues checkDeviceList(const QJsonValue& v) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    success(c);
    c.object("result", true, [&](const QJsonValue& r, const std::string& p) {
        Checker result(r, p, issues);
        result.list("devices", 0, 200, true,
                    [&](const QJsonValue& d, const std::string& dp) { deviceInfo(d, dp, issues); });
    });
    return issues;
}

Issues checkHealth(const QJsonValue& v) {
    Issues issues;
    Checker c(v, "", issues);
    if (!c.ok()) return issues;
    c.isTrue("ok");
    c.str("service", 1, 64);
    c.integer("v", 0, kMaxInt);
    return issues;
}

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

QJsonValue dropNulls(const QJsonValue& v) {
    if (v.isObject()) {
        QJsonObject out;
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!it.value().isNull()) out.insert(it.key(), dropNulls(it.value()));
        return out;
    }
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue& e : v.toArray())
            out.append(dropNulls(e));
        return out;
    }
    return v;
}

std::string describe(const Issues& issues) {
    std::string out;
    for (const std::string& i : issues)
        out += i + "\n";
    return out;
}

} // namespace norv::server::test
