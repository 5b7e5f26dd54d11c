/*
 * Rewrites a copy of the text in one left-to-right pass, without checking its syntax as a whole.
 * Inside strings only escapes matter, so digits there are not counted as numbers; outside them,
 * runs of number characters are taken as tokens. Each edit keeps the length, so the running index
 * stays valid. The ordinals recorded must agree with the decoder's own count of the numbers handed
 * to it.
 */
#include "internal/config/prepare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "internal/base/ascii.h"

namespace harrowlark::config {
namespace {

// The code unit of the "\\uXXXX" escape at text[at], if one is there.
std::optional<unsigned> EscapeAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!base::IsHexDigit(text[i])) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(base::HexValue(text[i]));
  }
  return unit;
}

// Whether token is a number in JSON's grammar.
bool IsJsonNumber(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  // The point is stepped over before digits runs, so "1." fails for want of a digit after it.
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

}  // namespace

Prepared Prepare(std::string_view text) {
  Prepared out{.text = std::string(text), .huge = {}};
  std::string& s = out.text;
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"';) {
        if (s[i] != '\\') {
          ++i;
          continue;
        }
        const std::optional<unsigned> unit = EscapeAt(s, i);
        if (!unit) {
          i += 2;  // an escape of one character, or one the reader refuses
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const std::optional<unsigned> low = EscapeAt(s, i + 6);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            i += 12;  // a pair
            continue;
          }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) s.replace(i + 2, 4, "fffd");
        i += 6;
      }
      ++i;
    } else if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) {
      const std::size_t end = std::min(s.find_first_not_of("0123456789+-.eE", i), s.size());
      const std::string token = s.substr(i, end - i);
      // The grammar is checked first because strtod would also accept just the leading part of a
      // malformed token such as "1e999-2", which must stay for the reader to refuse.
      if (IsJsonNumber(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
        out.huge.push_back({numbers, token});
        // A token that overflows has more than two characters, so the subtraction cannot wrap;
        // "-1e999" becomes "0e0000".
        s.replace(i, token.size(), "0e" + std::string(token.size() - 2, '0'));
      }
      ++numbers;
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace harrowlark::config
