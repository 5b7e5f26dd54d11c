/*
 * Checks trimming and decoding, with most weight on input that must be left alone or refused.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace harrowlark::base {
namespace {

TEST(Utf8Test, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  web-01 \n", "web-01"},
      {"\u0085\u00a0x\u3000\u2028", "x"},
      {"\u2000\u200a y \u202f\u205f", "y"},
      {"\u200bz\u200b", "\u200bz\u200b"},  // ZERO WIDTH SPACE is not white space
      {"a b", "a b"},
      {"\xff x \xa0", "\xff x \xa0"},  // lone bytes are not white space
      {" \xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Utf8Test, DecodeRejectsMalformedSequences) {
  EXPECT_EQ(DecodeRune("\xe6\x97\xa5").code, U'\u65e5');
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").size, 4u);
  // In order: overlong forms of two and three bytes, a surrogate, a code point above U+10FFFF, a
  // lone continuation byte, a truncated sequence and a lead byte that UTF-8 does not have.
  for (std::string_view bad : {"\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\x80", "\xe6\x97", "\xf8\x88\x80\x80\x80"}) {
    const Rune r = DecodeRune(bad);
    EXPECT_EQ(r.code, kInvalidRune) << bad;
    // Size 1 even for longer sequences, so that a caller examines the following byte afresh.
    EXPECT_EQ(r.size, 1u);
  }
}

}  // namespace
}  // namespace harrowlark::base
