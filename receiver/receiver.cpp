#include "receiver/receiver.h"

#include <charconv>
#include <limits>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace harrowlark::receiver {
namespace {

// A whole number from min to max, or an error naming the flag.
base::Result<long long> Integer(std::string_view flag, std::string_view v, long long min,
                                long long max) {
  long long n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < min || n > max) {
    return base::Fail(std::string(flag) + " wants a whole number from " + std::to_string(min) +
                      " to " + std::to_string(max) + ", got " + base::Quote(v));
  }
  return n;
}

}  // namespace

std::string_view Usage() {
  return "usage: harrowlark-receiver (--token TOKEN | --token-file FILE | --tokens FILE)\n"
         "                           [--listen ADDR:PORT] [--path /api/ingest] [--store URL]\n"
         "  --token TOKEN           one bearer token for every node (visible in the process list)\n"
         "  --token-file FILE       the same, read from FILE (mode 600 or stricter)\n"
         "  --tokens FILE           per-node tokens, one NODE TOKEN pair per line, # comments\n"
         "                          (mode 600 or stricter; SIGHUP reads it again)\n"
         "  --listen ADDR:PORT      where to listen (default 127.0.0.1:8080; port 0: any)\n"
         "  --path PATH             the ingest path (default /api/ingest)\n"
         "  --store URL             write records as Influx line protocol to URL, e.g.\n"
         "                          http://127.0.0.1:8428/write (VictoriaMetrics) or\n"
         "                          http://127.0.0.1:8086/write?db=fleet (InfluxDB);\n"
         "                          without it each record is printed as a JSON line\n"
         "  --store-timeout-sec N   limit on each store write (default 10)\n"
         "  --batch-size N          records per store write at most (default 1000)\n"
         "  --batch-delay-ms N      how long a free writer waits for more records before it\n"
         "                          writes a batch that is not full (default 0: batches\n"
         "                          form while the writers are busy)\n"
         "  --max-queued N          records waiting for the store at most; beyond: 429\n"
         "                          (default 20000)\n"
         "  --threads N             connections served at once (default 512)\n"
         "  --keep-alive-sec N      idle connections are closed after N seconds (default 90);\n"
         "                          each open connection holds one of the threads\n"
         "GET /metrics shows the gateway's own counters in the Prometheus text format.\n";
}

base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  int token_sources = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      o.help = true;
      return o;
    }
    if (i + 1 >= args.size()) return base::Fail("missing value for " + a);
    const std::string& v = args[++i];
    const auto number = [&](long long min, long long max) { return Integer(a, v, min, max); };
    if (a == "--token") {
      o.token = v;
      ++token_sources;
    } else if (a == "--token-file") {
      o.token_file = v;
      ++token_sources;
    } else if (a == "--tokens") {
      o.tokens_file = v;
      ++token_sources;
    } else if (a == "--listen") {
      const std::size_t colon = v.rfind(':');
      int port = -1;
      if (colon == std::string::npos ||
          std::from_chars(v.data() + colon + 1, v.data() + v.size(), port).ptr !=
              v.data() + v.size() ||
          port < 0 || port > 65535 || colon == 0) {
        return base::Fail("--listen wants ADDR:PORT, got " + v);
      }
      o.host = v.substr(0, colon);
      o.port = port;
    } else if (a == "--path") {
      if (!v.starts_with("/")) return base::Fail("--path must begin with /");
      if (v == "/metrics") return base::Fail("--path /metrics is the gateway's own metrics");
      o.path = v;
    } else if (a == "--store") {
      o.store = v;
    } else if (a == "--store-timeout-sec") {
      auto n = number(1, 300);
      if (!n) return base::Fail(n.error());
      o.store_timeout = std::chrono::seconds(*n);
    } else if (a == "--batch-size") {
      auto n = number(1, 100000);
      if (!n) return base::Fail(n.error());
      o.batch.max_records = static_cast<std::size_t>(*n);
    } else if (a == "--batch-delay-ms") {
      auto n = number(0, 10000);
      if (!n) return base::Fail(n.error());
      o.batch.max_delay = std::chrono::milliseconds(*n);
    } else if (a == "--max-queued") {
      auto n = number(1, 10000000);
      if (!n) return base::Fail(n.error());
      o.batch.max_queued = static_cast<std::size_t>(*n);
    } else if (a == "--threads") {
      auto n = number(1, 10000);
      if (!n) return base::Fail(n.error());
      o.threads = static_cast<int>(*n);
    } else if (a == "--keep-alive-sec") {
      auto n = number(1, 3600);
      if (!n) return base::Fail(n.error());
      o.keep_alive = std::chrono::seconds(*n);
    } else {
      return base::Fail("unknown argument: " + a);
    }
  }
  if (token_sources != 1 ||
      (token_sources == 1 && o.token_file.empty() && o.tokens_file.empty() && o.token.empty())) {
    return base::Fail("give exactly one of --token, --token-file and --tokens");
  }
  return o;
}

base::Result<Tokens> LoadTokens(const Options& options) {
  if (!options.token.empty()) return Tokens::Shared(options.token);
  const std::string& path = options.token_file.empty() ? options.tokens_file : options.token_file;
  auto text = ReadSecretFile(path);
  if (!text) return base::Fail(base::Error::Wrap("read token file", text.error()));
  if (!options.token_file.empty()) {
    const std::string_view token = base::TrimSpace(*text);
    if (token.empty()) return base::Fail("read token file: " + path + " is empty");
    return Tokens::Shared(token);
  }
  auto tokens = Tokens::Parse(*text);
  if (!tokens) return base::Fail(base::Error::Wrap("read token file: " + path, tokens.error()));
  return tokens;
}

Verdict Judge(std::string_view authorization, std::string_view body, const Tokens& tokens) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) || !tokens.Known(authorization.substr(kBearer.size()))) {
    return {401, "missing or wrong bearer token", {}};
  }
  const std::string_view token = authorization.substr(kBearer.size());
  auto record = payload::ParseRecord(body);
  if (!record) return {400, record.error().Text(), {}};
  switch (tokens.Check(token, record->node)) {
    case Tokens::Verdict::kAccepted:
      return {200, "", std::move(*record)};
    case Tokens::Verdict::kOtherNode:
      return {403, "the token is not that of node " + base::Quote(record->node), {}};
    case Tokens::Verdict::kUnknownToken:
      break;
  }
  return {401, "missing or wrong bearer token", {}};
}

}  // namespace harrowlark::receiver
