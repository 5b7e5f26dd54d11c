/*
 * Opens the TCP listening sockets and keeps evhttp accepting on them after accept errors.
 * CheckFree probes an address, Listen opens a shareable socket there, PortOf reads back its port,
 * and an Acceptor hands the socket to evhttp. When an accept fails, OnError disables the listener
 * and arms a timer, whose OnResume enables it again unless Close came first. OnError finds its
 * Acceptor through the thread-local current_, and does nothing on a thread where that is null.
 */
#include "receiver/listener.h"

#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/log.h"

namespace harrowlark::receiver {
namespace {

// A socket bound to host:port. With share, SO_REUSEPORT lets every loop
// have a listening socket, and its own accept queue, on the one address.
base::Result<base::Fd> Bind(const std::string& host, int port, bool share) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    // getaddrinfo returns codes of its own, which gai_strerror turns into text.
    return base::Fail("cannot listen on " + where + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  base::Fd fd(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno("socket", errno));
  int yes = 1;
  // Lets a restarted gateway bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (share) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return base::Fail(base::Error::FromErrno("cannot listen on " + where, errno));
  }
  return fd;
}

timeval ToTimeval(std::chrono::milliseconds d) {
  // Whole seconds, then the rest in microseconds: 1500 ms becomes {1, 500000}.
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

}  // namespace

base::Result<base::Fd> Listen(const std::string& host, int port) {
  auto fd = Bind(host, port, /*share=*/true);
  if (fd && listen(fd->get(), SOMAXCONN) != 0) {
    return base::Fail(
        base::Error::FromErrno("cannot listen on " + host + ":" + std::to_string(port), errno));
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

base::Result<void> CheckFree(const std::string& host, int port) {
  if (port == 0) return {};
  // Without SO_REUSEPORT this bind fails while another socket listens there, even one that set the
  // option itself. The probe's socket is closed on return, which leaves the port to Listen.
  auto probe = Bind(host, port, /*share=*/false);
  if (!probe) return base::Fail(probe.error());
  return {};
}

thread_local Acceptor* Acceptor::current_ = nullptr;

std::unique_ptr<Acceptor> Acceptor::New(event_base* base, evhttp* http, base::Fd fd) {
  evhttp_bound_socket* bound = evhttp_accept_socket_with_handle(http, fd.get());
  if (bound == nullptr) return nullptr;
  // Released only once evhttp has taken the socket; on the failure above, fd still owns it and
  // closes it.
  fd.release();  // evhttp closes it from now on
  std::unique_ptr<Acceptor> a(new Acceptor(http, bound));
  a->resume_ev_ = evtimer_new(base, &Acceptor::OnResume, a.get());
  if (a->resume_ev_ == nullptr) return nullptr;
  evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(bound), &Acceptor::OnError);
  return a;
}

Acceptor::~Acceptor() {
  if (resume_ev_ != nullptr) event_free(resume_ev_);
}

void Acceptor::Close() {
  if (bound_ == nullptr) return;
  evhttp_del_accept_socket(http_, bound_);  // closes the listening socket
  bound_ = nullptr;
  // An accept pause may still have its timer pending.
  event_del(resume_ev_);
}

void Acceptor::OnError(evconnlistener* listener, void*) {
  // Read first, before a later call can overwrite it.
  const int err = EVUTIL_SOCKET_ERROR();
  Acceptor* self = current_;
  if (self == nullptr) return;
  // When descriptors run out, the waiting connection stays queued and the listener stays readable,
  // so without a pause the loop would spin on the same error.
  evconnlistener_disable(listener);
  const timeval tv = ToTimeval(kAcceptPause);
  evtimer_add(self->resume_ev_, &tv);
  ++self->errors_;
  const auto now = std::chrono::steady_clock::now();
  // errors_ goes on counting while lines are held back: after a logged failure, four silent ones
  // and a fifth past kAcceptLogEvery, the next line reports 5 failures.
  if (self->logged_ && now - *self->logged_ < kAcceptLogEvery) return;
  const int failed = self->errors_;
  base::Log().Print(
      "harrowlark-receiver: " + base::Error::FromErrno("accept", err).Text() +
      ": pausing accepts for " + std::to_string(kAcceptPause.count()) + " ms at a time" +
      (failed > 1 ? " (" + std::to_string(failed) + " failures since the last line)" : ""));
  self->logged_ = now;
  self->errors_ = 0;
}

void Acceptor::OnResume(int, short, void* arg) {
  auto* self = static_cast<Acceptor*>(arg);
  if (self->bound_ != nullptr) {
    evconnlistener_enable(evhttp_bound_socket_get_listener(self->bound_));
  }
}

}  // namespace harrowlark::receiver
