// A scripted HTTP/1.1 server on 127.0.0.1 for tests, on plain sockets.
//
// It listens on a free loopback port, records every request it reads
// (method, target, header fields, body, which connection it came on and when)
// and answers each one with the next reply of its script, then with the
// default reply once the script is used up. A reply can be delayed, or the
// connection closed without an answer, or its body made endless; it can also
// be raw bytes, or be dribbled out byte by byte.
// Connections are kept open between requests, so a test can see whether the
// client reuses them.
//
// It also serves as a proxy: a request in absolute form
// ("POST http://ingest.test/api/ingest HTTP/1.1") is recorded and answered
// like any other, and a CONNECT request is recorded and, once TunnelTo has
// named a port, turned into a tunnel to that port on 127.0.0.1 whatever host
// it names (there is no other peer in tests). A SOCKS5 client is served the
// same way: its request is recorded with method "SOCKS5" and the target
// "host:port" it asked for, and tunnelled likewise.
//
// Thread-safe: the server runs on its own threads, one per connection, and
// the test reads the records from its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/fd.h"

namespace harrowlark::testing {

struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line, e.g. "/api/ingest?x=1"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  std::chrono::steady_clock::time_point received;  // when the whole request was read

  // The value of the first field with this name (any letter case), or "".
  std::string Header(std::string_view name) const;
  // How many fields have this name (any letter case).
  int HeaderCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";  // the status line is "HTTP/1.1 <status> <reason>"
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
  std::chrono::milliseconds delay{0};  // waited after reading the request
  bool close = false;                  // close the connection without answering
  // Send the head (chunked, no Content-Length) and then a byte every 20 ms
  // until the client goes away or the server stops.
  bool endless_body = false;
  // When set, an interim head with this 1xx status ("HTTP/1.1 103 Early
  // Hints") goes out before the reply.
  int interim_status = 0;
  // When set, these bytes go out as they are in place of the reply above, and
  // the connection is closed after them: a broken or hostile answer.
  std::string raw;
  // When set, the answer goes out one byte at a time with this pause before
  // each byte after the first.
  std::chrono::milliseconds dribble{0};
};

class TestServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; throws on failure.
  TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  // Stops at once, also in the middle of a delay, and closes every connection.
  ~TestServer();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path = "/api/ingest") const;

  // Replies for the next requests, in order, after any still queued.
  void Script(std::vector<Reply> replies);
  // The reply once the script is used up (initially 200 OK, empty body).
  void SetDefault(Reply reply);
  // From now on each reply is what respond returns for the request, in place
  // of the script and the default: a store whose answers follow a schedule
  // or the request's content. Called on the request's connection thread,
  // one request at a time.
  void SetResponder(std::function<Reply(const RecordedRequest&)> respond);
  // Tunnels CONNECT and SOCKS5 requests to 127.0.0.1:port from now on.
  void TunnelTo(int port);

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests have been recorded; false after limit.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit);

 private:
  void Accept();
  void Serve(int fd, int connection);
  // Relays bytes between the client and a loopback port until either side
  // closes; pending holds what the client already sent beyond its request.
  void Tunnel(int fd, int port, std::string_view pending);
  // Serves a SOCKS5 client whose first bytes are in buf.
  void ServeSocks(int fd, int connection, std::string buf);
  // Waits up to timeout_ms for fd to become readable; false once stopping.
  bool WaitReadable(int fd, int timeout_ms) const;

  base::Fd listen_fd_;
  base::Fd stop_fd_;  // an eventfd, readable once the server stops
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::deque<Reply> script_;
  Reply default_reply_;
  std::function<Reply(const RecordedRequest&)> respond_;
  int tunnel_port_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A loopback port with nothing listening on it: connecting is refused. The
// port stays bound (but not listening) while the object lives, so no other
// program can take it in the meantime.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view path = "/api/ingest") const;

 private:
  base::Fd fd_;
  int port_ = 0;
};

}  // namespace harrowlark::testing
