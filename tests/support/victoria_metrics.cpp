/*
 * Launches a VictoriaMetrics process through the StoreServer base and reads samples back over its
 * HTTP API. Export turns a raw response into sorted JSON lines, CountSamples adds up the values in
 * them, and WaitForSamples repeats both until enough have arrived. FiringAlerts stands apart: it
 * queries whatever listens on the given port and keeps only alerts in the firing state.
 */
#include "tests/support/victoria_metrics.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/tls.h"

namespace harrowlark::testing {

VictoriaMetrics::VictoriaMetrics(int port, const std::vector<std::string>& flags)
    : StoreServer(port, std::chrono::seconds(10)) {
  const std::string program = FindProgram("victoria-metrics");
  if (program.empty()) {
    throw std::runtime_error("victoria-metrics not found (scripts/deps installs it)");
  }
  // Fresh samples become visible to the export API at once, and the store
  // keeps no more memory than a test needs.
  std::vector<std::string> argv = {program,
                                   "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
                                   "-storageDataPath=" + dir_.File("data"),
                                   "-search.latencyOffset=0s",
                                   "-search.disableCache",
                                   "-memory.allowedPercent=5",
                                   "-loggerLevel=ERROR"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  Start(
      "victoria-metrics", argv,
      [&] {
        // This captures the object itself, and the base class keeps it for restarts. The spaces
        // around 200 make it match a status code in the response rather than digits inside a
        // longer number.
        return HttpExchange(port_, "GET", "/health", "", "").find(" 200 ") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
}

std::string VictoriaMetrics::WriteURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/write";
}

std::vector<std::string> VictoriaMetrics::Export(std::string_view selector) const {
  // Samples just written may still sit in memory buffers out of reach of a search; the flush makes
  // them visible to the export that follows.
  HttpExchange(port_, "GET", "/internal/force_flush", "", "");
  const std::string response =
      HttpExchange(port_, "GET", "/api/v1/export?match[]=" + PercentEncode(selector), "", "");
  std::vector<std::string> lines;
  const std::size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos) return lines;
  std::size_t at = body + 4;
  while (at < response.size()) {
    std::size_t nl = response.find('\n', at);
    // A last line without a newline runs to the end of the response; at then passes the size and
    // the loop ends.
    if (nl == std::string::npos) nl = response.size();
    std::string line = response.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only JSON objects are kept, so other lines, such as the chunk sizes of a chunked reply, fall
    // away.
    if (line.starts_with("{")) lines.push_back(line);
    at = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::size_t VictoriaMetrics::CountSamples(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) {
    // With exceptions off, a malformed line counts as zero samples. Two series holding 2 and 3
    // values give 5.
    const auto doc = nlohmann::json::parse(l, nullptr, false);
    if (!doc.is_discarded() && doc.contains("values")) n += doc["values"].size();
  }
  return n;
}

std::vector<std::string> VictoriaMetrics::WaitForSamples(std::string_view selector, std::size_t n,
                                                         std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = Export(selector);
    // The export comes before the clock check, so there is at least one even with a limit of zero.
    // At the limit the lines may hold fewer than n samples, so callers must check what they got.
    if (CountSamples(lines) >= n || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<FiringAlert> FiringAlerts(int port) {
  const std::string r = HttpExchange(port, "GET", "/api/v1/alerts", "", "");
  std::vector<FiringAlert> out;
  const std::size_t body = r.find("\r\n\r\n");
  // A failed request gives the same empty list as a server with no firing alerts.
  if (StatusOf(r) != 200 || body == std::string::npos) return out;
  const auto doc = nlohmann::json::parse(r.substr(body + 4), nullptr, false);
  if (doc.is_discarded()) return out;
  for (const auto& a : doc["data"]["alerts"]) {
    if (a.value("state", "") != "firing") continue;
    FiringAlert alert{.name = a.value("name", "")};
    for (const auto& [k, v] : a["labels"].items()) {
      if (v.is_string()) alert.labels[k] = v.get<std::string>();
    }
    out.push_back(std::move(alert));
  }
  return out;
}

}  // namespace harrowlark::testing
