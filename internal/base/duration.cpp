#include "internal/base/duration.h"

#include <cstdint>

namespace harrowlark::base {
namespace {

// "whole.fraction" of value / 10^digits, with the fraction's trailing zeros
// and a then-empty dot dropped.
std::string Decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, frac /= 10)
    f[static_cast<std::size_t>(i)] = char('0' + frac % 10);
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string ToString(Duration d) {
  if (d.ns == 0) return "0s";
  const bool negative = d.ns < 0;
  // Unsigned so that the most negative value has a magnitude too.
  const std::uint64_t u =
      negative ? ~static_cast<std::uint64_t>(d.ns) + 1 : static_cast<std::uint64_t>(d.ns);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  std::string out = negative ? "-" : "";
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + Decimal(u, 3) + "\u00b5s";
  if (u < kSecond) return out + Decimal(u, 6) + "ms";

  const std::uint64_t hours = u / (3600 * kSecond);
  const std::uint64_t minutes = u / (60 * kSecond) % 60;
  const std::uint64_t sub_minute = u % (60 * kSecond);
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Decimal(sub_minute, 9) + "s";
}

}  // namespace harrowlark::base
