/*
 * Renders a node's page, and the page that reports a problem, as JSON, text or HTML. It works from
 * data already fetched and asks neither the store nor the clock: status and age are reckoned from
 * d.at. JSON and text return early and HTML is what remains, so a new field has to be added to
 * each branch.
 */
#include <algorithm>
#include <cmath>

#include "internal/base/json_writer.h"
#include "receiver/fleetpage/page_render.h"
#include "receiver/fleetpage/render_parts.h"

namespace harrowlark::receiver::fleet_page {

// With silent_after at 180, a record 180 s old still reports and one 181 s old is silent. The
// missing record is tested first, which guards the dereference after it.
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
    // The comma goes before every reading but the first, so a node without readings gives an empty
    // object.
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
  // The grid must be the one the points were asked for, from the same time and step; otherwise
  // they land in the wrong slots or in none.
  const std::int64_t start = StepEnd(d.at, kNodeStepSec) - kNodeRangeSec;
  // One more than the number of steps, as both ends hold a point: 300 s in steps of 60 s has 6.
  const std::size_t n = kNodeRangeSec / kNodeStepSec + 1;
  for (const auto& [name, rate, pts, now] : d.readings) {
    // Slots start empty, and one that gets no point stays a gap in the chart.
    std::vector<std::optional<double>> values(n);
    double top = 0;
    for (const auto& [t, v] : pts) {
      const auto i = Slot(t, start, kNodeStepSec, n);
      // An infinite value would also become the peak and flatten the rest of the curve.
      if (i && std::isfinite(v)) {
        values[*i] = v;
        top = std::max(top, v);
      }
    }
    // Percentages share the fixed scale of 0 to 100, so charts compare; a rate is scaled to its
    // own peak.
    if (!rate) top = 100;
    out += "<h2>" + HtmlEscape(name) + ": " + (rate ? Rate(now) : Percent(now)) + "</h2><p>" +
           (rate ? "peak " + Rate(top) : std::string("0 to 100")) + ", the last 24 hours</p>" +
           Sparkline(values, top, 720, 90, "chart");
  }
  return out + "</body></html>\n";
}

// The same text for the three formats: a JSON "error" string, a bare line, or an escaped
// paragraph.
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
