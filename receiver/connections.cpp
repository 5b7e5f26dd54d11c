#include "receiver/connections.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <sys/socket.h>

#include <chrono>
#include <string_view>

#include "internal/base/log.h"

namespace harrowlark::receiver {
namespace {

// What a connection reads ahead of the request evhttp is parsing: a whole
// head and body fit (evhttp leaves a body in the input until all of it is
// there), and no more.
constexpr std::size_t kMaxReadAhead = kMaxHeadBytes + kMaxBodyBytes;

// kWriting: the answer is in the output buffer, not yet all taken.
enum class Phase { kReading, kHandling, kWriting, kIdle };

}  // namespace

struct Connections::Conn {
  Connections* set;
  bufferevent* bev;
  event* timer = nullptr;
  evbuffer_cb_entry* on_input = nullptr;
  evbuffer_cb_entry* on_output = nullptr;
  Phase phase = Phase::kReading;
  int open = 0;             // requests handled, their answer not yet sent
  std::size_t arrived = 0;  // bytes of the request being read so far
  bool refuse = false;
  bool attached = false;

  void Arm(std::chrono::seconds d) {
    const timeval tv{static_cast<time_t>(d.count()), 0};
    evtimer_add(timer, &tv);
  }

  void Shut() {
    const int fd = bufferevent_getfd(bev);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);  // evhttp sees the end and frees it
  }

  // The first byte of a request starts its deadline.
  static void OnInput(evbuffer*, const evbuffer_cb_info* info, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    if (info->n_added == 0 || !Attach(*c)) return;
    c->arrived += info->n_added;
    if (c->phase == Phase::kIdle) {
      c->phase = Phase::kReading;
      c->Arm(c->set->o_.request_timeout);
    }
  }

  // Our answer going out starts its write bound: a client that does not
  // take it within the request timeout is closed. An answer written while
  // no request of ours is under way is evhttp's own refusal of a request it
  // could not take (413, 400): count it.
  static void OnOutput(evbuffer* buf, const evbuffer_cb_info* info, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    if (info->n_added == 0 || c->phase == Phase::kWriting) return;
    if (c->phase == Phase::kHandling) {
      c->phase = Phase::kWriting;
      c->Arm(c->set->o_.request_timeout);
      return;
    }
    if (info->orig_size != 0) return;
    char head[12];
    if (evbuffer_copyout(buf, head, sizeof head) != sizeof head) return;
    const std::string_view status(head + 9, 3);
    if (status.starts_with('1')) return;  // 100 Continue
    // libevent answers a head over its limit 400, like one it cannot parse.
    const bool too_large = status == "413" || c->arrived > kMaxHeadBytes;
    c->set->stats_.Refused(too_large ? Refusal::kTooLarge : Refusal::kMalformed);
  }

  static void OnClose(evhttp_connection*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Connections& set = *c->set;
    const int unanswered = c->open;
    evbuffer_remove_cb_entry(bufferevent_get_input(c->bev), c->on_input);
    evbuffer_remove_cb_entry(bufferevent_get_output(c->bev), c->on_output);
    event_free(c->timer);
    set.conns_.erase(c->bev);
    set.open_.fetch_sub(1);
    set.stats_.ConnectionClosed();
    delete c;
    if (!set.tearing_down_) set.owner_.Closed(unanswered);
  }

  static void OnComplete(evhttp_request*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    --c->open;
    // A pipelined request may be here already.
    c->arrived = evbuffer_get_length(bufferevent_get_input(c->bev));
    if (c->arrived > 0) {
      c->phase = Phase::kReading;
      c->Arm(c->set->o_.request_timeout);
    } else {
      c->phase = Phase::kIdle;
      c->Arm(c->set->o_.keep_alive);
    }
    c->set->owner_.AnswerSent();
  }
};

Connections::Connections(evhttp* http, const Options& options, Stats& stats, std::atomic<int>& open,
                         Owner& owner)
    : o_(options), stats_(stats), open_(open), owner_(owner) {
  evhttp_set_bevcb(http, &Connections::NewConnection, this);
}

// evhttp asks for each accepted connection's bufferevent: the one place a
// connection is seen before its first byte.
bufferevent* Connections::NewConnection(event_base* base, void* arg) {
  auto* self = static_cast<Connections*>(arg);
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) return nullptr;
  auto* c = new Conn{self, bev};
  c->timer = evtimer_new(base, &Connections::OnTimer, c);
  c->on_input = evbuffer_add_cb(bufferevent_get_input(bev), &Conn::OnInput, c);
  c->on_output = evbuffer_add_cb(bufferevent_get_output(bev), &Conn::OnOutput, c);
  // evhttp reads on while an answer is written, keeping whatever a client
  // pipelines behind it: the mark stops that once a whole request could be
  // waiting, so a client that never reads holds this much at most.
  bufferevent_setwatermark(bev, EV_READ, 0, kMaxReadAhead);
  self->conns_.emplace(bev, c);
  self->stats_.ConnectionOpened();
  c->refuse = self->open_.fetch_add(1) >= self->o_.max_connections || self->refuse_new_;
  // evhttp finishes setting the connection up after this returns; the
  // timer, made due at once, attaches to it then, before any I/O of the
  // connection is handled (which could free it, unseen).
  event_priority_set(c->timer, 0);
  event_active(c->timer, EV_TIMEOUT, 1);
  return bev;
}

// Follows the connection evhttp made around c's bufferevent: its close frees
// c. False when c is being refused (or cannot be followed), and is closing.
bool Connections::Attach(Conn& c) {
  if (c.attached) return !c.refuse;
  c.attached = true;
  // evhttp makes the connection its callbacks' argument.
  bufferevent_data_cb read_cb = nullptr;
  bufferevent_data_cb write_cb = nullptr;
  bufferevent_event_cb event_cb = nullptr;
  void* cb_arg = nullptr;
  bufferevent_getcb(c.bev, &read_cb, &write_cb, &event_cb, &cb_arg);
  auto* evcon = static_cast<evhttp_connection*>(cb_arg);
  if (evcon == nullptr || evhttp_connection_get_bufferevent(evcon) != c.bev) {
    base::Log().Print("harrowlark-receiver: cannot follow a connection, closing it");
    c.refuse = true;
    c.Shut();
    return false;
  }
  evhttp_connection_set_closecb(evcon, &Conn::OnClose, &c);
  if (c.refuse) {
    c.set->stats_.Refused(Refusal::kConnectionLimit);
    c.Shut();
    return false;
  }
  c.Arm(c.set->o_.request_timeout);
  return true;
}

void Connections::OnTimer(int, short, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  if (!c->attached) {
    Attach(*c);
    return;
  }
  if (c->phase == Phase::kHandling) return;
  if (c->phase == Phase::kReading) c->set->stats_.Refused(Refusal::kDeadline);
  if (c->phase == Phase::kWriting) c->set->stats_.Refused(Refusal::kUnread);
  c->Shut();
}

bool Connections::Handling(evhttp_request* req) {
  evhttp_connection* evcon = evhttp_request_get_connection(req);
  const auto it = conns_.find(evhttp_connection_get_bufferevent(evcon));
  if (it == conns_.end()) return false;
  Conn& c = *it->second;
  Attach(c);
  c.phase = Phase::kHandling;
  evtimer_del(c.timer);
  ++c.open;
  evhttp_request_set_on_complete_cb(req, &Conn::OnComplete, &c);
  return true;
}

}  // namespace harrowlark::receiver
