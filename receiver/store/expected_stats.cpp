/*
 * Renders the writer thread's counters as Prometheus text, appended to what the caller's string
 * already holds. Each value is loaded separately with relaxed order, so a scrape during an update
 * may pair the points of one period with the duration of another.
 */
#include "receiver/store/expected_stats.h"

#include <cstdio>

namespace harrowlark::receiver {

void ExpectedStats::AppendPrometheus(std::string& out) const {
  char seconds[32];
  // Three decimals keep every millisecond: 1234 becomes 1.234. snprintf bounds the text to the
  // buffer, its terminating null included.
  std::snprintf(seconds, sizeof seconds, "%.3f",
                static_cast<double>(last_ms.load(std::memory_order_relaxed)) / 1000);
  out +=
      "# HELP harrowlark_receiver_expected_last_write_points The points of the expected fleet, "
      "its labels and its refused nodes written in the last period.\n"
      "# TYPE harrowlark_receiver_expected_last_write_points gauge\n"
      "harrowlark_receiver_expected_last_write_points " +
      std::to_string(last_points.load(std::memory_order_relaxed)) +
      "\n# HELP harrowlark_receiver_expected_last_write_seconds How long the last period's "
      "writes of the expected fleet took.\n"
      "# TYPE harrowlark_receiver_expected_last_write_seconds gauge\n"
      "harrowlark_receiver_expected_last_write_seconds " +
      seconds +
      "\n# HELP harrowlark_receiver_expected_write_errors_total Writes of the expected fleet "
      "that failed.\n"
      "# TYPE harrowlark_receiver_expected_write_errors_total counter\n"
      "harrowlark_receiver_expected_write_errors_total " +
      std::to_string(errors.load(std::memory_order_relaxed)) + "\n";
}

}  // namespace harrowlark::receiver
