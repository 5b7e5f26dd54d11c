/*
 * Polls a condition against a steady-clock deadline, which changes to the system time do not move.
 */
#include "tests/support/wait.h"

#include <thread>

namespace harrowlark::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done runs before this check, so it is called at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace harrowlark::testing
