// A long run in one process: the agent's run at a 1 ms interval, cycle after
// cycle, against a loopback server that mixes failures in (errors that are
// retried and that are not, closed connections, answers that never come),
// over a proc tree whose files come and go and break, with a mount point
// that always fails. Open descriptors and resident memory must stay flat.
//
// HARROWLARK_SOAK_CYCLES sets the number of cycles (2000 when unset);
// scripts/soak runs a long one. The figures are printed at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/fd.h"
#include "internal/config/config.h"
#include "tests/support/env.h"
#include "tests/support/secrets.h"
#include "tests/support/tempdir.h"

namespace harrowlark {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char kToken[] = "soak-token-0123456789abcdef";
constexpr const char kPassword[] = "soak-password-42";

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own
}

// A field of /proc/self/status in kB ("VmRSS", "RssAnon").
long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// An ingest server on 127.0.0.1 that keeps no record of what it serves, so
// that its own memory stays flat however long it runs. One thread; request
// n (from 1) is answered by the pattern in Answer.
class SoakServer {
 public:
  SoakServer() : stop_(eventfd(0, EFD_CLOEXEC)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SoakServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
    thread_.join();
    close(listen_);
    close(stop_);
  }

  std::string URL() const {
    return std::string("http://soak:") + kPassword + "@127.0.0.1:" + std::to_string(port_) +
           "/api/ingest";
  }
  std::uint64_t requests() const { return requests_; }
  std::uint64_t unauthorized() const { return unauthorized_; }

 private:
  enum class Answer { kOk, kOkThenClose, kUnavailable, kTooMany, kUnauthorized, kClose, kNever };
  static Answer AnswerFor(std::uint64_t n) {
    if (n % 97 == 13) return Answer::kNever;  // the client's time limit ends it
    if (n % 11 == 5) return Answer::kClose;
    if (n % 7 == 3) return Answer::kUnavailable;
    if (n % 13 == 7) return Answer::kUnauthorized;  // not retried: the cycle fails
    if (n % 17 == 9) return Answer::kTooMany;
    if (n % 5 == 0) return Answer::kOkThenClose;
    return Answer::kOk;
  }

  struct Conn {
    int fd;
    std::string in;
    bool silent = false;  // never answers again; the client gives up and closes
  };

  void Serve() {
    std::vector<Conn> conns;
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd});
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns[i - 2];
        char buf[65536];
        const ssize_t got = read(c.fd, buf, sizeof buf);
        if (got > 0) c.in.append(buf, static_cast<std::size_t>(got));
        if (got <= 0 || !Handle(c)) {
          close(c.fd);
          c.fd = -1;
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (const Conn& c : conns) close(c.fd);
  }

  // Answers every whole request in c.in; false to close the connection.
  bool Handle(Conn& c) {
    for (;;) {
      if (c.silent) {
        c.in.clear();
        return true;
      }
      const std::size_t head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) return true;
      std::string head = c.in.substr(0, head_end + 2);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::size_t length = 0;
      if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      if (c.in.size() < head_end + 4 + length) return true;
      std::string want = std::string("\r\nauthorization: bearer ") + kToken + "\r\n";
      std::transform(want.begin(), want.end(), want.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (head.find(want) == std::string::npos) ++unauthorized_;
      c.in.erase(0, head_end + 4 + length);
      const char* reply = nullptr;
      bool keep = true;
      switch (AnswerFor(++requests_)) {
        case Answer::kNever:
          c.silent = true;
          continue;
        case Answer::kClose:
          return false;
        case Answer::kOk:
          reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          break;
        case Answer::kOkThenClose:
          reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          keep = false;
          break;
        case Answer::kUnavailable:
          reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy";
          break;
        case Answer::kTooMany:
          reply = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n";
          break;
        case Answer::kUnauthorized:
          reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
          break;
      }
      if (send(c.fd, reply, std::strlen(reply), MSG_NOSIGNAL) < 0 || !keep) return false;
    }
  }

  int stop_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> unauthorized_{0};
  std::thread thread_;
};

// Makes meminfo and net/dev come and go, and meminfo turn malformed, every
// couple of milliseconds, by linking prepared files in and out.
class Churn {
 public:
  explicit Churn(const std::string& proc) {
    thread_ = std::thread([this, proc] {
      const std::string meminfo = proc + "/meminfo", netdev = proc + "/net/dev";
      for (int step = 0; !stop_; ++step) {
        fs::remove(meminfo);
        if (step % 4 == 0) fs::create_hard_link(proc + "/meminfo.good", meminfo);
        if (step % 4 == 2) fs::create_hard_link(proc + "/meminfo.bad", meminfo);
        fs::remove(netdev);
        if (step % 3 != 0) fs::create_hard_link(proc + "/net/dev.good", netdev);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Churn() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sample {
  std::uint64_t cycles;
  int fds;
  long rss_kb;
  long anon_kb;
};

// Reads what the agent writes to standard output and error (both sent into
// one pipe), counts its cycles by their closing lines, and takes a sample of
// descriptors and memory every `every` cycles. Once `stop_after` cycles have
// ended it sends SIGTERM to the agent's thread. Keeps no text.
class Watcher {
 public:
  Watcher(int fd, std::uint64_t stop_after, std::uint64_t every, pthread_t agent)
      : fd_(fd), stop_after_(stop_after), every_(every), agent_(agent) {
    thread_ = std::thread([this] { Read(); });
  }
  void Join() { thread_.join(); }

  std::uint64_t ok = 0, failed = 0, warnings = 0;
  std::vector<Sample> samples;
  std::string leak;  // the first line that showed a secret

 private:
  void Read() {
    std::string pending;
    char buf[65536];
    for (ssize_t got; (got = read(fd_, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
    }
  }

  void Line(std::string_view line) {
    if (leak.empty() && testing::FindSecret(line)) leak = line;
    if (line.starts_with("Warning: ")) ++warnings;
    const bool done_ok = line.find(" event=agent_send_ok ") != std::string_view::npos;
    const bool done_failed = line.find(" Error: send metrics: ") != std::string_view::npos;
    if (!done_ok && !done_failed) return;
    ++(done_ok ? ok : failed);
    const std::uint64_t cycles = ok + failed;
    if (cycles % every_ == 0) {
      samples.push_back({cycles, OpenDescriptors(), StatusKB("VmRSS"), StatusKB("RssAnon")});
    }
    if (cycles == stop_after_) pthread_kill(agent_, SIGTERM);
  }

  int fd_;
  std::uint64_t stop_after_, every_;
  pthread_t agent_;
  std::thread thread_;
};

TEST(SoakTest, DescriptorsAndMemoryStayFlat) {
  const char* env = std::getenv("HARROWLARK_SOAK_CYCLES");
  const std::uint64_t cycles = env != nullptr ? std::stoull(env) : 2000;
  ASSERT_GE(cycles, 100u);
  const int fds_before = OpenDescriptors();

  testing::TempDir dir;
  const std::string proc = dir.File("proc");
  fs::copy(HARROWLARK_SOURCE_DIR "/testdata/agent/proc", proc, fs::copy_options::recursive);
  fs::rename(proc + "/meminfo", proc + "/meminfo.good");
  dir.Write("proc/meminfo.bad", "MemTotal: lots\n");
  fs::rename(proc + "/net/dev", proc + "/net/dev.good");
  testing::ScopedEnv host_proc("HOST_PROC", proc);

  std::uint64_t requests = 0, unauthorized = 0;
  std::unique_ptr<Watcher> watcher;
  const auto started = Clock::now();
  {
    SoakServer server;
    const std::string json =
        R"({"node_name":"soak-node","server_url":")" + server.URL() + R"(","token":")" + kToken +
        R"(","collect_memory":true,"collect_disk":true,"collect_network":true,)"
        R"("disk_mount_points":["/",")" +
        dir.File("no-such-mount") + R"("]})";
    testing::AddSecretsFromConfig(json);
    auto parsed = config::Parse(json);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    // Shorter than a configuration file may say, so that failures cost
    // milliseconds, not seconds.
    parsed->RetryMaxAttempts = 3;
    parsed->RetryBaseMs = 1;
    parsed->RetryMaxMs = 2;
    parsed->RetryJitterMs = 1;
    parsed->Timeout = base::Duration::Milliseconds(50);
    const auto cfg = std::make_shared<const config::Config>(std::move(*parsed));

    Churn churn(proc);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    base::Fd read_end(out[0]), write_end(out[1]);
    watcher = std::make_unique<Watcher>(read_end.get(), cycles,
                                        std::max<std::uint64_t>(cycles / 20, 1), pthread_self());
    int status = -1;
    {
      base::Logger log(write_end.get());
      base::LineWriter warnings(write_end.get());
      status = agent::Run(cfg, /*once=*/false, base::Duration::Milliseconds(1), log, warnings);
    }
    write_end.reset();  // the pipe's last write end goes: the watcher ends
    watcher->Join();
    EXPECT_EQ(status, 0);
    requests = server.requests();
    unauthorized = server.unauthorized();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const Watcher& w = *watcher;
  const int fds_after = OpenDescriptors();

  if (!w.leak.empty()) testing::CheckCaptured("the soak's log", w.leak);
  EXPECT_GE(w.ok + w.failed, cycles);
  EXPECT_GT(w.failed, 0u);
  EXPECT_GT(w.warnings, 0u);
  EXPECT_EQ(unauthorized, 0u);
  // Every descriptor the run opened is closed again.
  EXPECT_EQ(fds_after, fds_before);
  // Flat while running: no more open in the second half than in the first
  // (after the first sample), but for a connection or two in flight.
  ASSERT_GE(w.samples.size(), 10u);
  const std::size_t half = w.samples.size() / 2;
  const auto max_fds = [&](std::size_t from, std::size_t to) {
    int m = 0;
    for (std::size_t i = from; i < to; ++i) m = std::max(m, w.samples[i].fds);
    return m;
  };
  EXPECT_LE(max_fds(half, w.samples.size()), max_fds(1, half) + 2);
  const Sample& first = w.samples[1];
  const Sample& last = w.samples.back();
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back for a while, so its resident
  // size grows on its own; its leak check covers that build instead.
  EXPECT_LE(last.anon_kb - first.anon_kb, 512)
      << "anonymous memory grew from " << first.anon_kb << " to " << last.anon_kb << " kB";
#endif
  std::printf(
      "soak: %llu cycles (%llu delivered, %llu failed, %llu warnings), %llu requests, %.1f s\n"
      "soak: open descriptors %d at cycle %llu, %d at cycle %llu (%d before the run, %d after)\n"
      "soak: VmRSS %ld kB -> %ld kB, RssAnon %ld kB -> %ld kB (cycle %llu -> %llu)\n",
      static_cast<unsigned long long>(w.ok + w.failed), static_cast<unsigned long long>(w.ok),
      static_cast<unsigned long long>(w.failed), static_cast<unsigned long long>(w.warnings),
      static_cast<unsigned long long>(requests), seconds, first.fds,
      static_cast<unsigned long long>(first.cycles), last.fds,
      static_cast<unsigned long long>(last.cycles), fds_before, fds_after, first.rss_kb,
      last.rss_kb, first.anon_kb, last.anon_kb, static_cast<unsigned long long>(first.cycles),
      static_cast<unsigned long long>(last.cycles));
}

}  // namespace
}  // namespace harrowlark
