/*
 * Reads the fleet or one node from the store with PromQL, joins the answers by node name and
 * renders them. FetchFleet runs its queries side by side and passes them to Build, which makes
 * sorted rows and totals; RenderFleet then filters and pages those. FetchNode and RenderNode do
 * the same for one node. A missing reading travels as nullopt the whole way and comes out as "-",
 * null or a gap in a line. Fetching and rendering share the time grid of StepEnd and Slot, so the
 * two sides must change together.
 */
#include "receiver/fleetpage/page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "internal/base/json_writer.h"

namespace harrowlark::receiver::fleet_page {
namespace {

// PromQL can yield NaN and infinities, which JSON cannot hold and a chart cannot place; they count
// as no reading.
std::optional<double> Finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// When a node has several samples, the last in the answer wins.
std::unordered_map<std::string, double> ByNode(const std::vector<promql::Sample>& samples) {
  std::unordered_map<std::string, double> m;
  m.reserve(samples.size());
  for (const auto& s : samples) m[s.node] = s.value;
  return m;
}

// None both for a node that is absent and for a value that is not finite.
std::optional<double> Lookup(const std::unordered_map<std::string, double>& m,
                             const std::string& node) {
  const auto it = m.find(node);
  if (it == m.end()) return std::nullopt;
  return Finite(it->second);
}

using SeriesByNode = std::unordered_map<std::string, const promql::Series*>;

// The map points into series, which must outlive it and must not be resized or moved from
// meanwhile.
SeriesByNode BySeriesNode(const std::vector<promql::Series>& series) {
  SeriesByNode m;
  m.reserve(series.size());
  for (const auto& s : series) m[s.node] = &s;
  return m;
}

// The value the node's series holds at time t. None when the record of that
// time left the reading out (the agent leaves out zeros, an idle CPU's among
// them, and what it could not read): an older value is not shown in its place.
std::optional<double> At(const SeriesByNode& m, const std::string& node, std::int64_t t) {
  const auto it = m.find(node);
  if (it == m.end()) return std::nullopt;
  const auto& points = it->second->points;
  // Searches from the newest point back and stops once the times fall below t, so the points must
  // be in ascending time. With points at 100, 110 and 120, t = 110 is found at the second try; t =
  // 115 stops at 110 and gives none.
  for (auto p = points.rbegin(); p != points.rend() && p->first >= t; ++p) {
    if (p->first == t) return Finite(p->second);
  }
  return std::nullopt;
}

// 1234567 -> "1,234,567"
std::string Grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: for 1234567 that is before index
    // 1, with 6 left, and index 4, with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  // The output is bounded by the buffer: a number that needs more than 63 characters is cut.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Percent(const std::optional<double>& v) { return v ? Fixed(*v, 1) : "-"; }

std::string Rate(const std::optional<double>& v) {
  if (!v) return "-";
  static constexpr const char* kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  double x = *v;
  std::size_t u = 0;
  // 1536 becomes "1.5 KiB/s" and 1023 stays "1023 B/s". The bound on u stops at the last unit, so
  // larger rates just grow in TiB/s.
  while (x >= 1024 && u + 1 < std::size(kUnits)) {
    x /= 1024;
    ++u;
  }
  return Fixed(x, u == 0 ? 0 : 1) + " " + kUnits[u];
}

std::string Ago(const std::optional<std::int64_t>& seen, std::int64_t at) {
  if (!seen) return "never";
  // A record stamped later than the page's time counts as 0 s old rather than a negative age.
  const std::int64_t d = std::max<std::int64_t>(0, at - *seen);
  // Each unit is kept until two of the next are full, so no count starts at 1: 119 gives "119 s
  // ago", 120 gives "2 min ago", 7200 gives "2 h ago". Divisions round down.
  if (d < 120) return std::to_string(d) + " s ago";
  if (d < 7200) return std::to_string(d / 60) + " min ago";
  if (d < 2 * 86400) return std::to_string(d / 3600) + " h ago";
  return std::to_string(d / 86400) + " d ago";
}

std::string Utc(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The reentrant form fills a tm of this call's own; gmtime would share one between threads.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Escapes both kinds of quote as well as the markup characters, since the result goes into
// attribute values and into text. Other bytes, UTF-8 among them, pass unchanged.
std::string Html(std::string_view s) {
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

// For a query string: every byte but unreserved ones as %XX.
std::string UrlEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // Through unsigned char because isalnum is undefined for negative values, and the shift below
    // would give a negative index. The two bytes of "é" become "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Polylines over values from 0 to top, broken where a value is missing.
std::string Sparkline(const std::vector<std::optional<double>>& values, double top, int width,
                      int height, std::string_view css_class = "spark") {
  std::string svg = "<svg class=\"" + std::string(css_class) + "\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                    "\" role=\"img\">";
  // Leaves a pixel free at each side: five values over a width of 120 lie 29.5 apart, from x = 1
  // to x = 119. One value alone needs no spacing, and the test avoids a division by zero.
  const double dx = values.size() > 1 ? double(width - 2) / double(values.size() - 1) : 0;
  std::vector<std::pair<double, double>> line;
  // Draws the run of points gathered so far and starts a new one. Called at each gap and once
  // after the loop; without that last call the final run would be lost.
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
    // A top of 0, as for a rate that was idle throughout, puts the line on the base instead of
    // dividing by zero.
    const double v = top > 0 ? std::clamp(*values[i] / top, 0.0, 1.0) : 0;
    // SVG's y grows downwards: with a height of 22, the value 0 lies at y = 21 and the top value
    // at y = 1.
    line.emplace_back(1 + dx * double(i), double(height - 1) - v * (height - 2));
  }
  flush();
  return svg + "</svg>";
}

// The row classes here must match the words RowClass returns, and "spark" and "chart" the classes
// given to Sparkline.
constexpr std::string_view kStyle =
    "<style>body{font:14px system-ui,sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse}td,th{padding:.2em .7em;text-align:right;"
    "border-bottom:1px solid #eee;white-space:nowrap}td.n,th.n{text-align:left}"
    "tr.never td.s{color:#fff;background:#7a1f9c}tr.silent td.s{color:#fff;background:#c62828}"
    "tr.reporting td.s{color:#2e7d32}.spark polyline{fill:none;stroke:#1565c0;stroke-width:1.2}"
    "svg.chart{border:1px solid #ccc;background:#fafafa}"
    "svg.chart polyline{fill:none;stroke:#1565c0;stroke-width:1.2}"
    ".full{color:#c62828;font-weight:bold}.sum{font-size:1.2em;margin:.5em 0 1em}"
    "</style>";

// Opens the document and leaves body open: each caller appends the closing tags. The page reloads
// itself every 30 seconds.
std::string Head(std::string_view title) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + Html(title) +
         "</title><meta http-equiv=\"refresh\" content=\"30\">" + std::string(kStyle) +
         "</head><body>";
}

// These words are more than CSS classes: the form and the page links send them as the status
// parameter, and Pages::Respond accepts exactly these three. Changing one means changing all of
// those places.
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

// The status cell: why a node is refused says more than its silence.
std::string Status(const Row& r) {
  return r.refused.empty() ? std::string(StateName(r.state)) : "refused: " + r.refused;
}

// Both filters must hold. The name filter is a case-sensitive substring, and an empty one matches
// every node.
bool Matches(const Row& r, const View& v) {
  if (v.state && r.state != *v.state) return false;
  return v.filter.empty() || r.node.find(v.filter) != std::string::npos;
}

// Writes null for a missing value and also for one AppendJsonDouble turns down.
void AppendOptional(std::string& out, const std::optional<double>& v) {
  if (!v || !base::AppendJsonDouble(out, *v)) out += "null";
}

// Pads s to width display columns (UTF-8 continuation bytes take none).
std::string Pad(std::string_view s, std::size_t width, bool right) {
  std::size_t cols = 0;
  // Counts the bytes that are not of the form 10xxxxxx: "né" is three bytes and two columns. A
  // text already wider than width is returned whole.
  for (const char c : s) cols += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  const std::string fill(cols < width ? width - cols : 0, ' ');
  return right ? fill + std::string(s) : std::string(s) + fill;
}

// The end of a range: now, rounded up to a multiple of step. The points are
// then at multiples of step, which is where VictoriaMetrics puts them in any
// case, and the last one holds the latest record.
std::int64_t StepEnd(std::int64_t now, std::int64_t step) { return (now / step + 1) * step; }

// The place of a point at time t among n points a step apart from start.
// The nearest: a store may align a range's points to the step rather than
// to its start (VictoriaMetrics does).
std::optional<std::size_t> Slot(std::int64_t t, std::int64_t start, std::int64_t step,
                                std::size_t n) {
  // Refuses times more than half a step before start, which would otherwise turn negative in the
  // unsigned index. With start 600 and step 60, 570 to 629 fall in slot 0, 630 opens slot 1, and
  // 569 is refused.
  if (t < start - step / 2) return std::nullopt;
  const auto i = static_cast<std::size_t>((t - start + step / 2) / step);
  if (i >= n) return std::nullopt;
  return i;
}

}  // namespace

// The wording for readers, used in the JSON status too; RowClass holds the shorter words for
// parameters and styles.
std::string_view StateName(State s) {
  switch (s) {
    case State::kNeverSeen:
      return "never seen";
    case State::kSilent:
      return "silent";
    case State::kReporting:
      return "reporting";
  }
  return "";
}

// Joins the answers into one row per node, counts the states and sorts. It owns the answers, so
// the series maps below may point into them until it returns.
Fleet Build(Answers a, std::int64_t at, std::int64_t silent_after) {
  Fleet f;
  f.at = at;
  f.silent_after = silent_after;
  // An empty answer means the store holds no expected nodes; the filter on unexpected ones below
  // is then off.
  f.expected_known = !a.expected.empty();
  const auto seen = ByNode(a.seen);
  const auto cpu = BySeriesNode(a.cpu), ram = BySeriesNode(a.ram), disk = BySeriesNode(a.disk);
  const auto rx = ByNode(a.rx_bps), tx = ByNode(a.tx_bps);
  const auto hour = BySeriesNode(a.cpu_hour);
  const auto refused_clock = ByNode(a.refused_clock);

  std::unordered_map<std::string, bool> nodes;  // node -> expected
  // Expected nodes go in first, and emplace leaves an existing entry alone, so a node that is both
  // expected and seen stays expected.
  for (const auto& s : a.expected) nodes[s.node] = true;
  for (const auto& s : a.seen) nodes.emplace(s.node, false);

  // StepEnd goes strictly past the time given: with a step of 60, both 120 and 125 give 180.
  // FetchFleet asks for the same range, so the points meet these slots.
  const std::int64_t spark_start = StepEnd(at, kSparkStepSec) - kSparkRangeSec;
  const std::size_t spark_points = kSparkRangeSec / kSparkStepSec + 1;
  for (const auto& [node, expected] : nodes) {
    Row r{.node = node};
    // Lookup has dropped NaN and infinities, whose conversion to an integer would be undefined.
    if (const auto s = Lookup(seen, node)) r.last_seen = static_cast<std::int64_t>(*s);
    // A record exactly silent_after old still reports; one second more makes the node silent. The
    // reporting case assigns nothing and keeps the Row's initial state.
    if (!r.last_seen) {
      r.state = State::kNeverSeen;
    } else if (at - *r.last_seen > silent_after) {
      r.state = State::kSilent;
    }
    // With a known expected fleet, an unexpected node is listed only while it reports, so a
    // retired one drops out once it falls silent. With no expected fleet it stays listed as
    // silent.
    if (r.state != State::kReporting && f.expected_known && !expected) continue;
    // A reporting node gets no refusal: its records are arriving.
    if (r.state != State::kReporting && Lookup(refused_clock, node)) r.refused = "clock";
    // Readings are taken at the second of the last record, so a silent node shows what it last
    // sent, and a reading that record lacked stays empty.
    if (r.last_seen) {
      r.cpu = At(cpu, node, *r.last_seen);
      r.ram = At(ram, node, *r.last_seen);
      r.disk = At(disk, node, *r.last_seen);
    }
    // The rates look back five minutes and could still show traffic for a node already silent, so
    // they are left out there.
    if (r.state == State::kReporting) {
      r.rx_bps = Lookup(rx, node);
      r.tx_bps = Lookup(tx, node);
    }
    // Each slot starts empty; those the series does not fill become gaps in the small chart.
    r.cpu_hour.assign(spark_points, std::nullopt);
    if (const auto it = hour.find(node); it != hour.end()) {
      for (const auto& [t, v] : it->second->points) {
        // Points outside the hour are dropped, and of two in one slot the later in the series
        // wins.
        if (const auto i = Slot(t, spark_start, kSparkStepSec, spark_points)) {
          r.cpu_hour[*i] = Finite(v);
        }
      }
    }
    switch (r.state) {
      case State::kNeverSeen:
        ++f.never_seen;
        break;
      case State::kSilent:
        ++f.silent;
        break;
      case State::kReporting:
        ++f.reporting;
        break;
    }
    if (r.disk && *r.disk >= kDiskFullPercent) ++f.disks_full;
    f.rows.push_back(std::move(r));
  }
  // Orders by the numeric value of State, then silent nodes by longest silence, then fullest disk,
  // then busiest CPU. The negated readings put high values first: a disk at 90 gives -90, a
  // missing one gives 1 and goes last. The dereference holds because a node is marked silent only
  // when it has a last_seen.
  const auto key = [](const Row& r) {
    const std::int64_t silent_since = r.state == State::kSilent ? *r.last_seen : 0;
    return std::tuple(static_cast<int>(r.state), silent_since, -r.disk.value_or(-1),
                      -r.cpu.value_or(-1));
  };
  std::sort(f.rows.begin(), f.rows.end(), [&](const Row& x, const Row& y) {
    const auto kx = key(x), ky = key(y);
    // Names settle ties; the rows come from an unordered map, so equal keys could otherwise change
    // places from one read to the next.
    if (kx != ky) return kx < ky;
    return x.node < y.node;
  });
  return f;
}

// Needs a client for each of the nine queries: five instant, three of raw samples and one range,
// at indices 0 to 8 of api. The slots in failed must cover the same indices.
base::Result<Fleet> FetchFleet(std::span<const std::unique_ptr<promql::Client>> api,
                               std::int64_t now, std::int64_t silent_after) {
  Answers a;
  const struct {
    std::string expr;
    std::vector<promql::Sample>* into;
  } instant[] = {
      {"last_over_time(harrowlark_expected[2m])", &a.expected},
      {"last_over_time(harrowlark_seen[" + std::to_string(kLookbackSec) + "s])", &a.seen},
      {"rate(harrowlark_net_rx_total[5m])", &a.rx_bps},
      {"rate(harrowlark_net_tx_total[5m])", &a.tx_bps},
      {"last_over_time(harrowlark_refused{reason=\"clock\"}[2m])", &a.refused_clock},
  };
  // The raw samples of the silence window, from which Build takes those of
  // each node's last record; a second longer, since VictoriaMetrics leaves a
  // window's first second out and a record silent_after old still reports.
  const std::string fresh = "[" + std::to_string(silent_after + 1) + "s]";
  const struct {
    std::string expr;
    std::vector<promql::Series>* into;
  } raw[] = {
      {"harrowlark_cpu" + fresh, &a.cpu},
      {"harrowlark_ram" + fresh, &a.ram},
      {"harrowlark_disk" + fresh, &a.disk},
  };
  // All at once, each on a client of its own: the page waits for the
  // slowest query rather than for their sum.
  std::vector<std::optional<base::Error>> failed(kFleetQueries);
  {
    // Leaving this block joins the threads, so a and failed are complete, and read by one thread
    // alone, after it. The query tables live outside the block because the threads refer to their
    // entries.
    std::vector<std::jthread> threads;
    std::size_t next = 0;
    // The index is taken on the calling thread before the new one starts. Each thread then uses
    // its own client and writes only its own answer or error slot, so no lock is needed.
    const auto ask = [&](auto query, auto* into) {
      const std::size_t i = next++;
      threads.emplace_back([&api, &failed, query, into, i] {
        auto r = query(*api[i]);
        if (r) {
          *into = std::move(*r);
        } else {
          failed[i] = std::move(r.error());
        }
      });
    };
    for (const auto& q : instant) {
      ask([&q, now](promql::Client& c) { return c.Query(q.expr, now); }, q.into);
    }
    for (const auto& q : raw) {
      ask([&q, now](promql::Client& c) { return c.QuerySamples(q.expr, now); }, q.into);
    }
    // The last CPU reading within each step: a plain selector would carry a
    // reading on over the store's look-back (five minutes in Prometheus)
    // through records that left it out.
    const std::int64_t end = StepEnd(now, kSparkStepSec);
    // The last query runs on the calling thread, with the one client the others left, while they
    // are at work.
    auto hour = api[next]->QueryRange(
        "last_over_time(harrowlark_cpu[" + std::to_string(kSparkStepSec) + "s])",
        end - kSparkRangeSec, end, kSparkStepSec);
    if (hour) {
      a.cpu_hour = std::move(*hour);
    } else {
      failed[next] = std::move(hour.error());
    }
  }
  // One failed query fails the read: a missing answer would look like missing nodes or an unknown
  // expected fleet. With several failures, the first in query order is reported, whichever came
  // first in time.
  for (auto& f : failed) {
    if (f) return base::Fail(std::move(*f));
  }
  return Build(std::move(a), now, silent_after);
}

Format FormatFor(std::string_view accept) {
  if (accept.find("text/html") != std::string_view::npos) return Format::kHtml;
  if (accept.find("application/json") != std::string_view::npos) return Format::kJson;
  return Format::kText;
}

// Counts the whole fleet, not the rows a filter leaves. The never-seen part appears only when
// there are such nodes.
std::string Summary(const Fleet& f) {
  const std::size_t total = f.rows.size();
  std::string s = Grouped(f.reporting) + " of " + Grouped(total) + " reporting · " +
                  Grouped(f.silent) + " silent";
  if (f.never_seen > 0) s += " · " + Grouped(f.never_seen) + " never seen";
  s += " · " + Grouped(f.disks_full) + (f.disks_full == 1 ? " disk" : " disks") + " over " +
       Fixed(kDiskFullPercent, 0) + " %";
  return s;
}

std::string RenderFleet(const Fleet& f, const View& v, Format format) {
  // Pointers into f.rows, so no row is copied and the order set by Build is kept.
  std::vector<const Row*> shown;
  for (const auto& r : f.rows) {
    if (Matches(r, v)) shown.push_back(&r);
  }
  // At least 1, so the division below is defined whatever the View holds.
  const std::size_t per = std::clamp<std::size_t>(v.per_page, 1, kMaxPerPage);
  // Rounded up: 101 matches at 50 a page make 3 pages. A request for page 9 is moved to page 3,
  // rows 100 up to 101. Without matches there is one empty page, and first and last are both 0.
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
    // The state counts are of the whole fleet; "matching" and "pages" follow the filter, and
    // "nodes" holds the current page alone.
    out += ",\"reporting\":" + std::to_string(f.reporting) +
           ",\"silent\":" + std::to_string(f.silent) +
           ",\"never_seen\":" + std::to_string(f.never_seen) +
           ",\"disks_full\":" + std::to_string(f.disks_full) +
           ",\"matching\":" + std::to_string(shown.size()) + ",\"page\":" + std::to_string(page) +
           ",\"pages\":" + std::to_string(pages) + ",\"nodes\":[";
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
      // Each key is written for each node, with null where there is no reading, so a reader of the
      // JSON need not test for the key.
      for (const auto& [key, value] :
           {std::pair{"cpu", &r.cpu}, std::pair{"ram", &r.ram}, std::pair{"disk", &r.disk},
            std::pair{"rx_bytes_per_sec", &r.rx_bps}, std::pair{"tx_bytes_per_sec", &r.tx_bps}}) {
        out += ",\"";
        out += key;
        out += "\":";
        AppendOptional(out, *value);
      }
      out += ",\"cpu_hour\":[";
      for (std::size_t k = 0; k < r.cpu_hour.size(); ++k) {
        if (k > 0) out += ',';
        AppendOptional(out, r.cpu_hour[k]);
      }
      out += "]}";
    }
    return out + "]}\n";
  }

  if (format == Format::kText) {
    // At least the width of the heading "NODE".
    std::size_t width = 4;
    for (std::size_t i = first; i < last; ++i) {
      width = std::max(width, Pad(shown[i]->node, 0, false).size());
    }
    // One very long name does not widen the column for the rest; its own row is pushed out of line
    // instead.
    width = std::min<std::size_t>(width, 64);
    // "never seen" and a space make 11; a longer "refused: ..." text widens the column below.
    std::size_t status_width = 11;
    for (std::size_t i = first; i < last; ++i) {
      status_width = std::max(status_width, Status(*shown[i]).size() + 1);
    }
    std::string out = Summary(f) + "\n";
    if (!f.expected_known) out += "(no expected fleet: the gateway has no per-node tokens)\n";
    out += "\n" + Pad("STATUS", status_width, false) + Pad("NODE", width, false) + "  " +
           Pad("LAST SEEN", 12, true) + Pad("CPU %", 8, true) + Pad("RAM %", 8, true) +
           Pad("DISK %", 8, true) + Pad("IN", 13, true) + Pad("OUT", 13, true) + "\n";
    for (std::size_t i = first; i < last; ++i) {
      const Row& r = *shown[i];
      out += Pad(Status(r), status_width, false) + Pad(r.node, width, false) + "  " +
             Pad(Ago(r.last_seen, f.at), 12, true) + Pad(Percent(r.cpu), 8, true) +
             Pad(Percent(r.ram), 8, true) + Pad(Percent(r.disk), 8, true) +
             Pad(Rate(r.rx_bps), 13, true) + Pad(Rate(r.tx_bps), 13, true) + "\n";
    }
    if (pages > 1) {
      out += "\npage " + std::to_string(page) + " of " + std::to_string(pages) + " (" +
             Grouped(shown.size()) + " nodes; ?page=N&per=N)\n";
    }
    return out;
  }

  std::string out = Head("Fleet: " + Summary(f));
  out += "<h1>Fleet</h1><p class=\"sum\" id=\"summary\">" + Html(Summary(f)) + "</p>";
  // A GET form, so the filter lives in the address and survives the page's reload. It sends no
  // page number, so a new search does not start in the middle of the list.
  out += "<form method=\"get\" action=\"/\"><input name=\"q\" placeholder=\"node name\" value=\"" +
         Html(v.filter) + "\"> <select name=\"status\"><option value=\"\">any status</option>";
  // An unset v.state equals none of the three, which leaves "any status" chosen.
  for (const State s : {State::kNeverSeen, State::kSilent, State::kReporting}) {
    out += "<option value=\"" + std::string(RowClass(s)) + "\"" +
           (v.state == s ? " selected" : "") + ">" + std::string(StateName(s)) + "</option>";
  }
  out += "</select> <button>Show</button></form>";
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
      "<th class=\"n\">CPU, last hour</th></tr></thead><tbody>";
  for (std::size_t i = first; i < last; ++i) {
    const Row& r = *shown[i];
    // The name is escaped twice over, for its two places: UrlEscape in the link, whose output
    // holds nothing special to HTML, and Html in the text. The small chart has a fixed top of 100,
    // so the rows can be compared by eye.
    out += "<tr class=\"" + std::string(RowClass(r.state)) + "\"><td class=\"n s\">" +
           Html(Status(r)) + "</td><td class=\"n\"><a href=\"/node?name=" + UrlEscape(r.node) +
           "\">" + Html(r.node) + "</a></td><td" +
           (r.last_seen ? " title=\"" + Utc(*r.last_seen) + "\"" : std::string()) + ">" +
           Ago(r.last_seen, f.at) + "</td><td>" + Percent(r.cpu) + "</td><td>" + Percent(r.ram) +
           "</td><td" + (r.disk && *r.disk >= kDiskFullPercent ? " class=\"full\"" : "") + ">" +
           Percent(r.disk) + "</td><td>" + Rate(r.rx_bps) + "</td><td>" + Rate(r.tx_bps) +
           "</td><td class=\"n\">" + Sparkline(r.cpu_hour, 100, 120, 22) + "</td></tr>";
  }
  out += "</tbody></table>";
  if (pages > 1) {
    // Carries the page size and both filters into the links, or "next" would lead into a different
    // list. per is the bounded value, the one the page numbers were reckoned with.
    const std::string keep = "&per=" + std::to_string(per) + "&q=" + UrlEscape(v.filter) +
                             (v.state ? "&status=" + std::string(RowClass(*v.state)) : "");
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

// Asks one query after another on a single client, and the first failure ends it: a node's page is
// whole or not given.
base::Result<NodeDetail> FetchNode(promql::Client& api, std::string_view node, std::int64_t now) {
  NodeDetail d{.node = std::string(node), .at = now};
  const std::string sel = "{node=" + promql::Quote(node) + "}";
  auto expected = api.Query("last_over_time(harrowlark_expected" + sel + "[2m])", now);
  if (!expected) return base::Fail(std::move(expected.error()));
  // Presence is what counts; the sample's value is not looked at.
  d.expected = !expected->empty();
  auto seen = api.Query(
      "last_over_time(harrowlark_seen" + sel + "[" + std::to_string(kLookbackSec) + "s])", now);
  if (!seen) return base::Fail(std::move(seen.error()));
  // No sample or a value that is not finite leaves last_seen empty, and the node is then shown as
  // never seen.
  if (!seen->empty() && std::isfinite(seen->front().value)) {
    d.last_seen = static_cast<std::int64_t>(seen->front().value);
  }
  const struct {
    const char* name;
    std::string expr;
    bool rate;
  } readings[] = {
      {"cpu %", "harrowlark_cpu" + sel, false},
      {"ram %", "harrowlark_ram" + sel, false},
      {"disk %", "harrowlark_disk" + sel, false},
      {"in, bytes/s", "rate(harrowlark_net_rx_total" + sel + "[10m])", true},
      {"out, bytes/s", "rate(harrowlark_net_tx_total" + sel + "[10m])", true},
  };
  for (const auto& q : readings) {
    const std::int64_t end = StepEnd(now, kNodeStepSec);
    // The range RenderNode rebuilds from d.at, so the points fall into its slots.
    auto r = api.QueryRange(q.expr, end - kNodeRangeSec, end, kNodeStepSec);
    if (!r) return base::Fail(std::move(r.error()));
    // The reference holds until the next emplace_back, which may move the vector's elements; it is
    // not used beyond this round.
    NodeDetail::Reading& reading =
        d.readings.emplace_back(NodeDetail::Reading{.name = q.name, .rate = q.rate});
    // Without a series the reading is still listed, with an empty chart and "-" as its value.
    if (!r->empty()) reading.points = std::move(r->front().points);
    if (q.rate) {
      // For a rate the latest chart point is the current value, as it is reckoned over a window
      // and belongs to no single record.
      if (!reading.points.empty()) reading.now = Finite(reading.points.back().second);
    } else if (d.last_seen) {
      // The samples of the last record's second: its own value or none, as
      // in the fleet's rows; the chart's last point may be an older record's.
      auto last = api.QuerySamples(q.expr + "[1s]", *d.last_seen);
      if (!last) return base::Fail(std::move(last.error()));
      // last must stay alive through this call, because the temporary map points into it.
      reading.now = At(BySeriesNode(*last), d.node, *d.last_seen);
    }
  }
  return d;
}

// Applies the same silence rule as Build, so with the same silent_after and time the two pages
// agree on a node's status.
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
      // The keys are the display names from FetchNode, such as "cpu %", so renaming a heading
      // there changes the JSON too.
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
  out += "<p><a href=\"/\">Fleet</a></p><h1>" + Html(d.node) + "</h1><p id=\"status\">" +
         std::string(StateName(state)) + ", last seen " + Ago(d.last_seen, d.at) +
         (d.last_seen ? " (" + Utc(*d.last_seen) + ")" : std::string()) +
         (d.expected ? "" : "; not in the expected fleet") + "</p>";
  // Rebuilds the grid FetchNode asked for; d.at is the time that fetch was given, not the time of
  // rendering.
  const std::int64_t start = StepEnd(d.at, kNodeStepSec) - kNodeRangeSec;
  const std::size_t n = kNodeRangeSec / kNodeStepSec + 1;
  for (const auto& [name, rate, pts, now] : d.readings) {
    std::vector<std::optional<double>> values(n);
    double top = 0;
    for (const auto& [t, v] : pts) {
      const auto i = Slot(t, start, kNodeStepSec, n);
      // Values that are not finite are left as gaps and kept out of the peak.
      if (i && std::isfinite(v)) {
        values[*i] = v;
        top = std::max(top, v);
      }
    }
    // A percentage keeps the full scale, so a steady 3 % does not look like a full load; a rate is
    // drawn against the peak printed above it.
    if (!rate) top = 100;
    out += "<h2>" + Html(name) + ": " + (rate ? Rate(now) : Percent(now)) + "</h2><p>" +
           (rate ? "peak " + Rate(top) : std::string("0 to 100")) + ", the last 24 hours</p>" +
           Sparkline(values, top, 720, 90, "chart");
  }
  return out + "</body></html>\n";
}

// The HTML form goes through Head and so reloads itself: a reader who meets a passing failure sees
// the fleet again without acting.
std::string RenderProblem(std::string_view text, Format format) {
  if (format == Format::kJson) {
    std::string out = "{\"error\":";
    base::AppendJsonString(out, text);
    return out + "}\n";
  }
  if (format == Format::kText) return std::string(text) + "\n";
  return Head("Fleet") + "<h1>Fleet</h1><p id=\"problem\">" + Html(text) + "</p></body></html>\n";
}

}  // namespace harrowlark::receiver::fleet_page
