/*
 * Turns an optional API base into the set of service addresses, or throws a reasoned error when
 * the text cannot serve as one. The checks run first; only an accepted address is normalised,
 * compared with the built-in base and cut down to its origin, from which the other addresses are
 * made. Reducing an address to its origin is also offered alone, and there bad input gives an
 * empty string instead of an exception.
 */
#include "core/endpoints.h"

#include "core/constants.h"
#include "core/error.h"
#include "core/url/url.h"

#include <QUrl>
#include <stdexcept>

namespace norv::core {

namespace {

// Never returns, so each check below can rely on the ones before it having passed.
[[noreturn]] void refuse(const QString& value, const QString& cause, const char* why) {
    throw reasonedError(QStringLiteral("invalid_request"), reason::apiBaseInvalid,
                        QStringLiteral("invalid API base \"%1\": %2").arg(value, QString::fromLatin1(why)),
                        {{QStringLiteral("address"), value}, {QStringLiteral("cause"), cause}});
}

QString withoutTrailingSlashes(QString text) {
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

Endpoints endpointsFor(const std::optional<QString>& apiBase) {
    Endpoints defaults{defaultApiBase(), sharePageBase(), consoleBase(),
                       defaultRefreshUrl()};
    if (!apiBase) return defaults;

    const QString text = apiBase->trimmed();
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid()) refuse(text, cause::notUrl, "not a URL");
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        refuse(text, cause::notWeb, "only http and https are supported");
    if (url.host().isEmpty()) refuse(text, cause::noHost, "no host");
    if (!url.userInfo().isEmpty())
        refuse(text, cause::credentials, "credentials do not belong in the address");
    if (url.hasQuery() || url.hasFragment())
        refuse(text, cause::queryOrFragment, "a query or fragment does not belong in the address");

    // Both sides lose their trailing slashes, so the built-in base typed with an extra "/" still
    // selects the built-in addresses.
    const QString base = withoutTrailingSlashes(url.toString(QUrl::FullyEncoded));
    if (base == withoutTrailingSlashes(defaults.apiBase)) return defaults;

    const QString origin = url.adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded);
    const QString refreshPath = QUrl(defaultRefreshUrl()).path(QUrl::FullyEncoded);
    return Endpoints{base, origin, origin, origin + refreshPath};
}

QString apiOriginOf(const QString& address) {
    const std::optional<url::Url> parsed = url::parse(address.trimmed());
    if (!parsed || (parsed->scheme != QLatin1String("http") && parsed->scheme != QLatin1String("https")) ||
        !parsed->host || parsed->host->isEmpty())
        return QString();
    return parsed->origin();
}

} // namespace norv::core
