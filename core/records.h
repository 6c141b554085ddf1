#pragma once
// The service's wire records and their validation: required fields with the right JSON
// types, strings and lists within bounds, whole numbers in range, enumerations exactly;
// unknown fields are dropped; a null where a value is expected is a violation.
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <memory>
#include <vector>

namespace norv::core::records {

enum class Type { String, Int, Number, Bool, Enum, Object, Array, StringMap, ObjectMap, True };

struct Rule;
using Fields = std::vector<Rule>;

struct Rule {
    QString name;
    Type type = Type::String;
    bool optional = false;
    double min = 0;            // string length, list size or number range
    double max = -1;           // -1: no upper bound
    QStringList values;        // Enum
    const Fields* fields = nullptr;          // Object, ObjectMap values
    std::shared_ptr<Rule> items;             // Array elements
    bool (*accept)(const QString&) = nullptr; // String: a further check of the text
};

// Whole numbers are read only within the range a JSON double holds exactly (±2^53), whatever the
// rule's own bounds: beyond it no count, size or instant makes sense, and converting it would overflow.
inline constexpr double kLargestWholeNumber = 9007199254740992.0;
// The latest instant a record may name, in Unix seconds (the end of the year 9999).
inline constexpr double kLatestInstantSeconds = 253402300799.0;
// The longest retention a record may name, in days.
inline constexpr double kLongestRetentionDays = 36500.0;

// A slug as the service makes them: 1 to 64 ASCII letters, digits and "-". Slugs become paths of
// short URLs, keys of local records and text on terminals, so nothing else is taken.
bool isServiceSlug(const QString& slug);

struct Outcome {
    QJsonValue value;       // the cleaned value
    QStringList violations; // field paths joined by "."
    bool ok() const { return violations.isEmpty(); }
};

Outcome validate(const Rule& root, const QJsonValue& value);

// A rule for an object with these fields.
Rule objectRule(const Fields& fields);

// Record definitions.
const Fields& docShare();
const Fields& linkRecord();
const Fields& deviceInfo();
const Fields& meResponse();
Rule docCreateResponse(bool anonymous);
Rule linkCreateResponse(bool anonymous);
Rule bindResponse();
Rule meResponseRule();
Rule pairStartResponse();
Rule pairClaimResponse();
Rule listDevicesResponse();
Rule healthResponse();
Rule successOnly();

// Removes object members whose value is null, at any depth (array elements stay).
QJsonValue dropNulls(const QJsonValue& value);

} // namespace norv::core::records
