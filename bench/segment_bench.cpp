// What the spool's segment log costs per batch: an append of N entries of
// about 200 bytes (one agent record each), with and without the fdatasync
// that stands before the agents' 200, and reading them back. The directory
// is on the disk the spool would use:
//   SEGMENT_BENCH_DIR=/var/lib/harrowlark build/normal/bench/segment_bench
// (default: the current directory); the log is made in a fresh directory
// under it and removed afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/store/segment_log.h"

namespace harrowlark::receiver {
namespace {

class BenchDir {
 public:
  BenchDir() {
    const char* base = ::getenv("SEGMENT_BENCH_DIR");
    std::string tmpl = std::string(base != nullptr ? base : ".") + "/segment-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> Batch(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string e = R"({"node_name":"web-)" + std::to_string(i) +
                    R"(","timestamp":1700000000,"cpu_percent":12.5,"ram_percent":41.78,)"
                    R"("disk_percent":63.25,"net_rx_bytes":123456789012,)"
                    R"("net_tx_bytes":98765432109})";
    e.resize(200, ' ');
    out.push_back(std::move(e));
  }
  return out;
}

void Run(benchmark::State& state, bool sync) {
  BenchDir dir;
  auto log = SegmentLog::Open({.dir = dir.path()}, nullptr);
  if (dir.path().empty() || !log) {
    state.SkipWithError("cannot open a log in SEGMENT_BENCH_DIR");
    return;
  }
  const std::vector<std::string> batch = Batch(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string_view> views(batch.begin(), batch.end());
  for (auto _ : state) {
    if (!(*log)->Append(views) || (sync && !(*log)->Sync())) {
      state.SkipWithError("append failed");
      return;
    }
    // Delivered at once, so the disk holds a few segments at most.
    if ((*log)->bytes() > (64u << 20)) (void)(*log)->DropBefore((*log)->end());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 200);
}

void BM_AppendSync(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_AppendSync)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

void BM_AppendOnly(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_AppendOnly)->Arg(100)->Arg(1000)->UseRealTime();

void BM_Read(benchmark::State& state) {
  BenchDir dir;
  auto log = SegmentLog::Open({.dir = dir.path()}, nullptr);
  if (dir.path().empty() || !log) {
    state.SkipWithError("cannot open a log in SEGMENT_BENCH_DIR");
    return;
  }
  const std::vector<std::string> batch = Batch(1000);
  const std::vector<std::string_view> views(batch.begin(), batch.end());
  for (int i = 0; i < 20; ++i) (void)(*log)->Append(views);
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    LogPosition from{0, 0};
    while (from < (*log)->end()) {
      auto r = ReadLog(dir.path(), from, (*log)->end(), n, std::size_t{1} << 30);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      from = r->next_from;
    }
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_Read)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace harrowlark::receiver

BENCHMARK_MAIN();
