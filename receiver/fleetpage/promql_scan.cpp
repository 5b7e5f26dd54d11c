#include "receiver/fleetpage/promql_scan.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver::promql {
namespace {

using nlohmann::json;

// Where the parser is: the containers the scan cares about, and kOther for
// everything else (the answer's stats, warnings, a series' other members).
enum class In { kTop, kData, kResult, kSeries, kMetric, kValue, kValues, kPoint, kOther };

class Handler final : public nlohmann::json_sax<json> {
 public:
  Handler(std::string_view want, std::size_t max_series, const ScanSeries& each)
      : want_(want), max_series_(max_series), each_(each) {}

  // Why the answer is not one, or "" when it is.
  std::string Verdict() const {
    if (!wrong_.empty()) return std::string(kNotAnAnswer) + ": " + wrong_;
    if (!status_seen_) return std::string(kNotAnAnswer) + ": no status";
    if (status_ != "success") {
      return "status " + base::Quote(status_) +
             (error_.empty() ? "" : ": " + error_.substr(0, 300));
    }
    if (!result_seen_)
      return std::string(kNotAnAnswer) + ": no result of type " + std::string(want_);
    return "";
  }
  Scanned counts() const { return counts_; }

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool binary(binary_t&) override { return Scalar(); }

  bool string(string_t& s) override {
    const In at = Here();
    if (at == In::kTop && key_ == "status") {
      status_ = s;
      status_seen_ = true;
    } else if (at == In::kTop && key_ == "error") {
      error_ = s;
    } else if (at == In::kData && key_ == "resultType") {
      type_ = s;
    } else if (at == In::kMetric && key_ == "node") {
      node_ = s;
      has_node_ = true;
    } else if (at == In::kValue || at == In::kPoint) {
      if (fields_ != 1 || !ParseSampleValue(s, point_.value)) return Wrong(BadPoint());
      ++fields_;
    }
    return true;
  }

  bool key(string_t& k) override {
    key_ = k;
    return true;
  }

  bool start_object(std::size_t) override {
    const In at = Here();
    In next = In::kOther;
    if (stack_.empty()) {
      next = In::kTop;
    } else if (at == In::kTop && key_ == "data") {
      next = In::kData;
    } else if (at == In::kResult) {
      next = In::kSeries;
      has_node_ = false;
      points_.clear();
    } else if (at == In::kSeries && key_ == "metric") {
      next = In::kMetric;
    } else if (at == In::kValue || at == In::kValues || at == In::kPoint) {
      return Wrong(BadPoint());
    }
    stack_.push_back(next);
    return true;
  }

  bool end_object() override {
    if (Here() == In::kSeries) {
      if (want_ == "vector" && points_.size() != 1) return Wrong("a sample without a value");
      if (has_node_) {
        if (counts_.series < max_series_) {
          ++counts_.series;
          each_(node_, points_);
        } else {
          ++counts_.left_out;
        }
      }
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    const In at = Here();
    In next = In::kOther;
    if (at == In::kData && key_ == "result") {
      if (type_ != want_) return Wrong("no result of type " + std::string(want_));
      result_seen_ = true;
      next = In::kResult;
    } else if (at == In::kSeries && key_ == (want_ == "vector" ? "value" : "values")) {
      next = want_ == "vector" ? In::kValue : In::kValues;
      if (next == In::kValue) fields_ = 0;
    } else if (at == In::kValues) {
      next = In::kPoint;
      fields_ = 0;
    } else if (at == In::kValue || at == In::kPoint) {
      return Wrong(BadPoint());
    }
    stack_.push_back(next);
    return true;
  }

  bool end_array() override {
    const In at = Here();
    if (at == In::kValue || at == In::kPoint) {
      if (fields_ != 2) return Wrong(BadPoint());
      points_.push_back(point_);
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    not_json_ = true;
    return false;
  }
  bool not_json() const { return not_json_; }

 private:
  In Here() const { return stack_.empty() ? In::kOther : stack_.back(); }

  bool Scalar() {
    const In at = Here();
    if (at == In::kValue || at == In::kPoint) return Wrong(BadPoint());
    return true;
  }

  bool Number(double v) {
    const In at = Here();
    if (at != In::kValue && at != In::kPoint) return true;
    if (fields_ != 0) return Wrong(BadPoint());
    point_.time = static_cast<std::int64_t>(std::floor(v));
    ++fields_;
    return true;
  }

  const char* BadPoint() const {
    return want_ == "vector" ? "a sample without a value" : "a malformed point";
  }

  bool Wrong(std::string why) {
    wrong_ = std::move(why);
    return false;
  }

  const std::string_view want_;
  const std::size_t max_series_;
  const ScanSeries& each_;
  std::vector<In> stack_;
  std::string key_;
  std::string status_, error_, type_;
  bool status_seen_ = false, result_seen_ = false, not_json_ = false;
  std::string wrong_;
  // The series being read.
  std::string node_;
  bool has_node_ = false;
  std::vector<ScanPoint> points_;
  ScanPoint point_;
  int fields_ = 0;  // of the point being read: its time, then its value
  Scanned counts_;
};

}  // namespace

base::Result<Scanned> Scan(std::string_view body, std::string_view want, std::size_t max_series,
                           const ScanSeries& each) {
  Handler h(want, max_series, each);
  const bool parsed = json::sax_parse(body.begin(), body.end(), &h);
  std::string why = h.Verdict();
  if (!h.not_json() && !why.empty()) return base::Fail(std::move(why));
  if (h.not_json() || !parsed)
    return base::Fail(std::string(kNotAnAnswer) + ": the answer is not JSON");
  return h.counts();
}

}  // namespace harrowlark::receiver::promql
