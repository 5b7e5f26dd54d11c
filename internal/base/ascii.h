// ASCII letter case, for the parts of protocols that ignore it (header field
// names, URL schemes and host names), and for library messages that become
// ours.
#pragma once

#include <string>
#include <string_view>

namespace harrowlark::base {

// s with the letters A-Z turned into a-z; every other byte as it is.
std::string AsciiLower(std::string_view s);

// Whether a and b are equal once A-Z are taken as a-z.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// A library's message in the form of ours: trailing line ends and blanks
// removed, and a capital first letter made small unless the first word is an
// acronym ("Failed to connect" -> "failed to connect"; "SSL certificate
// problem" stays).
std::string LowerFirst(std::string s);

}  // namespace harrowlark::base
