/*
 * Pins down the gateway's command-line parser by what goes in and what comes out: argument lists
 * are passed to ParseArgs, and the resulting Options or the exact error text is compared. Expected
 * settings are built by With(), which starts from the defaults in Options, so changing a default
 * there needs no edit here. Numeric bounds and error messages, by contrast, are written out in the
 * tables below and have to change together with the parser. The last test takes its cases from
 * Flags() instead, so a newly added flag is exercised without being listed here.
 */
#include "receiver/startup.h"

#include <signal.h>
#include <sys/stat.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/support/tempdir.h"

namespace harrowlark::receiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "0123456789abcdef-token";

// Options with the token "t" and whatever change makes to the defaults.
Options With(const std::function<void(Options&)>& change = nullptr) {
  Options o;
  o.token = "t";
  // An empty std::function tests false; calling it would throw std::bad_function_call, so plain
  // With() has to skip the call.
  if (change) change(o);
  return o;
}

// Each case compares the whole Options, so a flag that disturbs a second setting fails too. The
// first four cases show that one dash works like two, that a repeated flag keeps its last value
// ("a", then "t", gives "t"), and that a trailing "--" adds nothing.
TEST(ParseArgsTest, AcceptedCommandLines) {
  const struct {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{"--token", "t"}, With()},
      {{"-token=t"}, With()},
      {{"--token", "a", "--token", "t"}, With()},
      {{"--token", "t", "--"}, With()},
      {{"--tokens=f"}, With([](Options& o) {
         // With() has already put "t" in token, but exactly one of the three token sources may be
         // set, so cases that use a file have to empty it first.
         o.token.clear();
         o.tokens_file = "f";
       })},
      {{"--token-file", "f", "--listen=127.0.0.1:0"}, With([](Options& o) {
         o.token.clear();
         o.token_file = "f";
         // Port 0 is stored as given; parsing does not pick a port.
         o.port = 0;
       })},
      {{"--token", "t", "--listen", "0.0.0.0:65535"}, With([](Options& o) {
         o.host = "0.0.0.0";
         o.port = 65535;
       })},
      {{"--token", "t", "--listen", "[::1]:9"}, With([](Options& o) {
         // The brackets separate the address from the port and are dropped: "[::1]:9" becomes host
         // "::1" and port 9.
         o.host = "::1";
         o.port = 9;
       })},
      {{"--token", "t", "--listen", "localhost:80"}, With([](Options& o) {
         o.host = "localhost";
         o.port = 80;
       })},
      {{"--token", "t", "--path", "/in/v2", "--store", "http://user:pw@db:8086/write?db=x"},
       With([](Options& o) {
         o.path = "/in/v2";
         // The URL is kept word for word, credentials included. store_protocol stays "" in the
         // expected value even though the path ends in /write: the parser accepts the line without
         // recording the protocol it names.
         o.store = "http://user:pw@db:8086/write?db=x";
       })},
      {{"--token", "t", "--store", "http://p/in", "--store-protocol", "remote-write",
        "--store-bearer-token-file", "f"},
       With([](Options& o) {
         o.store = "http://p/in";
         // The path /in names no protocol, so this store URL is accepted because the flag supplies
         // one.
         o.store_protocol = "remote-write";
         o.store_bearer_token_file = "f";
       })},
      {{"--token", "t", "--store", "http://db:8428/write", "--status-listen", "[::1]:0"},
       With([](Options& o) {
         o.store = "http://db:8428/write";
         // No status_query is expected here: a store is enough for the fleet page, and the field
         // stays "". The port asked for is 0, which is also the default, so just the host differs.
         o.status_host = "::1";
       })},
      {{"--token", "t", "--status-listen=127.0.0.1:9", "--status-query",
        "https://vm/select/0/prometheus"},
       With([](Options& o) {
         o.status_host = "127.0.0.1";
         o.status_port = 9;
         // The other way to satisfy the fleet page: a query URL with no store at all.
         o.status_query = "https://vm/select/0/prometheus";
       })},
  };
  for (const auto& c : cases) {
    const auto o = ParseArgs(c.args);
    // ASSERT leaves the test on failure, so the next line never dereferences a result that holds
    // an error. The error text is streamed on failure alone, when there is one to read.
    ASSERT_TRUE(o) << ::testing::PrintToString(c.args) << ": " << o.error().Text();
    EXPECT_TRUE(*o == c.want) << ::testing::PrintToString(c.args);
  }
  // The first two lines give no token, which would be an error without the help flag; the third
  // shows that help also wins beside valid settings.
  const std::vector<std::string> helps[] = {{"-h"}, {"--help"}, {"--token", "t", "-help"}};
  for (const auto& help : helps) {
    const auto o = ParseArgs(help);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->help);
  }
}

TEST(ParseArgsTest, NumbersWithinTheirBoundsReachTheirSettingAlone) {
  using std::chrono::seconds;
  using Set = void (*)(Options&, std::int64_t);
  // The bounds are spelled out rather than read from Flags(), so a bound altered in the parser's
  // table shows up here as a failure.
  const struct {
    std::string flag;
    std::int64_t min, max;
    Set set;
  } cases[] = {
      {"--store-timeout-sec", 1, 300,
       [](Options& o, std::int64_t n) { o.store_timeout = seconds(n); }},
      {"--batch-size", 1, 100000, [](Options& o, std::int64_t n) { o.batch_size = n; }},
      {"--max-queued", 1, 10000000, [](Options& o, std::int64_t n) { o.max_queued = n; }},
      {"--loops", 0, 256, [](Options& o, std::int64_t n) { o.loops = int(n); }},
      {"--max-connections", 1, 1000000,
       [](Options& o, std::int64_t n) {
         o.max_connections = int(n);
         // Giving the flag also marks the value as the operator's own, which decides whether a
         // number the open files limit cannot hold is refused or lowered.
         o.max_connections_given = true;
       }},
      {"--keep-alive-sec", 1, 3600, [](Options& o, std::int64_t n) { o.keep_alive = seconds(n); }},
      {"--request-timeout-sec", 1, 300,
       [](Options& o, std::int64_t n) { o.request_timeout = seconds(n); }},
      {"--ts-max-age-sec", 1, 315360000,
       [](Options& o, std::int64_t n) { o.ts_max_age = seconds(n); }},
      {"--ts-max-ahead-sec", 1, 315360000,
       [](Options& o, std::int64_t n) { o.ts_max_ahead = seconds(n); }},
      {"--silent-after-sec", 1, 604800,
       [](Options& o, std::int64_t n) { o.silent_after = seconds(n); }},
      {"--expected-every-sec", 0, 3600,
       [](Options& o, std::int64_t n) { o.expected_every = seconds(n); }},
      {"--status-refresh-sec", 1, 3600,
       [](Options& o, std::int64_t n) { o.status_refresh = seconds(n); }},
  };
  for (const auto& c : cases) {
    // Both ends are inclusive: --loops takes 0 and 256.
    for (const std::int64_t n : {c.min, c.max}) {
      const auto o = ParseArgs({"--token", "t", c.flag, std::to_string(n)});
      ASSERT_TRUE(o) << c.flag << " " << n << ": " << o.error().Text();
      EXPECT_TRUE(*o == With([&](Options& w) { c.set(w, n); })) << c.flag << " " << n;
    }
    // One step outside either end is refused: --loops=-1 and --loops=257 must both quote the range
    // 0 to 256 and the value as typed. These use the "=" form and the loop above the separate
    // argument, so each number flag is tried both ways.
    for (const std::int64_t n : {c.min - 1, c.max + 1}) {
      const auto o = ParseArgs({"--token", "t", c.flag + "=" + std::to_string(n)});
      ASSERT_FALSE(o) << c.flag << " " << n;
      EXPECT_EQ(o.error().Text(), c.flag + " wants a whole number from " + std::to_string(c.min) +
                                      " to " + std::to_string(c.max) + ", got \"" +
                                      std::to_string(n) + "\"");
    }
    EXPECT_THAT(Usage(), HasSubstr(c.flag + " N")) << "the usage text leaves out " << c.flag;
  }
}

TEST(ParseArgsTest, ErrorsNameTheFlagAndTheValue) {
  const std::string one_of = "give exactly one of --token, --token-file and --tokens";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, one_of},
      {{"--token", ""}, one_of},
      {{"--token", "t", "--tokens", "f"}, one_of},
      {{"--token-file=f", "--tokens", "f"}, one_of},
      {{"--token"}, "flag needs a value: --token"},
      {{"--token", "t", "--batch-size", "5s"},
       "--batch-size wants a whole number from 1 to 100000, got \"5s\""},
      {{"--token", "t", "--threads", "4"}, "unknown flag: --threads"},
      {{"--token", "t", "--batch-delay-ms=0"}, "unknown flag: --batch-delay-ms"},
      {{"--token", "t", "serve"}, "unexpected argument \"serve\": the gateway takes flags only"},
      {{"--token", "t", "--", "--listen=:1"},
       "unexpected argument \"--listen=:1\": the gateway takes flags only"},
      {{"--token", "t", "--listen", "8080"},
       "--listen wants ADDR:PORT or [IPV6]:PORT, got \"8080\""},
      {{"--token", "t", "--listen="}, "--listen wants ADDR:PORT or [IPV6]:PORT, got \"\""},
      {{"--token", "t", "--listen", ":8080"},
       "--listen wants ADDR:PORT or [IPV6]:PORT, got \":8080\""},
      {{"--token", "t", "--listen", "::1:8080"},
       "--listen wants ADDR:PORT or [IPV6]:PORT, got \"::1:8080\""},
      {{"--token", "t", "--listen", "[::1]"},
       "--listen wants ADDR:PORT or [IPV6]:PORT, got \"[::1]\""},
      {{"--token", "t", "--listen", "[web]:80"},
       "--listen wants ADDR:PORT or [IPV6]:PORT, got \"[web]:80\""},
      {{"--token", "t", "--listen", "127.0.0.1:65536"},
       "--listen wants a port from 0 to 65535, got \"127.0.0.1:65536\""},
      {{"--token", "t", "--listen", "127.0.0.1:"},
       "--listen wants a port from 0 to 65535, got \"127.0.0.1:\""},
      {{"--token", "t", "--listen", "127.0.0.1:-1"},
       "--listen wants a port from 0 to 65535, got \"127.0.0.1:-1\""},
      {{"--token", "t", "--path", "in"}, "--path must begin with /, got \"in\""},
      {{"--token", "t", "--status-listen", "9090"},
       "--status-listen wants ADDR:PORT or [IPV6]:PORT, got \"9090\""},
      {{"--token", "t", "--status-listen", "127.0.0.1:9090"},
       "--status-listen needs --store or --status-query: the page reads the fleet from a PromQL "
       "query API"},
      {{"--token", "t", "--status-query", "http://vm:8428"},
       "--status-query is for the fleet page: give --status-listen too"},
      {{"--token", "t", "--status-listen", "127.0.0.1:0", "--status-query", "vm:8428"},
       "--status-query must be an http or https URL"},
      {{"--token", "t", "--path", "/metrics"}, "--path /metrics is the gateway's own metrics"},
      {{"--token", "t", "--path", "/in?x=1"},
       "--path wants a path of visible ASCII without ? or #, got \"/in?x=1\""},
      {{"--token", "t", "--path", "/in put"},
       "--path wants a path of visible ASCII without ? or #, got \"/in put\""},
      {{"--token", "t", "--store", "ftp://127.0.0.1/write"},
       "--store must be an http or https URL"},
      {{"--token", "t", "--store", "http://127.0.0.1/"},
       "--store: cannot tell the store's protocol from the URL's path (.../write is Influx line "
       "protocol, .../api/v1/write Prometheus remote write); add --store-protocol influx or "
       "--store-protocol remote-write"},
      {{"--token", "t", "--store", "http://u:pw@p/api/v1/write", "--store-bearer-token-file", "f"},
       "give the store's credentials in --store's URL or in --store-bearer-token-file, not both"},
      {{"--token", "t", "--store-protocol", "influx"},
       "--store-protocol and --store-bearer-token-file need --store"},
  };
  for (const auto& c : cases) {
    const auto o = ParseArgs(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

// Walks the one table that both the parser and the usage text are made
// from: a flag added there must parse, be described, and keep the text
// within 80 columns.
TEST(ParseArgsTest, EveryFlagParsesAndIsInTheUsageInLinesThatFit) {
  const std::string usage(Usage());
  std::set<std::string_view> names;
  for (const Flag& f : Flags()) {
    const std::string flag = "--" + std::string(f.name);
    // insert() reports false in second when the name was already there.
    EXPECT_TRUE(names.insert(f.name).second) << flag << " is in the table twice";
    // The kind of flag is told by which pointers are filled: set for a number, text for a text
    // value, neither for help.
    if (f.set) {
      // The parsing of each number is NumbersWithinTheirBoundsReachTheirSettingAlone's.
      EXPECT_THAT(usage, HasSubstr("\n  " + flag + " N ")) << "the usage text leaves out " << flag;
      const auto o = ParseArgs({"--token", "t", flag, std::to_string(f.max)});
      ASSERT_TRUE(o) << flag << ": " << o.error().Text();
      // Reading the value back through get shows that get and set reach the same setting.
      EXPECT_EQ(f.get(*o), f.max) << flag;
      // The default the text shows is the one a gateway without the flag runs with.
      const std::size_t at = usage.find("\n  " + flag + " ");
      // Cuts out this flag's own entry, up to the next line that starts a flag, so another flag's
      // default cannot satisfy the check. For the last entry next is npos, and substr stops at the
      // end of the text.
      const std::size_t next = usage.find("\n  -", at + 1);
      EXPECT_THAT(usage.substr(at, next - at),
                  HasSubstr("(default " + std::to_string(f.get(Options{}))))
          << flag;
    } else if (f.text) {
      // The space after the flag matters: without it "--token" would also be found in
      // "--token-file".
      EXPECT_THAT(usage, HasSubstr("\n  " + flag + " " + std::string(f.value)))
          << "the usage text leaves out " << flag;
      // The flag comes last, so there is no following argument to take as its value.
      const auto bare = ParseArgs({"--token", "t", flag});
      ASSERT_FALSE(bare) << flag;
      EXPECT_EQ(bare.error().Text(), "flag needs a value: " + flag);
      // Whatever else a value needs, the flag itself is known.
      const auto o = ParseArgs({"--token", "t", flag + "=x"});
      // "x" is no valid value for some flags: --listen=x fails on its shape and --tokens=x clashes
      // with --token. Such errors pass, since they prove the name was recognised.
      EXPECT_TRUE(o || o.error().Text().find("unknown flag") == std::string::npos)
          << o.error().Text();
    } else {
      EXPECT_THAT(usage, HasSubstr("\n  -h, " + flag + " ")) << "the usage text leaves out -h";
      const auto o = ParseArgs({flag});
      ASSERT_TRUE(o);
      EXPECT_TRUE(o->help);
    }
  }
  // With an empty table the loop above would check nothing and still pass.
  EXPECT_FALSE(names.empty());
  const std::string_view text = Usage();
  // Ends when at reaches the size exactly, which requires a line feed after the last line. The
  // ASSERT also keeps the loop finite: npos + 1 wraps to 0 and would start the text over.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string_view::npos) << "the text ends in a line feed";
    // nl - at is the line's length in bytes without its line feed; exactly 80 still fits.
    EXPECT_LE(nl - at, 80u) << text.substr(at, nl - at);
    at = nl + 1;
  }
}

}  // namespace
}  // namespace harrowlark::receiver
