// UTF-8 decoding and Unicode white space, shared by the quoting, the JSON
// writer and the configuration's trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harrowlark::base {

struct Rune {
  char32_t code;     // kInvalidRune when the bytes are not valid UTF-8
  std::size_t size;  // bytes consumed, at least 1
};
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the sequence at the start of s (which must not be empty). Overlong
// forms, surrogates and code points above U+10FFFF are invalid and consume
// one byte.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t code);

// Whether c has the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace harrowlark::base
