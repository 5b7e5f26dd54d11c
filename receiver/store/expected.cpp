#include "receiver/store/expected.h"

#include <ctime>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"

namespace harrowlark::receiver {

std::vector<std::vector<ExpectedPoint>> ExpectedWrites(const std::vector<std::string>& nodes,
                                                       std::int64_t ts) {
  std::vector<std::vector<ExpectedPoint>> writes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i % kExpectedPerWrite == 0) writes.emplace_back();
    writes.back().push_back({nodes[i], ts});
  }
  return writes;
}

struct ExpectedWriter::State {
  State(std::unique_ptr<Store> s, ExpectedWriter::Fleet f, std::chrono::seconds p, base::Context c)
      : store(std::move(s)), fleet(std::move(f)), period(p.count()), ctx(std::move(c)) {}

  void Run() {
    bool failing = false;
    for (std::int64_t now = std::time(nullptr); !ctx.Canceled(); now = std::time(nullptr)) {
      const std::int64_t ts = now - now % period;
      base::Result<void> written;
      for (const auto& points : ExpectedWrites(fleet(), ts)) {
        written = store->Write(ctx, {.expected = points});
        if (!written) break;
      }
      if (ctx.Canceled()) return;
      if (!written && !failing) {
        base::Log().Print("harrowlark-receiver: cannot write the expected fleet: " +
                          written.error().Text());
      } else if (written && failing) {
        base::Log().Print("harrowlark-receiver: the expected fleet is written again");
      }
      failing = !written;
      const std::int64_t next = ts + period;
      now = std::time(nullptr);
      if (next > now && !ctx.Sleep(base::Duration::Seconds(next - now))) return;
    }
  }

  std::unique_ptr<Store> store;
  const ExpectedWriter::Fleet fleet;
  const std::int64_t period;
  base::Context ctx;
  std::thread thread;
};

base::Result<std::unique_ptr<ExpectedWriter>> ExpectedWriter::Start(const StoreFactory& make_store,
                                                                    Fleet fleet,
                                                                    std::chrono::seconds period) {
  auto store = make_store();
  if (!store) return base::Fail(base::Error::Wrap("expected fleet", store.error()));
  auto ctx = base::Context::New();
  if (!ctx) return base::Fail(base::Error::Wrap("expected fleet", ctx.error()));
  auto state =
      std::make_unique<State>(std::move(*store), std::move(fleet), period, std::move(*ctx));
  state->thread = std::thread([s = state.get()] { s->Run(); });
  return std::unique_ptr<ExpectedWriter>(new ExpectedWriter(std::move(state)));
}

ExpectedWriter::ExpectedWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

ExpectedWriter::~ExpectedWriter() {
  state_->ctx.Cancel();
  state_->thread.join();
}

}  // namespace harrowlark::receiver
