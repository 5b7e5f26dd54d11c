// Readings of the machine that the tests take by other means than the code
// under test, to compare its live readings against.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace harrowlark::testing {

// Seconds all processors together have been idle, from /proc/uptime: another
// file and format than the stat line, and without iowait.
double IdleSeconds();

// Processor seconds this process has used, all its threads together.
double ProcessCPUSeconds();

// The processors online, as the kernel counts them in its totals.
int OnlineCPUs();

// Keeps n threads busy until it is destroyed.
class Spinners {
 public:
  explicit Spinners(int n);
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  ~Spinners();

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Over one stretch of time: the machine's busy share as its idle time tells
// it, and the share this process's own threads took, both in percent of all
// processors.
struct BusyShares {
  double by_idle_time = 0;
  double own = 0;
};

// Measures the shares over the time f takes to run.
template <typename F>
BusyShares MeasureBusyShares(F&& f) {
  const double idle_before = IdleSeconds();
  const double own_before = ProcessCPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const double own_after = ProcessCPUSeconds();
  const double idle_after = IdleSeconds();
  const double capacity = wall.count() * OnlineCPUs();
  return {.by_idle_time = 100 - (idle_after - idle_before) / capacity * 100,
          .own = (own_after - own_before) / capacity * 100};
}

}  // namespace harrowlark::testing
