// The fleet page written out: HTML (no script), aligned text and JSON, from
// the model. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/fleetpage/page_model.h"

namespace harrowlark::receiver::fleet_page {

enum class Format { kHtml, kText, kJson };
// By the Accept header: text/html for HTML, application/json for JSON, and
// anything else (curl's */*, none) for text.
Format FormatFor(std::string_view accept);

// "4,987 of 5,000 reporting · 13 silent · 2 disks over 90 %"
std::string Summary(const Fleet& f);
std::string RenderFleet(const Fleet& f, const View& v, Format format);

std::string RenderNode(const NodeDetail& d, std::int64_t silent_after, Format format);

// The page that says the address has no PromQL API, or that a query failed.
std::string RenderProblem(std::string_view text, Format format);

// text with &, <, >, " and ' as character references, for an element's text
// or an attribute's value: the page's one escaper of HTML.
std::string HtmlEscape(std::string_view text);

}  // namespace harrowlark::receiver::fleet_page
