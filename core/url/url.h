#pragma once
// WHATWG URL parsing and serialization: the basic URL parser, the host parser
// (IPv4, IPv6, opaque hosts, domain to ASCII through UTS #46), percent-encode sets,
// the serializer and application/x-www-form-urlencoded.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

namespace norv::core::url {

class Url {
public:
    QString scheme;
    QString username;
    QString password;
    std::optional<QString> host; // serialized host (domain, [IPv6], IPv4, opaque or empty)
    std::optional<int> port;
    QStringList path;            // path segments, when the path is not opaque
    std::optional<QString> opaquePath;
    std::optional<QString> query;
    std::optional<QString> fragment;

    bool isSpecial() const;
    bool hasOpaquePath() const { return opaquePath.has_value(); }

    // The accessors of the URL API.
    QString href() const;     // serialization
    QString origin() const;   // "null" for opaque origins
    QString protocol() const; // scheme + ":"
    QString hostPort() const; // the "host" getter
    QString hostname() const;
    QString portText() const; // the "port" getter
    QString pathname() const;
    QString search() const;
    QString hash() const;
    QString serialize(bool excludeFragment = false) const;
};

bool isSpecialScheme(const QString& scheme);
std::optional<int> defaultPort(const QString& scheme);

// Parses input against an optional base; nothing when the input is not a valid URL.
std::optional<Url> parse(const QString& input, const Url* base = nullptr);
std::optional<Url> parse(const QString& input, const QString& base);

// True when the input is an http or https URL with a host written as a valid URL string: no validation
// error (only URL code points and well-formed percent escapes, no spaces, controls or credentials, a
// valid domain, IPv4 or IPv6 host, a port of digits). The rule links are published under, on both the
// client and the service.
bool isValidHttpUrl(const QString& input);

// UTS #46 ToASCII with the URL Standard's flags; nothing on failure.
std::optional<QString> domainToAscii(const QString& domain, bool beStrict = false);

using FormPairs = QList<QPair<QString, QString>>;
FormPairs parseFormUrlencoded(const QByteArray& input);
QString serializeFormUrlencoded(const FormPairs& pairs);

} // namespace norv::core::url
