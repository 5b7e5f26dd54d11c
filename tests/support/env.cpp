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

ScopedHttpEnv::ScopedHttpEnv() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    Set(name, std::nullopt);
  }
}

ScopedHttpEnv::~ScopedHttpEnv() {
  while (!saved_.empty()) saved_.pop_back();
}

void ScopedHttpEnv::Set(std::string name, const std::optional<std::string>& value) {
  saved_.push_back(std::make_unique<ScopedEnv>(std::move(name), value));
}

}  // namespace harrowlark::testing
