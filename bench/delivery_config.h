// The configuration the delivery benchmarks send with: one attempt, no
// waits, to a loopback server.
#pragma once

#include <string>

#include "internal/config/config.h"

namespace harrowlark {

inline config::Config DeliveryConfig(const std::string& url) {
  config::Config cfg;
  cfg.NodeName = "web-01";
  cfg.ServerURL = url;
  cfg.Token = "tok-0123456789abcdef";
  cfg.Timeout = base::Duration::Seconds(10);
  cfg.RetryMaxAttempts = 1;
  cfg.RetryOn5xx = true;
  return cfg;
}

}  // namespace harrowlark
