#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/base/fd.h"

namespace harrowlark::testing {

namespace {

bool Accepts(int port) {
  const base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

int Nginx::FreePort() { return ::harrowlark::testing::FreePort(); }

Nginx::Nginx(std::string_view servers, const std::vector<int>& ports) {
  const std::string nginx = FindProgram("nginx");
  if (nginx.empty()) throw std::runtime_error("nginx not found (scripts/deps installs it)");
  const std::string& d = dir_.path();
  // One process, no privileges changed, everything it writes kept in dir_.
  const std::string conf = dir_.Write("nginx.conf", R"(daemon off;
master_process off;
worker_processes 1;
pid )" + d + R"(/nginx.pid;
error_log )" + d + R"(/error.log warn;
events { worker_connections 64; }
http {
  log_format t '$server_port $server_protocol $request_method $request_uri $status';
  access_log )" + d + R"(/access.log t;
  client_body_temp_path )" + d + R"(/body;
  proxy_temp_path )" + d + R"(/proxy;
  fastcgi_temp_path )" + d + R"(/fastcgi;
  uwsgi_temp_path )" + d + R"(/uwsgi;
  scgi_temp_path )" + d + R"(/scgi;
)" + std::string(servers) + "\n}\n");
  process_ = std::make_unique<Process>(
      std::vector<std::string>{nginx, "-p", d, "-e", d + "/error.log", "-c", conf});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const int port : ports) {
    while (!Accepts(port)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("nginx did not start: " + dir_.Read("error.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Nginx::~Nginx() = default;

std::vector<std::string> Nginx::AccessLog() const {
  std::vector<std::string> lines;
  const std::string text = dir_.Read("access.log");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Nginx::WaitForLog(std::size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (AccessLog().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

IngestSite::IngestSite(std::string_view extra)
    : https_port_(FreePort()), http_port_(FreePort()), wrong_host_port_(FreePort()) {
  const TestCA::Issued good = ca_.Issue("ingest", "DNS:localhost,IP:127.0.0.1,DNS:ingest.test");
  const TestCA::Issued wrong = ca_.Issue("wrong", "DNS:wrong.test");
  const auto port = [](int p) { return std::to_string(p); };
  const std::string servers = R"(
  server {
    listen 127.0.0.1:)" + port(https_port_) +
                              R"( ssl http2;
    ssl_certificate )" + good.cert +
                              R"(;
    ssl_certificate_key )" + good.key +
                              R"(;
    )" + std::string(extra) + R"(
    location / { return 200; }
  }
  server {
    listen 127.0.0.1:)" + port(http_port_) +
                              R"(;
    location / { return 200; }
  }
  server {
    listen 127.0.0.1:)" + port(wrong_host_port_) +
                              R"( ssl http2;
    ssl_certificate )" + wrong.cert +
                              R"(;
    ssl_certificate_key )" + wrong.key +
                              R"(;
    location / { return 200; }
  })";
  nginx_ = std::make_unique<Nginx>(servers, std::vector{https_port_, http_port_, wrong_host_port_});
}

std::string IngestSite::HttpsURL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

std::string IngestSite::HttpURL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string IngestSite::WrongHostURL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(wrong_host_port_) + std::string(path);
}

GatewayFront::GatewayFront(const std::string& shipped, const std::vector<int>& gateway_ports)
    : port_(FreePort()) {
  std::ifstream in(shipped);
  if (!in) throw std::runtime_error("cannot read " + shipped);
  const TestCA::Issued cert = ca_.Issue("front", "DNS:localhost,IP:127.0.0.1");

  // Line by line: the upstream's server lines give way to the gateways, the
  // listen line and the certificate lines to the test's.
  std::string conf;
  bool listen = false, certificate = false, key = false, upstream = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (trimmed.starts_with("server ") && trimmed.find(':') != std::string::npos) {
      if (!upstream) {
        for (const int p : gateway_ports) {
          conf += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
        }
      }
      upstream = true;
      continue;
    }
    if (trimmed.starts_with("listen ")) {
      conf += "    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n";
      listen = true;
    } else if (trimmed.starts_with("ssl_certificate ")) {
      conf += "    ssl_certificate " + cert.cert + ";\n";
      certificate = true;
    } else if (trimmed.starts_with("ssl_certificate_key ")) {
      conf += "    ssl_certificate_key " + cert.key + ";\n";
      key = true;
    } else {
      conf += line + "\n";
    }
  }
  if (!listen || !certificate || !key || !upstream) {
    throw std::runtime_error(shipped + " lacks a listen, certificate, key or upstream server line");
  }
  nginx_ = std::make_unique<Nginx>(conf, std::vector{port_});
}

std::string GatewayFront::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace harrowlark::testing
