// The HTTP(S) client facility, on libcurl.
//
// A Client performs one exchange at a time over one libcurl handle that it
// keeps for its whole life, so connections are reused from one exchange to
// the next (an idle one for up to 90 s). It is not thread-safe: one thread
// uses it at a time.
//
// An exchange is the request and any redirected requests that follow it (see
// redirect.h; a client can be told to follow none), and as a whole it is held
// to the client's time limit; when the limit runs out it fails with an error
// that reports a timeout. Setting up a
// connection (TCP, any proxy tunnel, TLS) is further limited to 30 s and a
// TLS handshake to 10 s. Cancelling the caller's context ends it at once.
//
// By default only the final response's head is read: its status line
// decides the outcome, the moment it has arrived. A body already at hand is
// discarded so that the connection can be kept; one still on its way is not
// waited for (the connection is closed instead). A client with a max body
// size reads the final response's body as well, decoded from gzip, and never
// holds more of it than that size: a longer body fails the exchange.
//
// The proxies (see proxy.h) and the trusted certificate authorities come
// from the options, which by default read them from the environment:
// SSL_CERT_FILE names a bundle file in place of the system's bundle, and
// SSL_CERT_DIR a colon-separated list of directories in place of the
// system's directory, every certificate file in them trusted whatever its
// name (see trust.h). Each replaces only its own default: set together, both
// are trusted. Neither is read until a TLS connection needs it, so a client
// that speaks plain http, without an https proxy, reads no trust material
// at all, and a file or directory that is missing does not fail it. The server's
// certificate, and an https proxy's, is always verified; no client
// certificate is sent. HTTP/2 is offered during the TLS handshake (beside
// HTTP/1.1); plain http is HTTP/1.1.
//
// The request goes to its URL's path and query as written (see
// url::Url::Target). The client adds "Host" (the URL's host, with the port
// if the URL names one), "Content-Length" (a body is never sent in chunks)
// and "Accept-Encoding: gzip", and nothing else of its own: no "Accept", no
// "Expect: 100-continue", no "Proxy-Connection", no "Content-Type" or
// "User-Agent" unless the request sets one. Through a proxy whose URL holds a
// user name, "Proxy-Authorization" goes to the proxy.
//
// libcurl installs no signal handlers and raises no signals for us.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpclient/proxy.h"
#include "internal/httpclient/request.h"
#include "internal/httpclient/response.h"

namespace harrowlark::httpclient {

// What the environment decides for a client: proxies and trust store.
struct Environment {
  ProxyConfig proxies;
  std::string ca_file;  // SSL_CERT_FILE; "" for the system's bundle
  std::string ca_dir;   // SSL_CERT_DIR; "" for the system's directory

  // Reads the proxy variables (see proxy.h), SSL_CERT_FILE and SSL_CERT_DIR
  // through getenv.
  static Environment Read(const ProxyConfig::Getenv& getenv);
  // Read from the process's environment, now.
  static Environment FromProcess();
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
  // Proxies and trust store; by default the process's environment, read when
  // the options are made (once, at start-up, for the agent).
  Environment environment = Environment::FromProcess();
  // Whether redirects are followed. When not, the first answer is final,
  // whatever its status, with its Location in the response: for a caller to
  // whom a redirect means a misconfiguration, such as a POST that a GET
  // cannot replace.
  bool follow_redirects = true;
  // When not 0, the final response's body is read into Response::body, up to
  // this many bytes (after decoding); a longer one fails the exchange with
  // "response body over the max body size of N bytes". 0: the head alone.
  std::size_t max_body_size = 0;
};

class Client {
 public:
  // Fails only on a limit that is not positive, or when libcurl cannot be
  // initialised or is out of memory.
  static base::Result<std::unique_ptr<Client>> New(const Options& options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Performs one exchange. Fails on a header field value the client refuses
  // (see Request::Check; nothing is sent then), and on any transport failure
  // (refused connection, proxy, TLS, time limit, a reply that is not HTTP,
  // too many redirects, a redirect to another scheme, a body over the max
  // body size or cut short); the error reports
  // whether it is a timeout. Cancelling ctx aborts the exchange, and the
  // error is then Error::Canceled(). Any final status is a successful
  // exchange.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

 private:
  // libcurl's handles and what the request under way has learnt so far.
  struct Transfer;
  explicit Client(std::unique_ptr<Transfer> transfer);

  std::unique_ptr<Transfer> transfer_;
};

}  // namespace harrowlark::httpclient
