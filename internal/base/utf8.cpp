/*
 * Decodes and encodes UTF-8 and trims white space by code point. DecodeRune reports malformed
 * input as a one-byte invalid rune instead of failing, so a caller's loop moves forward on any
 * non-empty input. TrimSpace relies on that from both ends, and on the invalid code never counting
 * as a space.
 */
#include "internal/base/utf8.h"

namespace harrowlark::base {

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t code;
  // The smallest code point that needs this length; a lower result is an overlong form. C0 AF
  // decodes to 0x2F, below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  if (s.size() < len) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
    // Each continuation byte adds six low bits: E6 97 A5 goes from 0x6 to 0x197 to 0x65E5.
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {kInvalidRune, 1};
  }
  return {code, len};
}

// Does no checking of its own: a surrogate or a value above 0x10FFFF would be written out as bytes
// that DecodeRune refuses.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops short of U+200B, the zero width space, which is therefore not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // ASCII first: the texts trimmed here are almost always plain ASCII.
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(s);
    if (!IsUnicodeSpace(r.code)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Walk back to the start of the last sequence: at most three
    // continuation bytes before a lead byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Rune r = DecodeRune(s.substr(start));
    // The decoded rune must end exactly at the end of s. In "x \xa0" the walk stops at the blank,
    // which decodes as a space of size 1; without the first check the stray last byte would be cut
    // off in its place.
    if (start + r.size != s.size() || !IsUnicodeSpace(r.code)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace harrowlark::base
