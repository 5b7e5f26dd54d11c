// The gateway's HTTP front: libevent's evhttp, one event loop per core.
//
// Each loop has a listening socket of its own on the same address
// (SO_REUSEPORT), its own connections, its own open batch and its own store
// writer, so a record is never handed from thread to thread on its way in.
// A request is judged on the loop (see ingest.h); an accepted record joins
// the loop's open batch, which is cut at the end of the loop's pass or when
// it holds --batch-size records, and the agent is answered when the writer
// reports the batch stored or failed.
//
// What a client can hold is bounded before its token is read: the request
// line and the header lines (kMaxHeadBytes each), the body (kMaxBodyBytes,
// chunked too), and the connection's times, its read-ahead and the number
// open (connections.h).
//
// The pieces: listener.h (the listening sockets and their accepts),
// connections.h (each connection from accept to close), loop.h (a loop's
// requests, batches, answers and stop).
//
// Thread rule: New, Start, Stop and Wait are for the one thread that owns the
// Front; everything else runs on the loops' own threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "receiver/ingest.h"
#include "receiver/options.h"
#include "receiver/refusals.h"
#include "receiver/stats.h"
#include "receiver/store/hold.h"
#include "receiver/store/last_stored.h"
#include "receiver/store/store.h"
#include "receiver/tokens.h"

namespace harrowlark::receiver {

class Front {
 public:
  // Binds the listening sockets (fails when the address is taken) and sets
  // up the loops. Without make_store, accepted records are printed as JSON
  // lines on standard output instead of stored. Records refused for their
  // clock, and accepted, are noted in refusals. With a holder, what the
  // store fails is held in the spool (see writer.h); it must outlive the
  // Front.
  static base::Result<std::unique_ptr<Front>> New(const Options& options,
                                                  const StoreFactory& make_store,
                                                  const SharedTokens& tokens, Stats& stats,
                                                  ClockRefusals& refusals,
                                                  Holder* holder = nullptr);
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  ~Front();

  int port() const { return port_; }
  void Start();
  // Stops taking connections and answers every request under way and every
  // request still arriving on open connections (503, closing them) once the
  // queued records are written. Returns at once; Wait waits.
  void Stop();
  struct StopReport {
    std::size_t unstored = 0;    // answered 503 after the stop began: the store failed them
    std::size_t unanswered = 0;  // not answered when the stop's deadline ran out
  };
  // Waits until every loop has ended.
  StopReport Wait();

  class Loop;

 private:
  Front(const Options& options, const SharedTokens& tokens, Stats& stats, ClockRefusals& refusals,
        base::Context ctx);
  // A loop calls this, once, when it has nothing left to answer.
  void LoopDrained();

  const Options options_;
  const SharedTokens& tokens_;
  Stats& stats_;
  ClockRefusals& refusals_;
  base::Context ctx_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> queued_{0};  // records waiting for the store, all loops
  std::atomic<int> drained_{0};         // loops stopping with nothing left to answer
  LastStored last_stored_;              // every loop's writer shares it
  Holder* holder_ = nullptr;            // every loop's writer shares it
  std::vector<std::unique_ptr<Loop>> loops_;
  friend class Loop;
};

}  // namespace harrowlark::receiver
