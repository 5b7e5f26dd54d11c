// One of the front's event loops, on a thread of its own: its listening
// socket, its connections (connections.h), the requests they bring, judged
// by Ingest, its open batch and its store writer, and its part of a stop.
//
// Thread rule: the constructor, Start, Join and the destructor on the
// thread that owns the Front; RequestStop and RequestFinish on any thread;
// everything else on the loop's own thread.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/base/fd.h"
#include "receiver/connections.h"
#include "receiver/front.h"
#include "receiver/listener.h"
#include "receiver/store/writer.h"

struct event;
struct event_base;
struct evhttp;
struct evhttp_request;

namespace harrowlark::receiver {

class Front::Loop : private Connections::Owner {
 public:
  Loop(Front& front, base::Fd listener, std::unique_ptr<Store> store);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // REQUIRES: every loop's thread has ended.
  ~Loop() override;

  bool ok() const { return acceptor_ != nullptr && connections_ != nullptr; }
  void Start();
  void RequestStop();
  // Every loop has drained: end.
  void RequestFinish();
  // Joins the thread; adds what the stop left undone to out.
  void Join(StopReport& out);

 private:
  void Wake();
  void AnswerSent() override;
  void Closed(int unanswered) override;

  static void OnRequest(evhttp_request* req, void* arg);
  void Handle(evhttp_request* req);
  void Ingested(evhttp_request* req);
  void Reply(evhttp_request* req, int status, std::string_view body, bool retry_after = false,
             const char* content_type = nullptr);
  void Refuse(evhttp_request* req, int status, Refusal why, std::string_view reason);

  void Cut();
  static void OnCut(int, short, void* arg);
  static void OnWake(int fd, short, void* arg);
  void Answer(Batch& b);

  void BeginStop();
  static void OnStopDeadline(int, short, void* arg);
  void MaybeFinish();

  Front& front_;
  const Options& o_;
  const IngestRules rules_;
  event_base* base_ = nullptr;
  evhttp* http_ = nullptr;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<Connections> connections_;
  base::Fd wake_fd_;
  event* wake_ev_ = nullptr;
  event* cut_ev_ = nullptr;
  event* stop_ev_ = nullptr;
  std::unique_ptr<StoreWriter> writer_;
  Batch open_batch_;
  long open_ = 0;  // requests handled and not yet answered, on live connections
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finish_requested_{false};
  bool drained_ = false;  // stopping, and nothing of its own left to answer
  bool stopping_ = false;
  bool deadline_passed_ = false;
  std::size_t in_writer_ = 0;  // records handed to the writer, not yet answered
  std::size_t unstored_ = 0;   // answered 503 after the stop began
  std::thread thread_;
};

}  // namespace harrowlark::receiver
