// Double-quoted text for messages (the %q of our message formats).
#pragma once

#include <string>
#include <string_view>

namespace harrowlark::base {

// s in double quotes. Quotes and backslashes get a backslash; control
// characters get \n-style or \xNN escapes; invisible characters (white space
// other than the blank, line and paragraph separators, format characters)
// become \uNNNN; bytes that are not valid UTF-8 become \xNN. Every other
// character, non-ASCII ones included, stays as it is.
std::string Quote(std::string_view s);

}  // namespace harrowlark::base
