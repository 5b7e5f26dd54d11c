#include "internal/base/json_writer.h"

#include <charconv>
#include <cmath>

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

void AppendJsonUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

Result<void> AppendJsonDouble(std::string& out, double v) {
  if (std::isnan(v)) return Fail("cannot encode NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "cannot encode +Inf" : "cannot encode -Inf");
  // The shortest round-trip digits come from the scientific form
  // ("-1.2345e+02"). The plain form is laid out from those digits rather than
  // taken from to_chars's fixed form, which for large values prints the exact
  // binary value ("999999999999999868928") where the shortest digits padded
  // with zeros ("999999999999999900000") read back the same.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr);
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const bool exp_negative = text[e + 1] == '-';
  std::string_view exp_digits = text.substr(e + 2);
  while (exp_digits.size() > 1 && exp_digits.front() == '0') exp_digits.remove_prefix(1);

  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out.append(mantissa).append(exp_negative ? "e-" : "e+");
    if (!exp_negative && exp_digits.size() < 2) out += '0';
    out.append(exp_digits);
    return {};
  }

  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;  // the significant digits without the point
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exp);
  if (exp_negative) {  // |v| < 1; zero comes as "0e+00" and takes the next branch
    out.append("0.").append(static_cast<std::size_t>(exp - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out.append(digits).append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    const auto point = static_cast<std::size_t>(exp) + 1;
    out.append(digits, 0, point).append(".").append(digits, point);
  }
  return {};
}

}  // namespace harrowlark::base
