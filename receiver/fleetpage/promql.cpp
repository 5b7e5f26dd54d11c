#include "receiver/fleetpage/promql.h"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/quote.h"
#include "internal/url/url.h"

namespace harrowlark::receiver::promql {
namespace {

using nlohmann::json;

constexpr std::string_view kNotAnAnswer = "not a PromQL answer";

base::Error NotAnAnswer(std::string_view why) {
  return base::Error::New(std::string(kNotAnAnswer) + ": " + std::string(why));
}

// A value as the API writes it: a string holding a number, NaN or an
// infinity.
bool ReadValue(const json& v, double& out) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  if (s == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s == "+Inf" || s == "-Inf") {
    out = s[0] == '+' ? HUGE_VAL : -HUGE_VAL;
    return true;
  }
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// [time, "value"]
bool ReadPoint(const json& p, std::int64_t& time, double& value) {
  if (!p.is_array() || p.size() != 2 || !p[0].is_number()) return false;
  time = static_cast<std::int64_t>(std::floor(p[0].get<double>()));
  return ReadValue(p[1], value);
}

// The answer's data.result, checked to be of type want; nullptr with err set
// when it is not.
const json* Result(const json& doc, std::string_view want, base::Error& err) {
  if (!doc.is_object() || !doc.contains("status") || !doc["status"].is_string()) {
    err = NotAnAnswer("no status");
    return nullptr;
  }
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

json ParseJson(std::string_view body) { return json::parse(body, nullptr, false); }

// The series of the answer's result, of type want, that have a node label,
// each read by read(series, item), which names what is malformed or gives
// nullptr.
template <typename T, typename Read>
base::Result<std::vector<T>> ParseResult(std::string_view body, std::string_view want, Read read) {
  const json doc = ParseJson(body);
  if (doc.is_discarded()) return base::Fail(NotAnAnswer("the answer is not JSON"));
  base::Error err = base::Error::New("");
  const json* result = Result(doc, want, err);
  if (result == nullptr) return base::Fail(std::move(err));
  std::vector<T> out;
  out.reserve(result->size());
  for (const json& series : *result) {
    const std::string* node = Node(series);
    if (node == nullptr) continue;
    T item{};
    item.node = *node;
    if (const char* wrong = read(series, item)) return base::Fail(NotAnAnswer(wrong));
    out.push_back(std::move(item));
  }
  return out;
}

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* body = static_cast<std::string*>(arg);
  if (body->size() + size * n > kMaxAnswerBytes) return 0;  // ends the transfer
  body->append(data, size * n);
  return size * n;
}

class CurlClient final : public Client {
 public:
  CurlClient(CURL* curl, curl_slist* headers, std::string base)
      : curl_(curl), headers_(headers), base_(std::move(base)), shown_(url::Shown(base_)) {}
  ~CurlClient() override {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }

  base::Result<std::vector<Sample>> Query(std::string_view expr, std::int64_t time) override {
    auto body = Instant(expr, time);
    if (!body) return base::Fail(body.error());
    return ParseVector(*body);
  }

  base::Result<std::vector<Series>> QuerySamples(std::string_view expr,
                                                 std::int64_t time) override {
    auto body = Instant(expr, time);
    if (!body) return base::Fail(body.error());
    return ParseMatrix(*body);
  }

  base::Result<std::vector<Series>> QueryRange(std::string_view expr, std::int64_t start,
                                               std::int64_t end, std::int64_t step) override {
    auto body = Post("/api/v1/query_range",
                     "query=" + Escape(expr) + "&start=" + std::to_string(start) +
                         "&end=" + std::to_string(end) + "&step=" + std::to_string(step));
    if (!body) return base::Fail(body.error());
    return ParseMatrix(*body);
  }

 private:
  base::Result<std::string> Instant(std::string_view expr, std::int64_t time) {
    return Post("/api/v1/query", "query=" + Escape(expr) + "&time=" + std::to_string(time));
  }

  std::string Escape(std::string_view text) {
    char* e = curl_easy_escape(curl_, text.data(), static_cast<int>(text.size()));
    std::string out = e == nullptr ? std::string() : e;
    curl_free(e);
    return out;
  }

  base::Result<std::string> Post(std::string_view path, const std::string& form) {
    const std::string url = base_ + std::string(path);
    std::string body;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    const std::string where = shown_ + std::string(path);
    const CURLcode rc = curl_easy_perform(curl_);
    if (rc == CURLE_WRITE_ERROR) {
      return base::Fail(where + " answered more than " +
                        std::to_string(kMaxAnswerBytes / (1024 * 1024)) + " MiB");
    }
    if (rc != CURLE_OK) {
      return base::Fail(base::Error::WithTimeout(where + ": " + curl_easy_strerror(rc),
                                                 rc == CURLE_OPERATION_TIMEDOUT));
    }
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    // A PromQL API answers a query it cannot run with 400 or 422 and a
    // JSON body that says why.
    if (code == 400 || code == 422 || (code >= 200 && code <= 299)) return body;
    return base::Fail(base::Error::HttpStatus(static_cast<int>(code),
                                              where + " answered " + std::to_string(code)));
  }

  CURL* curl_;
  curl_slist* headers_;  // the Authorization header, or none
  std::string base_;
  std::string shown_;  // without a password
};

}  // namespace

base::Result<std::vector<Sample>> ParseVector(std::string_view body) {
  return ParseResult<Sample>(body, "vector", [](const json& series, Sample& s) -> const char* {
    std::int64_t time = 0;
    if (!series.contains("value") || !ReadPoint(series["value"], time, s.value)) {
      return "a sample without a value";
    }
    return nullptr;
  });
}

base::Result<std::vector<Series>> ParseMatrix(std::string_view body) {
  return ParseResult<Series>(body, "matrix", [](const json& series, Series& s) -> const char* {
    const auto values = series.find("values");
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
  return err.Text().find(kNotAnAnswer) != std::string::npos;
}

base::Result<std::unique_ptr<Client>> Client::New(std::string base, base::Duration timeout,
                                                  const std::string& bearer_token) {
  while (base.ends_with('/')) base.pop_back();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Fail("cannot set up libcurl");
  curl_slist* headers = nullptr;
  if (!bearer_token.empty()) {
    headers = curl_slist_append(nullptr, ("Authorization: Bearer " + bearer_token).c_str());
    if (headers == nullptr) {
      curl_easy_cleanup(curl);
      return base::Fail("cannot set up libcurl");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.ns / 1'000'000));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip, as the answers are large
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "harrowlark-receiver/1.0");
  return std::unique_ptr<Client>(new CurlClient(curl, headers, std::move(base)));
}

}  // namespace harrowlark::receiver::promql
