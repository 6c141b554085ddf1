// Small HTML helpers for the console and share pages. Every value put into a page goes through escapeHtml.
#pragma once

#include <string>
#include <string_view>

namespace norv::server {

std::string escapeHtml(std::string_view text);

// A complete page with the service's plain style; `body` is trusted markup built with escapeHtml.
std::string htmlPage(std::string_view title, std::string_view body);

} // namespace norv::server
