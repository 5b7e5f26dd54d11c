#include "receiver/receiver.h"

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace harrowlark::receiver {

base::Result<Tokens> LoadTokens(const Options& options) {
  if (!options.token.empty()) return Tokens::Shared(options.token);
  const std::string& path = options.token_file.empty() ? options.tokens_file : options.token_file;
  auto text = ReadSecretFile(path);
  if (!text) return base::Fail(base::Error::Wrap("read token file", text.error()));
  if (!options.token_file.empty()) {
    const std::string_view token = base::TrimSpace(*text);
    if (token.empty()) return base::Fail("read token file: " + path + " is empty");
    return Tokens::Shared(token);
  }
  auto tokens = Tokens::Parse(*text);
  if (!tokens) return base::Fail(base::Error::Wrap("read token file: " + path, tokens.error()));
  return tokens;
}

Verdict Judge(std::string_view authorization, std::string_view body, const Tokens& tokens) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) || !tokens.Known(authorization.substr(kBearer.size()))) {
    return {401, "missing or wrong bearer token", {}};
  }
  const std::string_view token = authorization.substr(kBearer.size());
  auto record = ParseRecord(body);
  if (!record) return {400, record.error().Text(), {}};
  switch (tokens.Check(token, record->node)) {
    case Tokens::Verdict::kAccepted:
      return {200, "", std::move(*record)};
    case Tokens::Verdict::kOtherNode:
      return {403, "the token is not that of node " + base::Quote(record->node), {}};
    case Tokens::Verdict::kUnknownToken:
      break;
  }
  return {401, "missing or wrong bearer token", {}};
}

}  // namespace harrowlark::receiver
