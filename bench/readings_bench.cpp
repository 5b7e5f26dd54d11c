// What one cycle's pieces cost: encoding the payload, parsing each reading
// from fixture text, reading each one from this machine's /proc, and one
// whole cycle without the CPU sample's wait, delivered to a keep-alive
// server on 127.0.0.1.
//   build/normal/bench/readings_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "bench/delivery_config.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/collector/collector.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "internal/hostmetrics/statfs_guard.h"
#include "internal/payload/payload.h"
#include "internal/sender/sender.h"
#include "tests/support/http_server.h"

namespace harrowlark {
namespace {

namespace hm = hostmetrics;

const collector::Metrics kRecord = {.NodeName = "web-01",
                                    .Timestamp = 1700000000,
                                    .CPUPercent = 12.5,
                                    .RAMPercent = 41.78125,
                                    .DiskPercent = 63.251234567,
                                    .NetRxBytes = 123456789012,
                                    .NetTxBytes = 98765432109};

std::string Fixture(const char* name) {
  return base::ReadFile(std::string(HARROWLARK_SOURCE_DIR) + "/testdata/" + name).value_or("");
}

void BM_EncodePayload(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(payload::EncodePayload(kRecord));
}
BENCHMARK(BM_EncodePayload);

void BM_ParseCPULine(benchmark::State& state) {
  const std::string line = "cpu  4705 356 584 3699176 23060 0 277 0 0 0";
  for (auto _ : state) benchmark::DoNotOptimize(hm::ParseCPULine(line));
}
BENCHMARK(BM_ParseCPULine);

void BM_ParseMeminfo(benchmark::State& state) {
  // This machine's meminfo: the full-size text the agent really parses.
  const std::string text = base::ReadFile("/proc/meminfo").value_or(Fixture("agent/proc/meminfo"));
  for (auto _ : state) benchmark::DoNotOptimize(hm::ParseMeminfo(text));
}
BENCHMARK(BM_ParseMeminfo);

void BM_ParseNetDev(benchmark::State& state) {
  const std::string text = base::ReadFile("/proc/net/dev").value_or(Fixture("agent/proc/net/dev"));
  for (auto _ : state) benchmark::DoNotOptimize(hm::ParseNetDev(text));
}
BENCHMARK(BM_ParseNetDev);

// The CPU reading without its wait: the first line of stat, read and parsed
// twice.
void BM_ReadCPU(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hm::CPUPercent(base::Duration{0}));
}
BENCHMARK(BM_ReadCPU);

void BM_ReadMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hm::ReadMemory());
}
BENCHMARK(BM_ReadMemory);

void BM_ReadDisk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hm::ReadDiskUsage("/"));
}
BENCHMARK(BM_ReadDisk);

// The same answer from the helper process: one round trip over its socket.
void BM_ReadDiskThroughHelper(benchmark::State& state) {
  hm::StatfsGuard guard;
  for (auto _ : state) benchmark::DoNotOptimize(guard.Read("/"));
}
BENCHMARK(BM_ReadDiskThroughHelper);

void BM_ReadNetDev(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hm::ReadNetDev());
}
BENCHMARK(BM_ReadNetDev);

// One cycle minus the 100 ms wait: the CPU lines read twice, then Collect
// (memory, disk, network) and Send to a keep-alive loopback server.
void BM_Cycle(benchmark::State& state) {
  testing::TestServer server;
  config::Config cfg = DeliveryConfig(server.URL());
  cfg.CollectMemory = cfg.CollectDisk = cfg.CollectNetwork = true;
  cfg.DiskMountPoints = {"/"};
  const base::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  base::Logger log(null.get());
  const auto shared = std::make_shared<const config::Config>(cfg);
  auto s = sender::New(shared, log);
  const collector::Collector c = collector::New(*shared);
  base::Context ctx = base::Context::New().value();
  for (auto _ : state) {
    collector::Metrics m = c.Collect();
    m.CPUPercent = hm::CPUPercent(base::Duration{0}).value_or(0).value_or(0);
    if (auto sent = s->Send(ctx, m); !sent) {
      state.SkipWithError(sent.error().Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Cycle);

}  // namespace
}  // namespace harrowlark

BENCHMARK_MAIN();
