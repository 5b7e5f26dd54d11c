// nginx from the system, run in the foreground by a test on loopback ports,
// with a configuration the test writes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

namespace harrowlark::testing {

class Nginx {
 public:
  // Starts nginx with servers (server blocks in nginx's syntax, listening on
  // 127.0.0.1 ports from FreePort) inside an http block that logs every
  // request, and waits until every one of ports accepts connections. Throws
  // when nginx is missing or does not come up.
  Nginx(std::string_view servers, const std::vector<int>& ports);
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx();  // stops it

  // A loopback port that was free a moment ago: loopback.h's FreePort().
  static int FreePort();

  // The access log so far, one line per request:
  // "<port> <protocol> <method> <uri> <status>", e.g.
  // "41234 HTTP/2.0 POST /api/ingest 200".
  std::vector<std::string> AccessLog() const;
  // Waits until the access log holds at least n lines; false after limit.
  bool WaitForLog(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

// An ingest endpoint on nginx that answers 200 at every path, on three
// loopback ports: https with HTTP/2 offered and a certificate for localhost,
// 127.0.0.1 and ingest.test; plain http; and https with a certificate for
// another host (wrong.test). The certificates come from its own test CA.
class IngestSite {
 public:
  // extra: more nginx directives for the first https server, e.g. locations.
  explicit IngestSite(std::string_view extra = "");

  const TestCA& ca() const { return ca_; }
  Nginx& nginx() { return *nginx_; }
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  int wrong_host_port() const { return wrong_host_port_; }
  // "https://127.0.0.1:<https_port>" + path, and the like.
  std::string HttpsURL(std::string_view path = "/api/ingest") const;
  std::string HttpURL(std::string_view path = "/api/ingest") const;
  std::string WrongHostURL(std::string_view path = "/api/ingest") const;

 private:
  TestCA ca_;
  int https_port_;
  int http_port_;
  int wrong_host_port_;
  std::unique_ptr<Nginx> nginx_;
};

// nginx in front of gateways as the package ships it: the shipped
// configuration (shipped_conf, packaging/harrowlark-receiver.nginx.conf) with
// its listen address, its certificate (from its own test CA, for localhost
// and 127.0.0.1) and its upstream servers replaced by the test's, so that the
// shipped file itself is what runs.
class GatewayFront {
 public:
  // gateway_ports: the gateways' ports on 127.0.0.1. Throws when the file
  // cannot be read or no longer has the lines this replaces.
  GatewayFront(const std::string& shipped_conf, const std::vector<int>& gateway_ports);

  const TestCA& ca() const { return ca_; }
  Nginx& nginx() { return *nginx_; }
  // "https://127.0.0.1:<port>" + path
  std::string URL(std::string_view path = "/api/ingest") const;

 private:
  TestCA ca_;
  int port_;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace harrowlark::testing
