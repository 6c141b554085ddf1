// Deep links as the operating system hands them over: the sign-in callback parser, and the steps the
// shell routes every other link through (URL parse, query pairs, the shown form, the page route).
#include "app/browser_auth.h"
#include "app/shell.h"
#include "core/url/url.h"
#include "fuzz/fuzz_support.h"

using namespace norv;
using norv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    const QString raw = fuzz::textOf(data, size);

    if (const auto callback = app::parseAuthCallback(raw)) {
        (void)app::isAcceptableToken(callback->accessToken);
        if (callback->refreshToken) (void)app::isAcceptableToken(*callback->refreshToken);
        if (callback->expiresIn) (void)*callback->expiresIn;
    }

    const QString shown = app::deepLinkForDisplay(raw);
    require(shown.size() <= 104, "a shown link is cut to about 100 characters", shown);
    require(!shown.contains(QLatin1Char('?')) && !shown.contains(QLatin1Char('#')),
            "a shown link has no query or fragment", shown);
    for (const QChar c : shown)
        require(c.category() != QChar::Other_Control, "a shown link has no control characters", shown);

    const QString route = app::resolveRoute(raw);
    require(app::shellRoutes().contains(route), "every path resolves to a page", route);

    if (const auto url = core::url::parse(raw)) {
        QString hint = url->host.value_or(QString());
        if (hint.isEmpty()) hint = url->hasOpaquePath() ? *url->opaquePath : url->pathname();
        (void)app::resolveRoute(hint);
        if (url->query) (void)core::url::parseFormUrlencoded(url->query->toUtf8());
    }
    return 0;
}
