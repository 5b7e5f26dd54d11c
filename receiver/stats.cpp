/*
 * Renders the gateway's counters as Prometheus text. Counters are read one by one while the loops
 * go on counting, so a scrape is not a snapshot of a single moment. The store's series are always
 * included, while those of the spool, drain, expected fleet and fleet page join only once they
 * have been set.
 */
#include "receiver/stats.h"

#include <ctime>

namespace harrowlark::receiver {
namespace {

// Indexed by the value of Refusal, so the order must follow the enum: kTooLarge is 4 and finds
// "too_large". One name too many does not compile, but one too few leaves an empty label at the
// end.
constexpr std::array<std::string_view, kRefusals> kRefusalNames = {
    "token",    "node",          "invalid",  "ts",        "too_large",
    "encoding", "length",        "method",   "path",      "full",
    "store",    "store_refused", "stopping", "malformed", "connection_limit",
    "deadline", "unread"};

std::string Load(const std::atomic<std::uint64_t>& a) {
  return std::to_string(a.load(std::memory_order_relaxed));
}

}  // namespace

std::string_view RefusalName(Refusal r) { return kRefusalNames[static_cast<std::size_t>(r)]; }

std::string Stats::Prometheus(std::size_t queued) const {
  std::string out =
      "# HELP harrowlark_receiver_records_accepted_total Records answered 200: stored, or printed "
      "without a store.\n"
      "# TYPE harrowlark_receiver_records_accepted_total counter\n"
      "harrowlark_receiver_records_accepted_total " +
      Load(accepted_) +
      "\n"
      "# HELP harrowlark_receiver_refusals_total Requests refused and connections closed, by "
      "reason.\n"
      "# TYPE harrowlark_receiver_refusals_total counter\n";
  // Reasons still at zero are written too, so each series exists before its first refusal.
  for (std::size_t i = 0; i < kRefusals; ++i) {
    out.append("harrowlark_receiver_refusals_total{reason=\"")
        .append(kRefusalNames[i])
        .append("\"} ")
        .append(Load(refusals_[i]))
        .append("\n");
  }
  out +=
      "# HELP harrowlark_receiver_connections Open client connections.\n"
      "# TYPE harrowlark_receiver_connections gauge\n"
      "harrowlark_receiver_connections " +
      std::to_string(connections()) +
      "\n"
      "# HELP harrowlark_receiver_queued_records Records waiting for a batch to be written.\n"
      "# TYPE harrowlark_receiver_queued_records gauge\n"
      "harrowlark_receiver_queued_records " +
      std::to_string(queued) + "\n";
  // The text so far ends in a line feed, so the next part starts on its own line.
  store_.AppendPrometheus(out);
  if (spool_ != nullptr) spool_->AppendPrometheus(out);
  if (drain_ != nullptr) drain_->AppendPrometheus(out);
  if (expected_) expected_->AppendPrometheus(out);
  if (page_) page_->AppendPrometheus(out, std::time(nullptr));
  return out;
}

}  // namespace harrowlark::receiver
