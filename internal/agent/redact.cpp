#include "internal/agent/redact.h"

namespace harrowlark::agent {

std::string RedactURL(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // The last @ of the authority ends the user info, so a password that itself holds an @ is hidden
  // whole.
  const std::size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace harrowlark::agent
