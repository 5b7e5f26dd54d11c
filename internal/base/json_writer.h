// Writers for JSON text, shared by the ingest payload and the example
// configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace harrowlark::base {

// Appends s as a JSON string. Escaped: '"' and '\\'; \b \f \n \r \t; every
// other character below U+0020, '<', '>', '&', U+2028 and U+2029 as \u00XX
// (lower-case hex). Each byte that is not valid UTF-8 becomes \ufffd; "/" and
// all other characters are written as they are.
void AppendJsonString(std::string& out, std::string_view s);

void AppendJsonInt(std::string& out, std::int64_t v);

}  // namespace harrowlark::base
