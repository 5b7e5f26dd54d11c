/*
 * Talks to loopback servers with bare blocking sockets, one connection per exchange. A caller
 * picks a port, starts its server there, then sends a request whose target may hold
 * percent-encoded values and reads the status out of the raw response text. No state is kept
 * between calls.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "internal/base/fd.h"

namespace harrowlark::testing {

int FreePort() {
  const base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel choose one, which getsockname then writes back into addr.
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bind 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index before kHex.
  // For example '/' is 0x2F, so its halves 2 and 15 give "%2F".
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HttpExchange(int port, std::string_view method, std::string_view target,
                         std::string_view headers, std::string_view body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  // The caller's headers must end in their own line break, since Content-Length follows directly.
  const std::string request = std::string(method) + " " + std::string(target) +
                              " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              std::string(body);
  for (std::size_t at = 0; at < request.size();) {
    // A write may take only part of the request, so the loop resumes at the first unsent byte.
    const ssize_t n = write(fd, request.data() + at, request.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[8192];
  // The server closing the connection marks the end of the response.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return response;
}

int StatusOf(std::string_view response) {
  // In "HTTP/1.1 204" the code occupies offsets 9 to 11, hence at least 12 characters.
  if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

}  // namespace harrowlark::testing
