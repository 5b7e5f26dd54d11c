// harrowlark-receiver: see receiver.h. This file only wires the pieces up.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/url/url.h"
#include "receiver/fleetpage/server.h"
#include "receiver/front.h"
#include "receiver/startup.h"
#include "receiver/store/drain.h"
#include "receiver/store/expected.h"
#include "receiver/store/hold.h"

namespace {

using harrowlark::base::Log;
namespace receiver = harrowlark::receiver;

// Replaces the token set in force without a restart, on the main thread between two waits for a
// signal. Set is reached only after the load has succeeded, so a missing or malformed file leaves
// the old tokens working. Ingested takes its set from Get() once per request and judges the whole
// request by it.
void Reload(const receiver::Options& options, receiver::SharedTokens& current) {
  if (!options.token.empty()) {
    Log().Print(
        "harrowlark-receiver: SIGHUP: the token comes from the command line, nothing to read");
    return;
  }
  auto tokens = receiver::LoadTokens(options);
  if (!tokens) {
    Log().Print("harrowlark-receiver: SIGHUP: keeping the tokens in force: " +
                tokens.error().Text());
    return;
  }
  // Counted before the next line moves the set away.
  const std::size_t nodes = tokens->nodes();
  current.Set(std::move(*tokens));
  // A set without node names has a count of 0, and the line then leaves the number out.
  Log().Print("harrowlark-receiver: SIGHUP: tokens read again" +
              (nodes > 0 ? ", " + std::to_string(nodes) + " nodes" : std::string()));
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program's name, is skipped. A bad command line exits with 2, a failure later on
  // with 1.
  auto options = receiver::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    Log().Print("harrowlark-receiver: " + options.error().Text());
    return 2;
  }
  if (options->help) {
    harrowlark::base::WriteAll(STDERR_FILENO, receiver::Usage());
    return 0;
  }

  // Every thread started from here on inherits the mask, so only the wait
  // below ever sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed pipe or socket then fails with EPIPE instead of killing the process. With
  // no store, a reader of standard output that goes away becomes a 503 in Ingested.
  signal(SIGPIPE, SIG_IGN);

  // A text that comes back non-empty is no failure: it is added to the start-up line below.
  auto fits = receiver::FitFileLimit(*options);
  if (!fits) {
    Log().Print("harrowlark-receiver: " + fits.error().Text());
    return 1;
  }

  auto tokens = receiver::LoadTokens(*options);
  if (!tokens) {
    Log().Print("harrowlark-receiver: " + tokens.error().Text());
    return 1;
  }
  receiver::SharedTokens current(std::move(*tokens));

  // Stays empty without --store, which is what the test before the ExpectedWriter relies on.
  receiver::StoreFactory make_store;
  std::string destination = "stores nothing";
  std::string store_bearer_token;
  if (!options->store.empty()) {
    auto settings = receiver::StoreSettingsFrom(*options);
    if (!settings) {
      Log().Print("harrowlark-receiver: " + settings.error().Text());
      return 1;
    }
    // The factory keeps its own copy of the settings, as the local one ends with this block.
    make_store = [settings = *settings] { return receiver::NewHttpStore(settings); };
    destination = receiver::StoreProtocolName(settings->protocol) + " to " +
                  harrowlark::url::Shown(options->store);
    store_bearer_token = settings->bearer_token;
  }

  // Locals are destroyed in reverse order, so what is declared here outlives the front and the
  // writers below that are given references to it, on the early returns too.
  receiver::Stats stats;
  receiver::ClockRefusals clock_refusals;
  std::unique_ptr<receiver::Spool> spool;
  std::unique_ptr<receiver::Drain> drain;
  std::unique_ptr<receiver::Holder> holder;
  // ParseArgs refuses --spool without --store, so make_store can be called here without a test;
  // calling an empty std::function would throw.
  if (!options->spool.empty()) {
    auto opened = receiver::Spool::Open(receiver::SpoolSettingsFrom(*options));
    if (!opened) {
      Log().Print("harrowlark-receiver: " + opened.error().Text());
      return 1;
    }
    spool = std::move(*opened);
    auto drain_store = make_store();
    if (!drain_store) {
      Log().Print("harrowlark-receiver: spool: store client: " + drain_store.error().Text());
      return 1;
    }
    // A round gets twice the limit of one write: 20 seconds for a --store-timeout-sec of 10.
    auto started = receiver::Drain::Start(*spool, std::move(*drain_store), stats.store(),
                                          {.rate = static_cast<double>(options->spool_replay_rate),
                                           .round_time = 2 * options->store_timeout});
    if (!started) {
      Log().Print("harrowlark-receiver: " + started.error().Text());
      return 1;
    }
    drain = std::move(*started);
    holder = std::make_unique<receiver::Holder>(*spool);
    stats.SetSpool(spool.get(), drain.get());
    destination += ", holding what it fails in " + options->spool;
  }
  // Without --spool the holder is a null pointer. With it, the front borrows the holder, which
  // main goes on owning.
  auto front =
      receiver::Front::New(*options, make_store, current, stats, clock_refusals, holder.get());
  if (!front) {
    Log().Print("harrowlark-receiver: " + front.error().Text());
    return 1;
  }
  // ParseListen took the brackets off; the URL needs them back, so "::1" is shown as [::1].
  const std::string host = options->host.find(':') == std::string::npos
                               ? options->host
                               : "[" + options->host + "]";  // IPv6
  std::unique_ptr<receiver::StatusServer> status;
  if (!options->status_host.empty()) {
    auto settings = receiver::StatusSettingsFrom(*options, store_bearer_token);
    settings.known = receiver::KnownFleetOf(current);
    auto started = receiver::StatusServer::Start(settings);
    if (!started) {
      Log().Print("harrowlark-receiver: " + started.error().Text());
      return 1;
    }
    status = std::move(*started);
    stats.SetPageFetch(status->fetch_stats());
  }
  std::unique_ptr<receiver::ExpectedWriter> expected;
  // Node names come only from a --tokens file, and an interval of 0 turns this writer off.
  if (make_store && !options->tokens_file.empty() && options->expected_every.count() > 0) {
    // A refused node is marked for as long as the page would otherwise call
    // it silent: an agent refused at each of its intervals stays marked, one
    // that stops sending turns plain silent.
    const std::int64_t marked_for =
        std::max(options->silent_after, 2 * options->expected_every).count();
    auto started = receiver::ExpectedWriter::Start(
        make_store, [&current] { return current.Get()->Fleet(); },
        [&clock_refusals, marked_for] {
          std::vector<receiver::RefusedNode> refused;
          // With --silent-after-sec 600 and --expected-every-sec 400, marked_for is max(600, 800)
          // = 800, so refusals of the last 800 seconds count.
          for (auto& node : clock_refusals.Marked(std::time(nullptr) - marked_for)) {
            refused.push_back({std::move(node), "clock"});
          }
          return refused;
        },
        options->expected_every, holder.get());
    if (!started) {
      Log().Print("harrowlark-receiver: " + started.error().Text());
      return 1;
    }
    expected = std::move(*started);
    stats.SetExpected(expected->stats());
  }
  // Printed once everything above has started. The port is the one the front reports, so a
  // --listen port of 0 shows up here as the real number.
  Log().Print("harrowlark-receiver listening on http://" + host + ":" +
              std::to_string((*front)->port()) + options->path + " (" + destination +
              (fits->empty() ? "" : "; " + *fits) + ")");
  if (status) {
    const std::string status_host = options->status_host.find(':') == std::string::npos
                                        ? options->status_host
                                        : "[" + options->status_host + "]";
    Log().Print("harrowlark-receiver: the fleet page is at http://" + status_host + ":" +
                std::to_string(status->port()) + "/ (reading " +
                harrowlark::url::Shown(receiver::StatusSettingsFrom(*options, "").query_base) +
                ")");
  }
  (*front)->Start();
  // The signals are blocked, so one sent during start-up stays pending and is taken on the first
  // pass. Pending signals of one kind do not add up: two SIGHUPs before a wait cause one reload.
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGHUP) break;
    Reload(*options, current);
  }
  Log().Print("harrowlark-receiver: stopping: answering the requests under way");
  status.reset();
  // Ends before the spool does, as this writer was given the holder, which was made on the spool.
  expected.reset();
  (*front)->Stop();
  const auto report = (*front)->Wait();
  // Every append is done; a drain write under way is cancelled, and
  // written again by the next start.
  drain.reset();
  spool.reset();
  // These requests did get an answer, so the exit status stays 0. Only requests left without one
  // make it 1.
  if (report.unstored > 0) {
    Log().Print("harrowlark-receiver: " + std::to_string(report.unstored) +
                " records were answered 503 while stopping, not stored: the store failed them");
  }
  if (report.unanswered > 0) {
    Log().Print("harrowlark-receiver: stopped with " + std::to_string(report.unanswered) +
                " requests unanswered when the stop's deadline ran out");
    return 1;
  }
  Log().Print("harrowlark-receiver stopped");
  return 0;
}
