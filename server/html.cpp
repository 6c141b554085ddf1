/*
 * Builds HTML by appending to strings: escapeHtml makes text fit for markup, and htmlPage puts a
 * title and a ready-made body into a fixed page frame.
 */
#include "server/html.h"

namespace norv::server {

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        // One pass over the input, so the ampersands of the replacements are not escaped again:
        // a<b becomes a&lt;b. Both quote characters are covered, which lets the result stand
        // inside a quoted attribute.
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string htmlPage(std::string_view title, std::string_view body) {
    std::string page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>)";
    page += escapeHtml(title);
    page += R"( · Norv</title>
<style>
body{font-family:system-ui,sans-serif;max-width:56rem;margin:2rem auto;padding:0 1rem;color:#222}
table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #ddd;padding:.4rem;text-align:left}
input{font-size:1rem;padding:.4rem}button{font-size:1rem;padding:.4rem 1rem}.error{color:#b00020}
nav a{margin-right:1rem}.muted{color:#666}
</style></head><body>
)";
    // Unlike the title, the body goes in unchanged; escaping it here would show its tags as text.
    page += body;
    page += "\n</body></html>\n";
    return page;
}

} // namespace norv::server
