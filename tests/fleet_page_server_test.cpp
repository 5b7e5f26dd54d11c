// The fleet page's server in the built gateway: its stop with a query
// under way, and a reader that pipelines requests without reading.
#include <signal.h>

#include <cerrno>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/connection.h"
#include "tests/support/gateway.h"
#include "tests/support/http_server.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using testing::Connection;
using testing::Gateway;

// A store that takes each query and never answers it.
struct StalledStore {
  StalledStore() { server.SetDefault({.delay = std::chrono::hours(1)}); }
  testing::TestServer server;
};

TEST(FleetPageServerTest, SigtermEndsTheGatewayWhileThePageWaitsOnTheStore) {
  for (const std::string target : {"/node?name=web-01", "/"}) {
    SCOPED_TRACE(target);
    StalledStore store;
    Gateway g({"--status-listen", "127.0.0.1:0", "--status-query", store.server.URL("")});
    ASSERT_TRUE(g.started()) << g.Log();
    Connection reader(g.StatusPort());
    ASSERT_TRUE(reader.Send("GET " + target + " HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(store.server.WaitForRequests(1, seconds(10)));
    const auto signalled = Clock::now();
    const auto result = g.Stop(SIGTERM, seconds(30));
    // Each query may take 5 s and a node's page asks ten one after another;
    // the stop waits for none of them.
    EXPECT_LT(Clock::now() - signalled, seconds(3));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.err, ::testing::HasSubstr("harrowlark-receiver stopped"));
  }
}

TEST(FleetPageServerTest, APipeliningReaderThatNeverReadsLeavesMemoryBounded) {
  testing::TestServer store;
  Gateway g({"--status-listen", "127.0.0.1:0", "--status-query", store.URL("")});
  ASSERT_TRUE(g.started()) << g.Log();
  const long before = g.PeakMemoryKiB();
  ASSERT_GT(before, 0);
  Connection c(g.StatusPort());
  std::string burst;
  while (burst.size() < 1024 * 1024) burst += "GET /nothing HTTP/1.1\r\n\r\n";
  // Up to 300 MiB, for as long as the gateway takes them; it stops taking
  // them, and closes the connection once an answer has waited 10 s unread.
  std::size_t sent = 0;
  for (const auto until = Clock::now() + seconds(60);
       sent < 300u * 1024 * 1024 && Clock::now() < until;) {
    if (c.Send(burst, seconds(1))) {
      sent += burst.size();
    } else if (c.error() != ETIMEDOUT) {
      break;
    }
  }
  const long after = g.PeakMemoryKiB();
  EXPECT_LT(after - before, 64 * 1024) << "after " << sent << " bytes sent";
  EXPECT_LT(sent, 300u * 1024 * 1024);
  EXPECT_THAT(c.error(), ::testing::AnyOf(ECONNRESET, EPIPE));
  Connection other(g.StatusPort());
  ASSERT_TRUE(other.Send("GET /nothing HTTP/1.1\r\n\r\n"));
  EXPECT_THAT(other.ReadResponse(), StartsWith("HTTP/1.1 404 "));
  EXPECT_EQ(g.Stop().exit_code, 0);
}

}  // namespace
}  // namespace harrowlark
