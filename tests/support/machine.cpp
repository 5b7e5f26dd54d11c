/*
 * Measures CPU time for the machine and for this process, and can keep cores busy with threads
 * that spin for as long as their Spinners object lives.
 */
#include "tests/support/machine.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace harrowlark::testing {

double IdleSeconds() {
  // The second number sums over all CPUs: four idle ones add about 4 per second.
  std::ifstream in("/proc/uptime");
  double up = 0, idle = 0;
  if (!(in >> up >> idle)) throw std::runtime_error("cannot read /proc/uptime");
  return idle;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int OnlineCPUs() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

Spinners::Spinners(int n) {
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
}

Spinners::~Spinners() {
  // Must precede the joins, which would otherwise never return.
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}

}  // namespace harrowlark::testing
