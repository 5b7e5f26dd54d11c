/*
 * Turns one record into a bounded series of HTTP posts. New prepares the client and a reusable
 * request; Send encodes the record once, then loops over sendOnce, asks isRetryable about a
 * failure and sleeps for the time backoff gives. The loop ends on success, on an error not worth
 * repeating, on the last attempt or on a failed wait. Errors gain a prefix at each level but stay
 * wrapped, so the checks can still find a status or timeout inside them.
 */
#include "internal/sender/sender.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "internal/base/quote.h"
#include "internal/payload/payload.h"

namespace harrowlark::sender {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The ingest request with its three fields; "create request: ..." when it
// cannot be made.
Result<httpclient::Request> IngestRequest(const config::Config& cfg) {
  Result<httpclient::Request> req = httpclient::Request::New("POST", cfg.ServerURL);
  if (!req) return Fail(Error::Wrap("create request", std::move(req.error())));
  const std::pair<std::string_view, std::string> fields[] = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + cfg.Token},
      {"User-Agent", "Harrowlark/1.0"},
  };
  for (const auto& [name, value] : fields) {
    if (Result<void> set = req->SetHeader(name, value); !set) {
      return Fail(Error::Wrap("create request", std::move(set.error())));
    }
  }
  return req;
}

}  // namespace

Result<Sender> New(std::shared_ptr<const config::Config> cfg, base::Logger& log,
                   httpclient::Environment env) {
  // cfg is dereferenced below for the timeout and the request, so null has to be refused first.
  if (cfg == nullptr) return Fail("create sender: no configuration");
  auto client = httpclient::Client::New({.timeout = cfg->Timeout, .environment = std::move(env)});
  if (!client) return Fail(Error::Wrap("create http client", client.error()));
  // A failure here is stored, not returned: New still succeeds, and sendOnce reports the error on
  // each attempt. This must also come before cfg is moved from on the next line.
  Result<httpclient::Request> request = IngestRequest(*cfg);
  return Sender(std::move(cfg), std::move(*client), std::move(request), log);
}

Result<void> Sender::Send(const base::Context& ctx, const collector::Metrics& m) {
  const Result<std::string> body = payload::EncodePayload(m);
  if (!body) return Fail(Error::Wrap("marshal metrics", body.error()));
  // A body of exactly kMaxPayloadBytes passes; one byte more fails before any attempt, so there is
  // no retry and no log line.
  if (body->size() > kMaxPayloadBytes) {
    return Fail("payload too large: " + std::to_string(body->size()) + " bytes");
  }
  // Load keeps RetryMaxAttempts within 1..10; at least one attempt is made
  // whatever a hand-built Config says.
  const std::int64_t max_attempts = std::max<std::int64_t>(1, cfg_->RetryMaxAttempts);
  for (std::int64_t attempt = 1;; ++attempt) {
    Result<void> sent = sendOnce(ctx, *body);
    if (sent) {
      log_->Print("level=info event=agent_send_ok attempt=" + std::to_string(attempt) +
                  " node=" + cfg_->NodeName);
      return {};
    }
    // The count is tested before any wait, so four attempts have three waits and the last failure
    // returns at once.
    if (attempt >= max_attempts || !isRetryable(sent.error())) {
      return Fail(Error::Wrap("send failed after " + std::to_string(attempt) + " attempts",
                              std::move(sent.error())));
    }
    // Computed once, because jitter would make a second call differ from the delay that is logged.
    const base::Duration delay = backoff(attempt);
    log_->Print("level=warn event=agent_send_retry attempt=" + std::to_string(attempt) +
                " max_attempts=" + std::to_string(max_attempts) + " node=" + cfg_->NodeName +
                " delay_ms=" + std::to_string(delay.ns / 1'000'000) +
                " err=" + base::Quote(sent.error().Text()));
    if (Result<void> waited = ctx.Sleep(delay); !waited) {
      return Fail(Error::Wrap("send canceled", std::move(waited.error())));
    }
  }
}

Result<void> Sender::sendOnce(const base::Context& ctx, std::string_view payload) {
  // A request that cannot be made fails every attempt, like one that cannot
  // be sent.
  if (!request_) return Fail(request_.error());
  request_->SetBody(payload);
  Result<httpclient::Response> resp = client_->Do(ctx, *request_);
  // request_ outlives this call and payload is only a view, so the body is cleared before either
  // failure return.
  request_->SetBody({});
  if (!resp) return Fail(Error::Wrap("http request", std::move(resp.error())));
  if (resp->status_code != 200) return Fail(httpStatusError(resp->status_code, resp->status));
  return {};
}

bool Sender::isRetryable(const Error& err) const {
  // Accepting a cancellation sends the loop on to ctx.Sleep, whose failure becomes "send
  // canceled". For a chain without a status, these three tests agree with the missing-status rule
  // below; they decide only when it carries one as well.
  if (base::IsCanceled(err)) return true;
  if (base::IsDeadlineExceeded(err)) return true;
  if (base::IsTimeout(err)) return true;
  const std::optional<int> status = base::FindHttpStatus(err);
  if (!status) return true;
  if (*status == 429) return true;
  return *status >= 500 && *status <= 599 && cfg_->RetryOn5xx.value_or(false);
}

base::Duration Sender::backoff(std::int64_t attempt) const {
  const std::int64_t base = cfg_->RetryBaseMs;
  const std::int64_t max = cfg_->RetryMaxMs;
  const std::int64_t jitter = cfg_->RetryJitterMs;
  // Load keeps the shift at 8 or less and base at 30000 or less; a larger
  // shift saturates at max rather than overflowing.
  const std::int64_t shift = std::clamp<std::int64_t>(attempt - 1, 0, 62);
  // Comparing against the limit shifted right detects overflow without causing it: at shift 62 the
  // limit is 1, so any larger base yields max.
  std::int64_t d = base > (std::numeric_limits<std::int64_t>::max() >> shift) ? max : base << shift;
  d = std::min(d, max);
  // The + 1 makes the jitter bound inclusive: 300 draws from 0..300. The second cap keeps 500 +
  // 300 at a maximum of 600.
  if (jitter >= 1) d = std::min(d + secureIntN(jitter + 1), max);
  return base::Duration::Milliseconds(d);
}

Error httpStatusError(int statusCode, std::string_view status) {
  return Error::HttpStatus(statusCode, "server returned " + std::string(status));
}

std::int64_t secureIntN(std::int64_t n) {
  if (n <= 1) return 0;
  const auto un = static_cast<std::uint64_t>(n);
  // Draws below 2^64 mod n would make the low results more likely; they are
  // drawn again, so each result has the same number of draws behind it.
  const std::uint64_t reject_below = (0 - un) % un;
  for (;;) {
    std::uint64_t r = 0;
    const ssize_t got = getrandom(&r, sizeof r, 0);
    if (got < 0 && errno == EINTR) continue;
    // Returning 0 lets a delivery go on without jitter when the source fails; an interrupted call
    // was already repeated above.
    if (got != static_cast<ssize_t>(sizeof r)) return 0;
    if (r >= reject_below) return static_cast<std::int64_t>(r % un);
  }
}

}  // namespace harrowlark::sender
