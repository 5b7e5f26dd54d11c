// The ingest path as a plain function: one POST's head fields and body in,
// the status and reason out, and the record when it is to be stored.
//
// The front has already held the request to its size limits; what is left
// is judged here, cheapest first: the body's framing and encoding, then the
// bearer token, then the record, then whether the token is the record's
// node's, then the record's timestamp. Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/payload/payload.h"
#include "receiver/stats.h"
#include "receiver/tokens.h"

namespace harrowlark::receiver {

struct IngestRequest {
  std::string_view authorization;     // the Authorization field, "" when absent
  std::string_view content_encoding;  // "" when absent
  bool framed = true;                 // a Content-Length or chunked body
  std::string_view body;
  std::int64_t now = 0;  // the gateway's clock, Unix seconds
};

// The defaults and why: see Options.
struct IngestRules {
  std::chrono::seconds ts_max_age{7 * 24 * 3600};
  std::chrono::seconds ts_max_ahead{300};
};

struct IngestAnswer {
  int status = 200;                     // 200: record is to be stored
  Refusal refusal = Refusal::kInvalid;  // why not 200
  std::string reason;                   // why not 200, for the answer's body
  // For 200; for a refusal of its ts (kTs) too, since the token vouched
  // for its node, whose clock is then known to be off.
  payload::Record record;
};

IngestAnswer Ingest(const IngestRequest& req, const Tokens& tokens, const IngestRules& rules);

}  // namespace harrowlark::receiver
