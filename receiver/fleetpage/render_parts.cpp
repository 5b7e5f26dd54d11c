#include "receiver/fleetpage/render_parts.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "internal/base/json_writer.h"
#include "receiver/fleetpage/page_render.h"

namespace harrowlark::receiver::fleet_page {

std::string Grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Percent(const std::optional<double>& v) { return v ? Fixed(*v, 1) : "-"; }

std::string Rate(const std::optional<double>& v) {
  if (!v) return "-";
  static constexpr const char* kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  double x = *v;
  std::size_t u = 0;
  while (x >= 1024 && u + 1 < std::size(kUnits)) {
    x /= 1024;
    ++u;
  }
  return Fixed(x, u == 0 ? 0 : 1) + " " + kUnits[u];
}

std::string Ago(const std::optional<std::int64_t>& seen, std::int64_t at) {
  if (!seen) return "never";
  const std::int64_t d = std::max<std::int64_t>(0, at - *seen);
  if (d < 120) return std::to_string(d) + " s ago";
  if (d < 7200) return std::to_string(d / 60) + " min ago";
  if (d < 2 * 86400) return std::to_string(d / 3600) + " h ago";
  return std::to_string(d / 86400) + " d ago";
}

std::string Utc(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string Sparkline(const std::vector<std::optional<double>>& values, double top, int width,
                      int height, std::string_view css_class) {
  std::string svg = "<svg class=\"" + std::string(css_class) + "\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                    "\" role=\"img\">";
  const double dx = values.size() > 1 ? double(width - 2) / double(values.size() - 1) : 0;
  std::vector<std::pair<double, double>> line;
  const auto flush = [&] {
    // A lone point is drawn as a dash: a line through one point shows nothing.
    if (line.size() == 1) {
      line = {{line[0].first - 1.5, line[0].second}, {line[0].first + 1.5, line[0].second}};
    }
    if (!line.empty()) {
      svg += "<polyline points=\"";
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (i > 0) svg += ' ';
        svg += Fixed(line[i].first, 1) + "," + Fixed(line[i].second, 1);
      }
      svg += "\"/>";
    }
    line.clear();
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) {
      flush();
      continue;
    }
    const double v = top > 0 ? std::clamp(*values[i] / top, 0.0, 1.0) : 0;
    line.emplace_back(1 + dx * double(i), double(height - 1) - v * (height - 2));
  }
  flush();
  return svg + "</svg>";
}

namespace {

constexpr std::string_view kStyle =
    "<style>body{font:14px system-ui,sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse}td,th{padding:.2em .7em;text-align:right;"
    "border-bottom:1px solid #eee;white-space:nowrap}td.n,th.n{text-align:left}"
    "tr.never td.s{color:#fff;background:#7a1f9c}tr.silent td.s{color:#fff;background:#c62828}"
    "tr.reporting td.s{color:#2e7d32}.spark polyline{fill:none;stroke:#1565c0;stroke-width:1.2}"
    "svg.chart{border:1px solid #ccc;background:#fafafa}"
    "svg.chart polyline{fill:none;stroke:#1565c0;stroke-width:1.2}"
    "a.label{color:#444;background:#eef;border-radius:3px;padding:0 .3em;"
    "text-decoration:none;font-size:.9em}"
    ".full{color:#c62828;font-weight:bold}.sum{font-size:1.2em;margin:.5em 0 1em}"
    "</style>";

}  // namespace

std::string Head(std::string_view title, std::int64_t reload_sec) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) + "</title><meta http-equiv=\"refresh\" content=\"" +
         std::to_string(reload_sec) + "\">" + std::string(kStyle) + "</head><body>";
}

void AppendOptional(std::string& out, const std::optional<double>& v) {
  if (!v || !base::AppendJsonDouble(out, *v)) out += "null";
}

std::string Pad(std::string_view s, std::size_t width, bool right) {
  std::size_t cols = 0;
  for (const char c : s) cols += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  const std::string fill(cols < width ? width - cols : 0, ' ');
  return right ? fill + std::string(s) : std::string(s) + fill;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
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

}  // namespace harrowlark::receiver::fleet_page
