#include "internal/base/json_writer.h"

#include <charconv>

#include "internal/base/utf8.h"

namespace harrowlark::base {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain_from = 0;  // start of the run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&](std::size_t upto) { out.append(s.substr(plain_from, upto - plain_from)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Rune r = DecodeRune(s.substr(i));
      if (r.code == kInvalidRune || r.code == 0x2028 || r.code == 0x2029) {
        flush(i);
        out += r.code == kInvalidRune ? "\\ufffd" : (r.code == 0x2028 ? "\\u2028" : "\\u2029");
        plain_from = i + r.size;
      }
      i += r.size;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        break;
    }
    if (esc != nullptr || c < 0x20 || c == '<' || c == '>' || c == '&') {
      flush(i);
      if (esc != nullptr) {
        out += esc;
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      plain_from = i + 1;
    }
    ++i;
  }
  flush(i);
  out += '"';
}

void AppendJsonInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace harrowlark::base
