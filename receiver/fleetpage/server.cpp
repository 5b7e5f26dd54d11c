#include "receiver/fleetpage/server.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/url/url.h"
#include "receiver/fleetpage/answer.h"
#include "receiver/fleetpage/http_head.h"
#include "receiver/fleetpage/page_render.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver {
namespace {

namespace fp = fleet_page;
using std::chrono::milliseconds;

}  // namespace

struct StatusServer::State {
  StatusSettings settings;
  base::Context ctx;  // cancelled on stop: ends the worker's queries
  std::unique_ptr<Pages> pages;
  std::shared_ptr<const fp::FetchStats> fetch_stats;

  event_base* base = nullptr;
  evconnlistener* listener = nullptr;
  base::Fd wake;      // written on stop
  base::Fd answered;  // written by the worker for each answer
  event* wake_ev = nullptr;
  event* answered_ev = nullptr;
  event* resume_ev = nullptr;  // takes connections again after a failed accept
  std::thread loop;
  std::thread worker;

  // Loop side.
  struct Conn {
    std::uint64_t id = 0;
    bufferevent* bev = nullptr;
    event* timer = nullptr;
    bool owed = false;         // a request is read and its answer not yet all written
    bool close_after = false;  // close once the answer is written
    bool started = false;      // some of the next request head has arrived
    State* state = nullptr;
  };
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t next_id = 0;

  // Between the threads.
  struct Job {
    std::uint64_t conn = 0;
    PageRequest request;
    bool close = false;
  };
  struct Done {
    std::uint64_t conn = 0;
    std::string bytes;
    bool close = false;
  };
  std::mutex mu;
  std::condition_variable jobs_cv;
  std::deque<Job> jobs;
  std::vector<Done> done;
  bool stopping = false;

  explicit State(base::Context c) : ctx(std::move(c)) {}
  ~State() {
    ctx.Cancel();  // a start that failed half way leaves the fleet's reader running
    pages.reset();
    for (auto& [id, c] : conns) Free(*c);
    if (listener != nullptr) evconnlistener_free(listener);
    if (wake_ev != nullptr) event_free(wake_ev);
    if (answered_ev != nullptr) event_free(answered_ev);
    if (resume_ev != nullptr) event_free(resume_ev);
    if (base != nullptr) event_base_free(base);
  }

  static void Free(Conn& c) {
    if (c.timer != nullptr) event_free(c.timer);
    if (c.bev != nullptr) bufferevent_free(c.bev);
  }

  void Close(std::uint64_t id) {
    const auto it = conns.find(id);
    if (it == conns.end()) return;
    Free(*it->second);
    conns.erase(it);
  }

  static void Arm(Conn& c, milliseconds limit) {
    const timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000),
                     .tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    evtimer_add(c.timer, &tv);
  }

  static void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
    auto* s = static_cast<State*>(arg);
    if (s->conns.size() >= s->settings.max_connections) {
      evutil_closesocket(fd);
      return;
    }
    auto c = std::make_unique<Conn>();
    c->id = ++s->next_id;
    c->state = s;
    c->bev = bufferevent_socket_new(s->base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (c->bev == nullptr) {
      evutil_closesocket(fd);
      return;
    }
    c->timer = evtimer_new(s->base, &State::OnTimer, c.get());
    if (c->timer == nullptr) {
      Free(*c);
      return;
    }
    // Reading stops once a whole head's worth is waiting unread: what a
    // connection holds of its reader's bytes stays under the head's bound.
    bufferevent_setwatermark(c->bev, EV_READ, 0, kMaxStatusHeadBytes + 1);
    bufferevent_setcb(c->bev, &State::OnRead, &State::OnWritten, &State::OnEvent, c.get());
    bufferevent_enable(c->bev, EV_READ);
    Arm(*c, s->settings.idle_timeout);
    s->conns.emplace(c->id, std::move(c));
  }

  // Out of descriptors, most likely: the listening socket stays readable, so
  // accepting again at once would spin; a pause lets connections close.
  static void OnAcceptError(evconnlistener* l, void* arg) {
    auto* s = static_cast<State*>(arg);
    evconnlistener_disable(l);
    const timeval pause{.tv_sec = 0, .tv_usec = 100'000};
    evtimer_add(s->resume_ev, &pause);
  }

  static void OnResume(evutil_socket_t, short, void* arg) {
    evconnlistener_enable(static_cast<State*>(arg)->listener);
  }

  static void OnTimer(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    c->state->Close(c->id);
  }

  static void OnEvent(bufferevent*, short what, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    if ((what & BEV_EVENT_EOF) != 0 && c->owed && (what & BEV_EVENT_ERROR) == 0) {
      // A reader that ends its side after its request still gets the answer.
      c->close_after = true;
    } else if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) {
      c->state->Close(c->id);
    }
  }

  static void OnRead(bufferevent*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    c->state->Read(*c);
  }

  // Takes the next request head once it is all in.
  void Read(Conn& c) {
    if (c.owed) return;
    evbuffer* in = bufferevent_get_input(c.bev);
    const std::size_t have = evbuffer_get_length(in);
    if (have == 0) return;
    if (!c.started) {
      c.started = true;
      Arm(c, settings.request_timeout);  // from the first byte, not renewed by later ones
    }
    const evbuffer_ptr end = evbuffer_search(in, "\r\n\r\n", 4, nullptr);
    if (end.pos < 0 || static_cast<std::size_t>(end.pos) + 4 > kMaxStatusHeadBytes) {
      if (have >= kMaxStatusHeadBytes) {
        Send(c,
             Serialize({431, fp::Format::kText,
                        fp::RenderProblem(
                            "a request head over " + std::to_string(kMaxStatusHeadBytes) + " bytes",
                            fp::Format::kText)},
                       false, true),
             true);
      }
      return;
    }
    std::string text(static_cast<std::size_t>(end.pos), '\0');
    evbuffer_remove(in, text.data(), text.size());
    evbuffer_drain(in, 4);
    Head h = ParseHead(text);
    c.started = false;
    c.owed = true;
    bufferevent_disable(c.bev, EV_READ);
    evtimer_del(c.timer);
    if (h.refused != 0) {
      const fp::Format format = fp::FormatFor(h.request.accept);
      const std::string why = h.refused == 405   ? "only GET"
                              : h.refused == 413 ? "a request with a body"
                              : h.refused == 505 ? "HTTP/1.1 only"
                                                 : "a malformed request";
      return Send(
          c, Serialize(PageAnswer{h.refused, format, fp::RenderProblem(why, format)}, false, true),
          true);
    }
    {
      const std::lock_guard lock(mu);
      jobs.push_back({c.id, std::move(h.request), h.close});
    }
    jobs_cv.notify_one();
  }

  void Send(Conn& c, const std::string& bytes, bool close) {
    c.owed = true;
    c.close_after = c.close_after || close;
    bufferevent_disable(c.bev, EV_READ);
    bufferevent_write(c.bev, bytes.data(), bytes.size());
    Arm(c, settings.write_timeout);  // the whole answer, however slowly it is taken
  }

  static void OnWritten(bufferevent*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    State* s = c->state;
    if (!c->owed) return;
    if (c->close_after) return s->Close(c->id);
    c->owed = false;
    s->Arm(*c, s->settings.idle_timeout);
    bufferevent_enable(c->bev, EV_READ);
    s->Read(*c);  // a pipelined request may be waiting already
  }

  static void OnAnswered(evutil_socket_t fd, short, void* arg) {
    auto* s = static_cast<State*>(arg);
    std::uint64_t n = 0;
    (void)!read(fd, &n, sizeof n);
    std::vector<Done> ready;
    {
      const std::lock_guard lock(s->mu);
      ready.swap(s->done);
    }
    for (Done& d : ready) {
      const auto it = s->conns.find(d.conn);
      if (it != s->conns.end()) s->Send(*it->second, d.bytes, d.close);
    }
  }

  static void OnWake(evutil_socket_t, short, void* arg) {
    event_base_loopbreak(static_cast<State*>(arg)->base);
  }

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      const PageAnswer a = pages->Respond(job.request);
      {
        const std::lock_guard lock(mu);
        done.push_back(
            {job.conn, Serialize(a, job.request.method == "HEAD", job.close), job.close});
      }
      const std::uint64_t one = 1;
      (void)!write(answered.get(), &one, sizeof one);
    }
  }
};

base::Result<std::unique_ptr<StatusServer>> StatusServer::Start(const StatusSettings& o) {
  auto ctx = base::Context::New();
  if (!ctx) return base::Fail(base::Error::Wrap("fleet page", ctx.error()));
  auto s = std::make_unique<State>(std::move(*ctx));
  s->settings = o;
  const auto timeout = base::Duration::Seconds(kQueryTimeoutSec);
  auto api = promql::Client::New(o.query_base, timeout, o.bearer_token, s->ctx);
  if (!api) return base::Fail(base::Error::Wrap("fleet page", api.error()));
  auto fleet_api =
      promql::Client::New(o.query_base, base::Duration::Seconds(o.fleet_query_timeout.count()),
                          o.bearer_token, s->ctx, o.max_answer_bytes);
  if (!fleet_api) return base::Fail(base::Error::Wrap("fleet page", fleet_api.error()));
  const std::string shown = url::Shown(o.query_base);
  auto cache =
      std::make_unique<fp::FleetCache>(std::move(*fleet_api), o.known,
                                       fp::CacheSettings{.period = o.refresh,
                                                         .silent_after = o.silent_after.count(),
                                                         .max_series = o.max_series,
                                                         .max_bytes = o.max_answer_bytes,
                                                         .shown = shown},
                                       s->ctx);
  s->fetch_stats = cache->stats();
  s->pages =
      std::make_unique<Pages>(std::move(*api), std::move(cache), shown, o.silent_after.count());
  s->base = event_base_new();
  s->wake = base::Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  s->answered = base::Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (s->base == nullptr || !s->wake.valid() || !s->answered.valid())
    return base::Fail("fleet page: cannot set up its loop");
  s->wake_ev = event_new(s->base, s->wake.get(), EV_READ, &State::OnWake, s.get());
  s->answered_ev =
      event_new(s->base, s->answered.get(), EV_READ | EV_PERSIST, &State::OnAnswered, s.get());
  s->resume_ev = evtimer_new(s->base, &State::OnResume, s.get());
  if (s->wake_ev == nullptr || s->answered_ev == nullptr || s->resume_ev == nullptr)
    return base::Fail("fleet page: cannot set up its loop");
  event_add(s->wake_ev, nullptr);
  event_add(s->answered_ev, nullptr);

  const std::string where = o.host + ":" + std::to_string(o.port);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(o.port);
  if (getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found) == 0 && found != nullptr) {
    s->listener =
        evconnlistener_new_bind(s->base, &State::OnAccept, s.get(),
                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE,
                                128, found->ai_addr, static_cast<int>(found->ai_addrlen));
  }
  if (found != nullptr) freeaddrinfo(found);
  if (s->listener == nullptr) {
    return base::Fail("--status-listen: cannot listen on " + where +
                      " (taken, or not an address of this host)");
  }
  evconnlistener_set_error_cb(s->listener, &State::OnAcceptError);
  s->loop = std::thread([st = s.get()] { event_base_dispatch(st->base); });
  s->worker = std::thread([st = s.get()] { st->Work(); });
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(s)));
}

StatusServer::StatusServer(std::unique_ptr<State> s) : state_(std::move(s)) {}

std::shared_ptr<const fleet_page::FetchStats> StatusServer::fetch_stats() const {
  return state_->fetch_stats;
}

StatusServer::~StatusServer() {
  // A query under way ends at once, its client polling the context; the
  // worker then finds the stop and takes no further request.
  state_->ctx.Cancel();
  {
    const std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->jobs_cv.notify_all();
  const std::uint64_t one = 1;
  (void)!write(state_->wake.get(), &one, sizeof one);
  state_->loop.join();
  state_->worker.join();
}

int StatusServer::port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const evutil_socket_t fd = evconnlistener_get_fd(state_->listener);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace harrowlark::receiver
