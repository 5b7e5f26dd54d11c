#include "receiver/fleetpage/page_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "internal/base/json_writer.h"

namespace harrowlark::receiver::fleet_page {
namespace {

// 1234567 -> "1,234,567"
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

// Polylines over values from 0 to top, broken where a value is missing.
std::string Sparkline(const std::vector<std::optional<double>>& values, double top, int width,
                      int height, std::string_view css_class = "spark") {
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

std::string Head(std::string_view title) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) + "</title><meta http-equiv=\"refresh\" content=\"30\">" +
         std::string(kStyle) + "</head><body>";
}

std::string_view RowClass(State s) {
  switch (s) {
    case State::kNeverSeen:
      return "never";
    case State::kSilent:
      return "silent";
    case State::kReporting:
      return "reporting";
  }
  return "";
}

bool Matches(const Row& r, const View& v) {
  if (v.state && r.state != *v.state) return false;
  if (!MatchesLabels(r.labels, v.labels)) return false;
  return v.filter.empty() || r.node.find(v.filter) != std::string::npos;
}

// The view's query string after "?page=N" (which it does not hold), for a
// link to another page of the same view.
std::string KeepView(const View& v, std::size_t per) {
  std::string keep = "&per=" + std::to_string(per) + "&q=" + promql::Escape(v.filter) +
                     (v.state ? "&status=" + std::string(RowClass(*v.state)) : "");
  for (const LabelFilter& l : v.labels) keep += "&label=" + promql::Escape(l.name + ":" + l.value);
  if (!v.group.empty()) keep += "&group=" + promql::Escape(v.group);
  return keep;
}

// "env=prod role=web", for text.
std::string LabelsText(const promql::Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ' ';
    out += name + "=" + value;
  }
  return out;
}

void AppendOptional(std::string& out, const std::optional<double>& v) {
  if (!v || !base::AppendJsonDouble(out, *v)) out += "null";
}

// The status cell: why a node is refused says more than its silence.
std::string Status(const Row& r) {
  return r.refused.empty() ? std::string(StateName(r.state)) : "refused: " + r.refused;
}

// Pads s to width display columns (UTF-8 continuation bytes take none).
std::string Pad(std::string_view s, std::size_t width, bool right) {
  std::size_t cols = 0;
  for (const char c : s) cols += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  const std::string fill(cols < width ? width - cols : 0, ' ');
  return right ? fill + std::string(s) : std::string(s) + fill;
}

}  // namespace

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

Format FormatFor(std::string_view accept) {
  if (accept.find("text/html") != std::string_view::npos) return Format::kHtml;
  if (accept.find("application/json") != std::string_view::npos) return Format::kJson;
  return Format::kText;
}

std::string Summary(const Fleet& f) {
  const std::size_t total = f.rows.size();
  std::string s = Grouped(f.reporting) + " of " + Grouped(total) + " reporting · " +
                  Grouped(f.silent) + " silent";
  if (f.never_seen > 0) s += " · " + Grouped(f.never_seen) + " never seen";
  s += " · " + Grouped(f.disks_full) + (f.disks_full == 1 ? " disk" : " disks") + " over " +
       Fixed(kDiskFullPercent, 0) + " %";
  return s;
}

std::vector<Group> GroupBy(const std::vector<const Row*>& rows, std::string_view label) {
  std::map<std::string, Group> by_value;
  for (const Row* r : rows) {
    const std::string value(LabelValue(r->labels, label));
    Group& g = by_value[value];
    g.value = value;
    ++g.nodes;
    switch (r->state) {
      case State::kNeverSeen:
        ++g.never_seen;
        break;
      case State::kSilent:
        ++g.silent;
        break;
      case State::kReporting:
        ++g.reporting;
        break;
    }
  }
  std::vector<Group> out;
  for (auto& [_, g] : by_value) out.push_back(std::move(g));
  return out;
}

std::string GroupSummary(const Group& g, std::string_view label) {
  std::string s = (g.value.empty() ? "no " + std::string(label) : g.value) + ": " +
                  Grouped(g.reporting) + " of " + Grouped(g.nodes) + " reporting · " +
                  Grouped(g.silent) + " silent";
  if (g.never_seen > 0) s += " · " + Grouped(g.never_seen) + " never seen";
  return s;
}

std::string RenderFleet(const Fleet& f, const View& v, Format format) {
  std::vector<const Row*> shown;
  for (const auto& r : f.rows) {
    if (Matches(r, v)) shown.push_back(&r);
  }
  // Counted over the rows the filters leave, all pages of them.
  const std::vector<Group> groups =
      v.group.empty() ? std::vector<Group>() : GroupBy(shown, v.group);
  const std::size_t per = std::clamp<std::size_t>(v.per_page, 1, kMaxPerPage);
  const std::size_t pages = std::max<std::size_t>(1, (shown.size() + per - 1) / per);
  const std::size_t page = std::clamp<std::size_t>(v.page, 1, pages);
  const std::size_t first = (page - 1) * per;
  const std::size_t last = std::min(shown.size(), first + per);

  if (format == Format::kJson) {
    std::string out = "{\"at\":";
    base::AppendJsonInt(out, f.at);
    out += ",\"summary\":";
    base::AppendJsonString(out, Summary(f));
    out += ",\"expected_known\":";
    out += f.expected_known ? "true" : "false";
    out += ",\"reporting\":" + std::to_string(f.reporting) +
           ",\"silent\":" + std::to_string(f.silent) +
           ",\"never_seen\":" + std::to_string(f.never_seen) +
           ",\"disks_full\":" + std::to_string(f.disks_full) +
           ",\"matching\":" + std::to_string(shown.size()) + ",\"page\":" + std::to_string(page) +
           ",\"pages\":" + std::to_string(pages);
    if (!v.group.empty()) {
      out += ",\"group\":";
      base::AppendJsonString(out, v.group);
      out += ",\"groups\":[";
      for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        if (i > 0) out += ',';
        out += "{\"value\":";
        base::AppendJsonString(out, g.value);
        out += ",\"summary\":";
        base::AppendJsonString(out, GroupSummary(g, v.group));
        out += ",\"nodes\":" + std::to_string(g.nodes) +
               ",\"reporting\":" + std::to_string(g.reporting) +
               ",\"silent\":" + std::to_string(g.silent) +
               ",\"never_seen\":" + std::to_string(g.never_seen) + "}";
      }
      out += "]";
    }
    out += ",\"nodes\":[";
    for (std::size_t i = first; i < last; ++i) {
      const Row& r = *shown[i];
      if (i > first) out += ',';
      out += "{\"node\":";
      base::AppendJsonString(out, r.node);
      out += ",\"status\":";
      base::AppendJsonString(out, StateName(r.state));
      out += ",\"refused\":";
      if (r.refused.empty()) {
        out += "null";
      } else {
        base::AppendJsonString(out, r.refused);
      }
      out += ",\"last_seen\":";
      if (r.last_seen) {
        base::AppendJsonInt(out, *r.last_seen);
      } else {
        out += "null";
      }
      for (const auto& [key, value] :
           {std::pair{"cpu", &r.cpu}, std::pair{"ram", &r.ram}, std::pair{"disk", &r.disk},
            std::pair{"rx_bytes_per_sec", &r.rx_bps}, std::pair{"tx_bytes_per_sec", &r.tx_bps}}) {
        out += ",\"";
        out += key;
        out += "\":";
        AppendOptional(out, *value);
      }
      out += ",\"labels\":{";
      for (std::size_t k = 0; k < r.labels.size(); ++k) {
        if (k > 0) out += ',';
        base::AppendJsonString(out, r.labels[k].first);
        out += ':';
        base::AppendJsonString(out, r.labels[k].second);
      }
      out += "},\"cpu_hour\":[";
      for (std::size_t k = 0; k < r.cpu_hour.size(); ++k) {
        if (k > 0) out += ',';
        AppendOptional(out, r.cpu_hour[k]);
      }
      out += "]}";
    }
    return out + "]}\n";
  }

  if (format == Format::kText) {
    std::size_t width = 4;
    for (std::size_t i = first; i < last; ++i) {
      width = std::max(width, Pad(shown[i]->node, 0, false).size());
    }
    width = std::min<std::size_t>(width, 64);
    std::size_t status_width = 11;
    for (std::size_t i = first; i < last; ++i) {
      status_width = std::max(status_width, Status(*shown[i]).size() + 1);
    }
    std::string out = Summary(f) + "\n";
    for (const Group& g : groups) out += "  " + GroupSummary(g, v.group) + "\n";
    if (!f.expected_known) out += "(no expected fleet: the gateway has no per-node tokens)\n";
    out += "\n" + Pad("STATUS", status_width, false) + Pad("NODE", width, false) + "  " +
           Pad("LAST SEEN", 12, true) + Pad("CPU %", 8, true) + Pad("RAM %", 8, true) +
           Pad("DISK %", 8, true) + Pad("IN", 13, true) + Pad("OUT", 13, true) + "  LABELS\n";
    for (std::size_t i = first; i < last; ++i) {
      const Row& r = *shown[i];
      out += Pad(Status(r), status_width, false) + Pad(r.node, width, false) + "  " +
             Pad(Ago(r.last_seen, f.at), 12, true) + Pad(Percent(r.cpu), 8, true) +
             Pad(Percent(r.ram), 8, true) + Pad(Percent(r.disk), 8, true) +
             Pad(Rate(r.rx_bps), 13, true) + Pad(Rate(r.tx_bps), 13, true) + "  " +
             LabelsText(r.labels) + "\n";
    }
    if (pages > 1) {
      out += "\npage " + std::to_string(page) + " of " + std::to_string(pages) + " (" +
             Grouped(shown.size()) + " nodes; ?page=N&per=N)\n";
    }
    return out;
  }

  std::string out = Head("Fleet: " + Summary(f));
  out += "<h1>Fleet</h1><p class=\"sum\" id=\"summary\">" + HtmlEscape(Summary(f)) + "</p>";
  if (!v.group.empty()) {
    out += "<ul id=\"groups\">";
    for (const Group& g : groups) {
      out += "<li><a href=\"/?label=" + promql::Escape(v.group + ":" + g.value) + "\">" +
             HtmlEscape(GroupSummary(g, v.group)) + "</a></li>";
    }
    out += "</ul>";
  }
  out += "<form method=\"get\" action=\"/\"><input name=\"q\" placeholder=\"node name\" value=\"" +
         HtmlEscape(v.filter) +
         "\"> <select name=\"status\"><option value=\"\">any status</option>";
  for (const State s : {State::kNeverSeen, State::kSilent, State::kReporting}) {
    out += "<option value=\"" + std::string(RowClass(s)) + "\"" +
           (v.state == s ? " selected" : "") + ">" + std::string(StateName(s)) + "</option>";
  }
  out += "</select>";
  for (const LabelFilter& l : v.labels) {
    out += " <input name=\"label\" value=\"" + HtmlEscape(l.name + ":" + l.value) + "\">";
  }
  out +=
      " <input name=\"label\" placeholder=\"label, e.g. env:prod\"> <input name=\"group\" "
      "placeholder=\"group by, e.g. env\" value=\"" +
      HtmlEscape(v.group) + "\"> <button>Show</button></form>";
  if (!f.expected_known) {
    out +=
        "<p>No expected fleet in the store: with one shared token the gateway cannot tell "
        "which nodes should report, so a node that never reported is not listed.</p>";
  }
  out += "<p>As of " + Utc(f.at) + ". Silent: no record for more than " +
         std::to_string(f.silent_after) +
         " s; never seen: expected, and no record in the last "
         "day.</p>";
  out +=
      "<table id=\"nodes\"><thead><tr><th class=\"n\">Status</th><th class=\"n\">Node</th>"
      "<th>Last seen</th><th>CPU %</th><th>RAM %</th><th>Disk %</th><th>In</th><th>Out</th>"
      "<th class=\"n\">CPU, last hour</th><th class=\"n\">Labels</th></tr></thead><tbody>";
  for (std::size_t i = first; i < last; ++i) {
    const Row& r = *shown[i];
    out += "<tr class=\"" + std::string(RowClass(r.state)) + "\"><td class=\"n s\">" +
           HtmlEscape(Status(r)) +
           "</td><td class=\"n\"><a href=\"/node?name=" + promql::Escape(r.node) + "\">" +
           HtmlEscape(r.node) + "</a></td><td" +
           (r.last_seen ? " title=\"" + Utc(*r.last_seen) + "\"" : std::string()) + ">" +
           Ago(r.last_seen, f.at) + "</td><td>" + Percent(r.cpu) + "</td><td>" + Percent(r.ram) +
           "</td><td" + (r.disk && *r.disk >= kDiskFullPercent ? " class=\"full\"" : "") + ">" +
           Percent(r.disk) + "</td><td>" + Rate(r.rx_bps) + "</td><td>" + Rate(r.tx_bps) +
           "</td><td class=\"n\">" + Sparkline(r.cpu_hour, 100, 120, 22) +
           "</td><td class=\"n l\">";
    for (const auto& [name, value] : r.labels) {
      out += "<a class=\"label\" href=\"/?label=" + promql::Escape(name + ":" + value) + "\">" +
             HtmlEscape(name + "=" + value) + "</a> ";
    }
    out += "</td></tr>";
  }
  out += "</tbody></table>";
  if (pages > 1) {
    const std::string keep = KeepView(v, per);
    out += "<p>Page " + std::to_string(page) + " of " + std::to_string(pages) + " (" +
           Grouped(shown.size()) + " nodes)";
    if (page > 1)
      out += " · <a href=\"/?page=" + std::to_string(page - 1) + keep + "\">previous</a>";
    if (page < pages)
      out += " · <a href=\"/?page=" + std::to_string(page + 1) + keep + "\">next</a>";
    out += "</p>";
  }
  return out + "</body></html>\n";
}

std::string RenderNode(const NodeDetail& d, std::int64_t silent_after, Format format) {
  State state = State::kReporting;
  if (!d.last_seen) {
    state = State::kNeverSeen;
  } else if (d.at - *d.last_seen > silent_after) {
    state = State::kSilent;
  }
  if (format == Format::kJson) {
    std::string out = "{\"node\":";
    base::AppendJsonString(out, d.node);
    out += ",\"status\":";
    base::AppendJsonString(out, StateName(state));
    out += std::string(",\"expected\":") + (d.expected ? "true" : "false") + ",\"last_seen\":";
    if (d.last_seen) {
      base::AppendJsonInt(out, *d.last_seen);
    } else {
      out += "null";
    }
    out += ",\"step_sec\":" + std::to_string(kNodeStepSec) + ",\"readings\":{";
    bool first = true;
    for (const auto& [name, rate, pts, now] : d.readings) {
      if (!first) out += ',';
      first = false;
      base::AppendJsonString(out, name);
      out += ":[";
      for (std::size_t i = 0; i < pts.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        base::AppendJsonInt(out, pts[i].first);
        out += ',';
        AppendOptional(out, Finite(pts[i].second));
        out += ']';
      }
      out += ']';
    }
    return out + "}}\n";
  }
  if (format == Format::kText) {
    std::string out = d.node + ": " + std::string(StateName(state)) + ", last seen " +
                      Ago(d.last_seen, d.at) + (d.expected ? "" : " (not expected)") + "\n";
    for (const auto& r : d.readings) {
      out += Pad(r.name, 14, false) + (r.rate ? Rate(r.now) : Percent(r.now)) + "\n";
    }
    return out;
  }
  std::string out = Head(d.node);
  out += "<p><a href=\"/\">Fleet</a></p><h1>" + HtmlEscape(d.node) + "</h1><p id=\"status\">" +
         std::string(StateName(state)) + ", last seen " + Ago(d.last_seen, d.at) +
         (d.last_seen ? " (" + Utc(*d.last_seen) + ")" : std::string()) +
         (d.expected ? "" : "; not in the expected fleet") + "</p>";
  const std::int64_t start = StepEnd(d.at, kNodeStepSec) - kNodeRangeSec;
  const std::size_t n = kNodeRangeSec / kNodeStepSec + 1;
  for (const auto& [name, rate, pts, now] : d.readings) {
    std::vector<std::optional<double>> values(n);
    double top = 0;
    for (const auto& [t, v] : pts) {
      const auto i = Slot(t, start, kNodeStepSec, n);
      if (i && std::isfinite(v)) {
        values[*i] = v;
        top = std::max(top, v);
      }
    }
    if (!rate) top = 100;
    out += "<h2>" + HtmlEscape(name) + ": " + (rate ? Rate(now) : Percent(now)) + "</h2><p>" +
           (rate ? "peak " + Rate(top) : std::string("0 to 100")) + ", the last 24 hours</p>" +
           Sparkline(values, top, 720, 90, "chart");
  }
  return out + "</body></html>\n";
}

std::string RenderProblem(std::string_view text, Format format) {
  if (format == Format::kJson) {
    std::string out = "{\"error\":";
    base::AppendJsonString(out, text);
    return out + "}\n";
  }
  if (format == Format::kText) return std::string(text) + "\n";
  return Head("Fleet") + "<h1>Fleet</h1><p id=\"problem\">" + HtmlEscape(text) +
         "</p></body></html>\n";
}

}  // namespace harrowlark::receiver::fleet_page
