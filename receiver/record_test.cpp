/*
 * Feeds bodies to ParseRecord and compares the results as exact text: the reason for a refusal,
 * the line protocol line and the JSON line. The reasons go back to agents and the lines go to the
 * store, so a change of wording or number format is meant to fail here.
 */
#include "receiver/record.h"

#include <gtest/gtest.h>

namespace harrowlark::receiver {
namespace {

// An empty expected error means the body must be accepted. Limits are tested from both sides: a ts
// of 9223372036 passes and 9223372037 does not, a name of 255 bytes passes and one of 256 does
// not.
TEST(RecordTest, Validation) {
  const std::string long_node(kMaxNodeBytes + 1, 'n');
  const struct {
    std::string body;
    std::string error;  // "" when the body is accepted
  } cases[] = {
      {R"({"node":"web-01","ts":1700000000,"cpu":12.5,"ram":0,"disk":100,"net_rx_total":0,"net_tx_total":9223372036854775807})",
       ""},
      {R"({"ts":1,"node":"n"})", ""},
      {R"({"node":")" + std::string(kMaxNodeBytes, 'n') + R"(","ts":9223372036})", ""},
      {"", "body is not valid JSON"},
      {R"({"node":"a","ts":1} x)", "body is not valid JSON"},
      {"{\"node\":\"\xff\",\"ts\":1}", "body is not valid JSON"},
      {"[1]", "body is not a JSON object"},
      {"null", "body is not a JSON object"},
      {R"({"node":"a","ts":1,"cpu":1,"cpu":2})", "duplicate key \"cpu\""},
      {R"({"node":"a","ts":1,"load":1})", "unknown key \"load\""},
      {R"({"node":"a","ts":1,")" + std::string(100, 'k') + R"(":1})",
       "unknown key \"" + std::string(64, 'k') + "\"..."},
      {R"({"ts":1})", "\"node\" is missing"},
      {R"({"node":7,"ts":1})", "\"node\" must be a string"},
      {R"({"node":"","ts":1})", "\"node\" must not be empty"},
      {R"({"node":")" + long_node + R"(","ts":1})", "\"node\" is longer than 255 bytes"},
      {R"({"node":"a\nb","ts":1})", "\"node\" holds a control character"},
      {R"({"node":"a\u0000","ts":1})", "\"node\" holds a control character"},
      {R"({"node":"a\u007f","ts":1})", "\"node\" holds a control character"},
      {R"({"node":"a\u0085","ts":1})", "\"node\" holds a control character"},
      {R"({"node":"a\u2028","ts":1})", "\"node\" holds a control character"},
      {R"({"node":"a"})", "\"ts\" is missing"},
      {R"({"node":"a","ts":"1"})",
       "\"ts\" must be an integer number of seconds from 0 to 9223372036"},
      {R"({"node":"a","ts":1.5})",
       "\"ts\" must be an integer number of seconds from 0 to 9223372036"},
      {R"({"node":"a","ts":-1})",
       "\"ts\" must be an integer number of seconds from 0 to 9223372036"},
      {R"({"node":"a","ts":9223372037})",
       "\"ts\" must be an integer number of seconds from 0 to 9223372036"},
      {R"({"node":"a","ts":1,"cpu":100.0001})", "\"cpu\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"ram":-0.5})", "\"ram\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"disk":1e999})", "body is not valid JSON"},  // beyond a double
      {R"({"node":"a","ts":1,"cpu":null})", "\"cpu\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"cpu":"5"})", "\"cpu\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"net_rx_total":-1})",
       "\"net_rx_total\" must be an integer from 0 to 9223372036854775807"},
      {R"({"node":"a","ts":1,"net_tx_total":1.0})",
       "\"net_tx_total\" must be an integer from 0 to 9223372036854775807"},
      {R"({"node":"a","ts":1,"net_tx_total":9223372036854775808})",
       "\"net_tx_total\" must be an integer from 0 to 9223372036854775807"},
      {R"({"node":"a","ts":1,"net_tx_total":18446744073709551616})",
       "\"net_tx_total\" must be an integer from 0 to 9223372036854775807"},
  };
  for (const auto& c : cases) {
    const auto r = ParseRecord(c.body);
    // An accepted body yields the empty string, so one comparison covers both outcomes, and the
    // body is printed to tell which row failed.
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.body;
  }
}

TEST(RecordTest, LineHoldsWhatTheAgentSent) {
  // The second row sends its keys out of order and gets them back in the fixed order cpu, ram,
  // net_tx_total, with all digits of the double kept. Readings that were not sent leave no trace
  // in the line.
  const struct {
    std::string body;
    std::string line;
  } cases[] = {
      {R"({"node":"web-01","ts":1700000000,"cpu":12.5,"disk":63.25,"net_rx_total":1024})",
       "harrowlark,node=web-01 cpu=12.5,disk=63.25,net_rx_total=1024i 1700000000"},
      {R"({"net_tx_total":7,"ram":33.333333333333336,"node":"n","ts":0,"cpu":100})",
       "harrowlark,node=n cpu=100,ram=33.333333333333336,net_tx_total=7i 0"},
      {R"({"node":"n","ts":5,"cpu":0.000001})", "harrowlark,node=n cpu=1e-06 5"},
  };
  for (const auto& c : cases) {
    const auto r = ParseRecord(c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ToLine(*r), c.line);
  }
  // A record without readings parses well, but ToLine requires at least one, so a caller has to
  // ask HasReadings first.
  EXPECT_FALSE(ParseRecord(R"({"node":"n","ts":5})")->HasReadings());
}

// Every character that would end a tag value or the tag set is escaped, so a
// node name can only ever become the value of the one node tag.
TEST(RecordTest, HostileNodeNamesStayOneTagValue) {
  // In the fifth row the backslash, the comma and the equals sign each gain a backslash, so a\,z=1
  // becomes a\\\,z\=1. Double quotes and bytes beyond ASCII have no special meaning in a tag value
  // and stay as they are.
  const struct {
    std::string node;
    std::string tag;
  } cases[] = {
      {"web 01", R"(web\ 01)"},
      {"a,b", R"(a\,b)"},
      {"a=b", R"(a\=b)"},
      {R"(a\)", R"(a\\)"},
      {R"(a\,z=1)", R"(a\\\,z\=1)"},
      {"x,evil=1 cpu=99", R"(x\,evil\=1\ cpu\=99)"},
      {"\"quoted\"", "\"quoted\""},
      {"n\xc3\xa9", "n\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // The record is built directly, so the names need no JSON escaping in the table. The cpu
    // reading is there because ToLine needs one.
    Record r{.node = c.node, .ts = 1, .cpu = 1};
    EXPECT_EQ(ToLine(r), "harrowlark,node=" + c.tag + " cpu=1 1") << c.node;
  }
}

TEST(RecordTest, JsonLineInTheAgentsOrder) {
  const auto r = ParseRecord(R"({"net_rx_total":3,"cpu":2,"node":"<a>","ts":0})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ToJson(*r), R"({"node":"\u003ca\u003e","ts":0,"cpu":2,"net_rx_total":3})");
}

}  // namespace
}  // namespace harrowlark::receiver
