/*
 * Serves scripted HTTP on a loopback port, one thread per connection, and records each request
 * before answering it. Accept hands a connection to Serve, which parses requests in a loop and
 * picks each reply from the responder, the script or the default. A CONNECT request or a SOCKS5
 * greeting can instead lead to Tunnel, which relays bytes to another loopback port. Settings,
 * records and the thread list are shared under mu_, and a single eventfd wakes the threads' waits
 * when the server is destroyed.
 */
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
    // The casts matter: tolower is undefined for a negative char.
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
std::pair<base::Fd, int> BindLoopback() {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which lets the kernel choose a free one; getsockname then writes
  // the choice back into addr. The socket is not listening yet, which RefusingPort relies on.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bind 127.0.0.1");
  }
  return {std::move(fd), ntohs(addr.sin_port)};
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error instead of a SIGPIPE that would end the test process.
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
    // The first match wins. An absent field and an empty one both give "", and HeaderCount tells
    // them apart.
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
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!stop_fd_.valid() || listen(listen_fd_.get(), 64) != 0) throw std::runtime_error("listen");
  // Started last, when the port, the stop descriptor and the listening socket are ready for it.
  acceptor_ = std::thread([this] { Accept(); });
}

TestServer::~TestServer() {
  const std::uint64_t one = 1;
  // The eventfd is never read, so it stays readable and this one write stops every thread that
  // waits on it, now or later.
  [[maybe_unused]] const ssize_t n = write(stop_fd_.get(), &one, sizeof one);
  acceptor_.join();
  // The acceptor has ended, so no thread is added any more.
  for (std::thread& t : threads_) t.join();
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

void TestServer::SetResponder(std::function<Reply(const RecordedRequest&)> respond) {
  // The responder is later called with this mutex held, so it must not call the server's locking
  // methods.
  const std::lock_guard lock(mu_);
  respond_ = std::move(respond);
}

void TestServer::TunnelTo(int port) {
  const std::lock_guard lock(mu_);
  tunnel_port_ = port;
}

std::vector<RecordedRequest> TestServer::Requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

bool TestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Counts all requests since the server began, so ones already recorded satisfy it at once.
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool TestServer::WaitReadable(int fd, int timeout_ms) const {
  // With fd -1 only the stop descriptor is polled, which makes this a sleep that the destructor
  // can cut short. A stop wins over data waiting on fd.
  pollfd p[2] = {{stop_fd_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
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
  while (WaitReadable(listen_fd_.get(), -1)) {
    const int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Numbered from 1 in the order accepted, so that recorded requests show which of them shared a
    // connection.
    const int id = ++connections;
    const std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void TestServer::Serve(int fd, int connection) {
  const base::Fd owned(fd);  // closed on every way out
  std::string buf;
  // Reads more bytes into buf; false when the peer closed or the server stops.
  const auto read_more = [&] {
    // Waits without a time limit: an idle client is held until it closes or the server stops.
    if (!WaitReadable(fd, -1)) return false;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (bool first = true;; first = false) {
    if (first) {
      if (!read_more()) break;
      // Only the first byte of a connection can choose SOCKS, whose version byte is 5. A
      // successful read_more has added at least one byte, so buf[0] exists.
      if (buf[0] == '\x05') return ServeSocks(fd, connection, std::move(buf));
    }
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return;
    }
    RecordedRequest req;
    req.connection = connection;
    // A view into buf: whatever is needed from it must be copied before buf is erased below.
    const std::string_view head(buf.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // The target lies between the first and the last blank: "GET /a HTTP/1.1" gives "/a". With a
    // single blank, target and version stay empty.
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
      // On the last field line_end is npos, since head excludes its closing line ends. The
      // difference is then huge, substr clamps it to the rest, and the loop ends.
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
      // A missing or unparsable value leaves length at 0, so the request counts as having no body.
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    buf.erase(0, head_end + 4);
    while (buf.size() < length) {
      if (!read_more()) return;
    }
    req.body = buf.substr(0, length);
    // Bytes past the body stay in buf as the start of the next request, so pipelined requests
    // work.
    buf.erase(0, length);
    req.received = std::chrono::steady_clock::now();

    Reply reply;
    int tunnel_port = 0;
    {
      // Recording and choosing the reply are one locked step, so scripted replies go out in the
      // order of the recorded requests even across connections.
      const std::lock_guard lock(mu_);
      // Without a tunnel port, CONNECT is answered like any other method.
      if (req.method == "CONNECT") tunnel_port = tunnel_port_;
      requests_.push_back(std::move(req));
      if (tunnel_port != 0) {
        // no scripted answer: the tunnel is the answer
      } else if (respond_) {
        reply = respond_(requests_.back());
      } else if (script_.empty()) {
        reply = default_reply_;
      } else {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    // Comes before any delay or answer, so WaitForRequests can return while the client is still
    // waiting.
    recorded_.notify_all();
    if (tunnel_port != 0) {
      // buf may already hold bytes the client sent early; they go into the tunnel first.
      if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) Tunnel(fd, tunnel_port, buf);
      break;
    }

    if (reply.delay.count() > 0 && !WaitReadable(-1, static_cast<int>(reply.delay.count()))) {
      break;  // stopping
    }
    // Follows the delay, so a reply can both stall and then drop the connection unanswered.
    if (reply.close) break;
    // Sends out whole, or a byte at a time when the reply says so; false when
    // the client went away or the server stops.
    const auto send_out = [&](std::string_view out) {
      if (reply.dribble.count() == 0) return SendAll(fd, out);
      for (std::size_t i = 0; i < out.size(); ++i) {
        // The pause comes between bytes, not before the first: 3 bytes at 100 ms take about 200
        // ms.
        if (i > 0 && !WaitReadable(-1, static_cast<int>(reply.dribble.count()))) return false;
        if (!SendAll(fd, out.substr(i, 1))) return false;
      }
      return true;
    };
    if (!reply.raw.empty()) {
      send_out(reply.raw);
      // Raw bytes may have any framing or none, so the connection is not used for another request.
      break;
    }
    std::string out;
    if (reply.interim_status != 0) {
      out = "HTTP/1.1 " + std::to_string(reply.interim_status) + " Interim\r\nLink: </x>\r\n\r\n";
    }
    out += "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    if (reply.endless_body) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!reply.endless_body) out += reply.body;
    // The unread chunks of a chunked request would otherwise be parsed as the next request.
    if (!send_out(out) || chunked) break;
    if (reply.endless_body) {
      // Sends one-byte chunks about 20 ms apart and never the zero-length chunk that would end the
      // body, until the client goes or the server stops.
      while (WaitReadable(-1, 20) && SendAll(fd, "1\r\nx\r\n")) {
      }
      break;
    }
  }
}

void TestServer::Tunnel(int fd, int port, std::string_view pending) {
  const base::Fd up(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Connects to the given loopback port, whatever target the client named. The client has been
  // told of success by now, so a failure here shows only as a closed connection.
  if (!up.valid() || connect(up.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !SendAll(up.get(), pending)) {
    return;
  }
  pollfd p[3] = {{stop_fd_.get(), POLLIN, 0}, {fd, POLLIN, 0}, {up.get(), POLLIN, 0}};
  for (;;) {
    const int n = poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents != 0) break;
    bool open = true;
    for (int i = 1; i <= 2 && open; ++i) {
      // Takes a hang-up or an error as well as data; recv then returns 0 or less and the tunnel
      // ends.
      if (p[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t got = recv(p[i].fd, chunk, sizeof chunk, 0);
      open =
          got > 0 && SendAll(p[3 - i].fd, std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    if (!open) break;
  }
}

void TestServer::ServeSocks(int fd, int connection, std::string buf) {
  // Reads until buf holds at least n bytes.
  const auto need = [&](std::size_t n) {
    while (buf.size() < n) {
      if (!WaitReadable(fd, -1)) return false;
      char chunk[512];
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
  RecordedRequest req;
  req.method = "SOCKS5";
  req.version = "SOCKS5";
  req.connection = connection;
  // Greeting: version, number of methods, methods. User name and password
  // are asked for when offered (and recorded, not checked), else none.
  if (!need(2) || !need(2 + byte(1))) return;
  // byte(1) is the count of methods offered, each one byte long.
  const std::string methods = buf.substr(2, byte(1));
  buf.erase(0, 2 + byte(1));
  if (methods.find('\x02') == std::string::npos && methods.find('\x00') != std::string::npos) {
    // The explicit length keeps the trailing zero byte, which a plain literal would lose on
    // conversion to a string_view.
    if (!SendAll(fd, std::string("\x05\x00", 2))) return;
  } else if (methods.find('\x02') != std::string::npos) {
    // Each need makes the next length byte readable, so their order matters. With a 3-byte name
    // and a 2-byte password they ask for 2, then 6, then 8 bytes, and 8 are erased below.
    if (!SendAll(fd, "\x05\x02") || !need(2) || !need(2 + byte(1) + 1) ||
        !need(2 + byte(1) + 1 + byte(2 + byte(1)))) {
      return;
    }
    const std::size_t ulen = byte(1);
    const std::size_t plen = byte(2 + ulen);
    req.headers.emplace_back("User", buf.substr(2, ulen) + ":" + buf.substr(3 + ulen, plen));
    buf.erase(0, 3 + ulen + plen);
    if (!SendAll(fd, std::string("\x01\x00", 2))) return;
  } else {
    SendAll(fd, "\x05\xff");
    return;
  }
  // Request: version, CONNECT, reserved, address type, address, port.
  if (!need(5)) return;
  // The length is 4 for IPv4, 16 for IPv6, and for a domain name its length byte plus the name; 0
  // marks an unknown type. A 6-byte name gives 7, so the request is 4 + 7 + 2 = 13 bytes.
  std::size_t addr_len = byte(3) == 1 ? 4 : byte(3) == 4 ? 16 : byte(3) == 3 ? 1 + byte(4) : 0;
  if (addr_len == 0 || byte(1) != 1 || !need(4 + addr_len + 2)) return;
  std::string host;
  if (byte(3) == 3) {
    host = buf.substr(5, byte(4));
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(byte(3) == 1 ? AF_INET : AF_INET6, buf.data() + 4, text, sizeof text);
    host = byte(3) == 1 ? text : "[" + std::string(text) + "]";
  }
  // The port is in network byte order: bytes 1 and 187 make 1 * 256 + 187 = 443.
  req.target = host + ":" + std::to_string(byte(4 + addr_len) * 256 + byte(5 + addr_len));
  buf.erase(0, 4 + addr_len + 2);
  req.received = std::chrono::steady_clock::now();
  int port = 0;
  {
    const std::lock_guard lock(mu_);
    port = tunnel_port_;
    // Recorded even when no tunnel is set and the client is about to be refused.
    requests_.push_back(std::move(req));
  }
  recorded_.notify_all();
  // Succeeded, bound to 0.0.0.0:0 (the client has no use for it).
  if (port != 0 && SendAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    Tunnel(fd, port, buf);
  } else {
    // Reply code 1 is SOCKS5's general failure.
    SendAll(fd, std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  }
}

// Bound but never listening: the port stays reserved, and connections to it are refused for as
// long as fd_ is held.
RefusingPort::RefusingPort() { std::tie(fd_, port_) = BindLoopback(); }

std::string RefusingPort::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace harrowlark::testing
