// URLs: the one place where they are parsed, taken apart, resolved and
// redacted, so that the URL a setting is checked against, the one a request
// goes to and the one a log line shows are the same.
//
// A Url is an immutable value. Its path is kept as written: dot segments
// ("/a/./b/../c") stay, and escapes are not decoded or re-encoded. Parsing
// uses libcurl's URL parser, with our stricter rules on top (see Parse).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace harrowlark::url {

class Url {
 public:
  // Parses an absolute URL: a scheme, "//" and a host, then an optional
  // port, path, query and fragment. Besides what libcurl refuses ("bad
  // scheme", "port number was not a decimal number between 0 and 65535"),
  // fails on a NUL byte, a missing "//" or host ("missing host"), a control
  // character or blank, and a malformed percent-escape outside the query.
  // The URL itself is never repeated in an error text, as it may hold a
  // password.
  static base::Result<Url> Parse(std::string_view text);

  // The URL that a redirect's Location names, relative to this one. A
  // reference without a path of its own ("?page=2", "#top") keeps this URL's
  // path as written; otherwise the reference's path is merged and its dot
  // segments removed as RFC 3986 says. Any scheme is accepted here; the
  // caller decides which it follows.
  base::Result<Url> Resolve(std::string_view reference) const;

  const std::string& scheme() const { return scheme_; }  // in lower case
  // User name and password, percent-escapes decoded; nullopt when absent.
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // The host as libcurl reads it: an IPv6 address in brackets, without a
  // zone; letter case as written.
  const std::string& host() const { return host_; }
  // The port the URL names ("8443"), "" when it names none.
  const std::string& port() const { return port_; }
  // The port a connection goes to: the named one, or the scheme's usual one;
  // 0 for a scheme without one.
  int effective_port() const { return effective_port_; }
  // The path as written; "" when the URL has none.
  std::string_view path() const;

  // The path and query as they go on the request line: "/" for an empty
  // path, and in the path every byte that is not allowed there (non-ASCII
  // bytes, blanks, quotes, "<>\^`{|}") escaped as %XX in capitals. The query
  // goes as written.
  std::string Target() const;
  // The whole URL as a request is made to it: the path escaped as in
  // Target, no fragment, everything else as written.
  std::string ForRequest() const;

 private:
  Url() = default;
  // Takes apart text that libcurl has accepted.
  static base::Result<Url> Build(std::string text);

  std::string text_;
  std::size_t authority_end_ = 0;  // where the path starts
  std::size_t path_end_ = 0;       // where "?query" or "#fragment" starts
  std::size_t query_end_ = 0;      // where "#fragment" starts
  std::string scheme_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  std::string host_;
  std::string port_;
  int effective_port_ = 0;
};

// text with the password of its user information, if any, replaced by
// "xxxxx", for log lines: "https://user:secret@host/in" shows as
// "https://user:xxxxx@host/in". Works on any text, parsed or not.
std::string Redact(std::string_view text);

// url as shown in a log line or on a page: scheme, host, port and path only,
// so that no user name, password or query parameter (InfluxDB's p=) is ever
// printed; "(invalid URL)" for text that does not parse.
std::string Shown(std::string_view text);

// text with every well-formed %XX replaced by the byte it stands for.
std::string Unescape(std::string_view text);

}  // namespace harrowlark::url
