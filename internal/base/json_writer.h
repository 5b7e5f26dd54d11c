// Writers for JSON text, shared by the ingest payload and the example
// configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace harrowlark::base {

// Appends s as a JSON string. Escaped: '"' and '\\'; \b \f \n \r \t; every
// other character below U+0020, '<', '>', '&', U+2028 and U+2029 as \u00XX
// (lower-case hex). Each byte that is not valid UTF-8 becomes \ufffd; "/" and
// all other characters are written as they are.
void AppendJsonString(std::string& out, std::string_view s);

void AppendJsonInt(std::string& out, std::int64_t v);
void AppendJsonUint(std::string& out, std::uint64_t v);

// Appends v as the shortest decimal text that reads back as exactly v: plain
// notation for 1e-6 <= |v| < 1e21 ("12.5", "0.000123"), otherwise exponent
// notation with a lower-case e and a signed exponent ("5e-7", "1e+21").
// NaN and the infinities have no JSON form: "cannot encode NaN" (or +Inf,
// -Inf), and out is left as it was.
Result<void> AppendJsonDouble(std::string& out, double v);

}  // namespace harrowlark::base
