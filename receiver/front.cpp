/*
 * Builds the event loops, each with its own listening socket on one shared port, and carries them
 * from start to stop. Stop only asks: the loops report through LoopDrained, the last one to do so
 * releases them all, and Wait joins the threads before freeing the loops.
 */
#include "receiver/front.h"

#include "receiver/listener.h"
#include "receiver/loop.h"

namespace harrowlark::receiver {

Front::Front(const Options& options, const SharedTokens& tokens, Stats& stats,
             ClockRefusals& refusals, base::Context ctx)
    : options_(options),
      tokens_(tokens),
      stats_(stats),
      refusals_(refusals),
      ctx_(std::move(ctx)) {}

// Defined here, where loop.h makes Loop complete, as destroying the vector of unique_ptr needs.
Front::~Front() = default;

base::Result<std::unique_ptr<Front>> Front::New(const Options& options,
                                                const StoreFactory& make_store,
                                                const SharedTokens& tokens, Stats& stats,
                                                ClockRefusals& refusals, Holder* holder) {
  auto ctx = base::Context::New();
  if (!ctx) return base::Fail(ctx.error());
  std::unique_ptr<Front> front(new Front(options, tokens, stats, refusals, std::move(*ctx)));
  front->holder_ = holder;
  // Has to come before the loops' own sockets, which use SO_REUSEPORT and could join another
  // listener's port without an error.
  if (auto free = CheckFree(options.host, options.port); !free) return base::Fail(free.error());
  const int loops = LoopCount(options);
  int port = options.port;
  for (int i = 0; i < loops; ++i) {
    auto fd = Listen(options.host, port);
    if (!fd) return base::Fail(fd.error());
    // With port 0 the kernel picks one for the first socket, say 40123, and the later loops then
    // bind 40123 too.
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
  // fetch_add returns the count before the add: with 3 loops the sums are 1, 2 and 3, and only the
  // third call goes on.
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
