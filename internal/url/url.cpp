#include "internal/url/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "internal/base/ascii.h"

namespace harrowlark::url {

using base::Fail;
using base::Result;

namespace {

struct HandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

// The path stays as written: libcurl would otherwise remove dot segments.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// A handle holding text, or libcurl's reason for refusing it.
Result<Handle> Load(const std::string& text) {
  Handle h(curl_url());
  if (h == nullptr) return Fail("out of memory");
  if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), kParseFlags);
      rc != CURLUE_OK) {
    return Fail(base::LowerFirst(curl_url_strerror(rc)));
  }
  return h;
}

// One part of a URL; nullopt when it is absent.
std::optional<std::string> Part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u, which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

// Whether c may stand in a path unescaped: the unreserved characters, the
// sub-delimiters, ":", "@", "/", "%" of an escape, and "[" "]", which
// clients leave alone in practice.
bool AllowedInPath(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%[]").find(c) != std::string_view::npos;
}

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Fail("contains a NUL byte");
  Result<Url> u = Build(std::string(text));
  if (!u) return u;
  // libcurl also takes "http:/host/path" and "http:host"; without "//" there
  // is no host.
  const std::size_t colon = u->text_.find(':');
  if (u->text_.compare(colon + 1, 2, "//") != 0 || u->authority_end_ == colon + 3) {
    return Fail("missing host");
  }
  for (std::size_t i = 0; i < u->text_.size(); ++i) {
    const auto c = static_cast<unsigned char>(u->text_[i]);
    if (c <= 0x20 || c == 0x7F) return Fail("invalid character");
    // Escapes must be well formed wherever they are decoded: everywhere but
    // the query.
    const bool in_query = i > u->path_end_ && i < u->query_end_;
    if (c == '%' && !in_query &&
        (i + 2 >= u->text_.size() || !base::IsHexDigit(u->text_[i + 1]) ||
         !base::IsHexDigit(u->text_[i + 2]))) {
      return Fail("invalid percent-escape");
    }
  }
  return u;
}

Result<Url> Url::Build(std::string text) {
  Result<Handle> h = Load(text);
  if (!h) return Fail(std::move(h.error()));
  Url u;
  u.scheme_ = base::AsciiLower(Part(h->get(), CURLUPART_SCHEME).value_or(""));
  u.host_ = Part(h->get(), CURLUPART_HOST).value_or("");
  u.port_ = Part(h->get(), CURLUPART_PORT).value_or("");
  const std::string port = Part(h->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  std::from_chars(port.data(), port.data() + port.size(), u.effective_port_);
  if (auto user = Part(h->get(), CURLUPART_USER)) u.username_ = Unescape(*user);
  if (auto password = Part(h->get(), CURLUPART_PASSWORD)) u.password_ = Unescape(*password);

  // Where the parts lie in the text as written. The scheme (which libcurl has
  // checked) ends at the first colon; the authority, when "//" opens it, at
  // the first "/", "?" or "#" after it.
  u.text_ = std::move(text);
  const std::string_view t = u.text_;
  const std::size_t colon = t.find(':');
  u.authority_end_ = colon + 1;
  if (t.compare(colon + 1, 2, "//") == 0) {
    u.authority_end_ = std::min(t.find_first_of("/?#", colon + 3), t.size());
  }
  u.path_end_ = std::min(t.find_first_of("?#", u.authority_end_), t.size());
  u.query_end_ = std::min(t.find('#', u.path_end_), t.size());
  return u;
}

Result<Url> Url::Resolve(std::string_view reference) const {
  if (reference.find('\0') != std::string_view::npos) return Fail("contains a NUL byte");
  if (reference.empty() || reference.front() == '?' || reference.front() == '#') {
    std::string next = text_.substr(0, path_end_);
    if (reference.starts_with('?')) {
      next.append(reference.substr(0, reference.find('#')));
    } else {
      next.append(text_, path_end_, query_end_ - path_end_);
    }
    return Build(std::move(next));
  }
  Result<Handle> h = Load(text_);
  if (!h) return Fail(std::move(h.error()));
  if (const CURLUcode rc = curl_url_set(h->get(), CURLUPART_URL, std::string(reference).c_str(),
                                        CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(base::LowerFirst(curl_url_strerror(rc)));
  }
  std::optional<std::string> next = Part(h->get(), CURLUPART_URL);
  if (!next) return Fail("out of memory");
  return Build(std::move(*next));
}

std::string_view Url::path() const {
  return std::string_view(text_).substr(authority_end_, path_end_ - authority_end_);
}

std::string Url::Target() const {
  std::string out;
  const std::string_view p = path();
  if (p.empty()) out = "/";
  for (const char c : p) {
    if (AllowedInPath(c)) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  out.append(text_, path_end_, query_end_ - path_end_);
  return out;
}

std::string Url::ForRequest() const { return text_.substr(0, authority_end_) + Target(); }

std::string Redact(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
  // The user information ends at the authority's last "@", and its password
  // starts after its first ":".
  const std::size_t at = text.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(text);
  const std::size_t colon = text.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "xxxxx";
  out += text.substr(at);
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::IsHexDigit(text[i + 1]) &&
        base::IsHexDigit(text[i + 2])) {
      out += static_cast<char>(base::HexValue(text[i + 1]) * 16 + base::HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Shown(std::string_view text) {
  const auto u = Url::Parse(text);
  if (!u) return "(invalid URL)";
  std::string out = u->scheme() + "://" + u->host();
  if (!u->port().empty()) out += ":" + u->port();
  return out.append(u->path());
}

}  // namespace harrowlark::url
