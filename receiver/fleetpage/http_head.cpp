/*
 * Parses a request head into a Head and writes a PageAnswer out as HTTP/1.1 bytes. ParseHead notes
 * a refusal as a status and, past a well-formed request line, still reads the fields, so the
 * Accept value is kept for a refused request too. Any refusal also asks for the connection to be
 * closed.
 */
#include "receiver/fleetpage/http_head.h"

#include "internal/base/ascii.h"
#include "internal/httpclient/response.h"

namespace harrowlark::receiver {

namespace fp = fleet_page;

// Content-Length is the body's size for HEAD too, where the body itself is left out. Vary names
// Accept because the same target can give HTML, JSON or text.
std::string Serialize(const PageAnswer& a, bool head_only, bool close) {
  const char* type = a.format == fp::Format::kHtml   ? "text/html; charset=utf-8"
                     : a.format == fp::Format::kJson ? "application/json"
                                                     : "text/plain; charset=utf-8";
  std::string out = "HTTP/1.1 " + std::to_string(a.code) + " " +
                    std::string(httpclient::StatusText(a.code)) + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(a.body.size()) +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                    "\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                    "img-src 'self'; form-action 'self'\r\nVary: Accept\r\n";
  // HTTP requires a 405 to name the methods that are allowed.
  if (a.code == 405) out += "Allow: GET, HEAD\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += a.body;
  return out;
}

Head ParseHead(std::string_view text) {
  Head h;
  while (text.starts_with("\r\n")) text.remove_prefix(2);  // stray line ends before it
  const std::size_t eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  // The line must hold exactly two spaces: "GET / HTTP/1.1" splits at 3 and 5, while a doubled
  // space makes a third and gets 400.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    h.refused = 400;
    return h;
  }
  h.request.method = std::string(line.substr(0, sp1));
  h.request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (!h.request.target.starts_with('/')) h.refused = 400;
  if (version == "HTTP/1.0") {
    h.close = true;
  } else if (version != "HTTP/1.1") {
    // "HTTP/2.0" gets 505 and "FOO" gets 400; either replaces a 400 set for the target.
    h.refused = version.starts_with("HTTP/") ? 505 : 400;
  }
  bool body = false;
  for (std::string_view rest = eol == std::string_view::npos ? "" : text.substr(eol + 2);
       !rest.empty();) {
    // The last field has no line end after it, since text stops before the blank line.
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // Keeps an earlier refusal, so a 505 is not turned into a 400 by a bad field.
      h.refused = h.refused == 0 ? 400 : h.refused;
      continue;
    }
    const std::string name = base::AsciiLower(field.substr(0, colon));
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "accept") {
      h.request.accept = std::string(value);
    } else if (name == "connection") {
      // Looks for the word anywhere in the value, so a list such as "keep-alive, Close" counts.
      if (base::AsciiLower(value).find("close") != std::string::npos) h.close = true;
    } else if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
      // "Content-Length: 0" announces no body and is let through.
      body = true;
    }
  }
  // A body is never read: the connection could not be read past it.
  if (h.refused == 0 && body) {
    // A body on GET or HEAD gets 413; with another method the method is the complaint, 405.
    h.refused = h.request.method == "GET" || h.request.method == "HEAD" ? 413 : 405;
  }
  // What follows a refused head may be its body, which must not be parsed as the next request.
  if (h.refused != 0) h.close = true;
  return h;
}

}  // namespace harrowlark::receiver
