// ASCII letter case, for the parts of protocols that ignore it (header field
// names, URL schemes and host names), and for library messages that become
// ours.
#pragma once

#include <string>
#include <string_view>

namespace harrowlark::base {

// s with the letters A-Z turned into a-z; every other byte as it is.
std::string AsciiLower(std::string_view s);

// Whether c is 0-9, a-f or A-F, and its value as a hexadecimal digit
// (HexValue requires IsHexDigit(c)).
constexpr bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Whether a and b are equal once A-Z are taken as a-z.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// A library's message in the form of ours: trailing line ends and blanks
// removed, and a capital first letter made small unless the first word is an
// acronym ("Failed to connect" -> "failed to connect"; "SSL certificate
// problem" stays).
std::string LowerFirst(std::string s);

}  // namespace harrowlark::base
