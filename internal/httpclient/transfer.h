// Client::Transfer: the state of one client's transfers (its libcurl
// handles, the trust it built, the request under way), shared by the files
// that implement the client: client.cpp runs the exchanges, transfer_tls.cpp
// watches and feeds its TLS connections.
//
// Thread rule: the client's; one exchange at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/ascii.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpclient/client.h"
#include "internal/httpclient/curl_handles.h"
#include "internal/httpclient/redirect.h"
#include "internal/httpclient/trust.h"

namespace harrowlark::httpclient {

// "WHAT" followed by libcurl's text for rc, in lower case.
inline base::Error CurlError(std::string_view what, CURLcode rc) {
  return base::Error::New(std::string(what) + base::LowerFirst(curl_easy_strerror(rc)));
}

struct Client::Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The pool's connections go first: closing one may still call OnTlsInfo,
  // which needs the transfer whole.
  ~Transfer() {
    multi.reset();
    easy.reset();
  }

  // The handle's settings that hold for every request.
  std::optional<base::Error> SetUp();
  // One request of an exchange, from its route to its response.
  base::Result<Response> Perform(const base::Context& ctx,
                                 std::chrono::steady_clock::time_point deadline, const Request& req,
                                 const Hop& hop);
  // libcurl's form of url, kept while the requests go to the same URL, as
  // they do from one exchange to the next; nullptr when libcurl refuses it.
  CURLU* UrlFor(const url::Url& url);
  // The handle's settings for one request.
  std::optional<base::Error> Prepare(const Hop& hop, const ProxyRoute& route,
                                     const HeaderList& headers, std::chrono::milliseconds left);
  // Runs the transfer until the final head is in, the transfer ends, or a
  // limit or the context stops it; nullopt on success or the error.
  std::optional<base::Error> Run(const base::Context& ctx,
                                 std::chrono::steady_clock::time_point deadline);
  // Reads what is already at hand of the body, so the connection can serve
  // again; waits for nothing more.
  void Drain();
  // Lets libcurl work on the transfer; done and result tell when it ended.
  std::optional<base::Error> Step();

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  static CURLcode OnSslContext(CURL* curl, void* ssl_ctx, void* self);
  static void OnTlsInfo(const SSL* ssl, int where, int ret);
  // Gives ctx's store what SSL_CERT_DIR trusts (see trust.h); false when out
  // of memory.
  bool TrustDirectories(SSL_CTX* ctx);
  // The bundle file libcurl loads: SSL_CERT_FILE or its own default.
  std::string Bundle() const;
  // Without OpenSSL: hands libcurl the directories' certificates as text
  // before the first request whose connection may need them.
  std::optional<base::Error> TrustDirectoriesAsText(const Hop& hop, const ProxyRoute& route);

  Options options;
  HeaderList proxy_fields;  // the fields changed for proxies
  EasyHandle easy;
  MultiHandle multi;
  char error[CURL_ERROR_SIZE] = {};
  bool openssl = false;  // libcurl is built on OpenSSL
  // With SSL_CERT_DIR, once a TLS connection has needed them: the trusted
  // certificates, in the lookup form (with OpenSSL underneath) or as text
  // that libcurl reads in place, and what a failed verification adds to its
  // error (see trust.h).
  std::shared_ptr<const TrustStore> trust;
  std::string trust_note;
  std::string url_text;  // what url_handle holds
  UrlHandle url_handle;

  // What the request under way has brought so far.
  ResponseHead head;
  std::size_t body_bytes = 0;
  std::string body;        // kept with a max body size
  bool body_over = false;  // the body went past the max body size
  std::optional<std::chrono::steady_clock::time_point>
      handshake_started;  // a TLS handshake under way
  bool done = false;
  CURLcode result = CURLE_OK;
};

}  // namespace harrowlark::httpclient
