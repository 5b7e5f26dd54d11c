// Stop signals in bursts at every stage of the agent's run: start-up, the
// CPU sample, a delivery, a retry wait, the wait between cycles, a one-shot
// delivery. The built binary runs against a real server on 127.0.0.1.
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/agent_case.h"
#include "tests/support/agent_log.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Case;
using testing::CopyFixture;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::OnClose;
using testing::Process;
using testing::ProcessResult;

// SIGTERM and SIGINT by turns, one every 100 us for 300 ms: a burst that goes
// on through whatever the agent does next, its shutdown included. pid must
// not have been waited for yet.
void Burst(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + milliseconds(300);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    kill(pid, i % 2 == 0 ? SIGTERM : SIGINT);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// A row of the signal-burst table: where in the run the burst comes.
struct BurstStage {
  std::string name;
  std::function<void(Case&)> setup;
  // Waits for the stage, then bursts.
  std::function<void(Case&, Process&)> trigger;
  std::vector<std::string> want;  // what each log line holds
  std::size_t requests = 1;
};

void RunBurst(const BurstStage& c) {
  SCOPED_TRACE(c.name);
  Case run;
  run.host_proc = testing::kCaseFixture;
  c.setup(run);
  auto agent = run.Start();
  c.trigger(run, *agent);
  if (run.watch) run.watch->Join();  // its burst is over
  const ProcessResult r = agent->Wait(seconds(30));
  EXPECT_FALSE(r.timed_out);
  std::vector<::testing::Matcher<std::string>> want;
  for (const std::string& w : c.want) want.push_back(HasSubstr(w));
  if (c.name == "start-up" && r.term_signal != 0) {
    // Before the capture is in place the signals keep their default action.
    EXPECT_THAT(r.term_signal, ::testing::AnyOf(SIGTERM, SIGINT));
    EXPECT_THAT(r.err, Not(HasSubstr("Starting agent"))) << "killed after the capture";
    return;
  }
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(testing::LogMessages(r.err), ElementsAreArray(want));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run.server.Requests().size(), c.requests);
}

// Whenever a burst of stop signals comes, the cycle under way runs to its
// end and the agent stops once, with exit status 0; in one-shot mode the
// signals change nothing.
TEST(SignalBurstTest, AtEveryStage) {
  const std::vector<std::string> cycle = {"Starting agent", "Sending metrics every 5s",
                                          "event=agent_send_ok attempt=1", "Shutting down..."};
  const BurstStage cases[] = {
      {"start-up", [](Case&) {}, [](Case& r, Process&) { Burst(r.pid); }, cycle},
      {"the CPU sample",
       [](Case& r) {
         r.host_proc = r.dir.File("proc");
         CopyFixture(r.host_proc);
         r.watch = std::make_unique<OnClose>(r.host_proc + "/stat", [&r] { Burst(r.pid); });
       },
       [](Case&, Process&) {}, cycle},
      {"a delivery", [](Case& r) { r.server.SetDefault({.delay = milliseconds(300)}); },
       [](Case& r, Process&) {
         ASSERT_TRUE(r.server.WaitForRequests(1, seconds(30)));
         Burst(r.pid);
       },
       cycle},
      {"a retry wait",
       [](Case& r) {
         r.extra = R"(,"retry_base_ms":300,"retry_max_ms":300)";
         r.server.Script({{.status = 503, .reason = "Service Unavailable"}});
       },
       [](Case& r, Process& p) {
         ASSERT_TRUE(p.WaitForStderr("event=agent_send_retry", seconds(30)));
         Burst(r.pid);
       },
       {"Starting agent", "Sending metrics every 5s", "event=agent_send_retry attempt=1",
        "event=agent_send_ok attempt=2", "Shutting down..."},
       2},
      {"the wait between cycles", [](Case&) {},
       [](Case& r, Process& p) {
         ASSERT_TRUE(p.WaitForStderr("event=agent_send_ok", seconds(30)));
         Burst(r.pid);
       },
       cycle},
      {"a one-shot delivery",
       [](Case& r) {
         r.flags = {"-once"};
         r.server.SetDefault({.delay = milliseconds(300)});
       },
       [](Case& r, Process&) {
         ASSERT_TRUE(r.server.WaitForRequests(1, seconds(30)));
         Burst(r.pid);
       },
       {"Running once...", "event=agent_send_ok attempt=1", "Done"}},
  };
  std::vector<std::thread> threads;
  for (const BurstStage& c : cases) threads.emplace_back([&c] { RunBurst(c); });
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace harrowlark
