#include "tests/support/influxdb.h"

#include <chrono>
#include <stdexcept>

#include "tests/support/loopback.h"
#include "tests/support/tls.h"

namespace harrowlark::testing {

InfluxDB::InfluxDB(std::string database)
    : StoreServer(0, std::chrono::seconds(10)), database_(std::move(database)) {
  const std::string program = FindProgram("influxd");
  if (program.empty()) throw std::runtime_error("influxd not found (scripts/deps installs it)");
  // The backup service listens too, by default on a fixed port that two
  // tests at once would share.
  int rpc_port = FreePort();
  while (rpc_port == port_) rpc_port = FreePort();
  const auto address = [](int port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
  const auto path = [&](std::string_view name) { return "\"" + dir_.File(name) + "\""; };
  // Everything that would write outside the directory or report home is off,
  // as is the self-monitoring that would fill a database of its own.
  std::string config = "reporting-disabled = true\n";
  config += "bind-address = " + address(rpc_port) + "\n";
  config += "[meta]\n  dir = " + path("meta") + "\n";
  config += "[data]\n  dir = " + path("data") + "\n  wal-dir = " + path("wal") + "\n";
  config += "  query-log-enabled = false\n";
  config += "[http]\n  bind-address = " + address(port_) + "\n  log-enabled = false\n";
  config += "[monitor]\n  store-enabled = false\n";
  config += "[continuous_queries]\n  enabled = false\n";
  config += "[logging]\n  level = \"error\"\n";
  Start(
      "influxd", {program, "-config", dir_.Write("influxdb.conf", config)},
      [&] { return StatusOf(HttpExchange(port_, "GET", "/ping", "", "")) == 204; },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  const std::string created = Query("CREATE DATABASE " + database_);
  if (created.find("\"error\"") != std::string::npos || created.empty()) {
    throw std::runtime_error("influxd did not create the database: " + created);
  }
}

std::string InfluxDB::WriteURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/write?db=" + PercentEncode(database_);
}

std::string InfluxDB::Query(std::string_view statement) const {
  // POST, which every statement takes; GET only reads.
  const std::string response = HttpExchange(
      port_, "POST",
      "/query?db=" + PercentEncode(database_) + "&epoch=s&q=" + PercentEncode(statement), "", "");
  const std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

}  // namespace harrowlark::testing
