// A client's TCP connection to a loopback port, byte by byte, for the
// requests no HTTP client would send: heads that never end, bodies that lie
// about their length, connections that are opened and then left idle.
//
// Nothing here blocks past the limit it is given, so a server that neither
// answers nor closes fails the test instead of hanging it. Not thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/fd.h"

namespace harrowlark::testing {

class Connection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether that worked and
  // error() why not (ECONNREFUSED once nothing listens).
  explicit Connection(int port);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  bool connected() const { return fd_.valid(); }
  int error() const { return error_; }

  // Sends all of data. False at the first error (the peer closed or reset
  // the connection; error() says which) or when the peer has taken nothing
  // for limit.
  bool Send(std::string_view data, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Reads one response: its head and, with a Content-Length, its body. It is
  // taken from what has arrived, so that a second call reads the next one.
  // "" when none came whole within limit (or the peer closed before).
  std::string ReadResponse(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Reads until the peer closes the connection (an end of file or a reset)
  // or limit passes; whether it closed. What arrived is kept in pending().
  bool WaitClosed(std::chrono::milliseconds limit);

  // Waits, reading nothing, until the peer ends the connection (its end or
  // a reset is seen) or limit passes; whether it ended. For a client that
  // must look like one that never reads.
  bool WaitHangUp(std::chrono::milliseconds limit);

  // Whether the peer has closed, from what is there to read right now.
  bool PeerClosed() { return WaitClosed(std::chrono::milliseconds(0)); }

  // Bytes received and not yet taken by ReadResponse.
  const std::string& pending() const { return pending_; }

  // Closes our end.
  void Close() { fd_.reset(); }

 private:
  // Reads what arrives within timeout_ms into pending_; false once the peer
  // has closed.
  bool ReadSome(int timeout_ms);

  base::Fd fd_;
  std::string pending_;
  bool peer_closed_ = false;
  int error_ = 0;
};

// The value of a response's first header field with this name (any letter
// case), "" when it has none.
std::string HeaderOf(std::string_view response, std::string_view name);

// A response's body: what follows its head.
std::string_view BodyOf(std::string_view response);

}  // namespace harrowlark::testing
