// The HTTP(S) client facility, on libcurl.
//
// A Client performs one exchange at a time over one libcurl handle that it
// keeps for its whole life, so connections are reused from one exchange to
// the next (an idle one for up to 90 s). It is not thread-safe: one thread
// uses it at a time.
//
// An exchange is the request and any redirected requests that follow it, and
// as a whole it is held to the client's time limit; when the limit runs out
// it fails with an error that reports a timeout. Setting up a connection
// (TCP, any proxy tunnel, TLS) is further limited to 30 s and a TLS handshake
// to 10 s. Cancelling the caller's context ends it at once.
//
// Only the final response's head is read: its status line decides the
// outcome, the moment it has arrived. A body already at hand is discarded so
// that the connection can be kept; one still on its way is not waited for
// (the connection is closed instead).
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed, at most
// 10 in a row, to http and https URLs only. After 301, 302 and 303 the next
// request is a GET without body; after 307 and 308 the request is repeated
// with its method and body. "Authorization" goes only to the first request's
// host and its subdomains, and never from an https URL to an http one. A 3xx
// without Location is a final answer like any other.
//
// Read from the environment when the client is made: the proxies (see
// proxy.h), and the trusted certificate authorities: SSL_CERT_FILE names a
// bundle file and SSL_CERT_DIR a colon-separated list of hashed directories,
// each replacing the system's own. The server's certificate, and an https
// proxy's, is always verified; no client certificate is sent. HTTP/2 is
// offered during the TLS handshake (beside HTTP/1.1); plain http is HTTP/1.1.
//
// The client adds "Host" (the URL's host, with the port if the URL names
// one), "Content-Length" (a body is never sent in chunks) and
// "Accept-Encoding: gzip", and nothing else of its own: no "Accept", no
// "Expect: 100-continue", no "Proxy-Connection", no "Content-Type" or
// "User-Agent" unless the request sets one. Through a proxy whose URL holds a
// user name, "Proxy-Authorization" goes to the proxy.
//
// libcurl installs no signal handlers and raises no signals for us.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpclient/proxy.h"

struct ssl_st;  // OpenSSL's SSL

namespace harrowlark::httpclient {

// A request ready to be performed. The body is not copied: the bytes it
// points to must outlive every Do that uses the request.
class Request {
 public:
  // Checks the method (only "GET" and "POST") and parses the URL, which must
  // be an absolute http or https URL. Errors: "unsupported method \"PUT\"",
  // "parse url: ..."; the URL itself is never repeated in the text, as it may
  // hold a password.
  static base::Result<Request> New(std::string_view method, std::string_view url,
                                   std::string_view body = {});

  // Adds one header field, replacing a field of the same name (any letter
  // case) set before. A name that is not an HTTP token or a value holding a
  // control character other than tab fails with "invalid header field name
  // %q" or "invalid value for header field %q"; the value is never repeated
  // in the text, as it may be a secret.
  base::Result<void> SetHeader(std::string_view name, std::string_view value);

  const std::string& method() const { return method_; }
  std::string_view body() const { return body_; }

 private:
  friend class Client;
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  using Url = std::unique_ptr<CURLU, UrlDeleter>;
  Request() = default;

  std::string method_;
  Url url_;
  std::string_view body_;
  std::vector<std::string> fields_;  // "Name: value"
};

struct Response {
  int status_code = 0;
  // The status line's code and reason phrase as the server sent them
  // ("503 Slow Down"); the standard phrase for the code when the server sent
  // none (always so over HTTP/2), or the bare code when no standard phrase
  // exists. Control characters and bytes that are not UTF-8 in the phrase
  // are each replaced by U+FFFD, as the text is printed.
  std::string status;
};

struct Options {
  // The limit on each exchange as a whole, redirects included; must be
  // positive.
  base::Duration timeout;
  // The limits below hold inside timeout; tests shorten them.
  // Setting up a connection: TCP, any proxy and its tunnel, TLS.
  base::Duration connect_timeout = base::Duration::Seconds(30);
  // One TLS handshake, with the server or with an https proxy.
  base::Duration tls_handshake_timeout = base::Duration::Seconds(10);
  // How long an idle connection is kept for reuse; whole seconds, at least 1.
  base::Duration idle_timeout = base::Duration::Seconds(90);
};

class Client {
 public:
  // Reads the proxy and certificate variables of the environment. Fails only
  // on a limit that is not positive, or when libcurl cannot be initialised or
  // is out of memory.
  static base::Result<std::unique_ptr<Client>> New(const Options& options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Performs one exchange. Fails on any transport failure (refused
  // connection, proxy, TLS, time limit, a reply that is not HTTP, too many
  // redirects, a redirect to another scheme); the error reports whether it is
  // a timeout. Cancelling ctx aborts the exchange, and the error is then
  // Error::Canceled(). Any final status is a successful exchange.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

 private:
  struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  using Clock = std::chrono::steady_clock;

  // One request of an exchange: the first, or one that follows a redirect.
  struct Hop {
    std::string_view method;
    CURLU* url;
    std::string_view body;
    bool authorization;  // whether the request's Authorization field goes along
  };
  // What one request brought back.
  struct HopResult {
    Response response;
    std::string location;  // "" when the answer had none
  };
  // What the callbacks learn while a request is under way.
  struct Progress {
    std::string status_line;  // the last status line received
    std::string location;
    bool head_done = false;  // the final (not 1xx) response head is complete
    std::size_t body_bytes = 0;
    std::optional<Clock::time_point> handshake_started;  // a TLS handshake under way
  };

  Client(const Options& options, CURL* curl, CURLM* multi);
  base::Result<HopResult> Perform(const base::Context& ctx, Clock::time_point deadline,
                                  const Request& req, const Hop& hop);
  // Runs the transfer until the final head is in, the transfer ends, or a
  // limit or the context stops it; nullopt on success or the error.
  std::optional<base::Error> Run(const base::Context& ctx, Clock::time_point deadline);

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  static CURLcode OnSslContext(CURL* curl, void* ssl_ctx, void* self);
  static void OnTlsInfo(const ssl_st* ssl, int where, int ret);

  Options options_;
  ProxyConfig proxies_;
  std::string ca_file_;  // SSL_CERT_FILE, "" for the system's
  std::string ca_dir_;   // SSL_CERT_DIR, "" for the system's
  std::unique_ptr<CURL, CurlDeleter> curl_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  curl_slist* proxy_fields_ = nullptr;  // the fields changed for proxies, owned
  char error_[CURL_ERROR_SIZE] = {};
  Progress progress_;
};

// The standard reason phrase for an HTTP status code, or "" for a code
// without one.
std::string_view StatusText(int code);

}  // namespace harrowlark::httpclient
