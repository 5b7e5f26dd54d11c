/*
 * Swaps an environment variable for the life of an object: the old value is saved before the new
 * one is written, and put back at the end, or the name unset if it had none.
 */
#include "tests/support/env.h"

#include <stdlib.h>

namespace harrowlark::testing {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) saved_ = old;
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() { Put(name_, saved_); }

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = ::getenv(name);
  // strtoull gives 0 for text without leading digits, not fallback.
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

}  // namespace harrowlark::testing
