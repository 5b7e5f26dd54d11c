#include "receiver/fleetpage/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "tests/support/connection.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace harrowlark::receiver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using testing::Connection;

// The page on a free loopback port, reading a scripted store. The requests
// here are for pages that need no query unless a test says otherwise.
class StatusServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<StatusServer> Start(StatusSettings s) {
    s.host = "127.0.0.1";
    s.port = 0;
    s.query_base = store_.URL("");
    auto started = StatusServer::Start(s);
    EXPECT_TRUE(started) << started.error().Text();
    return started ? std::move(*started) : nullptr;
  }

  testing::TestServer store_;
};

TEST_F(StatusServerTest, PipelinedRequestsAreAnsweredInOrderAndRefusalsClose) {
  auto server = Start({});
  ASSERT_NE(server, nullptr);
  {
    Connection c(server->port());
    ASSERT_TRUE(
        c.Send("GET /a HTTP/1.1\r\n\r\nGET /node HTTP/1.1\r\nAccept: text/html\r\n\r\n"
               "GET /b?format=json HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    const std::string node = c.ReadResponse();
    EXPECT_THAT(node, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(testing::HeaderOf(node, "Content-Type"), "text/html; charset=utf-8");
    const std::string last = c.ReadResponse();
    EXPECT_THAT(last, StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ(testing::HeaderOf(last, "Content-Type"), "application/json");
    EXPECT_TRUE(c.WaitClosed(seconds(5)));
  }
  const struct {
    const char* name;
    std::string request;
    std::string status_line;
  } refused[] = {
      {"head over the bound",
       "GET / HTTP/1.1\r\nX-Long: " + std::string(kMaxStatusHeadBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"head that never ends, over the bound", "GET / HTTP/1.1\r\n" + std::string(20000, 'a'),
       "HTTP/1.1 431 "},
      {"a body", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 413 "},
      {"a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"another method with a body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 "},
      {"another version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
      {"not a request line", "hello\r\n\r\n", "HTTP/1.1 400 "},
      {"a target not from /", "GET http://x/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"a field without a name", "GET / HTTP/1.1\r\n: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    Connection c(server->port());
    ASSERT_TRUE(c.Send(r.request));
    EXPECT_THAT(c.ReadResponse(), StartsWith(r.status_line));
    EXPECT_TRUE(c.WaitClosed(seconds(5)));
  }
  // None of them asked the store for a node: only the fleet's own reads
  // in the background reached it.
  for (const auto& r : store_.Requests()) {
    EXPECT_EQ(r.body.find("node%3D"), std::string::npos) << r.body;
  }
}

// The limit on a request head runs from its first byte and is not renewed by
// the bytes that follow; a connection that sends nothing is closed too.
TEST_F(StatusServerTest, AHeadDribbledOrNeverSentIsClosedAtItsDeadline) {
  auto server = Start({.request_timeout = milliseconds(1000), .idle_timeout = milliseconds(1500)});
  ASSERT_NE(server, nullptr);
  const struct {
    const char* name;
    bool dribble;
    milliseconds at_least;
  } cases[] = {{"dribbled", true, milliseconds(1000)}, {"silent", false, milliseconds(1500)}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c(server->port());
    const auto start = Clock::now();
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    bool closed = false;
    std::size_t sent = 0;
    // A byte each 50 ms would keep going for 10 s; the deadline comes first.
    for (; sent < head.size() && !closed; ++sent) {
      if (k.dribble && !c.Send(head.substr(sent, 1))) break;
      closed = c.WaitClosed(milliseconds(50));
    }
    if (!closed) closed = c.WaitClosed(seconds(10));
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, k.at_least - milliseconds(50));
    EXPECT_LT(sent, head.size());
  }
}

TEST_F(StatusServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  auto server = Start({.max_connections = 2});
  ASSERT_NE(server, nullptr);
  // Two kept connections, each known to the server by its answer.
  std::vector<Connection> kept;
  for (int i = 0; i < 2; ++i) {
    kept.emplace_back(server->port());
    ASSERT_TRUE(kept.back().Send("GET /x HTTP/1.1\r\n\r\n"));
    ASSERT_THAT(kept.back().ReadResponse(), StartsWith("HTTP/1.1 404 "));
  }
  Connection over(server->port());
  // Well before the 30 s a kept idle connection is given.
  EXPECT_TRUE(over.WaitClosed(seconds(5)));
  EXPECT_EQ(over.pending(), "");
  // Once one of the two has gone, a new reader is served again.
  kept.front().Close();
  std::string answer;
  for (const auto until = Clock::now() + seconds(10); answer.empty() && Clock::now() < until;) {
    Connection again(server->port());
    if (again.Send("GET /x HTTP/1.1\r\n\r\n")) answer = again.ReadResponse(seconds(2));
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 "));
}

// A reader that pipelines requests and never reads its answers: its next
// request is not read while an answer is unsent, and an answer that cannot
// be written within the bound closes the connection.
TEST_F(StatusServerTest, APipeliningNonReaderIsClosedAtTheWriteBound) {
  auto server = Start({.write_timeout = milliseconds(1000)});
  ASSERT_NE(server, nullptr);
  Connection c(server->port());
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "GET /x HTTP/1.1\r\n\r\n";
  std::size_t sent = 0;
  // At most 64 MiB; the server stops taking them long before.
  while (sent < 64u * 1024 * 1024 && c.Send(burst, seconds(3))) sent += burst.size();
  EXPECT_LT(sent, 64u * 1024 * 1024);
  EXPECT_TRUE(c.WaitClosed(seconds(10)));
  // Others are served all the while.
  Connection other(server->port());
  ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_THAT(other.ReadResponse(), StartsWith("HTTP/1.1 404 "));
}

// The fleet is read in the background and each reader gets the last good
// read at once: while the store fails, and while it stalls, the page shows
// that read with its age and the error beside it, never a 502; before the
// first read it answers 503 and says why.
TEST_F(StatusServerTest, ReadersGetTheLastGoodFleetWhileTheStoreFailsOrStalls) {
  enum Mode { kGood, kFailing, kStalled };
  std::atomic<int> mode{kStalled};
  store_.SetResponder([&mode](const testing::RecordedRequest& r) {
    if (mode == kStalled) return testing::Reply{.delay = std::chrono::hours(1)};
    if (mode == kFailing) return testing::Reply{.status = 503, .reason = "Unavailable"};
    const auto now = std::to_string(std::time(nullptr));
    const bool seen = r.body.find("harrowlark_seen%5B86400s%5D") != std::string::npos;
    // A range query, or a range selector's samples (harrowlark_cpu[181s]).
    const bool range =
        r.target.starts_with("/api/v1/query_range") || r.body.starts_with("query=harrowlark_");
    return testing::Reply{
        .body =
            std::string(R"({"status":"success","data":{"resultType":")") +
            (range ? "matrix" : "vector") + R"(","result":[)" +
            (seen ? R"({"metric":{"node":"web-1"},"value":[)" + now + ",\"" + now + "\"]}" : "") +
            "]}}"};
  });
  StatusSettings s{
      .known =
          [] {
            return std::make_shared<const std::vector<fleet_page::KnownNode>>(
                std::vector<fleet_page::KnownNode>{{"web-1", {{"env", "prod"}}}, {"web-2", {}}});
          },
      .refresh = std::chrono::seconds(1),
      .fleet_query_timeout = std::chrono::seconds(2)};
  auto server = Start(s);
  ASSERT_NE(server, nullptr);
  const auto get = [&] { return testing::HttpExchange(server->port(), "GET", "/", "", ""); };
  const std::string first = get();
  EXPECT_EQ(testing::StatusOf(first), 503) << first;
  EXPECT_THAT(std::string(testing::BodyOf(first)), ::testing::HasSubstr("for the first time"));

  mode = kGood;  // the stalled first read times out, the next one is good
  std::string page;
  ASSERT_TRUE(
      testing::WaitUntil([&] { return testing::StatusOf(page = get()) == 200; }, seconds(20)))
      << page;
  EXPECT_THAT(page, ::testing::HasSubstr("1 of 2 reporting · 0 silent · 1 never seen"));

  for (const Mode m : {kFailing, kStalled}) {
    SCOPED_TRACE(m);
    const auto errors = server->fetch_stats()->errors.load();
    mode = m;
    ASSERT_TRUE(
        testing::WaitUntil([&] { return server->fetch_stats()->errors > errors; }, seconds(20)));
    page = get();
    EXPECT_EQ(testing::StatusOf(page), 200) << page;
    EXPECT_THAT(page, ::testing::HasSubstr("1 of 2 reporting · 0 silent · 1 never seen"));
    EXPECT_THAT(page,
                ::testing::HasSubstr("The last read of the fleet failed; shown: the fleet as of"));
    EXPECT_THAT(page, ::testing::HasSubstr(m == kFailing ? "answered 503" : "time"));
    mode = kGood;
    ASSERT_TRUE(testing::WaitUntil([&] { return get().find("The last read") == std::string::npos; },
                                   seconds(20)));
  }
}

}  // namespace
}  // namespace harrowlark::receiver
