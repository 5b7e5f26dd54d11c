#include "receiver/loop.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace harrowlark::receiver {
namespace {

timeval ToTimeval(std::chrono::seconds d) { return {static_cast<time_t>(d.count()), 0}; }

std::string_view Header(evkeyvalq* headers, const char* name) {
  const char* v = evhttp_find_header(headers, name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

constexpr const char* kText = "text/plain; charset=utf-8";

std::mutex stdout_mu;

}  // namespace

Front::Loop::Loop(Front& front, base::Fd listener, std::unique_ptr<Store> store)
    : front_(front), o_(front.options_), rules_{o_.ts_max_age, o_.ts_max_ahead} {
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
  if (wake_ev_ == nullptr || cut_ev_ == nullptr || stop_ev_ == nullptr) return;
  event_add(wake_ev_, nullptr);
  evhttp_set_max_headers_size(http_, static_cast<ev_ssize_t>(kMaxHeadBytes));
  evhttp_set_max_body_size(http_, static_cast<ev_ssize_t>(kMaxBodyBytes));
  // Every method reaches OnRequest, which answers 405 itself and counts it.
  evhttp_set_allowed_methods(http_, 0xffff);
  // libevent's own timeout holds each read and write; the deadlines that
  // matter (a whole request, an idle connection, an answer not taken) are
  // the connection's timer.
  evhttp_set_timeout(http_, static_cast<int>(o_.keep_alive.count()));
  evhttp_set_gencb(http_, &Loop::OnRequest, this);
  if (store != nullptr) {
    // A round may take two store timeouts beyond its first write: time
    // enough to find the refused records and still answer within the
    // agent's own timeout at the default --store-timeout-sec.
    writer_ = std::make_unique<StoreWriter>(
        std::move(store), front_.ctx_, front_.stats_.store(), [this] { Wake(); },
        WriterSettings{.round_time = 2 * o_.store_timeout,
                       .last_stored = &front_.last_stored_,
                       .holder = front_.holder_});
  }
  Connections::Owner& owner = *this;
  connections_ =
      std::make_unique<Connections>(http_, o_, front_.stats_, front_.connections_, owner);
  // Nothing is accepted before the loop runs.
  acceptor_ = Acceptor::New(base_, http_, std::move(listener));
}

Front::Loop::~Loop() {
  if (writer_) writer_->Close();
  // Frees every connection left: as a teardown, which reaches neither the
  // Front nor the other loops, some of them freed already.
  if (connections_) connections_->TearDown();
  acceptor_.reset();
  if (http_ != nullptr) evhttp_free(http_);
  for (event* e : {wake_ev_, cut_ev_, stop_ev_}) {
    if (e != nullptr) event_free(e);
  }
  if (base_ != nullptr) event_base_free(base_);
}

void Front::Loop::Start() {
  thread_ = std::thread([this] {
    acceptor_->BindToThread();
    event_base_dispatch(base_);
  });
}

void Front::Loop::RequestStop() {
  stop_requested_.store(true);
  Wake();
}

void Front::Loop::RequestFinish() {
  finish_requested_.store(true);
  Wake();
}

void Front::Loop::Join(StopReport& out) {
  if (thread_.joinable()) thread_.join();
  out.unstored += unstored_;
  out.unanswered += static_cast<std::size_t>(open_ > 0 ? open_ : 0);
}

void Front::Loop::Wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_.get(), &one, sizeof one);
}

void Front::Loop::AnswerSent() {
  --open_;
  MaybeFinish();
}

void Front::Loop::Closed(int unanswered) {
  open_ -= unanswered;
  MaybeFinish();
}

void Front::Loop::OnRequest(evhttp_request* req, void* arg) {
  auto* self = static_cast<Loop*>(arg);
  if (self->connections_->Handling(req)) ++self->open_;
  self->Handle(req);
}

void Front::Loop::Reply(evhttp_request* req, int status, std::string_view body, bool retry_after,
                        const char* content_type) {
  evkeyvalq* out = evhttp_request_get_output_headers(req);
  evhttp_add_header(out, "Content-Type", content_type == nullptr ? kText : content_type);
  if (retry_after) evhttp_add_header(out, "Retry-After", "1");
  if (stopping_) evhttp_add_header(out, "Connection", "close");
  evbuffer* buf = evbuffer_new();
  evbuffer_add(buf, body.data(), body.size());
  evhttp_send_reply(req, status, nullptr, buf);
  evbuffer_free(buf);
}

void Front::Loop::Refuse(evhttp_request* req, int status, Refusal why, std::string_view reason) {
  front_.stats_.Refused(why);
  Reply(req, status, std::string(reason) + "\n", status == 429 || status == 503);
}

void Front::Loop::Handle(evhttp_request* req) {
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

void Front::Loop::Ingested(evhttp_request* req) {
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
  const auto tokens = front_.tokens_.Get();
  IngestAnswer a = Ingest(r, *tokens, rules_);
  // Judged: the body is not needed while the agent waits for the store.
  evbuffer_drain(in, size);
  if (a.status != 200) {
    // A shared token vouches for no name in particular.
    if (a.refusal == Refusal::kTs && tokens->nodes() > 0 &&
        front_.refusals_.Refused(a.record.node, r.now)) {
      base::Log().Print("harrowlark-receiver: refusing the records of node " +
                        base::Quote(a.record.node) + " for its clock: " + a.reason);
    }
    return Refuse(req, a.status, a.refusal, a.reason);
  }
  front_.refusals_.Accepted(a.record.node);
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

void Front::Loop::Cut() {
  if (open_batch_.size() == 0) return;
  in_writer_ += open_batch_.size();
  writer_->Submit(std::exchange(open_batch_, {}));
}

// Runs after the requests read in the same pass: the batch holds what
// arrived together.
void Front::Loop::OnCut(int, short, void* arg) { static_cast<Loop*>(arg)->Cut(); }

void Front::Loop::OnWake(int fd, short, void* arg) {
  auto* self = static_cast<Loop*>(arg);
  std::uint64_t n;
  (void)!read(fd, &n, sizeof n);
  if (self->writer_) {
    for (Batch& b : self->writer_->TakeDone()) self->Answer(b);
  }
  if (self->stop_requested_.load() && !self->stopping_) self->BeginStop();
  self->MaybeFinish();
}

void Front::Loop::Answer(Batch& b) {
  in_writer_ -= b.size();
  front_.queued_.fetch_sub(b.size());
  front_.stats_.SetRefusingFull(false);
  for (std::size_t i = 0; i < b.size(); ++i) {
    auto* req = static_cast<evhttp_request*>(b.waiting[i]);
    switch (b.outcomes[i]) {
      case Outcome::kStored:
      case Outcome::kHeld:
        front_.stats_.Accepted();
        Reply(req, 200, "");
        break;
      case Outcome::kRefused:
        Refuse(req, 409, Refusal::kStoreRefused,
               "the store refused the record (" + b.refused + "); sending it again will not help");
        break;
      case Outcome::kFailed:
        if (stopping_) ++unstored_;
        // The spool's reason is in the log: it may name the gateway's paths.
        Refuse(req, 503, Refusal::kStore,
               b.failed.empty() ? "the store did not take the record"
                                : "the store did not take the record, nor could the spool hold it");
        break;
    }
  }
}

void Front::Loop::BeginStop() {
  stopping_ = true;
  connections_->RefuseNew();
  acceptor_->Close();
  if (writer_) Cut();
  // Each write is held to the store timeout; one may be under way and one
  // more queued behind it.
  const timeval tv = ToTimeval(2 * o_.store_timeout + std::chrono::seconds(2));
  evtimer_add(stop_ev_, &tv);
}

void Front::Loop::OnStopDeadline(int, short, void* arg) {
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
void Front::Loop::MaybeFinish() {
  if (!stopping_) return;
  // Records whose agents went away still wait for their batch: their
  // requests are freed by answering them.
  if (!drained_ && open_ == 0 && open_batch_.size() == 0 && in_writer_ == 0) {
    drained_ = true;
    front_.LoopDrained();
  }
  if (finish_requested_.load() && open_ == 0) event_base_loopbreak(base_);
}

}  // namespace harrowlark::receiver
