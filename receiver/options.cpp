/*
 * Turns the command line into a checked Options and builds the --help text, both from one table of
 * flags. Text values go straight into a Parsing while the line is read; numbers wait in a vector
 * with a slot per table entry and reach Options through that entry's setter only after the other
 * checks have passed. Those checks cover what a single flag cannot show: combinations, addresses,
 * paths and URLs. Defaults come from a default-built Options, so the help text and the parser
 * agree on them. A request for help returns before any check.
 */
#include "receiver/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>
#include <type_traits>

#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/url/url.h"
#include "receiver/store/store.h"

namespace harrowlark::receiver {

// What one ParseArgs call fills in. The flag set is handed pointers to the strings inside, so the
// object has to stay where it is until Parse has returned.
struct Parsing {
  Options o;
  // Checked once every flag is read, as their errors name the whole value.
  std::string listen;
  // Empty means that the fleet page is off; unlike listen, it is given no default.
  std::string status_listen;
};

namespace {

// The bounds of each number on the command line. They keep a slip of the
// finger from starting a gateway that cannot work (a queue of nothing) or
// that waits on a store for hours.
struct Bounds {
  std::int64_t min;
  std::int64_t max;
};
// Years of 365 days: 315,360,000 seconds.
constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 3600;
constexpr Bounds kStoreTimeoutSec{1, 300};
constexpr Bounds kBatchSize{1, 100000};
constexpr Bounds kMaxQueued{1, 10000000};
// 0 is a setting of its own: LoopCount turns it into one loop per core.
constexpr Bounds kLoops{0, 256};
constexpr Bounds kMaxConnections{1, 1000000};
constexpr Bounds kKeepAliveSec{1, 3600};
constexpr Bounds kRequestTimeoutSec{1, 300};
constexpr Bounds kTsWindowSec{1, kTenYears};
constexpr Bounds kSilentAfterSec{1, 7 * 24 * 3600};
// 0 is allowed because it means never: main starts no ExpectedWriter then.
constexpr Bounds kExpectedEverySec{0, 3600};
constexpr Bounds kStatusRefreshSec{1, 3600};
// 1 MiB to 1 TiB. The upper bound is shifted as a 64-bit number, since 1 << 40 does not fit an
// int.
constexpr Bounds kSpoolMaxBytes{1 << 20, std::int64_t{1} << 40};
constexpr Bounds kSpoolMaxAgeSec{60, 30 * 24 * 3600};
constexpr Bounds kSpoolKeepFree{0, std::int64_t{1} << 40};
constexpr Bounds kSpoolReplayRate{1, 10000000};

// Puts the bounds into the help text, so that it quotes the same numbers the flag set is given: "1
// to 300" for kStoreTimeoutSec.
std::string Range(Bounds b) { return std::to_string(b.min) + " to " + std::to_string(b.max); }

// Host characters that cannot be part of a name or an IPv4 address and
// would make "HOST:PORT" ambiguous or a log line misleading.
bool PlainHost(std::string_view host) {
  for (const char c : host) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control character
    // below. As unsigned it passes.
    const auto u = static_cast<unsigned char>(c);
    // Refusing ':' is what makes brackets compulsory for IPv6: "::1:8080" splits at its last colon
    // into the host "::1", which fails here.
    if (u <= 0x20 || u == 0x7f || c == ':' || c == '[' || c == ']' || c == '/') return false;
  }
  // An empty host, as in ":8080", is refused too: listening on every address has to be asked for
  // by an address.
  return !host.empty();
}

// An IPv6 address as written between brackets, a zone ("%eth0") allowed.
bool Ipv6Address(std::string_view text) {
  // inet_pton knows no zones, so "fe80::1%eth0" is tested as "fe80::1". Without a '%', find gives
  // npos and substr keeps the whole text. The copy also supplies the terminating null that
  // inet_pton needs.
  const std::string address(text.substr(0, text.find('%')));
  in6_addr unused{};
  // Only 1 means a valid address: 0 is malformed text, -1 an unsupported family.
  return inet_pton(AF_INET6, address.c_str(), &unused) == 1;
}

// "ADDR:PORT" or "[IPV6]:PORT" into host and port; the error names flag.
std::optional<std::string> ParseListen(std::string_view flag, std::string_view v,
                                       std::string& host_out, int& port_out) {
  // Made up front because several returns below share it. It quotes the whole value, not just the
  // part that failed.
  const std::string wrong =
      std::string(flag) + " wants ADDR:PORT or [IPV6]:PORT, got " + base::Quote(v);
  // The last colon, as an IPv6 address has colons of its own: "[::1]:8080" gives the host "[::1]"
  // and the port "8080".
  const std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return wrong;
  std::string_view host = v.substr(0, colon);
  const std::string_view port_text = v.substr(colon + 1);
  // Both brackets are needed to get here. A host with only one falls through to PlainHost, which
  // refuses brackets, and "[]" leaves an empty text that is no IPv6 address.
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (!Ipv6Address(host)) return wrong;
  } else if (!PlainHost(host)) {
    return wrong;
  }
  int port = -1;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is caught
  // by the test of end. It takes a minus sign, hence the test for below 0, and a number too large
  // for an int comes back in ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return std::string(flag) + " wants a port from 0 to 65535, got " + base::Quote(v);
  }
  // Both outputs are set only here, so a failure leaves the caller's values as they were. The host
  // goes out without its brackets; whoever prints it as part of a URL has to add them again.
  host_out = host;
  port_out = port;
  return std::nullopt;
}

// Returns the error text, or nullopt for a path that will do. An empty path fails the first test.
std::optional<std::string> CheckPath(std::string_view path) {
  if (!path.starts_with('/')) return "--path must begin with /, got " + base::Quote(path);
  // The loop's Handle looks for /metrics before it compares the ingest path, so records posted
  // there would be answered 405.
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

// A number flag's setting in Options, read and written as a whole number.
template <auto kMember>
std::int64_t Get(const Options& o) {
  const auto& v = o.*kMember;
  // Durations are recognised by having count(). The branch not taken is discarded for each member
  // type, so a plain number without count() still compiles.
  if constexpr (requires { v.count(); }) {
    return v.count();
  } else {
    return static_cast<std::int64_t>(v);
  }
}
// The counterpart of Get. T(n) builds a duration from its count and converts to a plain number
// alike, but it narrows without a word: the flag's Bounds must fit the member's type, which
// matters when one is raised.
template <auto kMember>
void Set(Options& o, std::int64_t n) {
  auto& v = o.*kMember;
  using T = std::remove_reference_t<decltype(v)>;
  v = T(n);
}

// Makes the entry for a number. As the member is a template argument, Get and Set become ordinary
// functions for that member and need no captured state. The text field is left unset, and
// ParseArgs tells the two kinds of entry apart by that.
template <auto kMember>
Flag Number(std::string_view name, Bounds b, std::string help) {
  return Flag{.name = name,
              .value = "N",
              .help = std::move(help),
              .min = b.min,
              .max = b.max,
              .get = &Get<kMember>,
              .set = &Set<kMember>};
}

// Makes the entry for a string. The table is shared by all calls and cannot point into any one
// Parsing, so the entry holds a function that finds the string in the Parsing it is given. Only a
// lambda without captures converts to this pointer type.
Flag Text(std::string_view name, std::string_view value, std::string* (*target)(Parsing&),
          std::string help) {
  return Flag{.name = name, .value = value, .help = std::move(help), .text = target};
}

std::vector<Flag> BuildFlags() {
  // The defaults quoted in the help come from here and follow a change in Options. The words
  // beside some of them, such as "a week", "1 GiB" or "30 minutes", are written by hand and have
  // to be changed along with the default.
  const Options d;
  const auto n = [](auto v) { return std::to_string(v); };
  // The most a connection's request may take, from the same two constants the loop sets as
  // evhttp's limits. The --max-connections text derives its figures from it, rounded down: a head
  // of 8 KiB and a body of 64 KiB would make 72 KiB each, and 72 MiB for 1024 connections.
  const std::size_t per_connection = kMaxHeadBytes + kMaxBodyBytes;
  // The order here is the order in the help. A line break in a description starts a new indented
  // line there and nothing else wraps it, so a line may have at most 53 characters to fill columns
  // 28 to 80.
  return {
      Text(
          "token", "TOKEN", [](Parsing& p) { return &p.o.token; },
          "one bearer token for every node (shows in the\n"
          "process list; prefer the next two)"),
      Text(
          "token-file", "FILE", [](Parsing& p) { return &p.o.token_file; },
          "the same, read from FILE"),
      Text(
          "tokens", "FILE", [](Parsing& p) { return &p.o.tokens_file; },
          "per-node tokens: NODE TOKEN [NAME=VALUE...] lines,\n"
          "# comments; the labels go to the store as\n"
          "harrowlark_node_info{node,NAME=VALUE...} = 1 (at\n"
          "most 10, values of 1 to 128 bytes, no blanks);\n"
          "SIGHUP reads the file again\n"
          "A token file must be a regular file of at most 16 MiB\n"
          "that group and others may neither read nor write\n"
          "(chmod 600); an ACL may let named users read it, as\n"
          "systemd's LoadCredential= does"),
      Text(
          "listen", "ADDR:PORT", [](Parsing& p) { return &p.listen; },
          "where to listen (default " + d.host + ":" + n(d.port) +
              ");\n"
              "port 0: any free port, shown in the start-up line;\n"
              "IPv6 in brackets: [::1]:8080"),
      Text(
          "path", "PATH", [](Parsing& p) { return &p.o.path; },
          "the ingest path (default " + d.path + ")"),
      Text(
          "store", "URL", [](Parsing& p) { return &p.o.store; },
          "write records to the store at URL, e.g.\n"
          "http://127.0.0.1:8428/write (VictoriaMetrics) or\n"
          "http://127.0.0.1:8086/write?db=fleet (InfluxDB) in\n"
          "Influx line protocol, or in remote write\n"
          "http://127.0.0.1:9090/api/v1/write (Prometheus);\n"
          "a password in the URL goes as basic authentication.\n"
          "Only a 2xx answer means stored; redirects are not\n"
          "followed. Without it each record is printed as a\n"
          "JSON line on standard output"),
      Text(
          "store-protocol", "P", [](Parsing& p) { return &p.o.store_protocol; },
          "influx or remote-write (default: from the URL's\n"
          "path: .../api/v1/write, .../api/v1/push and\n"
          ".../api/v1/receive are remote write, any other\n"
          ".../write line protocol, anything else an error)"),
      Text(
          "store-bearer-token-file", "FILE",
          [](Parsing& p) { return &p.o.store_bearer_token_file; },
          "send the token in FILE to the store as a bearer\n"
          "token; the same rules as --token-file's"),
      Number<&Options::store_timeout>("store-timeout-sec", kStoreTimeoutSec,
                                      "limit on each store write, " + Range(kStoreTimeoutSec) +
                                          " (default " + n(d.store_timeout.count()) + ")"),
      Number<&Options::batch_size>("batch-size", kBatchSize,
                                   "records per store write at most, " + Range(kBatchSize) +
                                       "\n(default " + n(d.batch_size) + ")"),
      Number<&Options::max_queued>("max-queued", kMaxQueued,
                                   "records waiting for the store at most,\n" + Range(kMaxQueued) +
                                       " (default " + n(d.max_queued) +
                                       "); beyond: 429.\n"
                                       "Each holds a record of about 200 to 500 bytes"),
      Number<&Options::loops>(
          "loops", kLoops,
          "event loops, " + Range(kLoops) + " (default " + n(d.loops) + ": one per core)"),
      Number<&Options::max_connections>(
          "max-connections", kMaxConnections,
          "open connections at most, " + Range(kMaxConnections) + "\n(default " +
              n(d.max_connections) +
              ", or what the open files limit\nallows when lower); beyond, a new one is closed\n"
              "at once. Each may hold a request head of " +
              n(kMaxHeadBytes / 1024) + " KiB\nand a body of " + n(kMaxBodyBytes / 1024) +
              " KiB: requests take at most\nN x " + n(per_connection / 1024) + " KiB (" +
              n(static_cast<std::size_t>(d.max_connections) * per_connection / (1024 * 1024)) +
              " MiB at the default)"),
      Number<&Options::keep_alive>("keep-alive-sec", kKeepAliveSec,
                                   "an idle connection is closed after N seconds,\n" +
                                       Range(kKeepAliveSec) + " (default " +
                                       n(d.keep_alive.count()) + ")"),
      Number<&Options::request_timeout>("request-timeout-sec", kRequestTimeoutSec,
                                        "a request's head and body must arrive within N\n"
                                        "seconds of its first byte, " +
                                            Range(kRequestTimeoutSec) + " (default " +
                                            n(d.request_timeout.count()) + ")"),
      Number<&Options::ts_max_age>("ts-max-age-sec", kTsWindowSec,
                                   "how far a record's ts may lie behind the clock,\n" +
                                       Range(kTsWindowSec) + " (default " +
                                       n(d.ts_max_age.count()) + ": a week)"),
      Number<&Options::ts_max_ahead>("ts-max-ahead-sec", kTsWindowSec,
                                     "how far it may lie ahead, " + Range(kTsWindowSec) +
                                         "\n(default " + n(d.ts_max_ahead.count()) +
                                         ": 5 minutes). Keep it well under an\n"
                                         "hour with Prometheus: it refuses samples an hour\n"
                                         "behind the newest it holds, so one record from\n"
                                         "a clock far ahead would have every other node's\n"
                                         "records refused"),
      Number<&Options::expected_every>("expected-every-sec", kExpectedEverySec,
                                       "with --tokens and --store: write every node of the\n"
                                       "tokens file as harrowlark_expected{node} = 1 every N\n"
                                       "seconds, " +
                                           Range(kExpectedEverySec) + " (default " +
                                           n(d.expected_every.count()) +
                                           "; 0: never),\n"
                                           "and beside it each node's harrowlark_node_info, and\n"
                                           "harrowlark_refused{node,reason=\"clock\"}\n"
                                           "= 1 for a node whose records were refused for\n"
                                           "their ts within --silent-after-sec (and none taken\n"
                                           "since)"),
      Text(
          "spool", "DIR", [](Parsing& p) { return &p.o.spool; },
          "with --store: hold in DIR, synced to disk, the\n"
          "records the store fails, and answer them 200; while\n"
          "DIR holds any, new records queue behind them, and\n"
          "all are written to the store in order as it takes\n"
          "them. One gateway per DIR (locked); made if missing"),
      Number<&Options::spool_max_bytes>("spool-max-bytes", kSpoolMaxBytes,
                                        "the spool's size at most, " + Range(kSpoolMaxBytes) +
                                            "\n(default " + n(d.spool_max_bytes) +
                                            ": 1 GiB); beyond: 503"),
      Number<&Options::spool_max_age>("spool-max-age", kSpoolMaxAgeSec,
                                      "seconds the oldest held record may wait before\n"
                                      "new ones are answered 503, " +
                                          Range(kSpoolMaxAgeSec) + "\n(default " +
                                          n(d.spool_max_age.count()) +
                                          ": 30 minutes). Prometheus refuses\n"
                                          "samples an hour behind its newest unless its\n"
                                          "out-of-order time window is set"),
      Number<&Options::spool_keep_free>("spool-keep-free", kSpoolKeepFree,
                                        "bytes the spool leaves free on its file system,\n" +
                                            Range(kSpoolKeepFree) + " (default " +
                                            n(d.spool_keep_free) + ": 256 MiB)"),
      Number<&Options::spool_replay_rate>("spool-replay-rate", kSpoolReplayRate,
                                          "records and points per second the spool's drain\n"
                                          "writes beyond those arriving meanwhile, so that a\n"
                                          "backlog shrinks by up to this a second,\n" +
                                              Range(kSpoolReplayRate) + " (default " +
                                              n(d.spool_replay_rate) + ")"),
      Text(
          "status-listen", "ADDR:PORT", [](Parsing& p) { return &p.status_listen; },
          "serve the fleet page there (default: off). It\n"
          "holds no secret but names every node: keep it on\n"
          "loopback or behind a proxy that asks for a login.\n"
          "It holds about 1.5 KiB a node (measured: 98 MB\n"
          "for 50,000), its answers of at most 32 MiB each"),
      Text(
          "status-query", "URL", [](Parsing& p) { return &p.o.status_query; },
          "the PromQL API the page reads, e.g.\n"
          "http://vmselect:8481/select/0/prometheus (default:\n"
          "the store's scheme, host and port, with its\n"
          "credentials)"),
      Number<&Options::silent_after>("silent-after-sec", kSilentAfterSec,
                                     "the page shows a node silent after N seconds\n"
                                     "without a record, " +
                                         Range(kSilentAfterSec) + " (default " +
                                         n(d.silent_after.count()) + ")"),
      Number<&Options::status_refresh>("status-refresh-sec", kStatusRefreshSec,
                                       "the page reads the fleet every N seconds in the\n"
                                       "background, " +
                                           Range(kStatusRefreshSec) + " (default " +
                                           n(d.status_refresh.count()) + ")"),
      // The flag set answers -h and --help itself.
      Flag{.name = "help", .help = "print this text and exit"},
  };
}

// Lays the table out in two columns, labels on the left and descriptions on the right.
std::string BuildUsage() {
  // Each description starts in column 28 and ends before column 81.
  constexpr std::size_t kLabelWidth = 25;
  // 2 + 25 = 27 blanks, which puts the next character in column 28.
  const std::string more = "\n" + std::string(2 + kLabelWidth, ' ');
  std::string out =
      "usage: harrowlark-receiver (--token TOKEN | --token-file FILE | --tokens FILE)\n"
      "         [--listen ADDR:PORT] [--path PATH] [--store URL] [more flags below]\n"
      "A flag takes its value as --name VALUE or --name=VALUE; -name works too.\n";
  for (const Flag& f : Flags()) {
    // The help entry has no value and also answers to -h, so its label is written out here.
    const std::string label =
        f.name == "help" ? "-h, --help" : "--" + std::string(f.name) + " " + std::string(f.value);
    out += "  " + label;
    // A label one column too wide still keeps its description beside it.
    if (label.size() <= kLabelWidth) {
      // "--token TOKEN" has 13 characters and gets 12 blanks. "--status-listen ADDR:PORT" fills
      // all 25, and the minimum of 1 keeps it apart from its description, which then begins in
      // column 29.
      out.append(std::max<std::size_t>(1, kLabelWidth - label.size()), ' ');
    } else {
      // "--store-bearer-token-file FILE" has 30 characters, so its description begins on the next
      // line.
      out += more;
    }
    for (const char c : f.help) {
      if (c == '\n') {
        out += more;
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out +
         "Memory: --max-connections bounds the requests being read, --max-queued the\n"
         "records waiting for the store.\n"
         "GET /metrics shows the gateway's own counters in the Prometheus text format.\n";
}

}  // namespace

// Built on the first call and kept until the program ends, so references to it stay good. The
// language makes that first call safe to race. BuildFlags must not call Flags() or Usage(), which
// would enter an initialisation still under way.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = BuildFlags();
  return flags;
}

// The view points into a static string and stays valid after the call. Making the text calls
// Flags(), so the table is complete by then.
std::string_view Usage() {
  static const std::string text = BuildUsage();
  return text;
}

// Takes the arguments without the program's name and fails with the first problem found. It opens
// none of the files named: the tokens are read later, by LoadTokens.
base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Parsing p;
  Options& o = p.o;
  const Options d;
  // The default is written the way a user would type it, so ParseListen handles both alike. A
  // default host of "::1" with port 8080 would become "[::1]:8080".
  p.listen = (d.host.find(':') == std::string::npos ? d.host : "[" + d.host + "]") + ":" +
             std::to_string(d.port);
  base::FlagSet flags("harrowlark-receiver", base::FlagSet::Dashes::kTwo);
  const std::vector<Flag>& table = Flags();
  // Numbers wait here, and reach Options only once the whole line is good.
  std::vector<std::int64_t> numbers(table.size());
  // Entry i and numbers[i] belong together, here and in the loop at the end. The flag set keeps
  // the address of each slot, so the vector has its full size from the start and must not grow.
  // Slots of text entries go unused, and the help entry is registered by neither branch.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Flag& f = table[i];
    // The usage text is Usage(), made from the same table; the flag set's
    // own is never shown, so the flags need no text of their own here.
    if (f.text) {
      // Points into this call's Parsing. What the string holds now is passed on as its default.
      std::string* target = f.text(p);
      flags.String(std::string(f.name), target, *target, "");
    } else if (f.set) {
      // The default comes from the untouched Options d, so a flag that is not given ends up
      // writing its own default back.
      flags.Int(std::string(f.name), &numbers[i], f.get(d), f.min, f.max, "");
    }
  }

  const base::FlagSet::ParseResult parsed = flags.Parse(args);
  switch (parsed.outcome) {
    // Returned before the checks, so --help works without a token flag. The numbers have not been
    // copied over and the listen address is not parsed: a caller should look at help first, as
    // main does.
    case base::FlagSet::Outcome::kHelp:
      o.help = true;
      return o;
    case base::FlagSet::Outcome::kError:
      return base::Fail(parsed.error);
    case base::FlagSet::Outcome::kContinue:
      break;
  }
  // parsed.next is the first argument the flag set did not take as a flag or its value, such as a
  // stray word.
  if (parsed.next < args.size()) {
    return base::Fail("unexpected argument " + base::Quote(args[parsed.next]) +
                      ": the gateway takes flags only");
  }

  // Each test adds 0 or 1: --token with --tokens makes 2, none of them makes 0, and both are
  // refused. A flag given an empty value counts as not given.
  const int token_sources = !o.token.empty() + !o.token_file.empty() + !o.tokens_file.empty();
  if (token_sources != 1)
    return base::Fail("give exactly one of --token, --token-file and --tokens");
  if (auto wrong = ParseListen("--listen", p.listen, o.host, o.port)) {
    return base::Fail(std::move(*wrong));
  }
  if (!p.status_listen.empty()) {
    if (auto wrong =
            ParseListen("--status-listen", p.status_listen, o.status_host, o.status_port)) {
      return base::Fail(std::move(*wrong));
    }
    // The page queries --status-query, or by default the store's own host; with neither it would
    // have nothing to read.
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
    // The failed parse is tested first, as there is no scheme to look at then.
    if (!u || (u->scheme() != "http" && u->scheme() != "https")) {
      return base::Fail("--status-query must be an http or https URL");
    }
  }
  if (auto wrong = CheckPath(o.path)) return base::Fail(std::move(*wrong));
  if (!o.store.empty()) {
    // Settles which protocol is meant, from --store-protocol or the URL, before the URL is checked
    // against it.
    const auto protocol = ChooseStoreProtocol(o.store, o.store_protocol);
    if (!protocol) return base::Fail(protocol.error());
    // Run for its error alone; the resulting URL is dropped.
    if (auto url = StoreWriteURL(o.store, *protocol); !url) return base::Fail(url.error());
    // The parse result is used without a test, relying on the line above to have turned away a URL
    // that does not parse. Keep this check after it.
    if (!o.store_bearer_token_file.empty() && url::Url::Parse(o.store)->username()) {
      return base::Fail(
          "give the store's credentials in --store's URL or in --store-bearer-token-file, not "
          "both");
    }
  } else if (!o.store_protocol.empty() || !o.store_bearer_token_file.empty()) {
    // Reached only when --store is empty. Settings that would have no effect are refused, not
    // ignored.
    return base::Fail("--store-protocol and --store-bearer-token-file need --store");
  } else if (!o.spool.empty()) {
    // main counts on this: with a spool it calls the store factory without testing it.
    return base::Fail("--spool needs --store: it holds what the store fails");
  }

  // Copies every number at once, given or default. Until here the numeric members of o hold the
  // built-in defaults, so a check that depends on one, say batch_size, belongs after this loop or
  // has to read numbers.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].set) table[i].set(o, numbers[i]);
  }
  // The value alone cannot tell: a user may type the very number that is the default. The name has
  // to match the table's entry, without dashes.
  o.max_connections_given =
      std::ranges::find(parsed.given, "max-connections") != parsed.given.end();
  return o;
}

// How many event loops to run: --loops as given, or one per core for 0. With 4 it is 4 whatever
// the machine has; with 0 on 8 hardware threads it is 8.
int LoopCount(const Options& options) {
  if (options.loops > 0) return options.loops;
  // hardware_concurrency may return 0 when the count is unknown, and at least one loop is needed.
  // 1U matches its unsigned type, as std::max wants both arguments alike.
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace harrowlark::receiver
