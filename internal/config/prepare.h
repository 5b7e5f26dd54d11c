// The configuration text as the JSON reader is given it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlark::config {

// A number token the reader would refuse as beyond the range of a double,
// and its place among the text's numbers.
struct HugeNumber {
  std::size_t ordinal;
  std::string text;
};

// The text as the reader gets it. The reader fails the whole parse on a
// number beyond the range of a double and on a lone surrogate escape, even
// under a key that is skipped, where such values are to be ignored. So
// before it reads, each lone surrogate escape becomes \ufffd and each such
// number a zero of the same length ("0e000"), and the numbers are kept to be
// judged by the decoder where they stand. Lengths stay as they were, so
// positions in error messages still count in the file's own bytes.
struct Prepared {
  std::string text;
  std::vector<HugeNumber> huge;  // in the order of the text
};

Prepared Prepare(std::string_view text);

}  // namespace harrowlark::config
