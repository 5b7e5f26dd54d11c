/*
 * Writes a fleet as HTML, text or JSON from one shared preparation. RenderFleet filters the rows
 * into pointers, counts groups over them and picks the page's range, so all three formats agree on
 * what is shown; each format's branch then appends to one string and returns it. Rows keep the
 * order the model gave them. The summary counts the whole fleet, while groups and page numbers
 * follow the filters.
 */
#include "receiver/fleetpage/page_render.h"

#include <algorithm>
#include <map>

#include "internal/base/json_writer.h"
#include "receiver/fleetpage/render_parts.h"

namespace harrowlark::receiver::fleet_page {
namespace {

// One word without spaces for each state, used as the table row's class, as the form's option
// value and in the status parameter of links, so the three must change together. The words people
// read come from StateName.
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
  if (!MatchesLabels(r.labels(), v.labels)) return false;
  // The filter is a plain, case-sensitive substring: "web" finds "eu-web-1" but not "WEB-1". An
  // empty filter matches every name.
  return v.filter.empty() || r.node().find(v.filter) != std::string::npos;
}

// The view's query string after "?page=N" (which it does not hold), for a
// link to another page of the same view.
std::string KeepView(const View& v, std::size_t per) {
  // Takes per as RenderFleet clamped it, not v.per_page, so that the linked page is cut at the
  // same row boundaries as the current one.
  std::string keep = "&per=" + std::to_string(per) + "&q=" + promql::Escape(v.filter) +
                     (v.state ? "&status=" + std::string(RowClass(*v.state)) : "");
  // One parameter per filter, in the name:value form, so several values of one label survive
  // paging.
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

// The status cell: why a node is refused says more than its silence.
std::string Status(const Row& r) {
  // For a silent node refused for its clock this gives "refused: clock" instead of "silent".
  // Finish clears the flag on reporting nodes, so a reporting row never reads as refused.
  return r.refused().empty() ? std::string(StateName(r.state))
                             : "refused: " + std::string(r.refused());
}

}  // namespace

Format FormatFor(std::string_view accept) {
  // HTML is tried first, so a header naming both types gets HTML whatever their order. This is a
  // substring search and ignores quality weights.
  if (accept.find("text/html") != std::string_view::npos) return Format::kHtml;
  if (accept.find("application/json") != std::string_view::npos) return Format::kJson;
  return Format::kText;
}

std::string Summary(const Fleet& f) {
  const std::size_t total = f.rows.size();
  std::string s = Grouped(f.reporting) + " of " + Grouped(total) + " reporting · " +
                  Grouped(f.silent) + " silent";
  // Left out at zero, unlike the silent and disk counts, which are printed even when they are 0.
  if (f.never_seen > 0) s += " · " + Grouped(f.never_seen) + " never seen";
  s += " · " + Grouped(f.disks_full) + (f.disks_full == 1 ? " disk" : " disks") + " over " +
       Fixed(kDiskFullPercent, 0) + " %";
  return s;
}

std::vector<Group> GroupBy(const std::vector<const Row*>& rows, std::string_view label) {
  // A sorted map yields the groups in value order, which puts nodes without the label first, as ""
  // sorts before any other value.
  std::map<std::string, Group> by_value;
  for (const Row* r : rows) {
    const std::string value(LabelValue(r->labels(), label));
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
  // The group without the label is named after it: grouped by env, it reads "no env: 3 of 4
  // reporting · 1 silent".
  std::string s = (g.value.empty() ? "no " + std::string(label) : g.value) + ": " +
                  Grouped(g.reporting) + " of " + Grouped(g.nodes) + " reporting · " +
                  Grouped(g.silent) + " silent";
  if (g.never_seen > 0) s += " · " + Grouped(g.never_seen) + " never seen";
  return s;
}

// The view's page and per_page may hold any number, as both are clamped here. A default Freshness
// has now at 0, which leaves the age out.
std::string RenderFleet(const Fleet& f, const View& v, Format format, const Freshness& fresh) {
  // How old the fleet shown is, and what a read failed or left out since.
  const std::string age = fresh.now > 0 ? Ago(f.at, fresh.now) : "";
  std::vector<std::string> notes;
  if (!fresh.error.empty()) {
    notes.push_back("The last read of the fleet failed; shown: the fleet as of " + age + ". " +
                    fresh.error);
  }
  for (const std::string& c : f.cut) notes.push_back("Cut: " + c + ".");
  // Pointers into f.rows spare copying rows, and are valid because f does not change during the
  // call.
  std::vector<const Row*> shown;
  for (const auto& r : f.rows) {
    if (Matches(r, v)) shown.push_back(&r);
  }
  // Counted over the rows the filters leave, all pages of them.
  const std::vector<Group> groups =
      v.group.empty() ? std::vector<Group>() : GroupBy(shown, v.group);
  // At least 1, since the page count below divides by it.
  const std::size_t per = std::clamp<std::size_t>(v.per_page, 1, kMaxPerPage);
  // Rounds up: 1001 rows at 500 a page give (1001 + 499) / 500 = 3 pages. No rows still give one
  // page, so the clamp of the page number has a valid range.
  const std::size_t pages = std::max<std::size_t>(1, (shown.size() + per - 1) / per);
  // A page past the end shows the last one: page 9 of 3 becomes 3, with first 1000 and last 1001.
  // Page 0 becomes 1, which keeps the unsigned page - 1 below from wrapping.
  const std::size_t page = std::clamp<std::size_t>(v.page, 1, pages);
  const std::size_t first = (page - 1) * per;
  const std::size_t last = std::min(shown.size(), first + per);

  if (format == Format::kJson) {
    std::string out = "{\"at\":";
    base::AppendJsonInt(out, f.at);
    out += ",\"age_sec\":";
    // Held at 0 when now is unknown or earlier than the read, so the age is never negative.
    base::AppendJsonInt(out, fresh.now > 0 ? std::max<std::int64_t>(0, fresh.now - f.at) : 0);
    out += ",\"error\":";
    if (fresh.error.empty()) {
      out += "null";
    } else {
      base::AppendJsonString(out, fresh.error);
    }
    // The cuts and the error go out as separate fields in their raw form; the notes built above
    // serve only text and HTML.
    out += ",\"cut\":[";
    for (std::size_t i = 0; i < f.cut.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJsonString(out, f.cut[i]);
    }
    out += "]";
    out += ",\"summary\":";
    base::AppendJsonString(out, Summary(f));
    out += ",\"expected_known\":";
    out += f.expected_known ? "true" : "false";
    // The four state and disk counts are the whole fleet's. "matching" counts the filtered rows
    // over all pages, so it can be smaller than their sum and larger than the nodes listed below.
    out += ",\"reporting\":" + std::to_string(f.reporting) +
           ",\"silent\":" + std::to_string(f.silent) +
           ",\"never_seen\":" + std::to_string(f.never_seen) +
           ",\"disks_full\":" + std::to_string(f.disks_full) +
           ",\"matching\":" + std::to_string(shown.size()) + ",\"page\":" + std::to_string(page) +
           ",\"pages\":" + std::to_string(pages);
    // Both keys are present only when a grouping was asked for. The array is empty when no row
    // passes the filters.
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
      // Compared with first, not 0: on later pages the index starts higher, and a comma would
      // otherwise lead the array.
      if (i > first) out += ',';
      out += "{\"node\":";
      base::AppendJsonString(out, r.node());
      out += ",\"status\":";
      // The state and the refusal are separate fields here, whereas text and HTML merge them
      // through Status.
      base::AppendJsonString(out, StateName(r.state));
      out += ",\"refused\":";
      if (r.refused().empty()) {
        out += "null";
      } else {
        base::AppendJsonString(out, r.refused());
      }
      out += ",\"last_seen\":";
      if (r.last_seen) {
        base::AppendJsonInt(out, *r.last_seen);
      } else {
        out += "null";
      }
      for (const auto& [key, value] :
           {std::pair{"cpu", r.cpu()}, std::pair{"ram", r.ram()}, std::pair{"disk", r.disk()},
            std::pair{"rx_bytes_per_sec", r.rx_bps()}, std::pair{"tx_bytes_per_sec", r.tx_bps()}}) {
        out += ",\"";
        out += key;
        out += "\":";
        AppendOptional(out, value);
      }
      out += ",\"labels\":{";
      for (std::size_t k = 0; k < r.labels().size(); ++k) {
        if (k > 0) out += ',';
        base::AppendJsonString(out, r.labels()[k].first);
        out += ':';
        base::AppendJsonString(out, r.labels()[k].second);
      }
      out += "},\"cpu_hour\":[";
      // Kept in a local because cpu_hour builds a new vector on each call. Every node gets
      // kSparkPoints entries, with gaps kept in place so that an index means the same time for all
      // nodes.
      const auto hour = r.cpu_hour();
      for (std::size_t k = 0; k < hour.size(); ++k) {
        if (k > 0) out += ',';
        AppendOptional(out, hour[k]);
      }
      out += "]}";
    }
    return out + "]}\n";
  }

  if (format == Format::kText) {
    // Starts at the length of the heading NODE. Only this page's rows are measured, so the column
    // may differ between pages.
    std::size_t width = 4;
    for (std::size_t i = first; i < last; ++i) {
      // Measures the name as Pad returns it, not as stored, so that the width fits what is
      // printed.
      width = std::max(width, Pad(shown[i]->node(), 0, false).size());
    }
    // Limits how far one very long name can push the other columns to the right.
    width = std::min<std::size_t>(width, 64);
    // Fits "never seen" and one space. A "refused: clock" row widens the column to 15, again with
    // one space before the name.
    std::size_t status_width = 11;
    for (std::size_t i = first; i < last; ++i) {
      status_width = std::max(status_width, Status(*shown[i]).size() + 1);
    }
    std::string out = Summary(f) + "\n";
    if (!age.empty()) out += "as of " + Utc(f.at) + ", " + age + "\n";
    for (const std::string& n : notes) out += n + "\n";
    for (const Group& g : groups) out += "  " + GroupSummary(g, v.group) + "\n";
    if (!f.expected_known) out += "(no expected fleet: the gateway has no per-node tokens)\n";
    out += "\n" + Pad("STATUS", status_width, false) + Pad("NODE", width, false) + "  " +
           Pad("LAST SEEN", 12, true) + Pad("CPU %", 8, true) + Pad("RAM %", 8, true) +
           Pad("DISK %", 8, true) + Pad("IN", 13, true) + Pad("OUT", 13, true) + "  LABELS\n";
    for (std::size_t i = first; i < last; ++i) {
      const Row& r = *shown[i];
      // The time since the last record is counted from f.at, the moment the state was judged at,
      // so it agrees with the status even when the fleet shown is old. The age line above tells
      // how old that is.
      out += Pad(Status(r), status_width, false) + Pad(r.node(), width, false) + "  " +
             Pad(Ago(r.last_seen, f.at), 12, true) + Pad(Percent(r.cpu()), 8, true) +
             Pad(Percent(r.ram()), 8, true) + Pad(Percent(r.disk()), 8, true) +
             Pad(Rate(r.rx_bps()), 13, true) + Pad(Rate(r.tx_bps()), 13, true) + "  " +
             LabelsText(r.labels()) + "\n";
    }
    if (pages > 1) {
      out += "\npage " + std::to_string(page) + " of " + std::to_string(pages) + " (" +
             Grouped(shown.size()) + " nodes; ?page=N&per=N)\n";
    }
    return out;
  }

  std::string out = Head("Fleet: " + Summary(f), fresh.reload_sec);
  out += "<h1>Fleet</h1><p class=\"sum\" id=\"summary\">" + HtmlEscape(Summary(f)) + "</p>";
  if (!v.group.empty()) {
    out += "<ul id=\"groups\">";
    for (const Group& g : groups) {
      // The link opens a view with this label alone and drops the other filters. For the group
      // without the label it ends in an empty value, as in "env:", which matches nodes that lack
      // it.
      out += "<li><a href=\"/?label=" + promql::Escape(v.group + ":" + g.value) + "\">" +
             HtmlEscape(GroupSummary(g, v.group)) + "</a></li>";
    }
    out += "</ul>";
  }
  out += "<form method=\"get\" action=\"/\"><input name=\"q\" placeholder=\"node name\" value=\"" +
         HtmlEscape(v.filter) +
         "\"> <select name=\"status\"><option value=\"\">any status</option>";
  for (const State s : {State::kNeverSeen, State::kSilent, State::kReporting}) {
    // With no state in the view nothing is marked selected, and a browser then falls back to the
    // first option, "any status".
    out += "<option value=\"" + std::string(RowClass(s)) + "\"" +
           (v.state == s ? " selected" : "") + ">" + std::string(StateName(s)) + "</option>";
  }
  out += "</select>";
  for (const LabelFilter& l : v.labels) {
    // Each active label filter gets its own input under the same name, so submitting the form
    // keeps it. The blank one after them adds another.
    out += " <input name=\"label\" value=\"" + HtmlEscape(l.name + ":" + l.value) + "\">";
  }
  // The form carries neither page nor per, so a new search does not stay on a page number of the
  // old result.
  out +=
      " <input name=\"label\" placeholder=\"label, e.g. env:prod\"> <input name=\"group\" "
      "placeholder=\"group by, e.g. env\" value=\"" +
      HtmlEscape(v.group) + "\"> <button>Show</button></form>";
  if (!f.expected_known) {
    out +=
        "<p>No expected fleet: with one shared token the gateway cannot tell "
        "which nodes should report, so a node that never reported is not listed.</p>";
  }
  for (const std::string& n : notes) out += "<p class=\"full stale\">" + HtmlEscape(n) + "</p>";
  out += "<p id=\"age\">As of " + Utc(f.at) + (age.empty() ? "" : ", " + age) +
         ". Silent: no record for more than " + std::to_string(f.silent_after) +
         " s; never seen: expected, and no record in the last "
         "day.</p>";
  out +=
      "<table id=\"nodes\"><thead><tr><th class=\"n\">Status</th><th class=\"n\">Node</th>"
      "<th>Last seen</th><th>CPU %</th><th>RAM %</th><th>Disk %</th><th>In</th><th>Out</th>"
      "<th class=\"n\">CPU, last hour</th><th class=\"n\">Labels</th></tr></thead><tbody>";
  for (std::size_t i = first; i < last; ++i) {
    const Row& r = *shown[i];
    // The cell shows the elapsed time and its title the exact one, which is left out for a node
    // without a last record. The disk cell is marked by the same test Finish counts with, so the
    // marks over all rows agree with the summary.
    out +=
        "<tr class=\"" + std::string(RowClass(r.state)) + "\"><td class=\"n s\">" +
        HtmlEscape(Status(r)) +
        "</td><td class=\"n\"><a href=\"/node?name=" + promql::Escape(r.node()) + "\">" +
        HtmlEscape(r.node()) + "</a></td><td" +
        (r.last_seen ? " title=\"" + Utc(*r.last_seen) + "\"" : std::string()) + ">" +
        Ago(r.last_seen, f.at) + "</td><td>" + Percent(r.cpu()) + "</td><td>" + Percent(r.ram()) +
        "</td><td" + (r.disk() && *r.disk() >= kDiskFullPercent ? " class=\"full\"" : "") + ">" +
        Percent(r.disk()) + "</td><td>" + Rate(r.rx_bps()) + "</td><td>" + Rate(r.tx_bps()) +
        "</td><td class=\"n\">" + Sparkline(r.cpu_hour(), 100, 120, 22) + "</td><td class=\"n l\">";
    for (const auto& [name, value] : r.labels()) {
      // Shown as name=value but linked as name:value, the form the label parameter takes. Like a
      // group's link, it starts a new view with this filter alone.
      out += "<a class=\"label\" href=\"/?label=" + promql::Escape(name + ":" + value) + "\">" +
             HtmlEscape(name + "=" + value) + "</a> ";
    }
    out += "</td></tr>";
  }
  out += "</tbody></table>";
  if (pages > 1) {
    // Built once for both links, each of which puts its page number in front. The page was clamped
    // above, so neither link leads outside 1 to pages.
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

}  // namespace harrowlark::receiver::fleet_page
