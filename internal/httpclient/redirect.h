// The redirect rules: which answer is followed, where to, and with what.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most
// 10 in a row, to http and https URLs only. After 301, 302 and 303 the next
// request is a GET without body; after 307 and 308 the request is repeated
// with its method and body. "Authorization" goes only to the first request's
// host and its subdomains, and never from an https URL to an http one. A 3xx
// without Location is a final answer like any other.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpclient/request.h"
#include "internal/url/url.h"

namespace harrowlark::httpclient {

// Redirects followed in a row before an exchange fails.
inline constexpr int kMaxRedirects = 10;

// One request of an exchange: the first, or one that follows a redirect.
struct Hop {
  std::string_view method;
  url::Url url;
  std::string_view body;
  bool authorization = true;  // whether the request's Authorization field goes along
  int redirects = 0;          // how many redirects led here
};

// The first request of an exchange.
Hop FirstHop(const Request& req);

// What follows the answer to hop, with status code and Location field
// location ("" when it had none), in an exchange that began at first:
// nullopt when the answer is final, else the next request. Errors end the
// exchange: "stopped after 10 redirects", "parse redirect location: ...",
// "redirect to unsupported scheme %q". The Location is never repeated in an
// error text, as it may hold a password.
base::Result<std::optional<Hop>> NextHop(const Hop& hop, const url::Url& first, int code,
                                         std::string_view location);

}  // namespace harrowlark::httpclient
