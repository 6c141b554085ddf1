/*
 * Checks JSON from the service against tables of rules and returns a cleaned value together with
 * the paths of the fields that broke a rule. Small builders make one Rule per field, static tables
 * group the rules into records, and the response functions wrap those records in their envelopes.
 * validate starts check at the root; check calls itself for nested values, rebuilds objects and
 * lists as it goes, and adds to one shared list of violations. Object rules point at their tables
 * and do not copy them, so the tables must outlive every rule made from them.
 */
#include "core/records.h"

#include "core/constants.h"

#include <QJsonArray>
#include <cmath>

namespace norv::core::records {

namespace {

Rule str(QString name, double min, double max, bool optional = false) {
    Rule r;
    r.name = std::move(name);
    r.type = Type::String;
    r.min = min;
    r.max = max;
    r.optional = optional;
    return r;
}
// The defaults mean "zero or more, with no upper bound of its own"; a field that may be negative
// has to pass its own minimum.
Rule integer(QString name, double min = 0, double max = -1, bool optional = false) {
    Rule r;
    r.name = std::move(name);
    r.type = Type::Int;
    r.min = min;
    r.max = max;
    r.optional = optional;
    return r;
}
Rule number(QString name, double min, double max, bool optional = false) {
    Rule r = integer(std::move(name), min, max, optional);
    r.type = Type::Number;
    return r;
}
Rule boolean(QString name, bool optional = false) {
    Rule r;
    r.name = std::move(name);
    r.type = Type::Bool;
    r.optional = optional;
    return r;
}
Rule enumeration(QString name, QStringList values, bool optional = false) {
    Rule r;
    r.name = std::move(name);
    r.type = Type::Enum;
    r.values = std::move(values);
    r.optional = optional;
    return r;
}
// Keeps the address of fields, so the argument must be a table with static lifetime. A temporary
// would leave the rule with a dangling pointer.
Rule object(QString name, const Fields& fields, bool optional = false) {
    Rule r;
    r.name = std::move(name);
    r.type = Type::Object;
    r.fields = &fields;
    r.optional = optional;
    return r;
}
// A Rule cannot hold another Rule by value, so the element rule sits behind a shared pointer and
// copies of this rule share it. min and max bound the number of elements. The name of the element
// rule is not used, since check puts the index in the path.
Rule list(QString name, Rule items, double min, double max, bool optional = false) {
    Rule r;
    r.name = std::move(name);
    r.type = Type::Array;
    r.items = std::make_shared<Rule>(std::move(items));
    r.min = min;
    r.max = max;
    r.optional = optional;
    return r;
}
// Matches the value true and nothing else, so a reply with "success": false is a violation and not
// a valid record.
Rule trueValue(QString name) {
    Rule r;
    r.name = std::move(name);
    r.type = Type::True;
    return r;
}

Rule slug() {
    Rule r = str("slug", 1, 64);
    r.accept = isServiceSlug;
    return r;
}

// The root has an empty path, so a field of it is "doc" and not ".doc"; deeper fields read like
// "result.doc.size".
QString join(const QString& path, const QString& key) { return path.isEmpty() ? key : path + QLatin1Char('.') + key; }

// A negative max means no upper bound: with min 0 and max -1, 5000 passes and -5 fails. A range
// that ends below zero can therefore not be expressed.
bool inRange(double v, const Rule& rule) { return v >= rule.min && (rule.max < 0 || v <= rule.max); }

// Returns the cleaned value, or undefined when the value itself is unusable. It goes on after a
// violation, so one pass collects the faults of all fields and not just the first.
QJsonValue check(const Rule& rule, const QJsonValue& value, const QString& path, QStringList& violations) {
    auto bad = [&]() {
        violations.append(path);
        return QJsonValue(QJsonValue::Undefined);
    };
    switch (rule.type) {
    case Type::String: {
        if (!value.isString()) return bad();
        // Lengths are counted in UTF-16 units, so a character outside the basic plane, such as
        // most emoji, counts as two.
        const qsizetype n = value.toString().size();
        if (!inRange(static_cast<double>(n), rule)) return bad();
        if (rule.accept && !rule.accept(value.toString())) return bad();
        return value;
    }
    case Type::Int: {
        if (!value.isDouble()) return bad();
        const double d = value.toDouble();
        // JSON has one number type, so 2.0 passes as whole and 2.5 does not. A value like 1e300
        // also equals its own trunc, which is why the size limit is needed even for rules without
        // a maximum.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kLargestWholeNumber || !inRange(d, rule))
            return bad();
        return value;
    }
    case Type::Number: {
        if (!value.isDouble() || !std::isfinite(value.toDouble()) || !inRange(value.toDouble(), rule)) return bad();
        return value;
    }
    case Type::Bool:
        if (!value.isBool()) return bad();
        return value;
    case Type::True:
        if (!value.isBool() || !value.toBool()) return bad();
        return value;
    case Type::Enum:
        if (!value.isString() || !rule.values.contains(value.toString())) return bad();
        return value;
    case Type::StringMap: {
        if (!value.isObject()) return bad();
        const QJsonObject in = value.toObject();
        for (auto it = in.begin(); it != in.end(); ++it)
            if (!it.value().isString()) violations.append(join(path, it.key()));
        return value;
    }
    case Type::ObjectMap: {
        if (!value.isObject()) return bad();
        const QJsonObject in = value.toObject();
        QJsonObject out;
        // The keys of a map come from the data, so the member rule has no name and the key goes
        // into the path instead.
        Rule member = object(QString(), *rule.fields);
        // A member that is not an object comes back undefined, and inserting undefined into a
        // QJsonObject leaves the key out.
        for (auto it = in.begin(); it != in.end(); ++it)
            out.insert(it.key(), check(member, it.value(), join(path, it.key()), violations));
        return out;
    }
    case Type::Array: {
        if (!value.isArray()) return bad();
        const QJsonArray in = value.toArray();
        // A wrong element count is recorded, but the elements are still checked so that their
        // violations are reported as well.
        if (!inRange(static_cast<double>(in.size()), rule)) violations.append(path);
        QJsonArray out;
        for (qsizetype i = 0; i < in.size(); ++i)
            out.append(check(*rule.items, in.at(i), join(path, QString::number(i)), violations));
        return out;
    }
    case Type::Object: {
        if (!value.isObject()) return bad();
        const QJsonObject in = value.toObject();
        QJsonObject out;
        // Walks the rule's fields and not the members of the input; this is what drops unknown
        // fields.
        for (const Rule& field : *rule.fields) {
            const QString fieldPath = join(path, field.name);
            if (!in.contains(field.name)) {
                if (!field.optional) violations.append(fieldPath);
                continue;
            }
            const QJsonValue v = in.value(field.name);
            // Null is refused even for an optional field, which may be absent but not null.
            // dropNulls, run beforehand, turns such members into absent ones.
            if (v.isNull()) {
                violations.append(fieldPath);
                continue;
            }
            const QJsonValue cleaned = check(field, v, fieldPath, violations);
            // A field that failed is left out of the result; its path is already in violations.
            if (!cleaned.isUndefined()) out.insert(field.name, cleaned);
        }
        return out;
    }
    }
    return bad();
}

const Fields& watermark() {
    static const Fields f{
        boolean("enabled"),
        str("text", 0, 256),
        enumeration("position", {"center", "top-left", "top-right", "bottom-left", "bottom-right", "diagonal"}),
        number("opacity", 0.01, 1),
        str("color", 0, 16),
        integer("font_size", 12, 120),
        integer("rotation", -90, 90),
        boolean("repeat"),
    };
    return f;
}

const Fields& targetingRule() {
    static const Fields f{enumeration("type", {"country", "device"}), str("value", 0, 64), str("url", 0, 2048)};
    return f;
}
const Fields& abTarget() {
    static const Fields f{str("url", 0, 2048), integer("weight", 1, 100)};
    return f;
}
const Fields& linkPreview() {
    static const Fields f{boolean("enabled"),          str("title", 0, 128, true), str("message", 0, 512, true),
                          integer("delay_seconds", 2, 10), boolean("show_branding"), boolean("show_destination")};
    return f;
}
const Fields& boundItem() {
    static const Fields f{enumeration("kind", enums::bindKind()), slug(), str("short_url", 0, 2048)};
    return f;
}
const Fields& failedItem() {
    static const Fields f{enumeration("kind", enums::bindKind()), slug(), str("error", 0, 64)};
    return f;
}
// Only used is required. An entry without limit is accepted, so readers have to handle its
// absence.
const Fields& planUsage() {
    static const Fields f{integer("used"), integer("limit", 0, -1, true)};
    return f;
}
// Each limit is optional, so an empty object passes, although meResponse requires the planLimits
// object itself.
const Fields& planLimits() {
    static const Fields f{integer("slugMinLength", 0, -1, true),         integer("bulkBatchSize", 0, -1, true),
                          integer("docFileSizeMB", 0, -1, true),         integer("docMaxExpDays", 0, -1, true),
                          integer("linkMaxExpirationDays", 0, -1, true), integer("linkMaxKeepDays", 0, -1, true)};
    return f;
}

Rule claimToken(bool optional) { return str("claim_token", 1, CLAIM_TOKEN_MAX_CHARS, optional); }


} // namespace

Rule objectRule(const Fields& fields) { return object(QString(), fields); }

// Compares code units with ASCII ranges, because QChar's own letter and digit tests would also let
// in accented letters and other scripts. The length is tested here too, since callers can use this
// without the slug rule.
bool isServiceSlug(const QString& slug) {
    if (slug.isEmpty() || slug.size() > 64) return false;
    for (const QChar c : slug) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'))
            return false;
    }
    return true;
}

// When there are violations the value is only partly filled, so check ok() before reading fields
// from it.
Outcome validate(const Rule& root, const QJsonValue& value) {
    Outcome out;
    out.value = check(root, value, QString(), out.violations);
    return out;
}

// The size and the counters have no maximum of their own; the whole-number limit in check is what
// bounds them. An exp_days of 0 is accepted.
const Fields& docShare() {
    static const Fields f{
        str("uid", 0, 128),
        str("id", 0, 64),
        slug(),
        str("filename", 0, 512),
        str("r2_key", 0, 1024),
        str("content_type", 0, 128),
        integer("size"),
        str("comment", 0, 2048, true),
        integer("ctime", 0, kLatestInstantSeconds),
        integer("mtime", 0, kLatestInstantSeconds),
        integer("exp_days", 0, kLongestRetentionDays),
        str("password", 0, 128, true),
        integer("max_downloads"),
        integer("download_count"),
        boolean("disable_download"),
        boolean("burn_after_reading"),
        object("watermark", watermark(), true),
        list("allowed_emails", str(QString(), 0, 320), 0, 100, true),
        integer("view_count"),
    };
    return f;
}

// ab_targets may be missing, but when present it needs at least two entries, while rules may be an
// empty list.
const Fields& linkRecord() {
    static const Fields f{
        str("uid", 0, 128),
        str("id", 0, 64, true),
        str("url", 0, 2048),
        slug(),
        str("comment", 0, 2048, true),
        integer("ctime", 0, kLatestInstantSeconds),
        integer("mtime", 0, kLatestInstantSeconds),
        integer("exp_days", 0, kLongestRetentionDays),
        str("password", 0, 128, true),
        list("rules", object(QString(), targetingRule()), 0, 20, true),
        list("ab_targets", object(QString(), abTarget()), 2, 10, true),
        str("title", 0, 2048, true),
        str("description", 0, 2048, true),
        str("image", 0, 2048, true),
        object("preview", linkPreview(), true),
    };
    return f;
}

const Fields& deviceInfo() {
    static const Fields f{
        str("id", 0, 64),
        str("name", 0, 128),
        enumeration("platform", enums::platform()),
        list("capabilities", str(QString(), 0, 32), 0, 64, true),
        integer("created_at"),
        integer("last_seen_at", 0, -1, true),
    };
    return f;
}

const Fields& meResponse() {
    // No builder makes an ObjectMap rule, so it is filled by hand. Any key is accepted and its
    // value must match planUsage: {"links": {"limit": 5}} gives the violation "usage.links.used".
    static Rule usage = [] {
        Rule r;
        r.name = "usage";
        r.type = Type::ObjectMap;
        r.fields = &planUsage();
        r.optional = true;
        return r;
    }();
    static const Fields f{str("plan", 1, 32), str("planName", 0, 64, true), object("planLimits", planLimits()), usage};
    return f;
}

// A static table is built once, on the first call, and cannot depend on the argument, so both
// variants exist and the flag picks one. The claim token sits inside result here. It is required
// for an anonymous share; the signed-in table does not list it, so check drops it.
Rule docCreateResponse(bool anonymous) {
    static const Fields signedIn{object("doc", docShare())};
    static const Fields anon{object("doc", docShare()), claimToken(false)};
    static const Fields outerSigned{trueValue("success"), object("result", signedIn)};
    static const Fields outerAnon{trueValue("success"), object("result", anon)};
    return object(QString(), anonymous ? outerAnon : outerSigned);
}

// Unlike the document reply, the claim token stands beside the link at the top level, and a
// signed-in reply may carry it too.
Rule linkCreateResponse(bool anonymous) {
    static const Fields signedIn{trueValue("success"), object("link", linkRecord()), claimToken(true)};
    static const Fields anon{trueValue("success"), object("link", linkRecord()), claimToken(false)};
    return object(QString(), anonymous ? anon : signedIn);
}

// Both lists must be present, though either may be empty.
Rule bindResponse() {
    static const Fields result{list("bound", object(QString(), boundItem()), 0, CLAIM_BATCH_MAX),
                               list("failed", object(QString(), failedItem()), 0, CLAIM_BATCH_MAX)};
    static const Fields outer{trueValue("success"), object("result", result)};
    return object(QString(), outer);
}

Rule meResponseRule() { return object(QString(), meResponse()); }

Rule pairStartResponse() {
    static const Fields result{str("code", 4, 16), integer("expires_at")};
    static const Fields outer{trueValue("success"), object("result", result)};
    return object(QString(), outer);
}

Rule pairClaimResponse() {
    static const Fields result{object("device", deviceInfo()), str("device_token", 1, 256), str("uid", 0, 128)};
    static const Fields outer{trueValue("success"), object("result", result)};
    return object(QString(), outer);
}

Rule listDevicesResponse() {
    static const Fields result{list("devices", object(QString(), deviceInfo()), 0, 200)};
    static const Fields outer{trueValue("success"), object("result", result)};
    return object(QString(), outer);
}

// This reply signals success with "ok", not with "success" as the others do.
Rule healthResponse() {
    static const Fields f{trueValue("ok"), str("service", 1, 64), integer("v")};
    return object(QString(), f);
}

Rule successOnly() {
    static const Fields f{trueValue("success")};
    return object(QString(), f);
}

// Null elements stay in arrays so that the others keep their positions, and an object emptied this
// way stays too: {"a": {"b": null}, "c": [null, 1]} becomes {"a": {}, "c": [null, 1]}.
QJsonValue dropNulls(const QJsonValue& value) {
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject in = value.toObject();
        for (auto it = in.begin(); it != in.end(); ++it)
            if (!it.value().isNull()) out.insert(it.key(), dropNulls(it.value()));
        return out;
    }
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& v : value.toArray()) out.append(dropNulls(v));
        return out;
    }
    return value;
}

} // namespace norv::core::records
