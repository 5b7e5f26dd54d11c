// harrowlark-receiver: see receiver.h.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "receiver/receiver.h"

int main(int argc, char** argv) {
  using harrowlark::base::Log;
  namespace receiver = harrowlark::receiver;

  auto options = receiver::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    Log().Print("harrowlark-receiver: " + options.error().Text());
    return 2;
  }

  httplib::Server server;
  std::mutex out_mu;
  // The library's default also sets SO_REUSEPORT, which would let a second
  // receiver share the port and take half of the requests unnoticed.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(4 << 20);
  // Keep agents' connections as an ingest server would, so that reuse
  // across cycles can be seen and measured.
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(90);
  server.Post(options->path, [&](const httplib::Request& req, httplib::Response& res) {
    const receiver::Verdict v =
        receiver::Judge(req.get_header_value("Authorization"), req.body, options->token);
    res.status = v.status;
    if (v.status != 200) {
      res.set_content(v.detail + "\n", "text/plain");
      return;
    }
    const std::lock_guard lock(out_mu);
    harrowlark::base::WriteAll(STDOUT_FILENO, v.detail + "\n");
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

  // SIGINT and SIGTERM stop the server; the worker threads inherit the mask,
  // so only the waiting thread ever sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });

  Log().Print("harrowlark-receiver listening on http://" + options->host + ":" +
              std::to_string(port) + options->path + " (stores nothing)");
  const bool ok = server.listen_after_bind();
  if (!ok) {
    pthread_kill(stopper.native_handle(), SIGTERM);  // the server failed on its own: end the waiter
  }
  stopper.join();
  Log().Print("harrowlark-receiver stopped");
  return ok ? 0 : 1;
}
