// The WHATWG URL parser on any text, alone and against a base (input and base split at the first line
// feed), and form-urlencoded text. A parsed URL's serialization parses again to the same serialization.
#include "core/url/url.h"
#include "fuzz/fuzz_support.h"

using namespace norv::core;
using norv::fuzz::require;

namespace {

void checkReparse(const url::Url& parsed) {
    const QString href = parsed.href();
    const auto again = url::parse(href);
    require(again.has_value(), "a serialized URL parses again", href);
    require(again->href() == href, "serialization is stable", href + QStringLiteral(" -> ") + again->href());
    // The accessors never fail on a parsed URL.
    (void)parsed.origin();
    (void)parsed.hostPort();
    (void)parsed.pathname();
    (void)parsed.search();
    (void)parsed.hash();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = norv::fuzz::textOf(data, size);
    if (const auto parsed = url::parse(text)) checkReparse(*parsed);
    (void)url::isValidHttpUrl(text);

    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    if (newline >= 0) {
        if (const auto base = url::parse(text.mid(newline + 1))) {
            if (const auto relative = url::parse(text.left(newline), &*base)) checkReparse(*relative);
        }
    }

    if (size < 256) (void)url::domainToAscii(text);

    const url::FormPairs pairs = url::parseFormUrlencoded(norv::fuzz::bytesOf(data, size));
    const QString form = url::serializeFormUrlencoded(pairs);
    require(url::serializeFormUrlencoded(url::parseFormUrlencoded(form.toUtf8())) == form,
            "form-urlencoded serialization is stable", form);
    return 0;
}
