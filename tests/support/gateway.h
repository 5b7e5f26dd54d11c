// harrowlark-receiver, the built gateway, run by a test on a free loopback
// port with a tokens file of its own, and the requests a test makes of it.
//
// What the gateway prints goes to files rather than pipes, so that a test
// that makes it log a line per refused connection never stalls it on a full
// pipe. Its tokens are registered as secrets (secrets.h): no output of the
// test may show them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/connection.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace harrowlark::testing {

struct NodeToken {
  std::string node;
  std::string token;
  std::string labels;  // the rest of its tokens-file line: "env=prod role=web"
};

// The nodes a Gateway knows unless told otherwise.
inline constexpr std::string_view kWebToken = "web-01-token-0123456789";
inline constexpr std::string_view kDbToken = "db-01-token-0123456789";
std::vector<NodeToken> DefaultNodes();  // web-01 with kWebToken, db-01 with kDbToken

// The present time in Unix seconds.
std::int64_t NowSeconds();

// A record as an agent posts it: node, ts and the readings given as JSON
// members, e.g. R"("cpu":12.5,"ram":40)".
std::string Record(std::string_view node, std::string_view readings,
                   std::int64_t ts = NowSeconds());

// Runs the gateway with args (nothing added) to its end, e.g. for a start-up
// that must fail; under launcher when one is given (see Gateway).
ProcessResult RunGateway(const std::vector<std::string>& args,
                         const std::vector<std::string>& launcher = {});

class Gateway {
 public:
  // Starts the gateway with --listen 127.0.0.1:0, then args, and waits for its
  // start-up line. Unless args name a token source (--token, --token-file,
  // --tokens), a --tokens file of nodes comes first, written with
  // tokens_mode. Unless args set --expected-every-sec, the expected fleet is
  // not written (--expected-every-sec 0), so that a store holds only what
  // the test posts. A gateway that does not start fails the test with what
  // it printed, and port() is then 0.
  // With a launcher (e.g. valgrind and its flags) the gateway runs under it,
  // and its start-up is given longer.
  explicit Gateway(std::vector<std::string> args = {},
                   std::vector<NodeToken> nodes = DefaultNodes(), mode_t tokens_mode = 0600,
                   std::vector<std::string> launcher = {});
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();  // kills it if it still runs

  bool started() const { return port_ != 0; }
  // The tokens file the launcher wrote, to change before a SIGHUP.
  std::string TokensFile() const { return dir_.File("tokens"); }
  int port() const { return port_; }
  // The fleet page's port, from its start-up line; 0 without one.
  int StatusPort() const;
  // For its pid and signals; what it prints is in Log(), not in the
  // process's capture.
  Process& process() { return *process_; }

  // One POST of body to the ingest path on a connection of its own, with a
  // bearer token; the whole response, "" when none came (within 30 s).
  std::string Post(std::string_view body, std::string_view token = kWebToken) const;
  int PostStatus(std::string_view body, std::string_view token = kWebToken) const;
  // The whole response to GET /metrics.
  std::string Metrics() const;
  // The value of one sample in /metrics, named as it appears there, e.g.
  // harrowlark_receiver_refusals_total{reason="ts"}; -1 when it is missing.
  double Metric(std::string_view sample) const;
  // Waits until Metric(sample) is value; false after limit.
  bool WaitForMetric(std::string_view sample, double value,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Its standard error so far.
  std::string Log() const;
  // Waits until its standard error holds text; false after limit or once it
  // has ended without.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit) const;
  // Its peak resident memory (VmHWM) in KiB, -1 once it has ended.
  long PeakMemoryKiB() const;
  // Whether it has ended (and not yet been reaped by Stop).
  bool Ended() const;

  // Sends sig and waits for it to end, killing it after limit; its exit
  // status, and what it printed on standard output and error.
  ProcessResult Stop(int sig = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same for a gateway already signalled.
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  // Sends request on a connection of its own; the response, or "".
  std::string Exchange(std::string_view request) const;

  TempDir dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  bool stopped_ = false;
};

// An agent of many nodes: POSTs with one token on one kept-alive
// connection, opened again when the gateway closed it. Not thread-safe.
class Poster {
 public:
  Poster(int port, std::string token) : port_(port), token_(std::move(token)) {}

  // The whole response to one POST, "" when none came (within 30 s).
  std::string Post(std::string_view body);
  // Its status, 0 when none came.
  int PostStatus(std::string_view body);

 private:
  int port_;
  std::string token_;
  std::optional<Connection> conn_;
};

}  // namespace harrowlark::testing
