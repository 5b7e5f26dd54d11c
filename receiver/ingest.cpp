#include "receiver/ingest.h"

#include "internal/base/quote.h"

namespace harrowlark::receiver {
namespace {

IngestAnswer Refuse(int status, Refusal why, std::string reason) {
  return {status, why, std::move(reason), {}};
}

}  // namespace

IngestAnswer Ingest(const IngestRequest& req, const Tokens& tokens, const IngestRules& rules) {
  if (!req.framed) return Refuse(411, Refusal::kLength, "a body needs a Content-Length");
  // A compressed body could inflate far past the body limit; the agent never
  // compresses its few hundred bytes.
  if (!req.content_encoding.empty() && req.content_encoding != "identity") {
    return Refuse(415, Refusal::kEncoding, "no Content-Encoding is taken");
  }
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view auth = req.authorization;
  if (!auth.starts_with(kBearer)) {
    return Refuse(401, Refusal::kToken, "missing or wrong bearer token");
  }
  const Tokens::Presented token(auth.substr(kBearer.size()));
  if (!tokens.Known(token)) return Refuse(401, Refusal::kToken, "missing or wrong bearer token");
  auto record = payload::ParseRecord(req.body);
  if (!record) return Refuse(400, Refusal::kInvalid, record.error().Text());
  switch (tokens.Check(token, record->node)) {
    case Tokens::Verdict::kAccepted:
      break;
    case Tokens::Verdict::kOtherNode:
      return Refuse(403, Refusal::kNode,
                    "the token is not that of node " + base::Quote(record->node));
    case Tokens::Verdict::kUnknownToken:
      return Refuse(401, Refusal::kToken, "missing or wrong bearer token");
  }
  // The stores drop what lies outside what they keep, without a word to
  // the gateway: such a record must not be answered 200.
  if (auto in_window = payload::CheckTimestampWindow(record->ts, req.now, rules.ts_max_age.count(),
                                                     rules.ts_max_ahead.count());
      !in_window) {
    return {400, Refusal::kTs, in_window.error().Text(), std::move(*record)};
  }
  return {200, Refusal::kInvalid, "", std::move(*record)};
}

}  // namespace harrowlark::receiver
