/*
 * Pins the record's wire and store formats byte for byte, and checks that encoder and parser
 * agree. Each table-driven test runs its rows through one function or a chain of them:
 * EncodePayload into ParseRecord and on to ToJson, or ParseRecord into ToLine. Refusals are
 * compared by their whole error text, so a change of wording in the code under test fails here
 * too. The tests share only constants and one name builder, and can run in any order.
 */
#include "internal/payload/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace harrowlark::payload {
namespace {

using collector::Metrics;

// 2^64-1, the top of the counter range. It has to pass through JSON exactly but is rounded in line
// protocol.
constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();
// 9007199254740993, the smallest positive whole number a double cannot hold. If a counter went
// through a double on its way, it would come back as 9007199254740992 and the comparison would
// fail.
constexpr std::uint64_t kPast53Bits = (std::uint64_t{1} << 53) + 1;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// 85 three-byte characters: the longest name taken, in a script that is not
// ASCII.
std::string LongestUtf8Name() {
  // 85 times 3 bytes is 255, exactly kMaxNodeBytes. The limit counts bytes, not characters, so a
  // change to that constant needs a new count here.
  std::string name;
  for (int i = 0; i < 85; ++i) name += "\xe2\x82\xac";  // U+20AC
  return name;
}

TEST(EncodeTest, ExactBytes) {
  // The first row drops the readings that are zero, and the second shows that node and ts stay
  // even when empty or zero. The encoder does not check names or times: an empty node and a ts of
  // -1 are written here, though ParseRecord would refuse both. The third row covers negative zero,
  // which is left out like zero. The last one holds the real U+2028 character in the input and its
  // six-character escape in the expected raw string.
  const struct {
    Metrics m;
    std::string_view body;
  } cases[] = {
      {{.NodeName = "web-01",
        .Timestamp = 1700000000,
        .CPUPercent = 12.5,
        .RAMPercent = 0,
        .DiskPercent = 63.25,
        .NetRxBytes = 1024,
        .NetTxBytes = 0},
       R"({"node":"web-01","ts":1700000000,"cpu":12.5,"disk":63.25,"net_rx_total":1024})"},
      {{}, R"({"node":"","ts":0})"},
      {{.NodeName = "n", .Timestamp = -1, .CPUPercent = -0.0, .RAMPercent = -0.0},
       R"({"node":"n","ts":-1})"},
      {{.NodeName = "a<b>&c\u2028",
        .Timestamp = 1,
        .CPUPercent = 100,
        .RAMPercent = 100.0 / 3,
        .DiskPercent = 5e-7,
        .NetRxBytes = kMaxCounter,
        .NetTxBytes = 1},
       R"({"node":"a\u003cb\u003e\u0026c\u2028","ts":1,"cpu":100,"ram":33.333333333333336,)"
       R"("disk":5e-7,"net_rx_total":18446744073709551615,"net_tx_total":1})"},
  };
  for (const auto& c : cases) {
    const auto body = EncodePayload(c.m);
    // ASSERT rather than EXPECT, because the next line dereferences body.
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, c.body);
  }
}

TEST(EncodeTest, NonFiniteReadingsFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last row has a good cpu before the infinite disk: the error must name the reading that
  // failed, and the part already encoded must not be returned as a body.
  const struct {
    Metrics m;
    std::string_view error;
  } cases[] = {
      {{.CPUPercent = nan}, "cpu: cannot encode NaN"},
      {{.RAMPercent = -inf}, "ram: cannot encode -Inf"},
      {{.CPUPercent = 1, .DiskPercent = inf}, "disk: cannot encode +Inf"},
  };
  for (const auto& c : cases) {
    const auto body = EncodePayload(c.m);
    ASSERT_FALSE(body) << *body;
    EXPECT_EQ(body.error().Text(), c.error);
  }
}

// What the agent sends, the gateway takes, at every edge of every range:
// the two ends must never disagree on a record.
TEST(EncodeTest, GatewayTakesWhatTheAgentSends) {
  // A reading left at zero in m has no counterpart in want, since the encoder omits it and the
  // parser then leaves the optional empty. The second row takes the extremes: the latest ts, the
  // smallest positive double (5e-324), the largest counter, and a name with characters that line
  // protocol escapes but JSON carries differently.
  const struct {
    Metrics m;
    Record want;
  } cases[] = {
      {{.NodeName = "web-01",
        .Timestamp = 1700000000,
        .CPUPercent = 12.5,
        .DiskPercent = 63.25,
        .NetRxBytes = 1024},
       {.node = "web-01", .ts = 1700000000, .cpu = 12.5, .disk = 63.25, .net_rx_total = 1024}},
      {{.NodeName = R"(db,rack=7\eu)",
        .Timestamp = kMaxTimestamp,
        .CPUPercent = 100,
        .RAMPercent = 1e-9,
        .DiskPercent = 5e-324,
        .NetRxBytes = kMaxCounter,
        .NetTxBytes = kPast53Bits},
       {.node = R"(db,rack=7\eu)",
        .ts = kMaxTimestamp,
        .cpu = 100,
        .ram = 1e-9,
        .disk = 5e-324,
        .net_rx_total = kMaxCounter,
        .net_tx_total = kPast53Bits}},
      {{.NodeName = LongestUtf8Name()}, {.node = LongestUtf8Name(), .ts = 0}},
  };
  for (const auto& c : cases) {
    const auto body = EncodePayload(c.m);
    ASSERT_TRUE(body) << body.error().Text();
    const auto r = ParseRecord(*body);
    ASSERT_TRUE(r) << *body << ": " << r.error().Text();
    // Record's equality compares the optionals themselves, so an absent reading and a reading of 0
    // count as different.
    EXPECT_EQ(*r, c.want) << *body;
    // The gateway's JSON line carries the same record on.
    EXPECT_EQ(ParseRecord(ToJson(*r)), c.want) << ToJson(*r);
  }
}

TEST(ParseTest, Validation) {
  // One byte over the limit; an accepted row below uses exactly kMaxNodeBytes.
  const std::string long_node(kMaxNodeBytes + 1, 'n');
  const std::string counter_range = "must be an integer from 0 to 18446744073709551615";
  const std::string ts_range = "\"ts\" must be an integer number of seconds from 0 to 9223372036";
  // The accepted rows come first, with keys in any order and values at the ends of their ranges. A
  // raw 0xff byte and 1e999 are refused by the JSON reader itself, before the checks on node or
  // disk run. The 100-character key shows that an answer quotes only 64 characters of what was
  // sent. For a counter, 1.0 and 1e3 are refused although they are whole, because the reader holds
  // them as floats, and so is 2^64, which no longer fits an unsigned integer.
  const struct {
    std::string body;
    std::string error;  // "" when the body is accepted
  } cases[] = {
      {R"({"node":"web-01","ts":1700000000,"cpu":12.5,"ram":0,"disk":100,"net_rx_total":0,"net_tx_total":18446744073709551615})",
       ""},
      {R"({"ts":1,"node":"n"})", ""},
      {R"({"node":")" + std::string(kMaxNodeBytes, 'n') + R"(","ts":9223372036})", ""},
      {R"({"node":"a","ts":1,"net_rx_total":9223372036854775808})", ""},  // past int64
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
      {R"({"node":"a","ts":"1"})", ts_range},
      {R"({"node":"a","ts":1.5})", ts_range},
      {R"({"node":"a","ts":-1})", ts_range},
      {R"({"node":"a","ts":9223372037})", ts_range},
      {R"({"node":"a","ts":1,"cpu":100.0001})", "\"cpu\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"ram":-0.5})", "\"ram\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"disk":1e999})", "body is not valid JSON"},  // beyond a double
      {R"({"node":"a","ts":1,"cpu":null})", "\"cpu\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"cpu":"5"})", "\"cpu\" must be a number from 0 to 100"},
      {R"({"node":"a","ts":1,"net_rx_total":-1})", "\"net_rx_total\" " + counter_range},
      {R"({"node":"a","ts":1,"net_tx_total":1.0})", "\"net_tx_total\" " + counter_range},
      {R"({"node":"a","ts":1,"net_tx_total":1e3})", "\"net_tx_total\" " + counter_range},
      {R"({"node":"a","ts":1,"net_tx_total":18446744073709551616})",
       "\"net_tx_total\" " + counter_range},
  };
  for (const auto& c : cases) {
    const auto r = ParseRecord(c.body);
    // Success is mapped to an empty text, so one comparison covers both kinds of row and an
    // unexpected success shows up as a missing error.
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.body;
  }
}

TEST(TimestampWindowTest, BothEdgesIncluded) {
  constexpr std::int64_t kNow = 1700000000;
  constexpr std::int64_t kWeek = 604800;
  constexpr std::int64_t kDay = 86400;
  // A distance equal to the limit is inside: 604800 s behind passes with kWeek, 604801 s does not.
  // In the last two rows the true distances are 2^64-1 and 2^64-2, which a signed subtraction
  // would overflow on; the unsigned one gives them exactly.
  const struct {
    std::int64_t ts, now, max_age, max_ahead;
    std::string error;  // "" when inside
  } cases[] = {
      {kNow, kNow, kWeek, kDay, ""},
      {kNow - kWeek, kNow, kWeek, kDay, ""},
      {kNow + kDay, kNow, kWeek, kDay, ""},
      {kNow, kNow, 0, 0, ""},
      {kNow - kWeek - 1, kNow, kWeek, kDay,
       "\"ts\" is 604801 s behind the gateway's clock (at most 604800 s)"},
      {kNow + kDay + 1, kNow, kWeek, kDay,
       "\"ts\" is 86401 s ahead of the gateway's clock (at most 86400 s)"},
      // A hardware clock kept in local time, three zones east.
      {kNow + 3 * 3600, kNow, kWeek, 300,
       "\"ts\" is 10800 s ahead of the gateway's clock (at most 300 s)"},
      {0, kNow, kWeek, kDay,
       "\"ts\" is 1700000000 s behind the gateway's clock (at most 604800 s)"},
      // Distances beyond what a signed difference holds.
      {std::numeric_limits<std::int64_t>::min(), kMaxInt64, kMaxInt64, 0,
       "\"ts\" is 18446744073709551615 s behind the gateway's clock (at most 9223372036854775807 "
       "s)"},
      {kMaxInt64, -kMaxInt64, 0, kMaxInt64,
       "\"ts\" is 18446744073709551614 s ahead of the gateway's clock (at most "
       "9223372036854775807 s)"},
  };
  for (const auto& c : cases) {
    const auto ok = CheckTimestampWindow(c.ts, c.now, c.max_age, c.max_ahead);
    EXPECT_EQ(ok ? "" : ok.error().Text(), c.error) << c.ts << " at " << c.now;
  }
}

// Every field is a float without a suffix, whole numbers and counters past
// what an integer field holds included, so that InfluxDB 1.x and
// VictoriaMetrics take any record and InfluxDB never meets a second type.
TEST(LineTest, EveryReadingIsAFloatField) {
  // Rows start from a JSON body, so they also show that fields come out in the wire order when the
  // keys arrive in another one. The shortest text decides the form: 1700000000 becomes 1.7e+09 in
  // the seen field, while 9223372036 stays in digits because an exponent would make it longer. The
  // timestamp at the end of the line is an integer and is always written in full.
  const struct {
    std::string body;
    std::string line;
  } cases[] = {
      {R"({"node":"web-01","ts":1700000000,"cpu":12.5,"disk":63.25,"net_rx_total":1024})",
       "harrowlark,node=web-01 cpu=12.5,disk=63.25,net_rx_total=1024,seen=1.7e+09 1700000000"},
      {R"({"net_tx_total":7,"ram":33.333333333333336,"node":"n","ts":0,"cpu":100})",
       "harrowlark,node=n cpu=100,ram=33.333333333333336,net_tx_total=7,seen=0 0"},
      {R"({"node":"n","ts":5,"cpu":0.000001})", "harrowlark,node=n cpu=1e-06,seen=5 5"},
      // A record without readings still says the node reported.
      {R"({"node":"n","ts":5})", "harrowlark,node=n seen=5 5"},
      // Past 2^53 a counter is the nearest double: 2^64-1 is written as 2^64.
      {R"({"node":"n","ts":9223372036,"cpu":5e-324,"ram":1e-9,)"
       R"("net_rx_total":18446744073709551615,"net_tx_total":9007199254740993})",
       "harrowlark,node=n cpu=5e-324,ram=1e-09,net_rx_total=18446744073709551616,"
       "net_tx_total=9007199254740992,seen=9223372036 9223372036"},
  };
  for (const auto& c : cases) {
    const auto r = ParseRecord(c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ToLine(*r), c.line);
  }
  // The blank inside the name is escaped, while the one before expected is left bare because it
  // ends the tag set.
  EXPECT_EQ(ExpectedLine("web 01", 1700000010), R"(harrowlark,node=web\ 01 expected=1 1700000010)");
}

// Every character that would end a tag value or the tag set is escaped, so a
// node name can only ever become the value of the one node tag. A backslash
// is doubled only where it would escape what follows.
TEST(LineTest, HostileNodeNamesStayOneTagValue) {
  const struct {
    std::string node;
    std::string tag;
  } cases[] = {
      {"web 01", R"(web\ 01)"},
      {"a,b", R"(a\,b)"},
      {"a=b", R"(a\=b)"},
      {R"(db,rack=7\eu)", R"(db\,rack\=7\eu)"},
      {R"(a\)", R"(a\\)"},
      {R"(a\\b)", R"(a\\\b)"},
      {R"(a\,z=1)", R"(a\\\,z\=1)"},
      {R"(a\ )", R"(a\\\ )"},
      {"x,evil=1 cpu=99", R"(x\,evil\=1\ cpu\=99)"},
      {"\"quoted\"", "\"quoted\""},
      {"n\xc3\xa9", "n\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // The Record is built directly, without ParseRecord, so that only the escaping in ToLine is
    // under test.
    Record r{.node = c.node, .ts = 1, .cpu = 1};
    EXPECT_EQ(ToLine(r), "harrowlark,node=" + c.tag + " cpu=1,seen=1 1") << c.node;
  }
}

TEST(JsonTest, InTheWireOrderWithExactCounters) {
  const auto r = ParseRecord(
      R"({"net_rx_total":18446744073709551615,"cpu":2,"node":"<a>","ts":0,"net_tx_total":3})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ToJson(*r),
            R"({"node":"\u003ca\u003e","ts":0,"cpu":2,"net_rx_total":18446744073709551615,)"
            R"("net_tx_total":3})");
}

}  // namespace
}  // namespace harrowlark::payload
