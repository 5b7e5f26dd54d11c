// What the fleet's page and a node's page share in their writing: numbers,
// times, the inline charts and the HTML head. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlark::receiver::fleet_page {

// 1234567 -> "1,234,567"
std::string Grouped(std::size_t n);
std::string Fixed(double v, int decimals);
std::string Percent(const std::optional<double>& v);  // "12.5", "-" for none
std::string Rate(const std::optional<double>& v);     // "1.5 KiB/s", "-" for none
// "14 s ago", "3 min ago", "never"
std::string Ago(const std::optional<std::int64_t>& seen, std::int64_t at);
std::string Utc(std::int64_t t);  // "2027-01-15 08:00:00 UTC"
// Polylines over values from 0 to top, broken where a value is missing.
std::string Sparkline(const std::vector<std::optional<double>>& values, double top, int width,
                      int height, std::string_view css_class = "spark");
// The document up to its body, with the page's style and its reload.
// text with &, <, >, " and ' as character references, for an element's text
// or an attribute's value: the page's one escaper of HTML.
std::string HtmlEscape(std::string_view text);

std::string Head(std::string_view title, std::int64_t reload_sec = 30);
// null for none, else the number.
void AppendOptional(std::string& out, const std::optional<double>& v);
// Pads s to width display columns (UTF-8 continuation bytes take none).
std::string Pad(std::string_view s, std::size_t width, bool right);

}  // namespace harrowlark::receiver::fleet_page
