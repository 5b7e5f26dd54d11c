// One loop's client connections, from their accept to their close, and the
// bounds each is held to before its token is read:
//   - the number open across the loops (--max-connections; one more is
//     closed at once),
//   - the time from a request's first byte to its last (--request-timeout-sec),
//   - the time an answer may wait to be taken by the client (the same),
//   - the idle time between requests (--keep-alive-sec),
//   - what is read ahead of the request being parsed: a whole head and body,
//     and no more while an answer is owed or unsent.
// Each is counted under its refusal in Stats when it closes a connection.
//
// Thread rule: the loop's thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <unordered_map>

#include "receiver/options.h"
#include "receiver/stats.h"

struct bufferevent;
struct event_base;
struct evhttp;
struct evhttp_request;

namespace harrowlark::receiver {

class Connections {
 public:
  // What the loop hears of its connections' answers.
  class Owner {
   public:
    virtual ~Owner() = default;
    // An answer owed has been sent whole.
    virtual void AnswerSent() = 0;
    // A connection closed with this many answers owed, never to be sent.
    virtual void Closed(int unanswered) = 0;
  };

  // Follows every connection http accepts; open counts the connections of
  // all loops.
  Connections(evhttp* http, const Options& options, Stats& stats, std::atomic<int>& open,
              Owner& owner);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // req's connection now owes an answer: its deadlines wait until the
  // answer goes out. False for a connection not followed (none should be).
  bool Handling(evhttp_request* req);
  // Closes every new connection at once from now on.
  void RefuseNew() { refuse_new_ = true; }
  // Before evhttp frees the connections left: their closes no longer reach
  // the owner, which is being torn down.
  void TearDown() { tearing_down_ = true; }

 private:
  struct Conn;
  static bufferevent* NewConnection(event_base* base, void* arg);
  static bool Attach(Conn& c);
  static void OnTimer(int, short, void* arg);

  const Options& o_;
  Stats& stats_;
  std::atomic<int>& open_;
  Owner& owner_;
  std::unordered_map<bufferevent*, Conn*> conns_;
  bool refuse_new_ = false;
  bool tearing_down_ = false;
};

}  // namespace harrowlark::receiver
