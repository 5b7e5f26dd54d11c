// harrowlark-receiver: see receiver.h.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/payload/payload.h"
#include "receiver/receiver.h"

namespace {

using harrowlark::base::Log;
namespace payload = harrowlark::payload;
namespace receiver = harrowlark::receiver;

// The tokens in force; SIGHUP swaps them while requests read them.
class CurrentTokens {
 public:
  explicit CurrentTokens(receiver::Tokens t)
      : tokens_(std::make_shared<const receiver::Tokens>(std::move(t))) {}
  std::shared_ptr<const receiver::Tokens> Get() const {
    const std::lock_guard lock(mu_);
    return tokens_;
  }
  void Set(receiver::Tokens t) {
    auto next = std::make_shared<const receiver::Tokens>(std::move(t));
    const std::lock_guard lock(mu_);
    tokens_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const receiver::Tokens> tokens_;
};

void Reload(const receiver::Options& options, CurrentTokens& current) {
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
  const std::size_t nodes = tokens->nodes();
  current.Set(std::move(*tokens));
  Log().Print("harrowlark-receiver: SIGHUP: tokens read again" +
              (nodes > 0 ? ", " + std::to_string(nodes) + " nodes" : std::string()));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = receiver::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    Log().Print("harrowlark-receiver: " + options.error().Text());
    return 2;
  }
  if (options->help) {
    harrowlark::base::WriteAll(STDERR_FILENO, receiver::Usage());
    return 0;
  }

  // Every thread started from here on inherits the mask, so only the waiting
  // thread below ever sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto tokens = receiver::LoadTokens(*options);
  if (!tokens) {
    Log().Print("harrowlark-receiver: " + tokens.error().Text());
    return 1;
  }
  CurrentTokens current(std::move(*tokens));

  receiver::Stats stats;
  auto ctx = harrowlark::base::Context::New();
  if (!ctx) {
    Log().Print("harrowlark-receiver: " + ctx.error().Text());
    return 1;
  }
  std::unique_ptr<receiver::Batcher> batcher;
  std::string destination = "stores nothing";
  if (!options->store.empty()) {
    auto url = receiver::StoreWriteURL(options->store);
    if (!url) {
      Log().Print("harrowlark-receiver: " + url.error().Text());
      return 2;
    }
    std::vector<std::unique_ptr<receiver::Store>> stores;
    for (int i = 0; i < options->batch.writers; ++i) {
      auto store = receiver::NewHttpStore(
          *url, harrowlark::base::Duration::Seconds(options->store_timeout.count()));
      if (!store) {
        Log().Print("harrowlark-receiver: store client: " + store.error().Text());
        return 1;
      }
      stores.push_back(std::move(*store));
    }
    batcher = std::make_unique<receiver::Batcher>(
        options->batch,
        [&] {
          auto s = std::move(stores.back());
          stores.pop_back();
          return s;
        },
        stats, *ctx);
    destination = "writing to " + receiver::ShowStoreURL(options->store);
  }

  httplib::Server server;
  std::mutex out_mu;
  // The library's default also sets SO_REUSEPORT, which would let a second
  // receiver share the port and take half of the requests unnoticed.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  // Each connection holds one of these threads while it is open, idle
  // keep-alive time included.
  server.new_task_queue = [n = options->threads] { return new httplib::ThreadPool(n); };
  server.set_payload_max_length(receiver::kMaxBodyBytes);
  // Keep agents' connections as an ingest server would, so that reuse
  // across cycles works and can be measured.
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(options->keep_alive.count());
  // Requests between routing and the end of their answer, so that a stop can
  // wait for exactly those. The library calls both hooks on the connection's
  // thread; it also logs answers to requests it could not parse, which were
  // never counted.
  std::atomic<int> in_flight = 0;
  static thread_local bool counted = false;
  server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    counted = true;
    ++in_flight;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    if (req.method == "POST" && req.path == options->path) stats.Answered(res.status);
    if (counted) {
      counted = false;
      --in_flight;
    }
  });
  server.Post(options->path, [&](const httplib::Request& req, httplib::Response& res) {
    receiver::Verdict v =
        receiver::Judge(req.get_header_value("Authorization"), req.body, *current.Get());
    res.status = v.status;
    if (v.status != 200) {
      res.set_content(v.reason + "\n", "text/plain");
    } else if (batcher == nullptr) {
      const std::lock_guard lock(out_mu);
      if (!harrowlark::base::WriteAll(STDOUT_FILENO, payload::ToJson(v.record) + "\n")) {
        res.status = 503;
        res.set_content("cannot write the record\n", "text/plain");
      }
    } else if (v.record.HasReadings()) {  // a record without readings has nothing to store
      res.status = batcher->Submit(payload::ToLine(v.record));
      if (res.status == 429) {
        res.set_header("Retry-After", "1");
        res.set_content("too many records waiting for the store\n", "text/plain");
      } else if (res.status == 503) {
        res.set_content("the store did not take the record\n", "text/plain");
      }
    }
  });
  server.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(stats.Prometheus(batcher ? batcher->queued() : 0),
                    "text/plain; version=0.0.4; charset=utf-8");
  });

  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->host);
  } else if (!server.bind_to_port(options->host, port)) {
    port = -1;
  }
  if (port < 0) {
    Log().Print("harrowlark-receiver: cannot listen on " + options->host + ":" +
                std::to_string(options->port));
    return 1;
  }

  // Debian's build of the library listens with a backlog of 5, so a burst of
  // agents connecting at once would wait on the kernel's retries; listening
  // again on the same socket sets the usual backlog.
  if (listen_fd >= 0) listen(listen_fd, SOMAXCONN);

  Log().Print("harrowlark-receiver listening on http://" + options->host + ":" +
              std::to_string(port) + options->path + " (" + destination + ")");
  std::atomic<bool> listen_ended = false;
  bool ok = false;
  const pthread_t main_thread = pthread_self();
  std::thread listener([&] {
    ok = server.listen_after_bind();
    listen_ended = true;
    pthread_kill(main_thread, SIGTERM);  // ends the wait below if the server failed on its own
  });
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGHUP) break;
    Reload(*options, current);
  }
  if (!listen_ended) {
    // A signal that comes before the server runs must still stop it.
    while (!server.is_running() && !listen_ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Log().Print("harrowlark-receiver: stopping: answering the requests under way");
    server.stop();
    if (batcher) batcher->Hurry();
    // Every request under way is answered once its batch is written or has
    // failed, which the store's time limit bounds.
    const auto deadline =
        std::chrono::steady_clock::now() + options->store_timeout + std::chrono::seconds(5);
    while (in_flight > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (batcher) batcher->Close();
  // The library lets a connection's thread end only when the connection's
  // idle keep-alive time has run out (up to --keep-alive-sec), and a front
  // such as nginx keeps connections open. With every request answered,
  // nothing is left to wait for.
  for (int i = 0; i < 20 && !listen_ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!listen_ended) {
    Log().Print("harrowlark-receiver stopped");
    std::_Exit(0);
  }
  listener.join();
  Log().Print("harrowlark-receiver stopped");
  return ok ? 0 : 1;
}
