// Allocation-free splitting and number parsing for the proc-file parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace harrowlark::hostmetrics {

// The lines of a text: split at "\n"; a last line without one counts too.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // The next line into *line; false when there is none left.
  bool Next(std::string_view* line);

 private:
  std::string_view rest_;
};

// The fields of a text, split at runs of Unicode white space.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}
  // The next field into *field; false when there is none left.
  bool Next(std::string_view* field);

 private:
  std::string_view rest_;
};

// s as an unsigned 64-bit decimal number: digits only, no sign. Errors:
// "invalid number \"s\"", "number out of range \"s\"".
base::Result<std::uint64_t> ParseUint64(std::string_view s);

// s as a decimal floating-point number with an optional sign, or nullopt
// when it is not one or is not finite (NaN, infinity, out of range).
std::optional<double> ParseFiniteDouble(std::string_view s);

}  // namespace harrowlark::hostmetrics
