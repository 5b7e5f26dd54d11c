/*
 * Cuts text into lines or fields and turns single fields into numbers. Each splitter keeps a view
 * of the unread rest and shortens it from the front on every call, so the pieces it hands out
 * point into the caller's buffer and last only as long as that does. The number parsers accept a
 * string only if the conversion uses it up to its last byte.
 */
#include "internal/hostmetrics/text.h"

#include <charconv>
#include <cmath>
#include <string>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace harrowlark::hostmetrics {
namespace {

// The size of the white-space character at the start of s, or 0.
std::size_t SpaceAt(std::string_view s) {
  // s must not be empty, as front() does not check; Next calls this only while rest_ holds
  // something.
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  const base::Rune r = base::DecodeRune(s);
  return base::IsUnicodeSpace(r.code) ? r.size : 0;
}

}  // namespace

bool Lines::Next(std::string_view* line) {
  if (rest_.empty()) return false;
  const std::size_t nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    *line = rest_;
    rest_ = {};
  } else {
    *line = rest_.substr(0, nl);
    // A closing newline leaves rest_ empty, so "a\n" gives one line and no empty second one.
    rest_.remove_prefix(nl + 1);
  }
  return true;
}

bool Fields::Next(std::string_view* field) {
  while (!rest_.empty()) {
    const std::size_t n = SpaceAt(rest_);
    if (n == 0) break;
    rest_.remove_prefix(n);
  }
  if (rest_.empty()) return false;
  std::size_t end = 0;
  while (end < rest_.size()) {
    const auto c = static_cast<unsigned char>(rest_[end]);
    if (c < 0x80) {  // the usual case, without decoding
      if (c == ' ' || (c >= '\t' && c <= '\r')) break;
      ++end;
      continue;
    }
    const base::Rune r = base::DecodeRune(rest_.substr(end));
    if (base::IsUnicodeSpace(r.code)) break;
    end += r.size;
  }
  *field = rest_.substr(0, end);
  rest_.remove_prefix(end);
  return true;
}

base::Result<std::uint64_t> ParseUint64(std::string_view s) {
  std::uint64_t value = 0;
  const char* end = s.data() + s.size();
  // from_chars takes no sign for unsigned types, so digits alone pass.
  const auto [ptr, ec] = std::from_chars(s.data(), end, value, 10);
  // On overflow ptr still moves past all the digits, so twenty nines followed by "x" stop short of
  // end and count as invalid, not out of range.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return base::Fail("number out of range " + base::Quote(s));
  }
  if (ec != std::errc() || ptr != end) return base::Fail("invalid number " + base::Quote(s));
  return value;
}

std::optional<double> ParseFiniteDouble(std::string_view s) {
  // from_chars takes a leading "-" but not "+".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double value = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value, std::chars_format::general);
  // "12 " stops at the space and fails on ptr, while "nan" and "inf" convert without error and
  // only isfinite turns them away.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace harrowlark::hostmetrics
