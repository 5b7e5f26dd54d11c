/*
 * Asks a PromQL store over HTTP and turns its JSON answers into samples and series keyed by node.
 * The query methods of Client get a body from the virtual QueryBody or QueryRangeBody, which
 * HttpClient sends through one Post, and hand it to ParseVector or ParseMatrix. Both parsers share
 * ParseResult, which checks the answer's envelope and leaves the values of a series to a callback.
 * Failures come back as base::Error; NoApi and OverBound then sort them by HTTP status or by words
 * in the text, so that wording matters.
 */
#include "receiver/fleetpage/promql.h"

#include <event2/http.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "internal/httpclient/client.h"
#include "internal/url/url.h"

namespace harrowlark::receiver::promql {
namespace {

using nlohmann::json;

// NoApi looks for this prefix, so an error built here also means that no PromQL API answered. A
// refusal by the API itself must be built another way.
base::Error NotAnAnswer(std::string_view why) {
  return base::Error::New(std::string(kNotAnAnswer) + ": " + std::string(why));
}

// A value as the API writes it (see ParseSampleValue).
bool ReadValue(const json& v, double& out) {
  // get_ref throws on another type, so is_string has to come first. A bare number is refused:
  // [1,"2"] reads as 2, [1,2] fails.
  return v.is_string() && ParseSampleValue(v.get_ref<const std::string&>(), out);
}

// [time, "value"]
bool ReadPoint(const json& p, std::int64_t& time, double& value) {
  if (!p.is_array() || p.size() != 2 || !p[0].is_number()) return false;
  // Whole seconds, rounded down: 1800000000.123 becomes 1800000000.
  time = static_cast<std::int64_t>(std::floor(p[0].get<double>()));
  return ReadValue(p[1], value);
}

// The answer's data.result, checked to be of type want; nullptr with err set
// when it is not.
const json* Result(const json& doc, std::string_view want, base::Error& err) {
  // On a const json, operator[] with an absent key is undefined, so contains comes before each
  // lookup here and below.
  if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_string()) {
    err = NotAnAnswer("no status");
    return nullptr;
  }
  // Tested before data, which an error answer may lack. The error goes without the kNotAnAnswer
  // prefix: the API is there and has refused the query, so NoApi stays false.
  if (doc["status"] != "success") {
    std::string text = "status " + base::Quote(doc["status"].get<std::string>());
    if (doc.contains("error") && doc["error"].is_string()) {
      text += ": " + doc["error"].get<std::string>().substr(0, 300);
    }
    err = base::Error::New(std::move(text));
    return nullptr;
  }
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object() || !data->contains("result") ||
      !(*data)["result"].is_array() || !data->contains("resultType") ||
      (*data)["resultType"] != want) {
    err = NotAnAnswer("no result of type " + std::string(want));
    return nullptr;
  }
  // Points into doc, which must outlive it. An empty array is a good answer with no series.
  return &(*data)["result"];
}

// The series' node label; nullptr when it has none.
const std::string* Node(const json& series) {
  if (!series.is_object()) return nullptr;
  const auto metric = series.find("metric");
  if (metric == series.end() || !metric->is_object()) return nullptr;
  const auto node = metric->find("node");
  if (node == metric->end() || !node->is_string()) return nullptr;
  return &node->get_ref<const std::string&>();
}

// With exceptions off, malformed text gives a discarded value, which ParseResult tests for.
json ParseJson(std::string_view body) { return json::parse(body, nullptr, false); }

// The series of the answer's result, of type want, that have a node label,
// each read by read(series, item), which names what is malformed or gives
// nullptr.
template <typename T, typename Read>
base::Result<std::vector<T>> ParseResult(std::string_view body, std::string_view want, Read read) {
  const json doc = ParseJson(body);
  if (doc.is_discarded()) return base::Fail(NotAnAnswer("the answer is not JSON"));
  // A placeholder: Result sets err on each path that returns nullptr.
  base::Error err = base::Error::New("");
  const json* result = Result(doc, want, err);
  if (result == nullptr) return base::Fail(std::move(err));
  std::vector<T> out;
  out.reserve(result->size());
  for (const json& series : *result) {
    const std::string* node = Node(series);
    // Skipped before read runs, so a malformed value in a series without a node fails nothing, and
    // read can count on metric being an object.
    if (node == nullptr) continue;
    T item{};
    item.node = *node;
    // One malformed series fails the whole answer; the items read so far are dropped.
    if (const char* wrong = read(series, item)) return base::Fail(NotAnAnswer(wrong));
    out.push_back(std::move(item));
  }
  return out;
}

// VictoriaMetrics answers a query whose time lies within its
// -search.latencyOffset (30 s by default) of now as of that long ago, unless
// the query says nocache=1: the page would show a node that has just
// reported as silent or never seen, and nothing at all in the first half
// minute of an expected fleet. Prometheus and the other PromQL APIs pass the
// parameter over.
constexpr const char* kNoCache = "&nocache=1";

class HttpClient final : public Client {
 public:
  // ctx is kept by reference and used by each request, so it must outlive the client.
  HttpClient(std::unique_ptr<httpclient::Client> http, std::string base, std::string bearer_token,
             const base::Context& ctx)
      : http_(std::move(http)),
        base_(std::move(base)),
        shown_(url::Shown(base_)),
        bearer_token_(std::move(bearer_token)),
        ctx_(ctx) {}

  base::Result<std::string> QueryBody(std::string_view expr, std::int64_t time) override {
    // Escape keeps the expression one form field: a + b is sent as a%20%2B%20b, where a raw &
    // would start a new field.
    return Post("/api/v1/query",
                "query=" + Escape(expr) + "&time=" + std::to_string(time) + kNoCache);
  }

  base::Result<std::string> QueryRangeBody(std::string_view expr, std::int64_t start,
                                           std::int64_t end, std::int64_t step) override {
    return Post("/api/v1/query_range", "query=" + Escape(expr) + "&start=" + std::to_string(start) +
                                           "&end=" + std::to_string(end) +
                                           "&step=" + std::to_string(step) + kNoCache);
  }

 private:
  base::Result<std::string> Post(std::string_view path, const std::string& form) {
    // Error texts carry this form of the address, while the request goes to base_.
    const std::string where = shown_ + std::string(path);
    auto req = httpclient::Request::New("POST", base_ + std::string(path), form);
    if (!req) return base::Fail(base::Error::Wrap(where, std::move(req.error())));
    (void)req->SetHeader("Content-Type", "application/x-www-form-urlencoded");
    (void)req->SetHeader("User-Agent", "harrowlark-receiver/1.0");
    if (!bearer_token_.empty()) (void)req->SetHeader("Authorization", "Bearer " + bearer_token_);
    auto resp = http_->Do(ctx_, *req);
    if (!resp) return base::Fail(base::Error::Wrap(where, std::move(resp.error())));
    const int code = resp->status_code;
    // A PromQL API answers a query it cannot run with 400 or 422 and a
    // JSON body that says why.
    if (code == 400 || code == 422 || (code >= 200 && code <= 299)) return std::move(resp->body);
    // Redirects end here too, as the client does not follow them. The code stays in the error for
    // NoApi to find.
    return base::Fail(base::Error::HttpStatus(code, where + " answered " + std::to_string(code)));
  }

  std::unique_ptr<httpclient::Client> http_;
  // Must stay declared before shown_, which is initialised from it.
  std::string base_;
  std::string shown_;  // without a password
  std::string bearer_token_;
  const base::Context& ctx_;
};

}  // namespace

base::Result<std::vector<Sample>> Client::Query(std::string_view expr, std::int64_t time) {
  auto body = QueryBody(expr, time);
  if (!body) return base::Fail(body.error());
  return ParseVector(*body);
}

// For an instant query over a range selector, such as name[5m], which is answered with a matrix of
// raw samples.
base::Result<std::vector<Series>> Client::QuerySamples(std::string_view expr, std::int64_t time) {
  auto body = QueryBody(expr, time);
  if (!body) return base::Fail(body.error());
  return ParseMatrix(*body);
}

base::Result<std::vector<Series>> Client::QueryRange(std::string_view expr, std::int64_t start,
                                                     std::int64_t end, std::int64_t step) {
  auto body = QueryRangeBody(expr, start, end, step);
  if (!body) return base::Fail(body.error());
  return ParseMatrix(*body);
}

// On false, out may still have changed: "1.5x" sets 1.5 before the leftover x is refused.
bool ParseSampleValue(std::string_view s, double& out) {
  if (s == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // from_chars takes no leading plus sign, so "+Inf" needs its own branch.
  if (s == "+Inf" || s == "-Inf") {
    out = s[0] == '+' ? HUGE_VAL : -HUGE_VAL;
    return true;
  }
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up. Empty text and numbers out of double's range fail.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

base::Result<std::vector<Sample>> ParseVector(std::string_view body) {
  return ParseResult<Sample>(body, "vector", [](const json& series, Sample& s) -> const char* {
    std::int64_t time = 0;
    // The sample's time must be well formed but is not kept.
    if (!series.contains("value") || !ReadPoint(series["value"], time, s.value)) {
      return "a sample without a value";
    }
    // An object's members come in name order.
    for (const auto& [name, value] : series["metric"].items()) {
      // The node is already in item.node, and __name__ is the metric's name, not a label to show.
      if (name == "__name__" || name == "node" || !value.is_string()) continue;
      s.labels.emplace_back(name, value.get<std::string>());
    }
    return nullptr;
  });
}

base::Result<std::vector<Series>> ParseMatrix(std::string_view body) {
  return ParseResult<Series>(body, "matrix", [](const json& series, Series& s) -> const char* {
    const auto values = series.find("values");
    // An empty array passes and gives a series without points.
    if (values == series.end() || !values->is_array()) return "a series without values";
    s.points.reserve(values->size());
    for (const json& p : *values) {
      std::int64_t time = 0;
      double value = 0;
      if (!ReadPoint(p, time, value)) return "a malformed point";
      s.points.emplace_back(time, value);
    }
    return nullptr;
  });
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

bool NoApi(const base::Error& err) {
  const auto status = FindHttpStatus(err);
  if (status && (*status == 404 || *status == 405 || *status == 501)) return true;
  // Searches the whole text, so the prefix is found even with context put in front of it.
  return err.Text().find(kNotAnAnswer) != std::string::npos;
}

// Trailing slashes are dropped because the API paths begin with one.
base::Result<std::unique_ptr<Client>> Client::New(std::string base, base::Duration timeout,
                                                  const std::string& bearer_token,
                                                  const base::Context& ctx,
                                                  std::size_t max_answer_bytes) {
  while (base.ends_with('/')) base.pop_back();
  // Without redirects, the query and the bearer token go to no address but the configured one.
  auto http = httpclient::Client::New(
      {.timeout = timeout, .follow_redirects = false, .max_body_size = max_answer_bytes});
  if (!http) return base::Fail(std::move(http.error()));
  return std::unique_ptr<Client>(
      new HttpClient(std::move(*http), std::move(base), bearer_token, ctx));
}

// Rests on the wording of the HTTP client's error; if that changes, this turns false.
bool OverBound(const base::Error& err) {
  return err.Text().find("over the max body size") != std::string::npos;
}

std::string Escape(std::string_view text) {
  // The length is passed because a string_view need not end in a null byte. The final 0 writes a
  // space as %20, not as a plus.
  char* e = evhttp_uriencode(text.data(), static_cast<ev_ssize_t>(text.size()), 0);
  std::string out = e == nullptr ? std::string() : e;
  // The encoded copy is malloc'd and belongs to the caller; free accepts the null of a failed
  // call.
  std::free(e);
  return out;
}

}  // namespace harrowlark::receiver::promql
