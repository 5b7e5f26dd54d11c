#include "receiver/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>

#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/url/url.h"
#include "receiver/store/store.h"

namespace harrowlark::receiver {
namespace {

// The bounds of each number on the command line. They keep a slip of the
// finger from starting a gateway that cannot work (a queue of nothing) or
// that waits on a store for hours.
struct Bounds {
  std::int64_t min;
  std::int64_t max;
};
constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 3600;
constexpr Bounds kStoreTimeoutSec{1, 300};
constexpr Bounds kBatchSize{1, 100000};
constexpr Bounds kMaxQueued{1, 10000000};
constexpr Bounds kLoops{0, 256};
constexpr Bounds kMaxConnections{1, 1000000};
constexpr Bounds kKeepAliveSec{1, 3600};
constexpr Bounds kRequestTimeoutSec{1, 300};
constexpr Bounds kTsWindowSec{1, kTenYears};
constexpr Bounds kSilentAfterSec{1, 7 * 24 * 3600};
constexpr Bounds kExpectedEverySec{0, 3600};

std::string Range(Bounds b) { return std::to_string(b.min) + " to " + std::to_string(b.max); }

// Host characters that cannot be part of a name or an IPv4 address and
// would make "HOST:PORT" ambiguous or a log line misleading.
bool PlainHost(std::string_view host) {
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == ':' || c == '[' || c == ']' || c == '/') return false;
  }
  return !host.empty();
}

// An IPv6 address as written between brackets, a zone ("%eth0") allowed.
bool Ipv6Address(std::string_view text) {
  const std::string address(text.substr(0, text.find('%')));
  in6_addr unused{};
  return inet_pton(AF_INET6, address.c_str(), &unused) == 1;
}

// "ADDR:PORT" or "[IPV6]:PORT" into host and port; the error names flag.
std::optional<std::string> ParseListen(std::string_view flag, std::string_view v,
                                       std::string& host_out, int& port_out) {
  const std::string wrong =
      std::string(flag) + " wants ADDR:PORT or [IPV6]:PORT, got " + base::Quote(v);
  const std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return wrong;
  std::string_view host = v.substr(0, colon);
  const std::string_view port_text = v.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (!Ipv6Address(host)) return wrong;
  } else if (!PlainHost(host)) {
    return wrong;
  }
  int port = -1;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return std::string(flag) + " wants a port from 0 to 65535, got " + base::Quote(v);
  }
  host_out = host;
  port_out = port;
  return std::nullopt;
}

std::optional<std::string> CheckPath(std::string_view path) {
  if (!path.starts_with('/')) return "--path must begin with /, got " + base::Quote(path);
  if (path == "/metrics") return "--path /metrics is the gateway's own metrics";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // A request's path is compared before any query, and never holds these.
    if (u <= 0x20 || u >= 0x7f || c == '?' || c == '#') {
      return "--path wants a path of visible ASCII without ? or #, got " + base::Quote(path);
    }
  }
  return std::nullopt;
}

std::string BuildUsage() {
  const Options d;
  const auto n = [](auto v) { return std::to_string(v); };
  const std::size_t per_connection = kMaxHeadBytes + kMaxBodyBytes;
  // Each description starts in column 28 and ends before column 81.
  const std::string more = "\n                           ";
  return "usage: harrowlark-receiver (--token TOKEN | --token-file FILE | --tokens FILE)\n"
         "         [--listen ADDR:PORT] [--path PATH] [--store URL] [more flags below]\n"
         "A flag takes its value as --name VALUE or --name=VALUE; -name works too.\n"
         "  --token TOKEN            one bearer token for every node (shows in the" +
         more + "process list; prefer the next two)" +
         "\n  --token-file FILE        the same, read from FILE" +
         "\n  --tokens FILE            per-node tokens: NODE TOKEN lines, # comments;" + more +
         "SIGHUP reads the file again" + more +
         "A token file must be a regular file of at most 16 MiB" + more +
         "that group and others may neither read nor write" + more +
         "(chmod 600); an ACL may let named users read it, as" + more +
         "systemd's LoadCredential= does" +
         "\n  --listen ADDR:PORT       where to listen (default " + d.host + ":" + n(d.port) +
         ");" + more + "port 0: any free port, shown in the start-up line;" + more +
         "IPv6 in brackets: [::1]:8080" + "\n  --path PATH              the ingest path (default " +
         d.path + ")" + "\n  --store URL              write records to the store at URL, e.g." +
         more + "http://127.0.0.1:8428/write (VictoriaMetrics) or" + more +
         "http://127.0.0.1:8086/write?db=fleet (InfluxDB) in" + more +
         "Influx line protocol, or in remote write" + more +
         "http://127.0.0.1:9090/api/v1/write (Prometheus);" + more +
         "a password in the URL goes as basic authentication." + more +
         "Only a 2xx answer means stored; redirects are not" + more +
         "followed. Without it each record is printed as a" + more +
         "JSON line on standard output" +
         "\n  --store-protocol P       influx or remote-write (default: from the URL's" + more +
         "path: .../api/v1/write, .../api/v1/push and" + more +
         ".../api/v1/receive are remote write, any other" + more +
         ".../write line protocol, anything else an error)" + "\n  --store-bearer-token-file FILE" +
         more + "send the token in FILE to the store as a bearer" + more +
         "token; the same rules as --token-file's" +
         "\n  --store-timeout-sec N    limit on each store write, " + Range(kStoreTimeoutSec) +
         " (default " + n(d.store_timeout.count()) + ")" +
         "\n  --batch-size N           records per store write at most, " + Range(kBatchSize) +
         more + "(default " + n(d.batch_size) + ")" +
         "\n  --max-queued N           records waiting for the store at most," + more +
         Range(kMaxQueued) + " (default " + n(d.max_queued) + "); beyond: 429." + more +
         "Each holds a record of about 200 to 500 bytes" +
         "\n  --loops N                event loops, " + Range(kLoops) + " (default " + n(d.loops) +
         ": one per core)" + "\n  --max-connections N      open connections at most, " +
         Range(kMaxConnections) + more + "(default " + n(d.max_connections) +
         "); beyond, a new one is closed at once." + more + "Each may hold a request head of " +
         n(kMaxHeadBytes / 1024) + " KiB and a body of" + more + n(kMaxBodyBytes / 1024) +
         " KiB: requests take at most N x " + n(per_connection / 1024) + " KiB" + more + "(" +
         n(static_cast<std::size_t>(d.max_connections) * per_connection / (1024 * 1024)) +
         " MiB at the default)" +
         "\n  --keep-alive-sec N       an idle connection is closed after N seconds," + more +
         Range(kKeepAliveSec) + " (default " + n(d.keep_alive.count()) + ")" +
         "\n  --request-timeout-sec N  a request's head and body must arrive within N" + more +
         "seconds of its first byte, " + Range(kRequestTimeoutSec) + " (default " +
         n(d.request_timeout.count()) + ")" +
         "\n  --ts-max-age-sec N       how far a record's ts may lie behind the clock," + more +
         Range(kTsWindowSec) + " (default " + n(d.ts_max_age.count()) + ": a week)" +
         "\n  --ts-max-ahead-sec N     how far it may lie ahead, " + Range(kTsWindowSec) + more +
         "(default " + n(d.ts_max_ahead.count()) + ": a day)" +
         "\n  --expected-every-sec N   with --tokens and --store: write every node of the" + more +
         "tokens file as harrowlark_expected{node} = 1 every N" + more + "seconds, " +
         Range(kExpectedEverySec) + " (default " + n(d.expected_every.count()) + "; 0: never)" +
         "\n  --status-listen ADDR:PORT serve the fleet page there (default: off). It" + more +
         "holds no secret but names every node: keep it on" + more +
         "loopback or behind a proxy that asks for a login" +
         "\n  --status-query URL       the PromQL API the page reads, e.g." + more +
         "http://vmselect:8481/select/0/prometheus (default:" + more +
         "the store's scheme, host and port, with its" + more + "credentials)" +
         "\n  --silent-after-sec N     the page shows a node silent after N seconds" + more +
         "without a record, " + Range(kSilentAfterSec) + " (default " + n(d.silent_after.count()) +
         ")" +
         "\n  -h, --help               print this text and exit\n"
         "Memory: --max-connections bounds the requests being read, --max-queued the\n"
         "records waiting for the store.\n"
         "GET /metrics shows the gateway's own counters in the Prometheus text format.\n";
}

}  // namespace

std::string_view Usage() {
  static const std::string text = BuildUsage();
  return text;
}

base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  const Options d;
  base::FlagSet flags("harrowlark-receiver", base::FlagSet::Dashes::kTwo);
  // The usage text is Usage(), written for this program; the flag set's own
  // is never shown, so the flags need no text of their own here.
  flags.String("token", &o.token, "", "");
  flags.String("token-file", &o.token_file, "", "");
  flags.String("tokens", &o.tokens_file, "", "");
  std::string listen;
  flags.String("listen", &listen,
               (d.host.find(':') == std::string::npos ? d.host : "[" + d.host + "]") + ":" +
                   std::to_string(d.port),
               "");
  flags.String("path", &o.path, d.path, "");
  flags.String("store", &o.store, "", "");
  flags.String("store-protocol", &o.store_protocol, "", "");
  flags.String("store-bearer-token-file", &o.store_bearer_token_file, "", "");
  std::string status_listen;
  flags.String("status-listen", &status_listen, "", "");
  flags.String("status-query", &o.status_query, "", "");
  const auto number = [&flags](const char* name, std::int64_t* target, std::int64_t def, Bounds b) {
    flags.Int(name, target, def, b.min, b.max, "");
  };
  std::int64_t store_timeout, batch_size, max_queued, loops, max_connections, keep_alive,
      request_timeout, ts_max_age, ts_max_ahead, silent_after, expected_every;
  number("store-timeout-sec", &store_timeout, d.store_timeout.count(), kStoreTimeoutSec);
  number("batch-size", &batch_size, static_cast<std::int64_t>(d.batch_size), kBatchSize);
  number("max-queued", &max_queued, static_cast<std::int64_t>(d.max_queued), kMaxQueued);
  number("loops", &loops, d.loops, kLoops);
  number("max-connections", &max_connections, d.max_connections, kMaxConnections);
  number("keep-alive-sec", &keep_alive, d.keep_alive.count(), kKeepAliveSec);
  number("request-timeout-sec", &request_timeout, d.request_timeout.count(), kRequestTimeoutSec);
  number("ts-max-age-sec", &ts_max_age, d.ts_max_age.count(), kTsWindowSec);
  number("ts-max-ahead-sec", &ts_max_ahead, d.ts_max_ahead.count(), kTsWindowSec);
  number("silent-after-sec", &silent_after, d.silent_after.count(), kSilentAfterSec);
  number("expected-every-sec", &expected_every, d.expected_every.count(), kExpectedEverySec);

  const base::FlagSet::ParseResult parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case base::FlagSet::Outcome::kHelp:
      o.help = true;
      return o;
    case base::FlagSet::Outcome::kError:
      return base::Fail(parsed.error);
    case base::FlagSet::Outcome::kContinue:
      break;
  }
  if (parsed.next < args.size()) {
    return base::Fail("unexpected argument " + base::Quote(args[parsed.next]) +
                      ": the gateway takes flags only");
  }

  const int token_sources = !o.token.empty() + !o.token_file.empty() + !o.tokens_file.empty();
  if (token_sources != 1)
    return base::Fail("give exactly one of --token, --token-file and --tokens");
  if (auto wrong = ParseListen("--listen", listen, o.host, o.port)) {
    return base::Fail(std::move(*wrong));
  }
  if (!status_listen.empty()) {
    if (auto wrong = ParseListen("--status-listen", status_listen, o.status_host, o.status_port)) {
      return base::Fail(std::move(*wrong));
    }
    if (o.store.empty() && o.status_query.empty()) {
      return base::Fail(
          "--status-listen needs --store or --status-query: the page reads the fleet from a "
          "PromQL query API");
    }
  } else if (!o.status_query.empty()) {
    return base::Fail("--status-query is for the fleet page: give --status-listen too");
  }
  if (!o.status_query.empty()) {
    const auto u = url::Url::Parse(o.status_query);
    if (!u || (u->scheme() != "http" && u->scheme() != "https")) {
      return base::Fail("--status-query must be an http or https URL");
    }
  }
  if (auto wrong = CheckPath(o.path)) return base::Fail(std::move(*wrong));
  if (!o.store.empty()) {
    const auto protocol = ChooseStoreProtocol(o.store, o.store_protocol);
    if (!protocol) return base::Fail(protocol.error());
    if (auto url = StoreWriteURL(o.store, *protocol); !url) return base::Fail(url.error());
    if (!o.store_bearer_token_file.empty() && url::Url::Parse(o.store)->username()) {
      return base::Fail(
          "give the store's credentials in --store's URL or in --store-bearer-token-file, not "
          "both");
    }
  } else if (!o.store_protocol.empty() || !o.store_bearer_token_file.empty()) {
    return base::Fail("--store-protocol and --store-bearer-token-file need --store");
  }

  o.store_timeout = std::chrono::seconds(store_timeout);
  o.batch_size = static_cast<std::size_t>(batch_size);
  o.max_queued = static_cast<std::size_t>(max_queued);
  o.loops = static_cast<int>(loops);
  o.max_connections = static_cast<int>(max_connections);
  o.keep_alive = std::chrono::seconds(keep_alive);
  o.request_timeout = std::chrono::seconds(request_timeout);
  o.ts_max_age = std::chrono::seconds(ts_max_age);
  o.ts_max_ahead = std::chrono::seconds(ts_max_ahead);
  o.silent_after = std::chrono::seconds(silent_after);
  o.expected_every = std::chrono::seconds(expected_every);
  return o;
}

int LoopCount(const Options& options) {
  if (options.loops > 0) return options.loops;
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace harrowlark::receiver
