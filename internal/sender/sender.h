// Delivery: posts one Metrics record to the ingest endpoint, retrying failed
// attempts with exponential backoff and secure-random jitter.
//
// A Sender is built once and used from one thread: Send blocks its caller for
// the whole delivery, waits included, and two Sends never overlap. It keeps
// nothing between calls apart from its HTTP client's open connections, and
// stays usable after any failure.
//
// Every success and every retry is logged as one event line:
//   level=info event=agent_send_ok attempt=1 node=web-01
//   level=warn event=agent_send_retry attempt=1 max_attempts=4 node=web-01
//       delay_ms=500 err="server returned 503 Service Unavailable"
// The token never appears in a log line or an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/collector/metrics.h"
#include "internal/config/config.h"
#include "internal/httpclient/client.h"

namespace harrowlark::sender {

// The largest payload that is sent, in bytes.
inline constexpr std::size_t kMaxPayloadBytes = 1 << 20;

class Sender;

// Builds a Sender whose HTTP client holds every exchange to cfg->Timeout and
// takes its proxies and trust store from env (by default the process's
// environment, read now). Fails only when the HTTP client cannot be set up:
// "create http client: ...".
base::Result<Sender> New(std::shared_ptr<const config::Config> cfg, base::Logger& log = base::Log(),
                         httpclient::Environment env = httpclient::Environment::FromProcess());

class Sender {
 public:
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = default;

  // Encodes m once and posts it, up to cfg.RetryMaxAttempts attempts.
  // Errors: "marshal metrics: ...", "payload too large: N bytes" (no request
  // made), "send canceled: context canceled" (ctx cancelled during a wait),
  // "send failed after N attempts: <last attempt's error>".
  base::Result<void> Send(const base::Context& ctx, const collector::Metrics& m);

  // The steps of Send, public for tests.

  // One HTTP exchange. Errors: "create request: ...", "http request: ...",
  // or, for any status other than 200, the unprefixed status error
  // "server returned 503 Service Unavailable" (see httpStatusError).
  base::Result<void> sendOnce(const base::Context& ctx, std::string_view payload);
  // Whether a failed attempt may be repeated: a cancellation, an expired
  // deadline or a timeout anywhere in the chain, any failure without an HTTP
  // status, 429, and 500 to 599 while RetryOn5xx is true.
  bool isRetryable(const base::Error& err) const;
  // The wait after failed attempt n (from 1): RetryBaseMs doubled n-1 times,
  // capped at RetryMaxMs, plus a uniform 0..RetryJitterMs, capped again.
  base::Duration backoff(std::int64_t attempt) const;

 private:
  friend base::Result<Sender> New(std::shared_ptr<const config::Config>, base::Logger&,
                                  httpclient::Environment);
  Sender(std::shared_ptr<const config::Config> cfg, std::unique_ptr<httpclient::Client> client,
         base::Result<httpclient::Request> request, base::Logger& log)
      : cfg_(std::move(cfg)),
        client_(std::move(client)),
        request_(std::move(request)),
        log_(&log) {}

  std::shared_ptr<const config::Config> cfg_;  // read-only, shared with the driver
  std::unique_ptr<httpclient::Client> client_;
  // The request of every attempt, the body aside, or why it cannot be made:
  // the URL and the fields never change.
  base::Result<httpclient::Request> request_;
  base::Logger* log_;
};

// The error for an answer whose status is not 200: "server returned " +
// status, where status is the code and reason phrase ("401 Unauthorized").
// FindHttpStatus finds statusCode in any chain that wraps it.
base::Error httpStatusError(int statusCode, std::string_view status);

// A uniform draw from [0, n) from the kernel's secure random source, without
// modulo bias. 0 for n <= 1 (the source is not touched) and when the source
// fails.
std::int64_t secureIntN(std::int64_t n);

}  // namespace harrowlark::sender
