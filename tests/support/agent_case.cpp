/*
 * Runs the agent on a configuration written just before launch, and lets a test act at the moment
 * a watched path is closed after reading. The callback runs on the watch's own thread, which
 * shares the atomic pid with Start; it reads -1 until the process exists.
 */
#include "tests/support/agent_case.h"

#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/agent_config.h"
#include "tests/support/agent_log.h"

namespace harrowlark::testing {

std::string CaseConfig(const std::string& url, const std::string& node, const std::string& token,
                       const std::string& extra) {
  return AgentConfig{
      .node_name = node, .server_url = url, .token = token, .interval_sec = 5, .extra = extra}
      .Json();
}

void CopyFixture(const std::string& to) {
  std::filesystem::copy(kCaseFixture, to, std::filesystem::copy_options::recursive);
}

OnClose::OnClose(const std::string& path, std::function<void()> fn)
    : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  // Registering the watch before the thread starts means a close right after construction is
  // queued, not missed.
  EXPECT_GE(inotify_add_watch(fd_.get(), path.c_str(), IN_CLOSE_NOWRITE), 0) << path;
  thread_ = std::thread([this, fn = std::move(fn)] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      // The 50 ms timeout bounds how long the destructor waits for stop_ to be noticed.
      if (poll(&p, 1, 50) == 1) {
        fn();
        return;
      }
    }
  });
}

OnClose::~OnClose() {
  stop_ = true;
  Join();
}

void OnClose::Join() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Process> Case::Start() {
  dir.Write("config.json", CaseConfig(server.URL(), "e2e-node", kCaseToken, extra));
  std::vector<std::string> argv = {HARROWLARK_BINARY, "-config", config()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  const ProcessOptions agent = AgentOptions(host_proc);
  // Only the environment fields are replaced, so whatever else the test put in io still applies.
  io.env_set = agent.env_set;
  io.env_unset = agent.env_unset;
  auto p = std::make_unique<Process>(argv, io);
  pid = p->pid();
  close_after_start.clear();
  return p;
}

}  // namespace harrowlark::testing
