/*
 * Turns the parsed options into what the gateway starts with: tokens, settings for the store,
 * spool and fleet page, and a fitting open files limit. Secrets kept in files are read here, and a
 * file that cannot be used becomes an error for the caller. FitFileLimit may lower max_connections
 * in the options it is given, so whatever depends on that number has to read it afterwards.
 */
#include "receiver/startup.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "internal/base/utf8.h"

namespace harrowlark::receiver {

base::Result<Tokens> LoadTokens(const Options& options) {
  if (!options.token.empty()) return Tokens::Shared(options.token);
  // A token given directly has already won; of the two files, token_file comes before tokens_file,
  // and only the chosen one is read.
  const std::string& path = options.token_file.empty() ? options.tokens_file : options.token_file;
  auto text = ReadSecretFile(path);
  if (!text) return base::Fail(base::Error::Wrap("read token file", text.error()));
  if (!options.token_file.empty()) {
    // Trimmed so that the line end an editor leaves is not part of the token; a file of nothing
    // but white space fails instead of giving an empty shared token.
    const std::string_view token = base::TrimSpace(*text);
    if (token.empty()) return base::Fail("read token file: " + path + " is empty");
    return Tokens::Shared(token);
  }
  auto tokens = Tokens::Parse(*text);
  if (!tokens) return base::Fail(base::Error::Wrap("read token file: " + path, tokens.error()));
  return tokens;
}

base::Result<StoreSettings> StoreSettingsFrom(const Options& options) {
  const auto protocol = ChooseStoreProtocol(options.store, options.store_protocol);
  if (!protocol) return base::Fail(protocol.error());
  auto url = StoreWriteURL(options.store, *protocol);
  if (!url) return base::Fail(url.error());
  StoreSettings s{.write_url = std::move(*url),
                  .protocol = *protocol,
                  .timeout = base::Duration::Seconds(options.store_timeout.count())};
  if (!options.store_bearer_token_file.empty()) {
    const std::string& path = options.store_bearer_token_file;
    auto text = ReadSecretFile(path);
    if (!text) return base::Fail(base::Error::Wrap("read store bearer token file", text.error()));
    s.bearer_token = base::TrimSpace(*text);
    if (s.bearer_token.empty())
      return base::Fail("read store bearer token file: " + path + " is empty");
    // Trimming took the outer line ends, so one found here lies inside the token: "abc" and a line
    // feed passes, "abc" and "def" on two lines fails.
    if (s.bearer_token.find_first_of("\r\n") != std::string::npos) {
      return base::Fail("read store bearer token file: " + path + " holds more than one line");
    }
  }
  return s;
}

std::string StoreProtocolName(StoreProtocol protocol) {
  return protocol == StoreProtocol::kInflux ? "line protocol" : "remote write";
}

SpoolSettings SpoolSettingsFrom(const Options& o) {
  return {.dir = o.spool,
          .max_bytes = static_cast<std::uint64_t>(o.spool_max_bytes),
          .max_age = o.spool_max_age,
          .keep_free = static_cast<std::uint64_t>(o.spool_keep_free)};
}

std::function<fleet_page::KnownFleet()> KnownFleetOf(const SharedTokens& tokens) {
  // Holding from keeps the token set alive, so a later set cannot reuse its address and the
  // pointer comparison below is enough to notice a reload.
  struct Last {
    std::shared_ptr<const Tokens> from;
    fleet_page::KnownFleet known;
  };
  // The cache sits behind a shared_ptr, so copies of the returned function share it; it has no
  // lock of its own.
  return [&tokens, last = std::make_shared<Last>()] {
    std::shared_ptr<const Tokens> now = tokens.Get();
    if (now != last->from) {
      auto known = std::make_shared<std::vector<fleet_page::KnownNode>>();
      for (FleetNode& n : now->Fleet()) {
        fleet_page::KnownNode k{.node = std::move(n.node)};
        // Sorted by name already, as the tokens file's reader keeps them.
        for (Label& l : n.labels) k.labels.emplace_back(std::move(l.name), std::move(l.value));
        known->push_back(std::move(k));
      }
      // A new list replaces the old one instead of changing it, so a caller still holding the
      // earlier list sees it unchanged.
      last->known = std::move(known);
      last->from = std::move(now);
    }
    return last->known;
  };
}

StatusSettings StatusSettingsFrom(const Options& o, const std::string& store_bearer_token) {
  StatusSettings s{.host = o.status_host,
                   .port = o.status_port,
                   .query_base = o.status_query,
                   .silent_after = o.silent_after,
                   .refresh = o.status_refresh};
  if (s.query_base.empty()) {
    s.bearer_token = store_bearer_token;
    // Up to the path: scheme, any user name and password, host and port.
    const std::size_t authority = o.store.find("://");
    // Adding 3 steps over "://", whose own slashes would otherwise end the search at once. With no
    // path, query or fragment, find_first_of gives npos and substr keeps the whole string.
    s.query_base = authority == std::string::npos
                       ? o.store
                       : o.store.substr(0, o.store.find_first_of("/?#", authority + 3));
  }
  return s;
}

std::uint64_t FilesNeeded(const Options& options) {
  // With 1000 connections and 4 loops this is 1000 + 32 + 64 = 1096. Each operand is widened
  // first, so the sum is not done in int.
  return static_cast<std::uint64_t>(options.max_connections) +
         8 * static_cast<std::uint64_t>(LoopCount(options)) + 64;
}

base::Result<std::string> FitFileLimit(Options& options) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return base::Fail(base::Error::FromErrno("read the open files limit", errno));
  }
  if (files.rlim_cur != files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    // Raising is only tried: when it fails, files keeps the old soft limit and the checks below
    // judge by that.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  const std::uint64_t needed = FilesNeeded(options);
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= needed) return std::string();
  const std::uint64_t others = needed - static_cast<std::uint64_t>(options.max_connections);
  const std::string limit = std::to_string(files.rlim_cur);
  // With 4 loops, others is 96: a limit of 1024 leaves 928 connections, and one of 159 is just
  // short of 96 + 64 and fails. The limit is below needed here, so the new number is smaller than
  // the old and fits an int.
  if (!options.max_connections_given && files.rlim_cur >= others + kFewestConnections) {
    options.max_connections = static_cast<int>(files.rlim_cur - others);
    return "at most " + std::to_string(options.max_connections) +
           " connections: what the open files limit (" + limit + ") allows";
  }
  const std::string asked = options.max_connections_given
                                ? "--max-connections " + std::to_string(options.max_connections)
                                : "the default --max-connections (" +
                                      std::to_string(options.max_connections) + ", or at least " +
                                      std::to_string(kFewestConnections) + ")";
  return base::Fail(
      asked + " needs up to " +
      std::to_string(options.max_connections_given ? needed : others + kFewestConnections) +
      " open files, but the limit (RLIMIT_NOFILE) is " + limit +
      ": lower --max-connections or raise the limit (ulimit -n, LimitNOFILE=)");
}

}  // namespace harrowlark::receiver
