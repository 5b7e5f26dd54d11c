/*
 * Turns the proxy variables of the environment into a ProxyConfig and decides from it whether a
 * request goes through a proxy or directly. FromEnvironment does the parsing once; RouteFor then
 * picks the proxy by scheme and lets Bypassed overrule it. A proxy value that cannot be used does
 * not fail the reading: its error is stored in place of the route and comes out of RouteFor for
 * hosts that are not bypassed. Bypass entries are compared as 16-byte addresses or as lower-case
 * domain suffixes, and malformed ones are dropped without an error.
 */
#include "internal/httpclient/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/url/url.h"

namespace harrowlark::httpclient {

using base::Fail;
using base::Result;

namespace {

// An IPv4 or IPv6 address in text form, as 16 bytes (IPv4 as an
// IPv4-mapped address, so that one comparison serves both).
std::optional<std::array<std::uint8_t, 16>> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // 45 characters is the longest text form of an IPv6 address. The copy below supplies the
  // terminating NUL that inet_pton needs and a view into a longer list lacks.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  if (in_addr v4{}; inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    return out;
  }
  if (in6_addr v6{}; inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsIPv4Mapped(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

// Compares the first bits of a and b; 0 bits match any pair. With 108 bits, 13 bytes are compared
// whole and the next under the mask 0xf0, which the cast cuts from 0xff0.
bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(const std::array<std::uint8_t, 16>& a) {
  if (IsIPv4Mapped(a)) return a[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return a == kV6Loopback;
}

// "80" -> 80; 0 for anything that is not a port number.
int ParsePort(std::string_view s) {
  int port = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // from_chars stops quietly at the first character that is not a digit, so without the check of
  // end "80x" would pass as 80.
  if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) return 0;
  return port;
}

// Splits "host:port" or "[v6]:port" into host and port; nullopt when there is
// no port to split off (a bare IPv6 address has colons but no port).
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view s) {
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    // The brackets stay on the host; ParseAddress takes them off.
    return std::pair(s.substr(0, close + 1), s.substr(close + 2));
  }
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair(s.substr(0, colon), s.substr(colon + 1));
}

// The route through the proxy that a variable's value names, or why there is
// none.
Result<ProxyRoute> ParseProxy(std::string_view var, std::string_view value) {
  // A proxy without a scheme is an http proxy.
  const Result<url::Url> u = url::Url::Parse(
      value.find("://") == std::string_view::npos ? "http://" + std::string(value) : value);
  // Names the variable but not its value, which can hold a password.
  if (!u) return Fail("invalid proxy address in " + std::string(var));
  const std::string& scheme = u->scheme();
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return Fail("unsupported proxy scheme " + base::Quote(scheme) + " in " + std::string(var));
  }

  ProxyRoute route;
  route.has_credentials = u->username().has_value() || u->password().has_value();
  route.username = u->username().value_or("");
  route.password = u->password().value_or("");
  // libcurl puts every proxy without a port on 1080; everybody else puts an
  // http proxy on 80 and an https proxy on 443.
  const std::string port = !u->port().empty()  ? u->port()
                           : scheme == "http"  ? "80"
                           : scheme == "https" ? "443"
                                               : "1080";
  // The URL is rebuilt from its parts without the user name and password, which travel only in the
  // route's own fields.
  route.url = scheme + "://" + u->host() + ":" + port;
  return route;
}

}  // namespace

// The first variable that is set and not empty wins, even if its value turns out invalid: lower is
// not tried as a fallback then. With neither set, var stays empty, which RouteFor takes as no
// proxy.
ProxyConfig::Proxy ProxyConfig::ReadProxy(const Getenv& getenv, const char* upper,
                                          const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return {name, ParseProxy(name, value)};
  }
  return {};
}

ProxyConfig ProxyConfig::FromEnvironment(const Getenv& getenv) {
  ProxyConfig c;
  c.http_ = ReadProxy(getenv, "HTTP_PROXY", "http_proxy");
  c.https_ = ReadProxy(getenv, "HTTPS_PROXY", "https_proxy");

  std::string_view list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') {
      list = value;
      break;
    }
  }
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = base::AsciiLower(base::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      c.bypass_all_ = true;
      continue;
    }
    Bypass b;
    std::string_view host = entry;
    // An address range: "10.0.0.0/8", "fd00::/8".
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
      const auto addr = ParseAddress(std::string_view(entry).substr(0, slash));
      int bits = -1;
      const std::string_view len = std::string_view(entry).substr(slash + 1);
      std::from_chars(len.data(), len.data() + len.size(), bits);
      // Turning bits back into text must give len again, which rejects "08" and "8x" although
      // from_chars reads an 8 from both.
      if (!addr || len.empty() || bits < 0 || bits > (IsIPv4Mapped(*addr) ? 32 : 128) ||
          std::to_string(bits) != len) {
        continue;  // not a range and not a host name either: ignored
      }
      b.kind = Bypass::Kind::kAddress;
      b.addr = *addr;
      b.prefix_bits = IsIPv4Mapped(*addr) ? 96 + bits : bits;
      c.bypass_.push_back(b);
      continue;
    }
    if (const auto split = SplitHostPort(entry)) {
      b.port = ParsePort(split->second);
      if (b.port == 0 || split->first.empty()) continue;  // a malformed entry is ignored
      host = split->first;
    }
    if (const auto addr = ParseAddress(host)) {
      b.kind = Bypass::Kind::kAddress;
      b.addr = *addr;
      c.bypass_.push_back(b);
      continue;
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    // "example.com" is stored as ".example.com" and also matches the domain itself;
    // "*.example.com" and ".example.com" match only names below it. The size check further down
    // drops an entry of which only the dot is left.
    b.also_domain_itself = !host.starts_with('.');
    b.domain = b.also_domain_itself ? "." + std::string(host) : std::string(host);
    if (b.domain.size() > 1) c.bypass_.push_back(std::move(b));
  }
  return c;
}

bool ProxyConfig::Bypassed(std::string_view host_in, int port) const {
  std::string host = base::AsciiLower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto addr = ParseAddress(host);
  // Tested before any entry, so loopback hosts go direct even with no bypass list at all.
  if (host == "localhost" || (addr && IsLoopback(*addr))) return true;
  if (bypass_all_) return true;
  for (const Bypass& b : bypass_) {
    if (b.port != 0 && b.port != port) continue;
    if (b.kind == Bypass::Kind::kAddress) {
      // Address entries apply only to a host written as an address; names are not resolved here.
      if (addr && SamePrefix(*addr, b.addr, b.prefix_bits)) return true;
    } else if (host.ends_with(b.domain) ||
               (b.also_domain_itself && std::string_view(host) == b.domain.substr(1))) {
      // The stored leading dot keeps the suffix match on a label boundary: "example.com" covers
      // "a.example.com" but not "badexample.com".
      return true;
    }
  }
  return false;
}

Result<ProxyRoute> ProxyConfig::RouteFor(std::string_view scheme, std::string_view host,
                                         int port) const {
  const Proxy& proxy = scheme == "https" ? https_ : http_;
  // A bypassed host gets the direct route even when the proxy's value was invalid, as the stored
  // error is returned only below.
  if (proxy.var.empty() || Bypassed(host, port)) return ProxyRoute();
  return proxy.route;
}

}  // namespace harrowlark::httpclient
