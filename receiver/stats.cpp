#include "receiver/stats.h"

#include <charconv>

namespace harrowlark::receiver {
namespace {

constexpr std::array<std::string_view, kRefusals> kRefusalNames = {
    "token",    "node",          "invalid",  "ts",        "too_large",
    "encoding", "length",        "method",   "path",      "full",
    "store",    "store_refused", "stopping", "malformed", "connection_limit",
    "deadline"};

std::string Number(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string Load(const std::atomic<std::uint64_t>& a) {
  return std::to_string(a.load(std::memory_order_relaxed));
}

}  // namespace

std::string_view RefusalName(Refusal r) { return kRefusalNames[static_cast<std::size_t>(r)]; }

void Stats::BatchWritten(bool ok, double seconds) {
  (ok ? batches_ : store_errors_).fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++bucket_counts_[i];
  }
  ++latency_count_;
  latency_sum_ += seconds;
}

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
      "# HELP harrowlark_receiver_batches_total Batches the store acknowledged.\n"
      "# TYPE harrowlark_receiver_batches_total counter\n"
      "harrowlark_receiver_batches_total " +
      Load(batches_) +
      "\n"
      "# HELP harrowlark_receiver_store_errors_total Batches the store failed, refused or did not "
      "answer in time.\n"
      "# TYPE harrowlark_receiver_store_errors_total counter\n"
      "harrowlark_receiver_store_errors_total " +
      Load(store_errors_) +
      "\n"
      "# HELP harrowlark_receiver_queued_records Records waiting for a batch to be written.\n"
      "# TYPE harrowlark_receiver_queued_records gauge\n"
      "harrowlark_receiver_queued_records " +
      std::to_string(queued) +
      "\n"
      "# HELP harrowlark_receiver_store_write_seconds Time to write one batch, failures included.\n"
      "# TYPE harrowlark_receiver_store_write_seconds histogram\n";
  const std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    out += "harrowlark_receiver_store_write_seconds_bucket{le=\"" + Number(kBuckets[i]) + "\"} " +
           std::to_string(bucket_counts_[i]) + "\n";
  }
  out += "harrowlark_receiver_store_write_seconds_bucket{le=\"+Inf\"} " +
         std::to_string(latency_count_) + "\n" + "harrowlark_receiver_store_write_seconds_sum " +
         Number(latency_sum_) + "\n" + "harrowlark_receiver_store_write_seconds_count " +
         std::to_string(latency_count_) + "\n";
  return out;
}

}  // namespace harrowlark::receiver
