// Sets or unsets an environment variable for the life of a test and puts
// back what was there before.
#pragma once

#include <optional>
#include <string>

namespace harrowlark::testing {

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
