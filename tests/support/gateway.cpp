/*
 * Starts the gateway as a child process with its output going to files, learns its port by polling
 * the log for the start-up line, and then talks to it over plain sockets. Log, metric and port
 * queries read those files or /metrics afresh on each call. Wait, or else the destructor, ends the
 * run and hands both outputs to the secrets check. Poster differs from Gateway::Post in keeping
 * its connection between requests.
 */
#include "tests/support/gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tests/support/secrets.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Far beyond any store timeout a test sets: a request unanswered this long
// is a gateway that hangs.
constexpr std::chrono::seconds kExchangeLimit{30};

constexpr std::string_view kListening = "harrowlark-receiver listening on http://127.0.0.1:";

// The whole of a small file, "" when it cannot be read.
std::string Slurp(const std::string& path) {
  // A file that cannot be opened leaves fd invalid, so the loop is skipped and the text stays
  // empty. A read error ends it with what was read so far.
  const base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[65536];
  ssize_t n;
  while (fd.valid() && (n = read(fd.get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// A file the child writes to, opened for it.
base::Fd OutputFile(const std::string& path) {
  return base::Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

}  // namespace

std::vector<NodeToken> DefaultNodes() {
  return {{"web-01", std::string(kWebToken)}, {"db-01", std::string(kDbToken)}};
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Record(std::string_view node, std::string_view readings, std::int64_t ts) {
  // The comma is added only when readings follow: no readings and ts 5 give
  // {"node":"web-01","ts":5}. Nothing is escaped, so node must need no JSON escaping.
  return R"({"node":")" + std::string(node) + R"(","ts":)" + std::to_string(ts) +
         (readings.empty() ? "" : ",") + std::string(readings) + "}";
}

Gateway::Gateway(std::vector<std::string> args, std::vector<NodeToken> nodes, mode_t tokens_mode,
                 std::vector<std::string> launcher) {
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {HARROWLARK_RECEIVER, "--listen", "127.0.0.1:0"});
  // Only these exact words count as a token source, each with its value as a separate argument.
  const bool own_tokens = std::ranges::any_of(args, [](const std::string& a) {
    return a == "--token" || a == "--token-file" || a == "--tokens";
  });
  if (!own_tokens) {
    std::string text;
    for (const NodeToken& n : nodes) {
      text += n.node + " " + n.token + (n.labels.empty() ? "" : " " + n.labels) + "\n";
      AddSecret(n.token);
    }
    const std::string tokens = dir_.Write("tokens", text);
    // Set by chmod so that the mode is exactly tokens_mode, which the umask could otherwise
    // narrow.
    chmod(tokens.c_str(), tokens_mode);
    argv.insert(argv.end(), {"--tokens", tokens});
  }
  if (std::ranges::none_of(args,
                           [](const std::string& a) { return a == "--expected-every-sec"; })) {
    argv.insert(argv.end(), {"--expected-every-sec", "0"});
  }
  // The caller's arguments come last, after the defaults added above.
  argv.insert(argv.end(), args.begin(), args.end());

  const base::Fd out = OutputFile(dir_.File("stdout"));
  const base::Fd err = OutputFile(dir_.File("stderr"));
  process_ = std::make_unique<Process>(argv, ProcessOptions{.out = out.get(), .err = err.get()});
  // The start-up line ends with what it writes to, in parentheses.
  const auto deadline = Clock::now() + std::chrono::seconds(launcher.empty() ? 10 : 120);
  for (;;) {
    const std::string log = Log();
    const std::size_t at = log.find(kListening);
    // Waiting for the end of the line keeps a half-written one from being parsed, which could cut
    // the port's digits short.
    if (at != std::string::npos && log.find(")\n", at) != std::string::npos) {
      port_ = std::atoi(log.c_str() + at + kListening.size());
      break;
    }
    if (Ended() || Clock::now() > deadline) {
      // Not fatal to the test by itself: the constructor returns with port_ still 0, which
      // started() reports.
      ADD_FAILURE() << "the gateway did not start: " << Log();
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

Gateway::~Gateway() {
  if (!stopped_) {
    // The process goes first, so that the files are complete when they are checked. After Wait
    // they have been checked already, and this is skipped.
    process_.reset();
    CheckCaptured("standard output of the gateway", Slurp(dir_.File("stdout")));
    CheckCaptured("standard error of the gateway", Log());
  }
}

std::string Gateway::Post(std::string_view body, std::string_view token) const {
  return Exchange("POST /api/ingest HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                  std::string(token) + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + std::string(body));
}

int Gateway::PostStatus(std::string_view body, std::string_view token) const {
  return StatusOf(Post(body, token));
}

std::string Gateway::Metrics() const {
  return Exchange("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string Gateway::Exchange(std::string_view request) const {
  Connection conn(port_);
  if (!conn.Send(request)) return "";
  return conn.ReadResponse(kExchangeLimit);
}

double Gateway::Metric(std::string_view sample) const {
  const std::string text = Metrics();
  // The newline and the blank pin the whole name at the start of a line, so neither a "# TYPE"
  // comment nor a longer name with the same beginning matches.
  const std::string key = "\n" + std::string(sample) + " ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

bool Gateway::WaitForMetric(std::string_view sample, double value, milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  // Compared exactly, which suits counters and other whole numbers. The limit is looked at only
  // after a reading, so even a limit of 0 gets one, and a slow response can overrun it.
  while (Metric(sample) != value) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

std::string Gateway::Log() const { return Slurp(dir_.File("stderr")); }

int Gateway::StatusPort() const {
  constexpr std::string_view kAt = "fleet page is at http://127.0.0.1:";
  // Its line follows the one started() waits for: on a slow build it may
  // not be written yet.
  WaitForLog(kAt, std::chrono::seconds(10));
  const std::string log = Log();
  const std::size_t at = log.find(kAt);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + kAt.size());
}

bool Gateway::WaitForLog(std::string_view text, milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    // Read once more, since the text may have been written between the first look and the
    // gateway's end.
    if (Ended() || Clock::now() > deadline) return Log().find(text) != std::string::npos;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

long Gateway::PeakMemoryKiB() const {
  const std::string status = Slurp("/proc/" + std::to_string(process_->pid()) + "/status");
  const std::size_t at = status.find("\nVmHWM:");
  // 7 is the length of "\nVmHWM:", and strtol skips the blanks before the number.
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 7, nullptr, 10);
}

bool Gateway::Ended() const {
  if (process_->pid() <= 0) return true;
  // The state follows the parenthesised name; a zombie has ended.
  const std::string stat = Slurp("/proc/" + std::to_string(process_->pid()) + "/stat");
  // The last parenthesis is sought because the name may hold some itself: in "12 (a) b) Z" the
  // state is two characters after the last one. An unreadable file gives no parenthesis and counts
  // as ended.
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z';
}

ProcessResult Gateway::Stop(int sig, milliseconds limit) {
  process_->Signal(sig);
  return Wait(limit);
}

ProcessResult Gateway::Wait(milliseconds limit) {
  ProcessResult r = process_->Wait(limit);
  // Tells the destructor that the output is checked here.
  stopped_ = true;
  r.out = Slurp(dir_.File("stdout"));
  r.err = Log();
  CheckCaptured("standard output of the gateway", r.out);
  CheckCaptured("standard error of the gateway", r.err);
  return r;
}

std::string Poster::Post(std::string_view body) {
  if (!conn_ || !conn_->connected()) conn_.emplace(port_);
  const std::string request =
      "POST /api/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  std::string response;
  if (conn_->Send(request)) response = conn_->ReadResponse(kExchangeLimit);
  // After a missing answer the connection cannot be reused: a late response would be read as that
  // of the next request. The failed POST is not sent again; the next call opens a new connection.
  if (response.empty() || HeaderOf(response, "Connection") == "close") conn_.reset();
  return response;
}

int Poster::PostStatus(std::string_view body) {
  const std::string response = Post(body);
  return response.empty() ? 0 : StatusOf(response);
}

ProcessResult RunGateway(const std::vector<std::string>& args,
                         const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.push_back(HARROWLARK_RECEIVER);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

}  // namespace harrowlark::testing
