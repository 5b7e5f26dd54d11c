/*
 * Turns the one token source that the options name into a token set: an inline token or a
 * one-token file serves all nodes, a tokens file is parsed per node.
 */
#include "receiver/receiver.h"

#include "internal/base/utf8.h"

namespace harrowlark::receiver {

base::Result<Tokens> LoadTokens(const Options& options) {
  if (!options.token.empty()) return Tokens::Shared(options.token);
  const std::string& path = options.token_file.empty() ? options.tokens_file : options.token_file;
  auto text = ReadSecretFile(path);
  if (!text) return base::Fail(base::Error::Wrap("read token file", text.error()));
  // Trimming drops the line feed that ends the file.
  if (!options.token_file.empty()) {
    const std::string_view token = base::TrimSpace(*text);
    if (token.empty()) return base::Fail("read token file: " + path + " is empty");
    return Tokens::Shared(token);
  }
  auto tokens = Tokens::Parse(*text);
  if (!tokens) return base::Fail(base::Error::Wrap("read token file: " + path, tokens.error()));
  return tokens;
}

}  // namespace harrowlark::receiver
