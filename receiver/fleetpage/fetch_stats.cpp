/*
 * Writes the figures of the page's last store read as Prometheus text, a HELP and a TYPE line
 * before each value. Each figure is loaded on its own with relaxed order, so a scrape that meets
 * an update may mix the figures of two reads.
 */
#include "receiver/fleetpage/fetch_stats.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace harrowlark::receiver::fleet_page {

void FetchStats::AppendPrometheus(std::string& out, std::int64_t now) const {
  // Loaded once, so the test for 0 and the subtraction see the same value. A good_at later than
  // now gives an age of 0, which keeps -1 for "no fleet yet".
  const std::int64_t good = good_at.load(std::memory_order_relaxed);
  // The type follows from the name: one ending in "_total" is declared a counter, any other a
  // gauge.
  const auto gauge = [&out](std::string_view name, std::string_view help, const std::string& v) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    out.append(name.ends_with("_total") ? " counter\n" : " gauge\n");
    out.append(name).append(" ").append(v).append("\n");
  };
  char seconds[32];
  // Milliseconds to seconds: 1234 becomes "1.234".
  std::snprintf(seconds, sizeof seconds, "%.3f",
                static_cast<double>(last_ms.load(std::memory_order_relaxed)) / 1000);
  gauge("harrowlark_receiver_page_fetch_seconds", "How long the fleet page's last read took.",
        seconds);
  gauge("harrowlark_receiver_page_fetch_series", "The series the fleet page's last read took.",
        std::to_string(last_series.load(std::memory_order_relaxed)));
  gauge("harrowlark_receiver_page_fetch_bytes",
        "The bytes of the fleet page's last read's answers.",
        std::to_string(last_bytes.load(std::memory_order_relaxed)));
  gauge("harrowlark_receiver_page_fetch_cut_answers",
        "The answers of the fleet page's last read that a bound cut.",
        std::to_string(last_cut.load(std::memory_order_relaxed)));
  gauge("harrowlark_receiver_page_fetch_errors_total", "Reads of the fleet that failed.",
        std::to_string(errors.load(std::memory_order_relaxed)));
  // -1 before the first good read: no fleet to show.
  gauge("harrowlark_receiver_page_fleet_age_seconds",
        "The age of the fleet the page shows; -1 before its first read.",
        std::to_string(good == 0 ? -1 : std::max<std::int64_t>(0, now - good)));
}

}  // namespace harrowlark::receiver::fleet_page
