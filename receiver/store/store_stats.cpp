#include "receiver/store/store_stats.h"

#include <charconv>

namespace harrowlark::receiver {
namespace {

std::string Number(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void StoreStats::BatchWritten(Written written, double seconds) {
  (written == Written::kStored    ? batches_
   : written == Written::kRefused ? refused_writes_
                                  : store_errors_)
      .fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++bucket_counts_[i];
  }
  ++latency_count_;
  latency_sum_ += seconds;
}

void StoreStats::AppendPrometheus(std::string& out) const {
  out +=
      "# HELP harrowlark_receiver_batches_total Batches the store acknowledged.\n"
      "# TYPE harrowlark_receiver_batches_total counter\n"
      "harrowlark_receiver_batches_total " +
      std::to_string(batches_.load(std::memory_order_relaxed)) +
      "\n"
      "# HELP harrowlark_receiver_store_errors_total Store writes that failed or had no answer in "
      "time; their records are answered 503.\n"
      "# TYPE harrowlark_receiver_store_errors_total counter\n"
      "harrowlark_receiver_store_errors_total " +
      std::to_string(store_errors_.load(std::memory_order_relaxed)) +
      "\n"
      "# HELP harrowlark_receiver_store_refused_writes_total Store writes refused as a whole (400, "
      "409), whose records were then written again in parts to find the refused ones.\n"
      "# TYPE harrowlark_receiver_store_refused_writes_total counter\n"
      "harrowlark_receiver_store_refused_writes_total " +
      std::to_string(refused_writes_.load(std::memory_order_relaxed)) +
      "\n"
      "# HELP harrowlark_receiver_store_refused_records_total Records the store refused, or would "
      "refuse as older than their node's newest stored; answered 409.\n"
      "# TYPE harrowlark_receiver_store_refused_records_total counter\n"
      "harrowlark_receiver_store_refused_records_total " +
      std::to_string(refused_records_.load(std::memory_order_relaxed)) +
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
}

}  // namespace harrowlark::receiver
