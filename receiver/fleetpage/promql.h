// Reading a PromQL query API: the /api/v1/query and /api/v1/query_range of
// Prometheus, VictoriaMetrics (single node, or a cluster's select node) and
// whatever else speaks it. Only what the fleet page needs: series told apart
// by their node label.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace harrowlark::receiver::promql {

// The most bytes taken of one answer: a day of every reading of one node, or
// an hour of one reading of tens of thousands of nodes, fits many times over.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

// A series' labels but __name__ and node, sorted by name.
using Labels = std::vector<std::pair<std::string, std::string>>;

// One series' value at the query's time.
struct Sample {
  std::string node;
  double value = 0;
  Labels labels;
};
// One series over a range: times in seconds, values.
struct Series {
  std::string node;
  std::vector<std::pair<std::int64_t, double>> points;
};

// The "data.result" of an answer of resultType "vector" or "matrix". Series
// without a node label are passed over; a value the store writes as "NaN",
// "+Inf" or "-Inf" is read as such. Fails on anything else: "the answer is
// not JSON", "status \"error\": ...".
base::Result<std::vector<Sample>> ParseVector(std::string_view body);
base::Result<std::vector<Series>> ParseMatrix(std::string_view body);

// A sample's value as the query API writes it: a string holding a number,
// "NaN", "+Inf" or "-Inf". False for anything else.
bool ParseSampleValue(std::string_view text, double& out);

// text as a PromQL string literal, quotes included: "web\"01".
std::string Quote(std::string_view text);

// text for a URL's query or a form: every byte but the unreserved ones as
// %XX.
std::string Escape(std::string_view text);

// Asks one API, one query at a time. Not thread-safe.
class Client {
 public:
  // base is the URL that "/api/v1/query" is appended to, e.g.
  // http://127.0.0.1:8428 or http://vmselect:8481/select/0/prometheus. Each
  // query is held to timeout; redirects are not followed. A bearer token,
  // when not empty, goes with every query. Cancelling ctx ends a query under
  // way at once. Proxies and trust come from the process's environment, as
  // for every client of the program (see httpclient/client.h); an answer
  // over kMaxAnswerBytes fails.
  // REQUIRES: ctx outlives the client.
  // max_answer_bytes bounds each answer in place of kMaxAnswerBytes.
  static base::Result<std::unique_ptr<Client>> New(std::string base, base::Duration timeout,
                                                   const std::string& bearer_token,
                                                   const base::Context& ctx,
                                                   std::size_t max_answer_bytes = kMaxAnswerBytes);
  virtual ~Client() = default;

  // An instant query at time (Unix seconds), its answer's bytes as they
  // came, for a caller that reads them as they are (see Scan).
  virtual base::Result<std::string> QueryBody(std::string_view expr, std::int64_t time) = 0;
  // A range query from start to end, a point every step seconds; the same.
  virtual base::Result<std::string> QueryRangeBody(std::string_view expr, std::int64_t start,
                                                   std::int64_t end, std::int64_t step) = 0;

  // The same, parsed.
  base::Result<std::vector<Sample>> Query(std::string_view expr, std::int64_t time);
  // An instant query of a range selector (harrowlark_cpu[3m]): each
  // series' samples as stored.
  base::Result<std::vector<Series>> QuerySamples(std::string_view expr, std::int64_t time);
  base::Result<std::vector<Series>> QueryRange(std::string_view expr, std::int64_t start,
                                               std::int64_t end, std::int64_t step);
};

// Whether err says an answer was over the client's bound on its bytes.
bool OverBound(const base::Error& err);

// How an answer that is not one begins its error ("not a PromQL answer: no
// status"): every reader of answers says it so, and NoApi looks for it.
inline constexpr std::string_view kNotAnAnswer = "not a PromQL answer";

// Whether err says the address has no PromQL API at all (it answered 404,
// 405 or 501, or with a body that is not a PromQL answer), rather than that
// the query failed.
bool NoApi(const base::Error& err);

}  // namespace harrowlark::receiver::promql
