#include "internal/httpclient/redirect.h"

#include "internal/base/ascii.h"
#include "internal/base/quote.h"

namespace harrowlark::httpclient {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Whether sub is parent or a subdomain of it; both in lower case.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 address has no subdomains (and its colons are no dots).
  if (sub.find_first_of(":[%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

Hop FirstHop(const Request& req) {
  return {.method = req.method(), .url = req.url(), .body = req.body()};
}

Result<std::optional<Hop>> NextHop(const Hop& hop, const url::Url& first, int code,
                                   std::string_view location) {
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (!redirect || location.empty()) return std::nullopt;
  if (hop.redirects == kMaxRedirects) {
    return Fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  Result<url::Url> next_url = hop.url.Resolve(location);
  if (!next_url) return Fail(Error::Wrap("parse redirect location", std::move(next_url.error())));
  if (next_url->scheme() != "http" && next_url->scheme() != "https") {
    return Fail("redirect to unsupported scheme " + base::Quote(next_url->scheme()));
  }

  Hop next{.method = hop.method,
           .url = std::move(*next_url),
           .body = hop.body,
           .redirects = hop.redirects + 1};
  if (code == 301 || code == 302 || code == 303) {
    next.method = "GET";
    next.body = {};
  }
  // The credentials are for the first host and its subdomains, and are not
  // sent in clear text after starting out encrypted.
  next.authorization =
      IsDomainOrSubdomain(base::AsciiLower(next.url.host()), base::AsciiLower(first.host())) &&
      !(first.scheme() == "https" && next.url.scheme() == "http");
  return next;
}

}  // namespace harrowlark::httpclient
