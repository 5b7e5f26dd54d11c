/*
 * Drives a raw TCP connection to a loopback port, so a test controls which bytes are sent and
 * when. The socket is non-blocking, and waiting is done in poll against a deadline. ReadSome moves
 * incoming bytes into pending_, from which ReadResponse cuts whole HTTP responses; WaitClosed
 * fills the same buffer, while WaitHangUp leaves it alone.
 */
#include "tests/support/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "tests/support/victoria_metrics.h"

namespace harrowlark::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Clamps to 0..1000 ms: a passed deadline must not give poll a negative timeout, which would wait
// forever. With 2500 ms left it returns 1000, so callers loop and check the clock themselves.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// fd_ is set only once the handshake has succeeded. On failure error_ holds the errno value and
// the other methods see an invalid fd_.
Connection::Connection(int port) {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    error_ = errno;
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      error_ = errno;
      return;
    }
    // A listener whose queue is full leaves the handshake waiting.
    pollfd p = {fd.get(), POLLOUT, 0};
    // This value survives if poll sees nothing within 5 s; otherwise SO_ERROR replaces it with 0
    // or the reason the handshake failed.
    int err = ETIMEDOUT;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 5000) == 1) getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      error_ = err;
      return;
    }
  }
  fd_ = std::move(fd);
}

// The limit bounds a stall, not the whole transfer: each accepted piece renews the deadline, so a
// slow but steady reader can take longer in total.
bool Connection::Send(std::string_view data, milliseconds limit) {
  if (!fd_.valid()) return false;
  auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test.
    const ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error_ = errno;
      return false;
    }
    pollfd p = {fd_.get(), POLLOUT, 0};
    if (Clock::now() >= deadline) {
      error_ = ETIMEDOUT;
      return false;
    }
    poll(&p, 1, MillisLeft(deadline));
  }
  return true;
}

// False means the connection has ended or never existed; a timeout returns true, so callers need
// their own deadline. Bytes that arrived just before the end are in pending_ even when this
// returns false.
bool Connection::ReadSome(int timeout_ms) {
  if (peer_closed_ || !fd_.valid()) return false;
  pollfd p = {fd_.get(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) error_ = errno;
    peer_closed_ = true;
    return false;
  }
}

// Returns one response and leaves later bytes in pending_ for the next call. On a timeout or an
// early close it returns an empty string, and the partial data stays buffered.
std::string Connection::ReadResponse(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = pending_.substr(0, head_end + 4);
      const std::string length = HeaderOf(head, "Content-Length");
      const int status = StatusOf(head);
      // Without a length, a body that may come ends with the connection.
      std::size_t whole = std::string::npos;
      if (!length.empty()) {
        std::size_t body = 0;
        std::from_chars(length.data(), length.data() + length.size(), body);
        // With a 80-byte head and a Content-Length of 20, whole is 100; if 130 bytes are pending,
        // 30 remain for the next response.
        whole = head.size() + body;
      } else if (status < 200 || status == 204 || status == 304) {
        whole = head.size();
      } else if (peer_closed_) {
        whole = pending_.size();
      }
      if (whole != std::string::npos && pending_.size() >= whole) {
        std::string response = pending_.substr(0, whole);
        pending_.erase(0, whole);
        return response;
      }
    }
    if (peer_closed_ || !fd_.valid() || Clock::now() >= deadline) return "";
    ReadSome(MillisLeft(deadline));
  }
}

// Polls without reading, so data sent before the hang-up can still be fetched by ReadResponse.
// Without a connection it returns false at once.
bool Connection::WaitHangUp(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fd_.valid()) {
    pollfd p = {fd_.get(), POLLRDHUP, 0};
    // poll reports POLLHUP and POLLERR without being asked for them, so a reset counts too.
    if (poll(&p, 1, MillisLeft(deadline)) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

// Reads until the peer's end or an error, keeping what arrives in pending_. Unlike WaitHangUp, it
// returns true at once when there is no connection.
bool Connection::WaitClosed(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ReadSome(MillisLeft(deadline))) {
    if (Clock::now() >= deadline) return false;
  }
  return true;
}

// Returns the first field whose name matches, ignoring case, with surrounding blanks trimmed; a
// missing field and an empty one both give an empty string.
std::string HeaderOf(std::string_view response, std::string_view name) {
  const std::size_t head_end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, head_end);
  // The status line is not a field.
  const std::size_t first = head.find("\r\n");
  if (first == std::string_view::npos) return "";
  head.remove_prefix(first + 2);
  while (!head.empty()) {
    // The head was cut before its final CRLF, so the last field has none: find gives npos and min
    // takes the rest of the head.
    const std::size_t eol = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(std::min(eol + 2, head.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualFold(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

// The result points into response's storage, which must outlive it; it is empty while the blank
// line has not arrived.
std::string_view BodyOf(std::string_view response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string_view::npos ? std::string_view() : response.substr(head_end + 4);
}

}  // namespace harrowlark::testing
