// What the store launchers (VictoriaMetrics, Prometheus, InfluxDB) share: a
// server process of the system's on a loopback port, its data in a scratch
// directory, started and waited for until it answers, stopped with SIGTERM,
// and brought back on the same port and data, as after an outage.
// Not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace harrowlark::testing {

class StoreServer {
 public:
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  int port() const { return port_; }
  // What the server has written to standard error so far.
  std::string Log() const;

  // Stops it with SIGTERM (killing it after the stop limit): its port
  // refuses connections until Restart.
  void Stop();
  // Starts it again as it was first started: the same port, flags and data
  // (a store replays its write-ahead log). Throws as the first start does.
  void Restart();

 protected:
  // port 0 takes a free one. A SIGTERM gives it stop_limit to end.
  StoreServer(int port, std::chrono::seconds stop_limit);
  ~StoreServer();  // stops it

  // Starts argv and waits up to limit for ready(). Throws "NAME did not
  // start: " and what it wrote to standard error when it does not.
  void Start(std::string_view name, const std::vector<std::string>& argv,
             const std::function<bool()>& ready, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll);

  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;

 private:
  std::chrono::seconds stop_limit_;
  // The first start's, for Restart.
  std::string name_;
  std::vector<std::string> argv_;
  std::function<bool()> ready_;
  std::chrono::milliseconds limit_{0};
  std::chrono::milliseconds poll_{0};
};

}  // namespace harrowlark::testing
