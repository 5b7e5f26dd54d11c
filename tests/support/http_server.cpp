#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace harrowlark::testing {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A loopback TCP socket bound to a free port; returns the fd and the port.
std::pair<int, int> BindLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind 127.0.0.1");
  }
  return {fd, ntohs(addr.sin_port)};
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

int RecordedRequest::HeaderCount(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += EqualFold(h.first, name) ? 1 : 0;
  return n;
}

TestServer::TestServer() {
  std::tie(listen_fd_, port_) = BindLoopback();
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0 || listen(listen_fd_, 64) != 0) {
    close(listen_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    throw std::runtime_error("listen");
  }
  acceptor_ = std::thread([this] { Accept(); });
}

TestServer::~TestServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  // The acceptor has ended, so no thread is added any more.
  for (std::thread& t : threads_) t.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::Script(std::vector<Reply> replies) {
  const std::lock_guard lock(mu_);
  for (Reply& r : replies) script_.push_back(std::move(r));
}

void TestServer::SetDefault(Reply reply) {
  const std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

bool TestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool TestServer::WaitReadable(int fd, int timeout_ms) const {
  pollfd p[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
  const int nfds = fd >= 0 ? 2 : 1;
  for (;;) {
    const int n = poll(p, nfds, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[0].revents & POLLIN) != 0) return false;
    return n > 0 || fd < 0;  // with no fd, the timeout passing is the good outcome
  }
}

void TestServer::Accept() {
  int connections = 0;
  while (WaitReadable(listen_fd_, -1)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int id = ++connections;
    const std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void TestServer::Serve(int fd, int connection) {
  std::string buf;
  // Reads more bytes into buf; false when the peer closed or the server stops.
  const auto read_more = [&] {
    if (!WaitReadable(fd, -1)) return false;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        close(fd);
        return;
      }
    }
    RecordedRequest req;
    req.connection = connection;
    const std::string_view head(buf.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    if (sp1 != std::string_view::npos && sp2 > sp1) {
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.version = request_line.substr(sp2 + 1);
    }
    while (line_end != std::string_view::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string_view line = head.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      req.headers.emplace_back(std::string(line.substr(0, colon)),
                               colon == std::string_view::npos
                                   ? std::string()
                                   : std::string(Trim(line.substr(colon + 1))));
    }
    // Only bodies with a Content-Length are understood; a chunked request is
    // recorded without its body and ends the connection after the answer.
    const bool chunked = !req.Header("Transfer-Encoding").empty();
    std::size_t length = 0;
    if (!chunked) {
      const std::string value = req.Header("Content-Length");
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    buf.erase(0, head_end + 4);
    while (buf.size() < length) {
      if (!read_more()) {
        close(fd);
        return;
      }
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    req.received = std::chrono::steady_clock::now();

    Reply reply;
    {
      const std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      if (script_.empty()) {
        reply = default_reply_;
      } else {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    recorded_.notify_all();

    if (reply.delay.count() > 0 && !WaitReadable(-1, static_cast<int>(reply.delay.count()))) {
      break;  // stopping
    }
    if (reply.close) break;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += reply.body;
    if (!SendAll(fd, out) || chunked) break;
  }
  close(fd);
}

RefusingPort::RefusingPort() { std::tie(fd_, port_) = BindLoopback(); }

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace harrowlark::testing
