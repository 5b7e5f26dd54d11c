#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace harrowlark::base {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"web-01", R"("web-01")"},
      {"/api/ingest", R"("/api/ingest")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
      {"x\xffy\xc3", R"("x\ufffdy\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriterTest, Integers) {
  std::string out;
  AppendJsonInt(out, 0);
  out += ' ';
  AppendJsonInt(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  AppendJsonInt(out, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(out, "0 -9223372036854775808 9223372036854775807");
}

}  // namespace
}  // namespace harrowlark::base
