// Any bytes through %q quoting: one line in double quotes, valid UTF-8, with
// no raw control character, that reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace {

// Takes lower-case digits only: 'f' gives 15, but 'F' would give -17.
int Hex(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Undoes Quote's escapes.
std::string Unquote(std::string_view q) {
  std::string out;
  // Starts after the opening quote and stops before the closing one, so an empty string, quoted as
  // two characters, yields nothing.
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    const char e = q[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        // One raw byte, not a code point: \xff gives 15 * 16 + 15 = 255, so bytes that are not
        // valid UTF-8 survive the round trip.
        out += static_cast<char>(Hex(q[i + 1]) * 16 + Hex(q[i + 2]));
        i += 2;
        break;
      case 'u': {
        char32_t c = 0;
        // Four hex digits make a code point, which may take several bytes once appended as UTF-8.
        for (int k = 1; k <= 4; ++k) c = c * 16 + static_cast<char32_t>(Hex(q[i + k]));
        harrowlark::base::AppendRune(out, c);
        i += 4;
        break;
      }
      default:
        // An escaped quote or backslash stands for itself.
        out += e;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = harrowlark::base::Quote(in);
  // The size test comes first because a lone quote would pass as both front and back.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (std::string_view rest = q; !rest.empty();) {
    const auto r = harrowlark::base::DecodeRune(rest);
    if (r.code == harrowlark::base::kInvalidRune || r.code < 0x20 || r.code == 0x7f) std::abort();
    rest.remove_prefix(r.size);
  }
  if (Unquote(q) != in) std::abort();
  return 0;
}
