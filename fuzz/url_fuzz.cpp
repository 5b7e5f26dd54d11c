// Any bytes as a URL and, after the first line feed, a redirect's Location:
// parsing, escaping, resolving and redacting never fail hard, and a parsed
// URL's request form parses again to the same request target.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/url/url.h"

using harrowlark::url::Url;

namespace {

// The request target is ASCII without blanks or controls, starting with "/"
// in its path part.
void CheckTarget(const Url& u) {
  const std::string target = u.Target();
  if (target.empty() || target.front() != '/') std::abort();
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = in.find('\n');
  const std::string_view text = in.substr(0, newline);
  const std::string_view reference =
      newline == std::string_view::npos ? std::string_view() : in.substr(newline + 1);

  (void)harrowlark::url::Redact(in);
  const auto u = Url::Parse(text);
  if (!u) return 0;
  CheckTarget(*u);
  const auto again = Url::Parse(u->ForRequest());
  if (!again || again->Target() != u->Target()) std::abort();

  const auto next = u->Resolve(reference);
  if (next && (next->scheme() == "http" || next->scheme() == "https")) (void)next->Target();
  return 0;
}
