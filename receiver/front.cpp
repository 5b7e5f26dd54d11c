#include "receiver/front.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "receiver/store/writer.h"

namespace harrowlark::receiver {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// A socket bound to host:port. With share, SO_REUSEPORT lets every loop
// have a listening socket, and its own accept queue, on the one address.
base::Result<base::Fd> Bind(const std::string& host, int port, bool share) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    return base::Fail("cannot listen on " + where + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  base::Fd fd(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno("socket", errno));
  int yes = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (share) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return base::Fail(base::Error::FromErrno("cannot listen on " + where, errno));
  }
  return fd;
}

base::Result<base::Fd> Listen(const std::string& host, int port) {
  auto fd = Bind(host, port, /*share=*/true);
  if (fd && listen(fd->get(), SOMAXCONN) != 0) {
    return base::Fail(
        base::Error::FromErrno("cannot listen on " + host + ":" + std::to_string(port), errno));
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A probe without SO_REUSEPORT: fails when anything else listens on the
// address, which SO_REUSEPORT alone would let us share unnoticed (a second
// gateway taking half of the agents).
base::Result<void> CheckFree(const std::string& host, int port) {
  if (port == 0) return {};
  auto probe = Bind(host, port, /*share=*/false);
  if (!probe) return base::Fail(probe.error());
  return {};
}

std::string_view Header(evkeyvalq* headers, const char* name) {
  const char* v = evhttp_find_header(headers, name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

std::mutex stdout_mu;

// What a connection reads ahead of the request evhttp is parsing: a whole
// head and body fit (evhttp leaves a body in the input until all of it is
// there), and no more.
constexpr std::size_t kMaxReadAhead = kMaxHeadBytes + kMaxBodyBytes;

// A failed accept (out of descriptors, most often) leaves the connection
// waiting in the queue, and the listener would try it again at once, and
// again: accepting pauses this long instead, and says so at most this often.
constexpr std::chrono::milliseconds kAcceptPause{250};
constexpr std::chrono::seconds kAcceptLogEvery{10};

}  // namespace

// One event loop on a thread of its own; see front.h.
class Front::Loop {
 public:
  Loop(Front& front, base::Fd listener, std::unique_ptr<Store> store)
      : front_(front), o_(front.options_), listener_(std::move(listener)) {
    // The change list folds the read and write interest a request turns on
    // and off within one pass into one epoll_ctl: about a tenth less CPU per
    // record, measured with bench/ingest.
    event_config* config = event_config_new();
    if (config != nullptr) {
      event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
      base_ = event_base_new_with_config(config);
      event_config_free(config);
    }
    // Two priorities: a new connection's attach (0) runs before any of the
    // I/O (1) that could end the connection.
    if (base_ == nullptr || event_base_priority_init(base_, 2) != 0) return;
    http_ = evhttp_new(base_);
    wake_fd_ = base::Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (http_ == nullptr || !wake_fd_.valid()) return;
    wake_ev_ = event_new(base_, wake_fd_.get(), EV_READ | EV_PERSIST, &Loop::OnWake, this);
    cut_ev_ = event_new(base_, -1, 0, &Loop::OnCut, this);
    stop_ev_ = evtimer_new(base_, &Loop::OnStopDeadline, this);
    resume_ev_ = evtimer_new(base_, &Loop::OnResumeAccepting, this);
    if (wake_ev_ == nullptr || cut_ev_ == nullptr || stop_ev_ == nullptr || resume_ev_ == nullptr) {
      return;
    }
    event_add(wake_ev_, nullptr);
    // Nothing is accepted before the loop runs.
    bound_ = evhttp_accept_socket_with_handle(http_, listener_.get());
    if (bound_ != nullptr) {
      listener_.release();  // evhttp closes it from now on
      evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(bound_), &Loop::OnAcceptError);
    }
    evhttp_set_max_headers_size(http_, static_cast<ev_ssize_t>(kMaxHeadBytes));
    evhttp_set_max_body_size(http_, static_cast<ev_ssize_t>(kMaxBodyBytes));
    // Every method reaches OnRequest, which answers 405 itself and counts it.
    evhttp_set_allowed_methods(http_, 0xffff);
    // libevent's own timeout holds each read and write; the deadlines that
    // matter (a whole request, an idle connection) are the Conn's timer.
    evhttp_set_timeout(http_, static_cast<int>(o_.keep_alive.count()));
    evhttp_set_bevcb(http_, &Loop::NewConnection, this);
    evhttp_set_gencb(http_, &Loop::OnRequest, this);
    if (store != nullptr) {
      writer_ = std::make_unique<StoreWriter>(std::move(store), front_.ctx_, front_.stats_.store(),
                                              [this] { Wake(); });
    }
  }

  // REQUIRES: every loop's thread has ended.
  ~Loop() {
    if (writer_) writer_->Close();
    // Frees every connection left, which calls OnClose for each: as a
    // teardown, which reaches neither the Front nor the other loops, some of
    // them freed already.
    tearing_down_ = true;
    if (http_ != nullptr) evhttp_free(http_);
    for (event* e : {wake_ev_, cut_ev_, stop_ev_, resume_ev_}) {
      if (e != nullptr) event_free(e);
    }
    if (base_ != nullptr) event_base_free(base_);
  }

  bool ok() const { return bound_ != nullptr; }

  void Start() {
    thread_ = std::thread([this] {
      current_ = this;
      event_base_dispatch(base_);
    });
  }

  void RequestStop() {
    stop_requested_.store(true);
    Wake();
  }

  // Every loop has drained: end.
  void RequestFinish() {
    finish_requested_.store(true);
    Wake();
  }

  // Joins the thread; adds what the stop left undone to out.
  void Join(StopReport& out) {
    if (thread_.joinable()) thread_.join();
    out.unstored += unstored_;
    out.unanswered += static_cast<std::size_t>(open_ > 0 ? open_ : 0);
  }

 private:
  // kWriting: the answer is in the output buffer, not yet all taken.
  enum class Phase { kReading, kHandling, kWriting, kIdle };
  // One client connection, from its accept to its close.
  struct Conn {
    Loop* loop;
    bufferevent* bev;
    event* timer = nullptr;
    evbuffer_cb_entry* on_input = nullptr;
    evbuffer_cb_entry* on_output = nullptr;
    Phase phase = Phase::kReading;
    int open = 0;             // requests handled, their answer not yet sent
    std::size_t arrived = 0;  // bytes of the request being read so far
    bool refuse = false;
    bool attached = false;
  };

  void Wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_.get(), &one, sizeof one);
  }

  void Arm(Conn& c, std::chrono::seconds d) {
    const timeval tv = ToTimeval(d);
    evtimer_add(c.timer, &tv);
  }

  // evhttp asks for each accepted connection's bufferevent: the one place a
  // connection is seen before its first byte.
  static bufferevent* NewConnection(event_base* base, void* arg) {
    auto* self = static_cast<Loop*>(arg);
    bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) return nullptr;
    auto* c = new Conn{self, bev};
    c->timer = evtimer_new(base, &Loop::OnTimer, c);
    c->on_input = evbuffer_add_cb(bufferevent_get_input(bev), &Loop::OnInput, c);
    c->on_output = evbuffer_add_cb(bufferevent_get_output(bev), &Loop::OnOutput, c);
    // evhttp reads on while an answer is written, keeping whatever a client
    // pipelines behind it: the mark stops that once a whole request could
    // be waiting, so a client that never reads holds this much at most.
    bufferevent_setwatermark(bev, EV_READ, 0, kMaxReadAhead);
    self->conns_.emplace(bev, c);
    self->front_.stats_.ConnectionOpened();
    c->refuse =
        self->front_.connections_.fetch_add(1) >= self->o_.max_connections || self->stopping_;
    // evhttp finishes setting the connection up after this returns; the
    // timer, made due at once, attaches to it then, before any I/O of the
    // connection is handled (which could free it, unseen).
    event_priority_set(c->timer, 0);
    event_active(c->timer, EV_TIMEOUT, 1);
    return bev;
  }

  // The listener's callbacks carry evhttp's argument, not ours; each loop
  // runs on a thread of its own.
  static thread_local Loop* current_;

  static void OnAcceptError(evconnlistener* listener, void*) {
    const int err = EVUTIL_SOCKET_ERROR();
    Loop* self = current_;
    if (self == nullptr) return;
    evconnlistener_disable(listener);
    const timeval tv = ToTimeval(kAcceptPause);
    evtimer_add(self->resume_ev_, &tv);
    ++self->accept_errors_;
    const auto now = std::chrono::steady_clock::now();
    if (self->accept_logged_ && now - *self->accept_logged_ < kAcceptLogEvery) return;
    const int failed = self->accept_errors_;
    base::Log().Print(
        "harrowlark-receiver: " + base::Error::FromErrno("accept", err).Text() +
        ": pausing accepts for " + std::to_string(kAcceptPause.count()) + " ms at a time" +
        (failed > 1 ? " (" + std::to_string(failed) + " failures since the last line)" : ""));
    self->accept_logged_ = now;
    self->accept_errors_ = 0;
  }

  static void OnResumeAccepting(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Loop*>(arg);
    // Not once the stop has closed the listener.
    if (self->bound_ != nullptr) {
      evconnlistener_enable(evhttp_bound_socket_get_listener(self->bound_));
    }
  }

  static void Shut(Conn& c) {
    const int fd = bufferevent_getfd(c.bev);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);  // evhttp sees the end and frees it
  }

  // Follows the connection evhttp made around c's bufferevent: its close
  // frees c. False when c is being refused (or cannot be followed), and is
  // closing.
  static bool Attach(Conn& c) {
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
      Shut(c);
      return false;
    }
    evhttp_connection_set_closecb(evcon, &Loop::OnClose, &c);
    if (c.refuse) {
      c.loop->front_.stats_.Refused(Refusal::kConnectionLimit);
      Shut(c);
      return false;
    }
    c.loop->Arm(c, c.loop->o_.request_timeout);
    return true;
  }

  static void OnTimer(evutil_socket_t, short, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    if (!c->attached) {
      Attach(*c);
      return;
    }
    if (c->phase == Phase::kHandling) return;
    if (c->phase == Phase::kReading) c->loop->front_.stats_.Refused(Refusal::kDeadline);
    if (c->phase == Phase::kWriting) c->loop->front_.stats_.Refused(Refusal::kUnread);
    Shut(*c);
  }

  // The first byte of a request starts its deadline.
  static void OnInput(evbuffer*, const evbuffer_cb_info* info, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    if (info->n_added == 0 || !Attach(*c)) return;
    c->arrived += info->n_added;
    if (c->phase == Phase::kIdle) {
      c->phase = Phase::kReading;
      c->loop->Arm(*c, c->loop->o_.request_timeout);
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
      c->loop->Arm(*c, c->loop->o_.request_timeout);
      return;
    }
    if (info->orig_size != 0) return;
    char head[12];
    if (evbuffer_copyout(buf, head, sizeof head) != sizeof head) return;
    const std::string_view status(head + 9, 3);
    if (status.starts_with('1')) return;  // 100 Continue
    // libevent answers a head over its limit 400, like one it cannot parse.
    const bool too_large = status == "413" || c->arrived > kMaxHeadBytes;
    c->loop->front_.stats_.Refused(too_large ? Refusal::kTooLarge : Refusal::kMalformed);
  }

  static void OnClose(evhttp_connection*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Loop& self = *c->loop;
    self.open_ -= c->open;
    evbuffer_remove_cb_entry(bufferevent_get_input(c->bev), c->on_input);
    evbuffer_remove_cb_entry(bufferevent_get_output(c->bev), c->on_output);
    event_free(c->timer);
    self.conns_.erase(c->bev);
    self.front_.connections_.fetch_sub(1);
    self.front_.stats_.ConnectionClosed();
    delete c;
    if (!self.tearing_down_) self.MaybeFinish();
  }

  static void OnComplete(evhttp_request*, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Loop& self = *c->loop;
    --c->open;
    --self.open_;
    // A pipelined request may be here already.
    c->arrived = evbuffer_get_length(bufferevent_get_input(c->bev));
    if (c->arrived > 0) {
      c->phase = Phase::kReading;
      self.Arm(*c, self.o_.request_timeout);
    } else {
      c->phase = Phase::kIdle;
      self.Arm(*c, self.o_.keep_alive);
    }
    self.MaybeFinish();
  }

  static constexpr const char* kText = "text/plain; charset=utf-8";

  void Reply(evhttp_request* req, int status, std::string_view body, bool retry_after = false,
             const char* content_type = kText) {
    evkeyvalq* out = evhttp_request_get_output_headers(req);
    evhttp_add_header(out, "Content-Type", content_type);
    if (retry_after) evhttp_add_header(out, "Retry-After", "1");
    if (stopping_) evhttp_add_header(out, "Connection", "close");
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, body.data(), body.size());
    evhttp_send_reply(req, status, nullptr, buf);
    evbuffer_free(buf);
  }

  void Refuse(evhttp_request* req, int status, Refusal why, std::string_view reason) {
    front_.stats_.Refused(why);
    Reply(req, status, std::string(reason) + "\n", status == 429 || status == 503);
  }

  static void OnRequest(evhttp_request* req, void* arg) {
    auto* self = static_cast<Loop*>(arg);
    evhttp_connection* evcon = evhttp_request_get_connection(req);
    const auto it = self->conns_.find(evhttp_connection_get_bufferevent(evcon));
    if (it != self->conns_.end()) {
      Conn& c = *it->second;
      Attach(c);
      c.phase = Phase::kHandling;
      evtimer_del(c.timer);
      ++c.open;
      ++self->open_;
      evhttp_request_set_on_complete_cb(req, &Loop::OnComplete, &c);
    }
    self->Handle(req);
  }

  void Handle(evhttp_request* req) {
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* p = uri == nullptr ? nullptr : evhttp_uri_get_path(uri);
    const std::string_view path = p == nullptr ? std::string_view() : p;
    const evhttp_cmd_type method = evhttp_request_get_command(req);
    if (stopping_) {
      return Refuse(req, 503, Refusal::kStopping, "the gateway is stopping");
    }
    if (path == "/metrics") {
      if (method != EVHTTP_REQ_GET) return Refuse(req, 405, Refusal::kMethod, "GET only");
      return Reply(req, 200, front_.stats_.Prometheus(front_.queued_.load()), false,
                   "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path != o_.path) return Refuse(req, 404, Refusal::kPath, "no such path");
    if (method != EVHTTP_REQ_POST) {
      evhttp_add_header(evhttp_request_get_output_headers(req), "Allow", "POST");
      return Refuse(req, 405, Refusal::kMethod, "POST only");
    }
    Ingested(req);
  }

  void Ingested(evhttp_request* req) {
    evkeyvalq* headers = evhttp_request_get_input_headers(req);
    evbuffer* in = evhttp_request_get_input_buffer(req);
    const std::size_t size = evbuffer_get_length(in);
    const auto* data = reinterpret_cast<const char*>(evbuffer_pullup(in, -1));
    const std::string_view te = Header(headers, "Transfer-Encoding");
    IngestRequest r{
        .authorization = Header(headers, "Authorization"),
        .content_encoding = Header(headers, "Content-Encoding"),
        .framed = !Header(headers, "Content-Length").empty() || !te.empty(),
        .body = std::string_view(data == nullptr ? "" : data, size),
        .now = std::time(nullptr),
    };
    IngestAnswer a = Ingest(r, *front_.tokens_.Get(), rules_);
    // Judged: the body is not needed while the agent waits for the store.
    evbuffer_drain(in, size);
    if (a.status != 200) return Refuse(req, a.status, a.refusal, a.reason);
    if (writer_ == nullptr) {
      bool ok;
      {
        const std::lock_guard lock(stdout_mu);
        ok = base::WriteAll(STDOUT_FILENO, payload::ToJson(a.record) + "\n");
      }
      if (!ok) return Refuse(req, 503, Refusal::kStore, "cannot write the record");
      front_.stats_.Accepted();
      return Reply(req, 200, "");
    }
    if (front_.queued_.fetch_add(1) >= o_.max_queued) {
      front_.queued_.fetch_sub(1);
      if (!front_.stats_.SetRefusingFull(true)) {
        base::Log().Print("harrowlark-receiver: " + std::to_string(o_.max_queued) +
                          " records wait for the store, answering 429 until there is room");
      }
      return Refuse(req, 429, Refusal::kFull, "too many records waiting for the store");
    }
    // The store's encoding is made on the writer's thread, off the loop.
    open_batch_.records.push_back(std::move(a.record));
    open_batch_.waiting.push_back(req);
    if (open_batch_.size() == 1) event_active(cut_ev_, 0, 0);
    if (open_batch_.size() >= o_.batch_size) Cut();
  }

  void Cut() {
    if (open_batch_.size() == 0) return;
    in_writer_ += open_batch_.size();
    writer_->Submit(std::exchange(open_batch_, {}));
  }

  // Runs after the requests read in the same pass: the batch holds what
  // arrived together.
  static void OnCut(evutil_socket_t, short, void* arg) { static_cast<Loop*>(arg)->Cut(); }

  static void OnWake(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<Loop*>(arg);
    std::uint64_t n;
    (void)!read(fd, &n, sizeof n);
    if (self->writer_) {
      for (Batch& b : self->writer_->TakeDone()) self->Answer(b);
    }
    if (self->stop_requested_.load() && !self->stopping_) self->BeginStop();
    self->MaybeFinish();
  }

  void Answer(Batch& b) {
    in_writer_ -= b.size();
    front_.queued_.fetch_sub(b.size());
    front_.stats_.SetRefusingFull(false);
    for (std::size_t i = 0; i < b.size(); ++i) {
      auto* req = static_cast<evhttp_request*>(b.waiting[i]);
      switch (b.outcomes[i]) {
        case Outcome::kStored:
          front_.stats_.Accepted();
          Reply(req, 200, "");
          break;
        case Outcome::kRefused:
          Refuse(
              req, 409, Refusal::kStoreRefused,
              "the store refused the record (" + b.refused + "); sending it again will not help");
          break;
        case Outcome::kFailed:
          if (stopping_) ++unstored_;
          Refuse(req, 503, Refusal::kStore, "the store did not take the record");
          break;
      }
    }
  }

  void BeginStop() {
    stopping_ = true;
    if (bound_ != nullptr) {
      evhttp_del_accept_socket(http_, bound_);  // closes the listening socket
      bound_ = nullptr;
    }
    if (writer_) Cut();
    // Each write is held to the store timeout; one may be under way and one
    // more queued behind it.
    const timeval tv = ToTimeval(2 * o_.store_timeout + std::chrono::seconds(2));
    evtimer_add(stop_ev_, &tv);
  }

  static void OnStopDeadline(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Loop*>(arg);
    if (!self->deadline_passed_) {
      // Cut the writes short: their agents hear 503 and retry elsewhere.
      self->deadline_passed_ = true;
      self->front_.ctx_.Cancel();
      const timeval tv{2, 0};
      evtimer_add(self->stop_ev_, &tv);
      return;
    }
    event_base_loopbreak(self->base_);  // answers that could not be sent
  }

  // Every loop answers until all of them are done, so that a request on a
  // connection that was open when the stop began gets its 503 wherever it
  // lands; then each ends, closing the connections left.
  void MaybeFinish() {
    if (!stopping_) return;
    // Records whose agents went away still wait for their batch: their
    // requests are freed by answering them.
    if (!drained_ && open_ == 0 && open_batch_.size() == 0 && in_writer_ == 0) {
      drained_ = true;
      front_.LoopDrained();
    }
    if (finish_requested_.load() && open_ == 0) event_base_loopbreak(base_);
  }

  Front& front_;
  const Options& o_;
  const IngestRules rules_{front_.options_.ts_max_age, front_.options_.ts_max_ahead};
  base::Fd listener_;
  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  evhttp_bound_socket* bound_ = nullptr;
  base::Fd wake_fd_;
  event* wake_ev_ = nullptr;
  event* cut_ev_ = nullptr;
  event* stop_ev_ = nullptr;
  std::unique_ptr<StoreWriter> writer_;
  std::unordered_map<bufferevent*, Conn*> conns_;
  Batch open_batch_;
  long open_ = 0;  // requests handled and not yet answered, on live connections
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finish_requested_{false};
  bool drained_ = false;  // stopping, and nothing of its own left to answer
  bool stopping_ = false;
  bool deadline_passed_ = false;
  bool tearing_down_ = false;
  event* resume_ev_ = nullptr;
  int accept_errors_ = 0;  // since the last report
  std::optional<std::chrono::steady_clock::time_point> accept_logged_;
  std::size_t in_writer_ = 0;  // records handed to the writer, not yet answered
  std::size_t unstored_ = 0;   // answered 503 after the stop began
  std::thread thread_;
};

thread_local Front::Loop* Front::Loop::current_ = nullptr;

Front::Front(const Options& options, const SharedTokens& tokens, Stats& stats, base::Context ctx)
    : options_(options), tokens_(tokens), stats_(stats), ctx_(std::move(ctx)) {}

Front::~Front() = default;

base::Result<std::unique_ptr<Front>> Front::New(const Options& options,
                                                const StoreFactory& make_store,
                                                const SharedTokens& tokens, Stats& stats) {
  auto ctx = base::Context::New();
  if (!ctx) return base::Fail(ctx.error());
  std::unique_ptr<Front> front(new Front(options, tokens, stats, std::move(*ctx)));
  if (auto free = CheckFree(options.host, options.port); !free) return base::Fail(free.error());
  const int loops = LoopCount(options);
  int port = options.port;
  for (int i = 0; i < loops; ++i) {
    auto fd = Listen(options.host, port);
    if (!fd) return base::Fail(fd.error());
    if (i == 0) port = PortOf(fd->get());
    std::unique_ptr<Store> store;
    if (make_store) {
      auto s = make_store();
      if (!s) return base::Fail(base::Error::Wrap("store client", s.error()));
      store = std::move(*s);
    }
    auto loop = std::make_unique<Loop>(*front, std::move(*fd), std::move(store));
    if (!loop->ok()) return base::Fail("cannot set up an event loop");
    front->loops_.push_back(std::move(loop));
  }
  front->port_ = port;
  return front;
}

void Front::Start() {
  for (auto& l : loops_) l->Start();
}

void Front::LoopDrained() {
  if (drained_.fetch_add(1) + 1 == static_cast<int>(loops_.size())) {
    for (auto& l : loops_) l->RequestFinish();
  }
}

void Front::Stop() {
  for (auto& l : loops_) l->RequestStop();
}

Front::StopReport Front::Wait() {
  StopReport report;
  // Every thread ends before any loop is freed: a loop still running could
  // wake one that is gone.
  for (auto& l : loops_) l->Join(report);
  loops_.clear();
  return report;
}

}  // namespace harrowlark::receiver
