// The gateway's listening sockets: one per loop on the one address
// (SO_REUSEPORT), each handed to its loop's evhttp, and what a loop does when
// an accept fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"

struct event;
struct event_base;
struct evhttp;
struct evhttp_bound_socket;
struct evconnlistener;

namespace harrowlark::receiver {

// A listening socket on host:port that other loops' sockets share.
base::Result<base::Fd> Listen(const std::string& host, int port);

// The port a socket is bound to, -1 when it cannot be read.
int PortOf(int fd);

// Fails when anything else listens on host:port, which SO_REUSEPORT alone
// would let us share unnoticed (a second gateway taking half of the agents).
base::Result<void> CheckFree(const std::string& host, int port);

// A loop's listening socket in its evhttp. A failed accept (out of
// descriptors, most often) leaves the connection waiting in the queue, and
// the listener would try it again at once, and again: accepting pauses for
// kAcceptPause instead, and the failure is logged at most every
// kAcceptLogEvery.
//
// Thread rule: New on any thread; the rest on the loop's thread, once it
// has called BindToThread.
class Acceptor {
 public:
  static constexpr std::chrono::milliseconds kAcceptPause{250};
  static constexpr std::chrono::seconds kAcceptLogEvery{10};

  // Hands fd to http (which closes it from then on); nullptr when that
  // fails.
  static std::unique_ptr<Acceptor> New(event_base* base, evhttp* http, base::Fd fd);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor();

  // The listener's callbacks carry evhttp's argument, not ours, and each
  // loop runs on a thread of its own: call this on the loop's thread before
  // it runs.
  void BindToThread() { current_ = this; }
  // Closes the listening socket: nothing more is accepted.
  void Close();

 private:
  Acceptor(evhttp* http, evhttp_bound_socket* bound) : http_(http), bound_(bound) {}
  static void OnError(evconnlistener* listener, void*);
  static void OnResume(int, short, void* arg);

  static thread_local Acceptor* current_;
  evhttp* http_;
  evhttp_bound_socket* bound_;  // nullptr once closed
  event* resume_ev_ = nullptr;
  int errors_ = 0;  // since the last line logged
  std::optional<std::chrono::steady_clock::time_point> logged_;
};

}  // namespace harrowlark::receiver
