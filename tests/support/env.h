// The environment as tests use it: a number a longer mode is asked for
// with, and a variable set or unset for the life of a test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace harrowlark::testing {

// The number in the environment variable name (a longer mode's rounds, a
// seed), or fallback when it is unset or empty.
std::uint64_t EnvNumber(const char* name, std::uint64_t fallback);

class ScopedEnv {
 public:
  // value nullopt unsets name.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace harrowlark::testing
