// Sets or unsets an environment variable for the life of a test and puts
// back what was there before.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Unsets the variables an HTTP client reads from the environment (proxies,
// certificate locations) for the life of a test, and lets the test set some.
class ScopedHttpEnv {
 public:
  ScopedHttpEnv();
  ScopedHttpEnv(const ScopedHttpEnv&) = delete;
  ScopedHttpEnv& operator=(const ScopedHttpEnv&) = delete;
  ~ScopedHttpEnv();

  void Set(std::string name, const std::optional<std::string>& value);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> saved_;  // put back last to first
};

}  // namespace harrowlark::testing
