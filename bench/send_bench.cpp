// The cost of one Send to a keep-alive server on 127.0.0.1 that answers 200
// at once. The CPU column is the calling thread's user+system time per Send
// (encoding, the exchange, the log line); the server's threads are not in it.
//   build/normal/bench/send_bench
// Beside it, what making a client costs at start-up when SSL_CERT_DIR names
// the system's directory (hundreds of files, each certificate two or three
// times over) against the default trust store: nothing of it is read then.
// The first TLS connection reads it (ReadTrust): in the lookup form that
// OpenSSL is given, and in the text form that another TLS library would be.
//   build/normal/bench/send_bench --benchmark_filter='NewClient|ReadTrust'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "bench/delivery_config.h"
#include "internal/base/fd.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/trust.h"
#include "internal/sender/sender.h"
#include "tests/support/http_server.h"

namespace harrowlark {
namespace {

void BM_Send(benchmark::State& state) {
  testing::TestServer server;
  config::Config cfg = DeliveryConfig(server.URL());
  const base::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  base::Logger log(null.get());
  auto sender = sender::New(std::make_shared<const config::Config>(cfg), log);
  if (!sender) {
    state.SkipWithError(sender.error().Text().c_str());
    return;
  }
  const collector::Metrics m = {.NodeName = "web-01",
                                .Timestamp = 1700000000,
                                .CPUPercent = 12.5,
                                .RAMPercent = 41.78125,
                                .DiskPercent = 63.25,
                                .NetRxBytes = 123456789012,
                                .NetTxBytes = 98765432109};
  base::Context ctx = base::Context::New().value();
  for (auto _ : state) {
    if (auto sent = sender->Send(ctx, m); !sent) {
      state.SkipWithError(sent.error().Text().c_str());
      break;
    }
  }
  // Every Send went over the first connection.
  state.counters["connections"] = server.Requests().back().connection;
}
BENCHMARK(BM_Send);

void BM_NewClient(benchmark::State& state, const char* cert_dir) {
  httpclient::Options options{.timeout = base::Duration::Seconds(10)};
  options.environment.ca_dir = cert_dir;
  for (auto _ : state) {
    auto client = httpclient::Client::New(options);
    if (!client) {
      state.SkipWithError(client.error().Text().c_str());
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_NewClient, default_trust, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NewClient, ssl_cert_dir_etc_ssl_certs, "/etc/ssl/certs")
    ->Unit(benchmark::kMillisecond);

constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";

void BM_ReadTrustForLookup(benchmark::State& state) {
  for (auto _ : state) {
    const httpclient::TrustStore s = httpclient::ReadForLookup("/etc/ssl/certs", kDebianBundle);
    state.counters["kept"] = static_cast<double>(s.certificates);
    state.counters["hash_names"] = static_cast<double>(s.hash_names);
  }
}
BENCHMARK(BM_ReadTrustForLookup)->Unit(benchmark::kMillisecond);

void BM_ReadTrustAsText(benchmark::State& state) {
  for (auto _ : state) {
    const httpclient::TrustStore s = httpclient::ReadTrustStore(kDebianBundle, "/etc/ssl/certs");
    state.counters["kept"] = static_cast<double>(s.certificates);
  }
}
BENCHMARK(BM_ReadTrustAsText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harrowlark

BENCHMARK_MAIN();
