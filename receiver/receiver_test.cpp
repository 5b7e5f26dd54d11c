/*
 * Checks the command-line parser in process and the gateway as a real child process. The parser
 * tests compare whole Options values, so a flag that disturbs another setting fails as well. The
 * binary tests start the receiver on port 0, learn the port it got from its standard error, post
 * records over HTTP, then send SIGTERM and judge the exit code and what was printed. Posting must
 * wait for the start-up line, and a reload must be waited for in the same way, since both happen
 * in another process.
 */
#include "receiver/receiver.h"

#include "internal/payload/payload.h"

#include <signal.h>
#include <sys/stat.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark::receiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "0123456789abcdef-token";

// A record's ts must lie near the gateway's clock.
const std::int64_t kNow = std::time(nullptr);
// Adds delta seconds to one clock reading taken at start, so At(1) in a posted body and At(1) in
// the expected output are the same text however long the test runs.
std::string At(std::int64_t delta) { return std::to_string(kNow + delta); }

// Options with the token "t" and whatever change makes to the defaults.
Options With(const std::function<void(Options&)>& change = nullptr) {
  // The parser wants exactly one token source, so the base case has one. A change that names a
  // file has to clear the token first.
  Options o;
  o.token = "t";
  if (change) change(o);
  return o;
}

// The rows also fix the looser rules: one dash works like two, the last of two equal flags wins
// ("a", then "t", leaves "t"), and a "--" with nothing after it is accepted.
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
         o.token.clear();
         o.tokens_file = "f";
       })},
      {{"--token-file", "f", "--listen=127.0.0.1:0"}, With([](Options& o) {
         o.token.clear();
         o.token_file = "f";
         // Port 0 is a valid setting: it lets the system pick a free port, which the binary tests
         // below depend on.
         o.port = 0;
       })},
      {{"--token", "t", "--listen", "0.0.0.0:65535"}, With([](Options& o) {
         o.host = "0.0.0.0";
         o.port = 65535;
       })},
      {{"--token", "t", "--listen", "[::1]:9"}, With([](Options& o) {
         // The brackets only set the address apart from the port, so host holds ::1 without them.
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
         o.store = "http://user:pw@db:8086/write?db=x";
       })},
  };
  for (const auto& c : cases) {
    const auto o = ParseArgs(c.args);
    ASSERT_TRUE(o) << ::testing::PrintToString(c.args) << ": " << o.error().Text();
    EXPECT_TRUE(*o == c.want) << ::testing::PrintToString(c.args);
  }
  // The first two rows name no token source, which is otherwise an error: asking for help must win
  // over that check.
  const std::vector<std::string> helps[] = {{"-h"}, {"--help"}, {"--token", "t", "-help"}};
  for (const auto& help : helps) {
    const auto o = ParseArgs(help);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->help);
  }
}

// For each numeric flag both bounds are accepted and the values one step outside them refused. A
// bound changed in the parser must be changed in this table too, since the error text quotes both.
TEST(ParseArgsTest, NumbersWithinTheirBoundsReachTheirSettingAlone) {
  using std::chrono::seconds;
  using Set = void (*)(Options&, std::int64_t);
  // Each set is a lambda without captures, so it converts to the plain function pointer. It writes
  // the one field that the flag is expected to change.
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
       [](Options& o, std::int64_t n) { o.max_connections = int(n); }},
      {"--keep-alive-sec", 1, 3600, [](Options& o, std::int64_t n) { o.keep_alive = seconds(n); }},
      {"--request-timeout-sec", 1, 300,
       [](Options& o, std::int64_t n) { o.request_timeout = seconds(n); }},
      {"--ts-max-age-sec", 1, 315360000,
       [](Options& o, std::int64_t n) { o.ts_max_age = seconds(n); }},
      {"--ts-max-ahead-sec", 1, 315360000,
       [](Options& o, std::int64_t n) { o.ts_max_ahead = seconds(n); }},
  };
  for (const auto& c : cases) {
    for (const std::int64_t n : {c.min, c.max}) {
      const auto o = ParseArgs({"--token", "t", c.flag, std::to_string(n)});
      ASSERT_TRUE(o) << c.flag << " " << n << ": " << o.error().Text();
      // The expected value is the defaults plus this one setting, so a flag wired to the wrong
      // field fails even when the number itself was accepted.
      EXPECT_TRUE(*o == With([&](Options& w) { c.set(w, n); })) << c.flag << " " << n;
    }
    for (const std::int64_t n : {c.min - 1, c.max + 1}) {
      // The value is joined with "=" here and passed as its own argument above, so both spellings
      // are covered. It also ties a negative number to its flag: --loops has minimum 0, which
      // gives "--loops=-1".
      const auto o = ParseArgs({"--token", "t", c.flag + "=" + std::to_string(n)});
      ASSERT_FALSE(o) << c.flag << " " << n;
      EXPECT_EQ(o.error().Text(), c.flag + " wants a whole number from " + std::to_string(c.min) +
                                      " to " + std::to_string(c.max) + ", got \"" +
                                      std::to_string(n) + "\"");
    }
    EXPECT_THAT(Usage(), HasSubstr(c.flag + " N")) << "the usage text leaves out " << c.flag;
  }
}

// Messages are compared whole, so a change of wording in the parser has to be made here as well.
// The --store message does not repeat the URL, which may carry a password as in the accepted case
// above.
TEST(ParseArgsTest, ErrorsNameTheFlagAndTheValue) {
  // One text serves both mistakes, no source and more than one. An empty --token counts as not
  // given.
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
      {{"--token", "t", "--path", "/metrics"}, "--path /metrics is the gateway's own metrics"},
      {{"--token", "t", "--path", "/in?x=1"},
       "--path wants a path of visible ASCII without ? or #, got \"/in?x=1\""},
      {{"--token", "t", "--path", "/in put"},
       "--path wants a path of visible ASCII without ? or #, got \"/in put\""},
      {{"--token", "t", "--store", "ftp://127.0.0.1/write"},
       "--store must be an http or https URL"},
  };
  for (const auto& c : cases) {
    const auto o = ParseArgs(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().Text(), c.error);
  }
}

TEST(ParseArgsTest, UsageNamesEveryFlagInLinesThatFit) {
  // The blank after each name matters: without it "--token" would be found inside "--token-file"
  // and "--tokens", and its own entry could vanish unnoticed.
  for (const std::string_view flag :
       {"--token ", "--token-file ", "--tokens ", "--listen ", "--path ", "--store ", "--help"}) {
    EXPECT_THAT(Usage(), HasSubstr(flag));
  }
  const std::string_view text = Usage();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    // This must be fatal. With nl at npos, nl + 1 would wrap to 0 and the loop would start over
    // from the first line for ever.
    ASSERT_NE(nl, std::string_view::npos) << "the text ends in a line feed";
    EXPECT_LE(nl - at, 80u) << text.substr(at, nl - at);
    at = nl + 1;
  }
}

std::string Post(int port, const std::string& target, const std::string& token,
                 const std::string& body) {
  // An empty token sends no Authorization header at all, which is not the same as sending a wrong
  // one.
  return testing::HttpExchange(
      port, "POST", target, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n", body);
}

// Waits for the receiver to listen and returns its port, 0 when it did not.
int StartReceiver(testing::Process& receiver) {
  // The start-up line ends with where records go, in brackets.
  EXPECT_TRUE(receiver.WaitForStderr("listening on", std::chrono::seconds(10)) &&
              receiver.WaitForStderr(")\n", std::chrono::seconds(1)))
      << receiver.sofar().err;
  const std::string& err = receiver.sofar().err;
  // The text searched for is 30 characters long, so at + 30 is the first digit of the port, and
  // stoi stops at the first character that is no digit. The wait for the closing bracket above
  // keeps the number from being read half written.
  const auto at = err.find("listening on http://127.0.0.1:");
  // The expectation above does not end the test, so a missing line comes back as 0 and callers
  // assert on that before they post.
  return at == std::string::npos ? 0 : std::stoi(err.substr(at + 30));
}

// Two of the six posts are good and the other four are refused for different reasons. Standard
// output must then hold just the two good records, in the order they were posted.
TEST(ReceiverBinaryTest, AcceptsPrintsAndStopsOnSigterm) {
  testing::Process receiver(
      {HARROWLARK_RECEIVER, "--token", std::string(kToken), "--listen", "127.0.0.1:0"});
  const int port = StartReceiver(receiver);
  ASSERT_NE(port, 0);
  EXPECT_THAT(receiver.sofar().err, HasSubstr("(stores nothing)"));

  const std::string token(kToken);
  EXPECT_EQ(
      testing::StatusOf(Post(port, "/api/ingest", token, R"({"node":"a","ts":)" + At(1) + "}")),
      200);
  EXPECT_EQ(
      testing::StatusOf(Post(port, "/api/ingest", "wrong", R"({"node":"b","ts":)" + At(2) + "}")),
      401);
  const std::string bad =
      Post(port, "/api/ingest", token, R"({"node":"b","ts":)" + At(2) + R"(,"cpu":-1})");
  EXPECT_EQ(testing::StatusOf(bad), 400);
  // The blank line that ends the headers is part of the match, so the reason has to be the very
  // start of the response body.
  EXPECT_THAT(bad, HasSubstr("\r\n\r\n\"cpu\" must be a number from 0 to 100\n"));
  // 70000 blanks are no valid JSON either, so a 413 in place of a 400 shows that the size is what
  // decides.
  EXPECT_EQ(testing::StatusOf(Post(port, "/api/ingest", token, std::string(70000, ' '))), 413);
  EXPECT_EQ(testing::StatusOf(Post(port, "/other", token, R"({"node":"c","ts":)" + At(3) + "}")),
            404);
  // The keys are sent in the order ts, cpu, node. The printed line expected below starts with node
  // and ts, so it is written from the parsed record and not copied from the body.
  EXPECT_EQ(testing::StatusOf(Post(port, "/api/ingest", token,
                                   R"({"ts":)" + At(4) + R"(,"cpu":0.5,"node":"d"})")),
            200);
  const std::string metrics = testing::HttpExchange(port, "GET", "/metrics", "", "");
  // The line feeds on both sides pin a whole line, so a count of 20 could not pass for 2.
  EXPECT_THAT(metrics, HasSubstr("\nharrowlark_receiver_records_accepted_total 2\n"));
  EXPECT_THAT(metrics, HasSubstr("\nharrowlark_receiver_refusals_total{reason=\"too_large\"} 1\n"));

  receiver.Signal(SIGTERM);
  // The output is judged only after the process has ended, when nothing more can be added to it.
  const auto r = receiver.Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"node":"a","ts":)" + At(1) + "}\n" + R"({"node":"d","ts":)" + At(4) +
                       R"(,"cpu":0.5})" + "\n");
}

// The exit code tells the cases apart: 0 for help, 2 for a command line that is refused, 1 for a
// good command line whose token file cannot be used. The text is expected on standard error in
// each case, help included.
TEST(ReceiverBinaryTest, StartUpFailures) {
  testing::TempDir dir;
  const std::string tokens = dir.Write("tokens", "web-01 " + std::string(kToken) + "\n");
  // Set outright, so the mode does not depend on the umask. The content is a valid tokens file,
  // which leaves the mode as the one reason to refuse it.
  chmod(tokens.c_str(), 0644);
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, "usage: harrowlark-receiver (--token TOKEN | --token-file FILE | --tokens FILE)"},
      {{"--tokens"}, 2, "flag needs a value: --tokens"},
      {{"--tokens", tokens},
       1,
       "read token file: " + tokens + " may be read or written by group or others (mode 0644)"},
      {{"--token", "t", "--store", "ftp://127.0.0.1/write"},
       2,
       "--store must be an http or https URL"},
      {{"--token", "t", "--store", "http://127.0.0.1/write?precision=ms"},
       2,
       "--store must not name a precision"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {HARROWLARK_RECEIVER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::RunProcess(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // The tokens file holds this token, so its refusal must name the file without showing what is
    // in it.
    EXPECT_THAT(r.err, Not(HasSubstr(std::string(kToken))));
  }
}

// The first receiver is still running and holds the port when the second one asks for it by
// number, so the second has to give up with exit code 1.
TEST(ReceiverBinaryTest, APortInUseIsAnError) {
  testing::Process first(
      {HARROWLARK_RECEIVER, "--token", std::string(kToken), "--listen", "127.0.0.1:0"});
  const int port = StartReceiver(first);
  ASSERT_NE(port, 0);
  const auto second = testing::RunProcess({HARROWLARK_RECEIVER, "--token", std::string(kToken),
                                           "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)));
}

TEST(ReceiverBinaryTest, PerNodeTokensAndReloadOnSighup) {
  testing::TempDir dir;
  // Writes to the same name each time, because the running receiver reads again the path it was
  // started with. The mode is set before the path is returned, so it is in place before any
  // SIGHUP.
  const auto write_tokens = [&](const std::string& text, mode_t mode) {
    const std::string path = dir.Write("tokens", text);
    chmod(path.c_str(), mode);
    return path;
  };
  // The first line is a comment and names no node, so only web-01 is known at first.
  const std::string path = write_tokens("# the fleet\nweb-01 tok-web-secret\n", 0600);
  testing::Process receiver({HARROWLARK_RECEIVER, "--tokens", path, "--listen", "127.0.0.1:0"});
  const int port = StartReceiver(receiver);
  ASSERT_NE(port, 0);
  const auto post = [&](const std::string& token, const std::string& node) {
    return testing::StatusOf(Post(port, "/api/ingest", token,
                                  R"({"node":")" + node + R"(","ts":)" + At(1) + R"(,"cpu":1})"));
  };
  // The three answers differ by what is wrong: a token with its own node gives 200, a known token
  // with another node 403, an unknown token 401.
  EXPECT_EQ(post("tok-web-secret", "web-01"), 200);
  EXPECT_EQ(post("tok-web-secret", "db-01"), 403);
  EXPECT_EQ(post("tok-db-secret", "db-01"), 401);

  write_tokens("web-01 tok-web-secret\ndb-01 tok-db-secret\n", 0600);
  receiver.Signal(SIGHUP);
  // The signal is handled at some later moment, so a post sent without this wait could still be
  // judged by the old tokens.
  ASSERT_TRUE(receiver.WaitForStderr("tokens read again, 2 nodes", std::chrono::seconds(10)));
  EXPECT_EQ(post("tok-db-secret", "db-01"), 200);
  EXPECT_EQ(post("tok-db-secret", "web-01"), 403);

  // A bad file keeps the tokens in force.
  write_tokens("db-01 tok-db-secret\nweb-01\n", 0600);
  receiver.Signal(SIGHUP);
  ASSERT_TRUE(receiver.WaitForStderr(
      "keeping the tokens in force: read token file: " + path + ": line 2: want NODE TOKEN",
      std::chrono::seconds(10)));
  write_tokens("db-01 tok-db-secret\n", 0644);
  receiver.Signal(SIGHUP);
  ASSERT_TRUE(receiver.WaitForStderr("(mode 0644): chmod 600 it", std::chrono::seconds(10)));
  // Both refused files lack a usable web-01 entry, so this 200 proves that neither was taken, not
  // even in part.
  EXPECT_EQ(post("tok-web-secret", "web-01"), 200);
  EXPECT_EQ(post("tok-db-secret", "db-01"), 200);

  receiver.Signal(SIGTERM);
  const auto r = receiver.Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each token in this test ends in "secret", so one search covers them all, over every message
  // from start to stop.
  EXPECT_THAT(r.err, Not(HasSubstr("secret")));
}

TEST(ReceiverBinaryTest, ServesSeveralAgentsAtOnce) {
  testing::TempDir dir;
  // The file ends in a line feed that the agents' configured token does not have, so the posts
  // succeed only if LoadTokens trims it.
  const std::string token_file = dir.Write("token", std::string(kToken) + "\n");
  chmod(token_file.c_str(), 0600);
  testing::Process receiver(
      {HARROWLARK_RECEIVER, "--token-file", token_file, "--listen", "127.0.0.1:0"});
  const int port = StartReceiver(receiver);
  ASSERT_NE(port, 0);
  // The expected list at the end is spelled out for six. It is sorted as text, which matches the
  // number order only up to ten agents: node-10 would come before node-2.
  constexpr int kAgents = 6;
  std::vector<std::unique_ptr<testing::Process>> agents;
  for (int i = 0; i < kAgents; ++i) {
    const std::string config = dir.Write(
        "agent" + std::to_string(i) + ".json",
        R"({"node_name":"node-)" + std::to_string(i) + R"(","server_url":"http://127.0.0.1:)" +
            std::to_string(port) + R"(/api/ingest","token":")" + std::string(kToken) +
            R"(","collect_memory":true,"collect_network":true})");
    // All agents are started before any is waited for, so their posts can overlap. The unique_ptr
    // keeps each Process at one address while the vector grows.
    agents.push_back(std::make_unique<testing::Process>(
        std::vector<std::string>{HARROWLARK_BINARY, "-once", "-config", config}));
  }
  for (auto& a : agents) {
    const auto r = a->Wait(std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // Stopping comes after the last agent has exited, so no post is cut off.
  receiver.Signal(SIGTERM);
  const auto r = receiver.Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> nodes;
  // Walks the output line by line. Records from different agents must not run into each other, and
  // parsing each line with the strict reader would show it if they did.
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t nl = r.out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const auto record = payload::ParseRecord(r.out.substr(at, nl - at));
    ASSERT_TRUE(record) << r.out;
    EXPECT_TRUE(record->ram);
    nodes.push_back(record->node);
    at = nl + 1;
  }
  // The agents finish in no fixed order, so the names are sorted before they are compared. A lost
  // or doubled record changes the list.
  std::sort(nodes.begin(), nodes.end());
  EXPECT_THAT(nodes,
              ::testing::ElementsAre("node-0", "node-1", "node-2", "node-3", "node-4", "node-5"));
}

}  // namespace
}  // namespace harrowlark::receiver
