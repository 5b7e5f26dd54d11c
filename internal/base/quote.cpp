/*
 * Turns arbitrary bytes into quoted text in which nothing stays hidden. Quote takes one decoded
 * rune at a time off the front of its input and picks the escape by kind: invalid byte, ASCII,
 * invisible character, or anything else, which is copied as it is.
 */
#include "internal/base/quote.h"

#include "internal/base/utf8.h"

namespace harrowlark::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsInvisible(char32_t c) {
  if (c >= 0x80 && c <= 0x9F) return true;  // C1 controls
  if (c != ' ' && IsUnicodeSpace(c)) return true;
  switch (c) {
    case 0xAD:
    case 0x061C:
    case 0x180E:
    case 0xFEFF:
      return true;
    default:
      return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
             (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
  }
}

// Writes the lowest digits hex digits of value, highest first, and drops anything above them: 0xAD
// with four digits gives 00ad. Four are enough for Quote, as the largest code IsInvisible accepts
// is 0xFFFB.
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    // An invalid rune has size 1, so only this byte is escaped and decoding resumes at the next
    // one: ED A0 80 becomes three \x escapes.
    if (r.code == kInvalidRune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.code < 0x80) {
      switch (const char c = s[0]) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<unsigned char>(c), 2);
          } else {
            out += c;
          }
      }
    } else if (IsInvisible(r.code)) {
      out += "\\u";
      AppendHex(out, r.code, 4);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace harrowlark::base
