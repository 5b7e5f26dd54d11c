// Durations: signed 64-bit counts of nanoseconds, and their text form.
#pragma once

#include <cstdint>
#include <string>

namespace harrowlark::base {

struct Duration {
  std::int64_t ns = 0;

  static constexpr Duration Seconds(std::int64_t s) { return {s * 1'000'000'000}; }
  static constexpr Duration Milliseconds(std::int64_t ms) { return {ms * 1'000'000}; }
  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;
};

// The text form, largest units first: "5s", "1m0s", "1m30s", "1h0m0s",
// "2h3m4.5s". Below one second the unit shrinks: "1.5ms", "20µs", "7ns".
// Zero is "0s".
std::string ToString(Duration d);

}  // namespace harrowlark::base
