// The gateway binary against hostile clients on 127.0.0.1: heads and bodies
// too large to take, bodies it must not decode or cannot delimit, clients
// that dribble bytes or hold connections, and a store that stalls or
// redirects. Each case checks what the client sees, that the refusal is
// counted under its reason in /metrics, and that an agent is still served
// afterwards.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/connection.h"
#include "tests/support/gateway.h"
#include "tests/support/http_server.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::BodyOf;
using testing::Connection;
using testing::Gateway;
using ::testing::HasSubstr;
using testing::HeaderOf;
using testing::kWebToken;
using ::testing::Not;
using testing::Record;
using testing::Reply;
using testing::StatusOf;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

const std::string kBearer = "Authorization: Bearer " + std::string(kWebToken) + "\r\n";

// A request with a body of its stated length: "POST /api/ingest" and the
// like, then header fields ("Name: value\r\n" lines).
std::string Request(std::string_view line, std::string_view fields, std::string_view body) {
  return std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A request's head alone, with exactly these fields.
std::string Head(std::string_view line, std::string_view fields) {
  return std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n";
}

std::string AnyRecord() { return Record("web-01", R"("cpu":1.5)"); }

// How often the gateway has refused a request for reason, 0 before the first.
double Refusals(const Gateway& gw, std::string_view reason) {
  return std::max(
      0.0, gw.Metric("harrowlark_receiver_refusals_total{reason=\"" + std::string(reason) + "\"}"));
}

// Waits until the count for reason has reached at least n.
bool WaitForRefusals(const Gateway& gw, std::string_view reason, double n) {
  const auto deadline = Clock::now() + seconds(10);
  while (Refusals(gw, reason) < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// An agent's valid POST is still stored and answered.
void ExpectServesAnAgent(const Gateway& gw) {
  EXPECT_EQ(gw.PostStatus(AnyRecord()), 200) << "the gateway no longer serves agents";
}

// A store that takes every write at once.
struct StoreAndGateway {
  explicit StoreAndGateway(std::vector<std::string> args = {})
      : gw([&] {
          args.insert(args.begin(), {"--store", store.URL("/write")});
          return args;
        }()) {}
  TestServer store;
  Gateway gw;
};

struct RefusalCase {
  std::string name;
  std::string request;  // the bytes the client sends
  int status;           // the answer it must get
  // Closing the connection without any answer is as good (a head too large
  // to read: nothing of it is known). libevent answers such a head 400.
  bool may_just_close = false;
  bool closes = false;  // the connection ends after the answer
  std::string reason;   // counted under this reason; "" not checked
};

std::vector<RefusalCase> RefusalCases() {
  std::string many_fields;
  for (int i = 0; i < 2000; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  return {
      {.name = "request line over 8 KiB",
       .request = Request("POST /api/ingest?" + std::string(9000, 'q'), kBearer, AnyRecord()),
       .status = 400,
       .may_just_close = true,
       .closes = true,
       .reason = "too_large"},
      {.name = "one header field over 8 KiB",
       .request = Request("POST /api/ingest",
                          "X-Long: " + std::string(9000, 'h') + "\r\n" + kBearer, AnyRecord()),
       .status = 400,
       .may_just_close = true,
       .closes = true,
       .reason = "too_large"},
      {.name = "2,000 small header fields",
       .request = Request("POST /api/ingest", many_fields + kBearer, AnyRecord()),
       .status = 400,
       .may_just_close = true,
       .closes = true,
       .reason = "too_large"},
      // Only the head goes out: the answer must come without the body.
      {.name = "Content-Length of 256 MiB, no token",
       .request = Head("POST /api/ingest", "Content-Length: 268435456\r\n"),
       .status = 413,
       .closes = true,
       .reason = "too_large"},
      {.name = "gzip body",
       .request = Request("POST /api/ingest", "Content-Encoding: gzip\r\n" + kBearer, AnyRecord()),
       .status = 415,
       .reason = "encoding"},
      // Without a length nor chunks the body cannot be told from the next
      // request on the connection.
      {.name = "POST without Content-Length, not chunked",
       .request = Head("POST /api/ingest", kBearer),
       .status = 411,
       .reason = "length"},
      {.name = "not HTTP",
       .request = "HELLO THERE\r\n\r\n",
       .status = 400,
       .closes = true,
       .reason = "malformed"},
      {.name = "GET on the ingest path",
       .request = Head("GET /api/ingest", kBearer),
       .status = 405,
       .reason = "method"},
      {.name = "POST elsewhere",
       .request = Request("POST /api/other", kBearer, AnyRecord()),
       .status = 404,
       .reason = "path"},
  };
}

TEST(GatewayHostileTest, RefusesWhatItMustNotTake) {
  StoreAndGateway s;
  ASSERT_TRUE(s.gw.started());
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    const double before = c.reason.empty() ? 0 : Refusals(s.gw, c.reason);
    Connection conn(s.gw.port());
    ASSERT_TRUE(conn.connected());
    // A gateway that stops reading a head too large may close before all of
    // it is sent.
    const bool sent = conn.Send(c.request);
    EXPECT_TRUE(sent || c.may_just_close) << "send: " << std::strerror(conn.error());
    EXPECT_NE(conn.error(), ETIMEDOUT) << "the gateway neither read nor closed";
    const std::string answer = conn.ReadResponse(seconds(10));
    if (answer.empty()) {
      EXPECT_TRUE(c.may_just_close) << "no answer; received: " << conn.pending();
      EXPECT_TRUE(conn.WaitClosed(seconds(10))) << "neither answered nor closed";
    } else {
      EXPECT_EQ(StatusOf(answer), c.status) << answer;
      if (c.closes) {
        EXPECT_TRUE(conn.WaitClosed(seconds(10))) << "still open after " << answer;
      }
    }
    if (!c.reason.empty()) {
      EXPECT_TRUE(WaitForRefusals(s.gw, c.reason, before + 1)) << s.gw.Metrics();
    }
    ExpectServesAnAgent(s.gw);
  }
  EXPECT_EQ(s.store.Requests().size(), RefusalCases().size())
      << "only the agents' records reach the store";
}

// A chunked body without a token is cut off long before its end: the
// gateway neither reads all of it nor keeps it.
TEST(GatewayHostileTest, EndlessChunkedBodyIsCutOffEarly) {
  StoreAndGateway s;
  ASSERT_TRUE(s.gw.started());
  ExpectServesAnAgent(s.gw);
  const long peak_before = s.gw.PeakMemoryKiB();
  const double before = Refusals(s.gw, "too_large");

  Connection conn(s.gw.port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send(Head("POST /api/ingest", "Transfer-Encoding: chunked\r\n")));
  constexpr std::size_t kChunk = 64 * 1024;
  std::ostringstream chunk;
  chunk << std::hex << kChunk << "\r\n" << std::string(kChunk, 'x') << "\r\n";
  std::size_t sent = 0;
  // Up to 256 MiB, stopping at the first write error or sign of an answer.
  while (sent < 256 * kMiB && conn.Send(chunk.str())) {
    sent += kChunk;
    if (!conn.pending().empty() || conn.PeerClosed()) break;
  }
  EXPECT_NE(conn.error(), ETIMEDOUT) << "the gateway neither read nor closed";
  const std::string answer = conn.ReadResponse(seconds(10));
  if (!answer.empty()) {
    EXPECT_EQ(StatusOf(answer), 413) << answer;
  }
  EXPECT_TRUE(conn.WaitClosed(seconds(10)));
  // What the socket buffers on both sides hold, and far from 256 MiB.
  EXPECT_LT(sent, 32 * kMiB);
  EXPECT_LT(s.gw.PeakMemoryKiB() - peak_before, 32 * 1024) << "VmHWM grew too much";
  EXPECT_TRUE(WaitForRefusals(s.gw, "too_large", before + 1));
  ExpectServesAnAgent(s.gw);
}

// Clients that send a head one byte a second: each is closed a few seconds
// after its first byte, however steadily it sends, and an agent is served
// meanwhile.
TEST(GatewayHostileTest, SlowHeadsAreClosedAtTheirDeadline) {
  constexpr int kClients = 200;
  constexpr seconds kRequestTimeout{2};
  StoreAndGateway s({"--request-timeout-sec", std::to_string(kRequestTimeout.count())});
  ASSERT_TRUE(s.gw.started());
  const std::string head =
      "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'z');

  struct Client {
    Connection conn;
    Clock::time_point first_byte;
    std::optional<Clock::time_point> closed;
  };
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    Connection conn(s.gw.port());
    ASSERT_TRUE(conn.connected()) << i << ": " << std::strerror(conn.error());
    const auto now = Clock::now();
    EXPECT_TRUE(conn.Send(head.substr(0, 1)));
    clients.push_back({std::move(conn), now, std::nullopt});
  }
  // An agent on a connection of its own is served while every slow client
  // is still open: they hold nothing it needs.
  EXPECT_EQ(s.gw.PostStatus(AnyRecord()), 200);
  int closed_before_the_agent = 0;
  for (Client& c : clients) closed_before_the_agent += c.conn.PeerClosed() ? 1 : 0;
  EXPECT_EQ(closed_before_the_agent, 0) << "the agent was served only once slow clients were gone";

  // One byte a second to each client still open, until all are closed or
  // well past their deadline.
  const auto give_up = Clock::now() + kRequestTimeout + seconds(10);
  for (std::size_t next = 1; Clock::now() < give_up; ++next) {
    const auto round_end = Clock::now() + seconds(1);
    while (Clock::now() < round_end) {
      for (Client& c : clients) {
        if (!c.closed && c.conn.PeerClosed()) c.closed = Clock::now();
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    bool open = false;
    for (Client& c : clients) {
      if (c.closed) continue;
      if (!c.conn.Send(head.substr(std::min(next, head.size() - 1), 1))) {
        c.closed = Clock::now();
      } else {
        open = true;
      }
    }
    if (!open) break;
  }
  int still_open = 0;
  milliseconds latest{0};
  for (const Client& c : clients) {
    if (!c.closed) {
      ++still_open;
      continue;
    }
    latest = std::max(latest, std::chrono::duration_cast<milliseconds>(*c.closed - c.first_byte));
  }
  EXPECT_EQ(still_open, 0) << "slow clients kept open past their deadline";
  EXPECT_LT(latest, kRequestTimeout + seconds(4))
      << "one was closed " << latest.count() << " ms after its first byte";
  EXPECT_TRUE(WaitForRefusals(s.gw, "deadline", kClients)) << s.gw.Metrics();
  ExpectServesAnAgent(s.gw);
}

// A client that pipelines requests and never reads the answers: once the
// socket buffers are full the gateway reads no more of it, holds little, and
// closes the connection when an answer has waited the request timeout to be
// taken. No token is needed to try this, so nothing of it may grow with what
// the client sends.
TEST(GatewayHostileTest, APipelinerThatNeverReadsIsBoundedAndClosed) {
  constexpr seconds kRequestTimeout{2};
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"GET /metrics", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"POST without a token", Request("POST /api/ingest", "", AnyRecord())},
  };
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps what is freed for a while (256 MiB by default),
  // which would read as memory kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         ((asan == nullptr ? std::string() : std::string(asan) + ":") + "quarantine_size_mb=16")
             .c_str(),
         1);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreAndGateway s({"--request-timeout-sec", std::to_string(kRequestTimeout.count())});
    ASSERT_TRUE(s.gw.started());
    ExpectServesAnAgent(s.gw);
    const long peak_before = s.gw.PeakMemoryKiB();

    Connection conn(s.gw.port());
    ASSERT_TRUE(conn.connected());
    std::string burst;
    while (burst.size() < kMiB) burst += c.request;
    // Up to 300 MiB, until the gateway takes nothing for a second.
    std::size_t sent = 0;
    while (sent < 300 * kMiB && conn.Send(burst, seconds(1))) sent += burst.size();
    const auto blocked_at = Clock::now();
    EXPECT_EQ(conn.error(), ETIMEDOUT) << "the gateway read all of it: " << sent / kMiB << " MiB";
    EXPECT_LT(sent, 64 * kMiB) << "the gateway kept reading";
    EXPECT_LT(s.gw.PeakMemoryKiB() - peak_before, 64 * 1024) << "VmHWM grew with what was sent";

    EXPECT_TRUE(conn.WaitHangUp(kRequestTimeout + seconds(20)))
        << "a connection whose answers are not taken stayed open";
    const auto closed_after = Clock::now() - blocked_at;
    EXPECT_LT(closed_after, kRequestTimeout + seconds(10));
    EXPECT_TRUE(WaitForRefusals(s.gw, "unread", 1)) << s.gw.Metrics();
    ExpectServesAnAgent(s.gw);
  }
}

// GET /metrics on a kept-alive connection, left open afterwards.
Connection IdleConnection(int port) {
  Connection conn(port);
  EXPECT_TRUE(conn.connected());
  EXPECT_TRUE(conn.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(conn.ReadResponse()), 200);
  return conn;
}

TEST(GatewayHostileTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  constexpr int kLimit = 20;
  StoreAndGateway s({"--max-connections", std::to_string(kLimit)});
  ASSERT_TRUE(s.gw.started());
  std::vector<Connection> held;
  for (int i = 0; i < kLimit; ++i) held.push_back(IdleConnection(s.gw.port()));

  // The kernel takes the connection; the gateway must close it rather than
  // leave it waiting unanswered.
  Connection over(s.gw.port());
  ASSERT_TRUE(over.connected());
  EXPECT_TRUE(over.WaitClosed(seconds(2))) << "a connection over the limit was left waiting";

  // Once one of them goes, there is room again.
  held.front().Close();
  const auto deadline = Clock::now() + seconds(10);
  int status = 0;
  while ((status = s.gw.PostStatus(AnyRecord())) != 200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(status, 200) << "no room after a held connection closed";
  EXPECT_GE(Refusals(s.gw, "connection_limit"), 1) << s.gw.Metrics();
  // The other held connections and the one asking.
  EXPECT_EQ(s.gw.Metric("harrowlark_receiver_connections"), kLimit) << s.gw.Metrics();
}

// A launcher that runs the gateway with these limits of open files.
std::vector<std::string> WithFileLimit(rlim_t soft, rlim_t hard) {
  return {"/bin/sh", "-c",
          "ulimit -Sn " + std::to_string(soft) + " && ulimit -Hn " + std::to_string(hard) +
              " && exec \"$0\" \"$@\""};
}

// The open files limit against --max-connections: the soft limit is raised
// to the hard one; a --max-connections given that even then cannot be held
// refuses the start, naming the flag and both numbers, while the default is
// lowered to what the limit holds (containers often stop at 8192) and the
// start-up line says so.
TEST(GatewayHostileTest, AFileLimitBelowTheConnectionsIsRaisedLoweredOrRefused) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  struct Case {
    std::string name;
    rlim_t soft;
    rlim_t hard;
    std::vector<std::string> args;
    std::string refusal;  // "" when it starts
    std::string started;  // what the start-up line then says, "" for nothing
  };
  const Case cases[] = {
      {"the default in 8,192 files",
       8192,
       8192,
       {"--loops", "2"},
       "",
       "; at most 8112 connections: what the open files limit (8192) allows)"},
      {"the default in 64 files, too few for any",
       64,
       64,
       {"--loops", "2"},
       "the default --max-connections (10000, or at least 64) needs up to 144 open files, but "
       "the limit (RLIMIT_NOFILE) is 64: lower --max-connections or raise the limit",
       ""},
      {"10,000 connections given in 8,192 files",
       8192,
       8192,
       {"--max-connections", "10000", "--loops", "2"},
       "--max-connections 10000 needs up to 10080 open files, but the limit (RLIMIT_NOFILE) is "
       "8192: lower --max-connections or raise the limit",
       ""},
      {"1,000 connections and 2 loops in 1,000 files",
       1000,
       1000,
       {"--max-connections", "1000", "--loops", "2"},
       "--max-connections 1000 needs up to 1080 open files, but the limit (RLIMIT_NOFILE) is "
       "1000",
       ""},
      {"900 connections and 2 loops in 1,000 files",
       1000,
       1000,
       {"--max-connections", "900", "--loops", "2"},
       "",
       ""},
      {"the default in a soft limit of 64 and a hard one of ours", 64, ours.rlim_max, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hard != RLIM_INFINITY && c.hard > ours.rlim_max) continue;
    if (c.refusal.empty()) {
      // A hard limit of the test's own too low to show the raise.
      if (c.hard < 10080 && c.args.empty()) continue;
      Gateway gw(c.args, testing::DefaultNodes(), 0600, WithFileLimit(c.soft, c.hard));
      ASSERT_TRUE(gw.started());
      ExpectServesAnAgent(gw);
      if (!c.started.empty()) {
        EXPECT_THAT(gw.Log(), HasSubstr(c.started));
      } else {
        EXPECT_THAT(gw.Log(), Not(HasSubstr("open files limit")));
      }
      continue;
    }
    std::vector<std::string> args = {"--token", std::string(kWebToken), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = testing::RunGateway(args, WithFileLimit(c.soft, c.hard));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.refusal));
    EXPECT_THAT(r.err, Not(HasSubstr("listening on")));
  }
}

// The CPU time a process has used, user and system.
milliseconds CpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The descriptors a process holds open.
std::size_t OpenFiles(pid_t pid) {
  std::size_t n = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Descriptors run out under a running gateway (its limit is lowered beneath
// it): it pauses accepting instead of trying again at once, says so once,
// still answers on the connections it holds, and takes the clients that
// waited once descriptors are free again.
TEST(GatewayHostileTest, RunningOutOfDescriptorsPausesAccepting) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory),
  // and fail the gateway where there are none.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  StoreAndGateway s({"--max-connections", "100", "--loops", "1"});
  ASSERT_TRUE(s.gw.started());
  ExpectServesAnAgent(s.gw);
  Connection kept = IdleConnection(s.gw.port());
  const pid_t pid = s.gw.process().pid();
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit lowered{.rlim_cur = OpenFiles(pid) + 3, .rlim_max = limit.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<Connection> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.emplace_back(s.gw.port());
    ASSERT_TRUE(waiting.back().connected());
  }
  ASSERT_TRUE(s.gw.WaitForLog("accept", seconds(10))) << s.gw.Log();
  const milliseconds cpu_before = CpuTime(pid);
  std::this_thread::sleep_for(seconds(3));
  EXPECT_LT(CpuTime(pid) - cpu_before, milliseconds(1000)) << "it spins on the failed accept";
  const std::string log = s.gw.Log();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("accept", at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, 2u) << log;

  ASSERT_TRUE(kept.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(kept.ReadResponse()), 200) << "a held connection is no longer served";

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  Connection& last = waiting.back();
  ASSERT_TRUE(last.Send(Request("POST /api/ingest", kBearer, AnyRecord())));
  EXPECT_EQ(StatusOf(last.ReadResponse(seconds(10))), 200) << "a waiting client was never taken";
}

TEST(GatewayHostileTest, IdleKeptAliveConnectionIsClosedAfterItsTime) {
  constexpr seconds kKeepAlive{1};
  StoreAndGateway s({"--keep-alive-sec", std::to_string(kKeepAlive.count())});
  ASSERT_TRUE(s.gw.started());
  Connection conn(s.gw.port());
  ASSERT_TRUE(conn.connected());
  // Two requests on the connection: it is kept open between them.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Send(Request("POST /api/ingest", kBearer, AnyRecord())));
    ASSERT_EQ(StatusOf(conn.ReadResponse()), 200) << i;
  }
  const auto idle_from = Clock::now();
  EXPECT_TRUE(conn.WaitClosed(kKeepAlive + seconds(10))) << "an idle connection stayed open";
  const auto idle = Clock::now() - idle_from;
  EXPECT_GT(idle, kKeepAlive / 2);
  EXPECT_LT(idle, kKeepAlive + seconds(4));
}

TEST(GatewayHostileTest, RecordsOutsideTheTimeWindowAreRefused) {
  constexpr std::int64_t kDay = 24 * 3600;
  struct Window {
    std::vector<std::string> args;
    std::vector<std::pair<std::int64_t, int>> offset_and_status;  // ts - now, status
  };
  const Window windows[] = {
      // The defaults: a week back, 5 minutes ahead; a clock kept in local
      // time three zones east is refused.
      {{}, {{-8 * kDay, 400}, {-6 * kDay, 200}, {2 * kDay, 400}, {3 * 3600, 400}, {120, 200}}},
      {{"--ts-max-age-sec", "60", "--ts-max-ahead-sec", "30"},
       {{-120, 400}, {-20, 200}, {90, 400}, {10, 200}}},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(::testing::PrintToString(w.args));
    StoreAndGateway s(w.args);
    ASSERT_TRUE(s.gw.started());
    double refused = 0;
    for (const auto& [offset, status] : w.offset_and_status) {
      const std::string answer =
          s.gw.Post(Record("web-01", R"("cpu":3)", testing::NowSeconds() + offset));
      EXPECT_EQ(StatusOf(answer), status) << "ts " << offset << " s from now: " << answer;
      if (status == 400) {
        EXPECT_THAT(BodyOf(answer), HasSubstr("\"ts\"")) << "the reason names the field";
        EXPECT_TRUE(WaitForRefusals(s.gw, "ts", ++refused));
      }
    }
  }
}

// A store that takes no write: once the queue is full further records are
// refused with 429 while /metrics still answers, and when the writes time
// out their agents hear 503, each with a time to come back.
TEST(GatewayHostileTest, AStalledStoreFillsTheQueueThenTimesOut) {
  TestServer store;
  store.SetDefault({.delay = seconds(60)});
  Gateway gw({"--store", store.URL("/write"), "--max-queued", "2", "--batch-size", "1",
              "--store-timeout-sec", "3"});
  ASSERT_TRUE(gw.started());
  // Records one after another until one is refused: those before it wait
  // for the store.
  std::vector<std::future<std::string>> waiting;
  std::string refused;
  for (int i = 0; i < 8 && refused.empty(); ++i) {
    auto answer = std::async(std::launch::async, [&gw, i] {
      return gw.Post(Record("web-01", R"("cpu":)" + std::to_string(i)));
    });
    if (answer.wait_for(milliseconds(300)) == std::future_status::ready) {
      refused = answer.get();
    } else {
      waiting.push_back(std::move(answer));
    }
  }
  EXPECT_EQ(StatusOf(refused), 429) << refused;
  EXPECT_NE(HeaderOf(refused, "Retry-After"), "") << refused;
  EXPECT_GE(waiting.size(), 2u) << "refused before the queue was full";

  const std::string metrics = gw.Metrics();
  EXPECT_EQ(StatusOf(metrics), 200);
  EXPECT_GE(gw.Metric("harrowlark_receiver_refusals_total{reason=\"full\"}"), 1) << metrics;
  for (const auto& w : waiting) {
    EXPECT_EQ(w.wait_for(milliseconds(0)), std::future_status::timeout)
        << "answered before the store did; /metrics came late";
  }

  for (auto& w : waiting) {
    const std::string answer = w.get();
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_NE(HeaderOf(answer, "Retry-After"), "") << answer;
  }
  EXPECT_TRUE(WaitForRefusals(gw, "store", static_cast<double>(waiting.size())));
}

// A store that redirects is a store that failed: the gateway sends its
// batch once, to the URL it was given, and never turns it into a GET.
TEST(GatewayHostileTest, AStoreThatRedirectsIsAFailure) {
  for (const int status : {301, 307}) {
    SCOPED_TRACE(status);
    TestServer store;
    store.Script({{.status = status, .reason = "Moved", .headers = {{"Location", "/ok"}}}});
    Gateway gw({"--store", store.URL("/write"), "--store-timeout-sec", "2"});
    ASSERT_TRUE(gw.started());
    EXPECT_EQ(gw.PostStatus(AnyRecord()), 503);
    const auto requests = store.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_THAT(requests[0].target, ::testing::StartsWith("/write"));
  }
}

// An HTTP/1.1 POST of a record on conn.
std::string PostOn(Connection& conn) {
  if (!conn.Send(Request("POST /api/ingest", kBearer, AnyRecord()))) return "";
  return conn.ReadResponse();
}

// Posts records one at a time from threads of their own until the store has
// seen n writes: every record is then inside the gateway, waiting.
std::vector<std::future<std::string>> PostAndWaitForTheStore(const Gateway& gw, TestServer& store,
                                                             int n) {
  std::vector<std::future<std::string>> answers;
  for (int i = 1; i <= n; ++i) {
    answers.push_back(std::async(std::launch::async, [&gw, i] {
      return gw.Post(Record("web-01", R"("ram":)" + std::to_string(i)));
    }));
    EXPECT_TRUE(store.WaitForRequests(static_cast<std::size_t>(i), seconds(10)));
  }
  return answers;
}

// Waits until a new connection is refused: the gateway has begun to stop.
bool WaitUntilRefused(int port) {
  const auto deadline = Clock::now() + seconds(10);
  while (Connection(port).error() != ECONNREFUSED) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// SIGTERM with records waiting on a slow store: every one is answered once
// stored, a request on a connection that was open already is turned away
// with 503, new connections are refused, and the exit is clean.
TEST(GatewayHostileTest, StopAnswersEveryoneWaitingThenExits) {
  TestServer store;
  store.SetDefault({.delay = seconds(2)});
  Gateway gw({"--store", store.URL("/write"), "--batch-size", "1", "--store-timeout-sec", "10"});
  ASSERT_TRUE(gw.started());
  Connection kept = IdleConnection(gw.port());
  auto waiting = PostAndWaitForTheStore(gw, store, 2);

  gw.process().Signal(SIGTERM);
  EXPECT_TRUE(WaitUntilRefused(gw.port())) << "still taking new connections";
  const std::string late = PostOn(kept);
  EXPECT_EQ(StatusOf(late), 503) << late;
  EXPECT_EQ(HeaderOf(late, "Connection"), "close") << late;
  EXPECT_TRUE(kept.WaitClosed(seconds(10)));

  for (auto& w : waiting) EXPECT_EQ(StatusOf(w.get()), 200);
  const auto r = gw.Wait(seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("harrowlark-receiver stopped"));
  EXPECT_EQ(store.Requests().size(), waiting.size());
}

// SIGTERM while the store takes nothing: the waiting agents hear 503 once
// the writes time out, and the log says how many records were not stored.
// Every request was answered, so the stop itself succeeded.
TEST(GatewayHostileTest, StopWithAStalledStoreSaysWhatWasNotStored) {
  TestServer store;
  store.SetDefault({.delay = seconds(60)});
  // One loop: the second record waits behind the first one's write, and
  // both writes fail after the stop began.
  Gateway gw({"--store", store.URL("/write"), "--loops", "1", "--batch-size", "1",
              "--store-timeout-sec", "2"});
  ASSERT_TRUE(gw.started());
  constexpr int kWaiting = 2;
  std::vector<std::future<std::string>> waiting;
  for (int i = 1; i <= kWaiting; ++i) {
    waiting.push_back(std::async(std::launch::async, [&gw, i] {
      return gw.Post(Record("web-01", R"("ram":)" + std::to_string(i)));
    }));
  }
  ASSERT_TRUE(store.WaitForRequests(1, seconds(10)));
  ASSERT_TRUE(gw.WaitForMetric("harrowlark_receiver_queued_records", kWaiting)) << gw.Metrics();

  gw.process().Signal(SIGTERM);
  for (auto& w : waiting) {
    const std::string answer = w.get();
    EXPECT_EQ(StatusOf(answer), 503);
    EXPECT_EQ(HeaderOf(answer, "Retry-After"), "1") << answer;
  }
  const auto r = gw.Wait(seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(std::to_string(kWaiting) +
                               " records were answered 503 while stopping, not stored"));
}

// Where valgrind is installed; "" when it is not.
[[maybe_unused]] std::string Valgrind() {
  std::string path = testing::RunProcess({"/bin/sh", "-c", "command -v valgrind"}).out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// SIGTERM with two loops, clients that pipeline requests and never read and
// a store that takes nothing: the stop's deadline ends the loops while
// answers are still owed, and the teardown that follows must touch nothing
// already freed (run under valgrind, which fails the exit on any error).
TEST(GatewayHostileTest, AStopThatGivesUpOnUnsentAnswersEndsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer, built in, watches the same; valgrind cannot run it.
  const std::vector<std::string> launcher;
#else
  const std::string valgrind = Valgrind();
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
  const std::vector<std::string> launcher = {valgrind, "--error-exitcode=99",
                                             "--exit-on-first-error=no"};
#endif
  TestServer store;
  store.SetDefault({.delay = seconds(60)});
  // Answers are held past the stop's deadline (2 x 1 s + 2 s, then 2 s).
  Gateway gw({"--store", store.URL("/write"), "--loops", "2", "--batch-size", "1",
              "--store-timeout-sec", "1", "--request-timeout-sec", "60"},
             testing::DefaultNodes(), 0600, launcher);
  ASSERT_TRUE(gw.started());
  // Each client asks for /metrics far more often than the socket buffers
  // hold the answers, then posts a record, and reads nothing: the gateway
  // stops reading it with an answer unsent.
  std::string requests;
  while (requests.size() < 8 * kMiB) requests += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  requests += Request("POST /api/ingest", kBearer, AnyRecord());
  std::vector<Connection> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(gw.port());
    ASSERT_TRUE(clients.back().connected());
    EXPECT_FALSE(clients.back().Send(requests, seconds(2))) << "the gateway read all of it";
  }

  gw.process().Signal(SIGTERM);
  const auto r = gw.Wait(seconds(120));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_NE(r.exit_code, 99) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Invalid read")));
  EXPECT_THAT(r.err, Not(HasSubstr("Invalid write")));
  EXPECT_THAT(r.err, Not(HasSubstr("AddressSanitizer")));
  EXPECT_THAT(r.err, HasSubstr("requests unanswered when the stop's deadline ran out")) << r.err;
}

}  // namespace
}  // namespace harrowlark
