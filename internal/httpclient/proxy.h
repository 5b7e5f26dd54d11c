// Which proxy, if any, a request goes through, as the environment says.
//
// The choice is ours and is handed to libcurl explicitly for every request;
// libcurl's own reading of the environment differs (it reads only the lower
// case http_proxy, and sends requests for localhost to the proxy).
//
//   HTTP_PROXY, http_proxy    the proxy for http URLs
//   HTTPS_PROXY, https_proxy  the proxy for https URLs (no fallback to the above)
//   NO_PROXY, no_proxy        hosts that go direct
//
// The upper-case name is read first; an empty value counts as unset. A proxy
// without a scheme is an http:// proxy; without a port it is on its scheme's
// usual port (80 for http, 443 for https, 1080 for socks). NO_PROXY is a
// comma-separated list of:
//   *                    every host goes direct
//   example.com          that host and every subdomain of it
//   .example.com         subdomains only (so is *.example.com)
//   192.0.2.7, ::1       that address, written as an address in the URL
//   10.0.0.0/8, fd00::/8 every address in the range
// each optionally with ":port" ("[v6]:port" for IPv6), which then matches only
// requests to that port (the URL's port, or 80/443 by its scheme). Host names
// match without regard to letter case. "localhost" and the loopback addresses
// (127.0.0.0/8, ::1) always go direct.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace harrowlark::httpclient {

// Where one request goes: direct, or through a proxy.
struct ProxyRoute {
  // "" to go direct; else the proxy's URL with scheme and port and without
  // user name or password, which are kept apart (URL-decoded) so that no text
  // of libcurl's can ever show them.
  std::string url;
  std::string username;
  std::string password;
  bool has_credentials = false;

  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

class ProxyConfig {
 public:
  // Looks a variable up; nullptr when it is unset.
  using Getenv = std::function<const char*(const char*)>;

  // No proxy for anything.
  ProxyConfig() = default;
  // Reads the six variables above through getenv.
  static ProxyConfig FromEnvironment(const Getenv& getenv);

  // The route for a request to scheme://host:port (host as in a URL; an
  // IPv6 address may keep its brackets). Fails when the variable that applies
  // holds something that is not a proxy address; the text names the variable
  // and never repeats its value, which may hold a password.
  base::Result<ProxyRoute> RouteFor(std::string_view scheme, std::string_view host, int port) const;

 private:
  // One proxy variable: which one was read, and its route or the error.
  struct Proxy {
    std::string var;
    base::Result<ProxyRoute> route = ProxyRoute();
  };
  struct Bypass {
    enum class Kind : std::uint8_t { kDomain, kAddress };
    Kind kind = Kind::kDomain;
    std::string domain;  // with a leading dot: ".example.com"
    bool also_domain_itself = false;
    std::array<std::uint8_t, 16> addr{};  // IPv4 as an IPv4-mapped IPv6 address
    int prefix_bits = 128;
    int port = 0;  // 0: any port
  };

  static Proxy ReadProxy(const Getenv& getenv, const char* upper, const char* lower);
  bool Bypassed(std::string_view host, int port) const;

  Proxy http_;
  Proxy https_;
  bool bypass_all_ = false;
  std::vector<Bypass> bypass_;
};

}  // namespace harrowlark::httpclient
