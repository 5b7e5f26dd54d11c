#include "tests/support/prometheus.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/tls.h"

namespace harrowlark::testing {

Prometheus::Prometheus() : StoreServer(0, std::chrono::seconds(20)) {
  const std::string program = FindProgram("prometheus");
  if (program.empty()) throw std::runtime_error("prometheus not found (scripts/deps installs it)");
  Start(
      "prometheus",
      {program, "--config.file=" + dir_.Write("prometheus.yml", "global:\n  scrape_interval: 1m\n"),
       "--storage.tsdb.path=" + dir_.File("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(port_),
       "--web.enable-remote-write-receiver", "--log.level=warn"},
      [&] { return StatusOf(HttpExchange(port_, "GET", "/-/ready", "", "")) == 200; },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
}

std::string Prometheus::WriteURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write";
}

std::vector<Prometheus::Series> Prometheus::Samples(std::string_view selector,
                                                    std::string* raw) const {
  // A range selector gives every sample as stored, at its own time; the
  // query's time is a day ahead, so that a sample stamped a little in the
  // future is in the range too.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string query = std::string(selector) + "[8d]";
  const std::string response = HttpExchange(
      port_, "GET",
      "/api/v1/query?query=" + PercentEncode(query) + "&time=" + std::to_string(now + 86400), "",
      "");
  const std::size_t body = response.find("\r\n\r\n");
  const std::string text = body == std::string::npos ? "" : response.substr(body + 4);
  if (raw != nullptr) *raw = text;
  std::vector<Series> out;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("data")) return out;
  for (const auto& s : doc["data"]["result"]) {
    Series series;
    for (const auto& [name, value] : s["metric"].items()) series.labels[name] = value;
    for (const auto& v : s["values"]) {
      // The time is seconds with up to three decimals; the value the
      // shortest text that reads back as the stored double.
      series.samples.push_back({std::llround(v[0].get<double>() * 1000),
                                std::strtod(v[1].get<std::string>().c_str(), nullptr)});
    }
    out.push_back(std::move(series));
  }
  std::sort(out.begin(), out.end(),
            [](const Series& a, const Series& b) { return a.labels < b.labels; });
  return out;
}

std::vector<Prometheus::Series> Prometheus::WaitForSamples(std::string_view selector, std::size_t n,
                                                           std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto series = Samples(selector);
    std::size_t count = 0;
    for (const auto& s : series) count += s.samples.size();
    if (count >= n || std::chrono::steady_clock::now() > deadline) return series;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace harrowlark::testing
