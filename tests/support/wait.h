// Waiting for a condition that another process or thread brings about.
//
// Tests wait with generous limits and never assert on how long a wait took:
// a busy machine may be slow, only a wait that never ends is a fault.
#pragma once

#include <chrono>
#include <functional>

namespace harrowlark::testing {

// Calls done every poll until it returns true (then true) or limit has
// passed (then false).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll = std::chrono::milliseconds(250));

}  // namespace harrowlark::testing
