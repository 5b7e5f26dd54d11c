// The HTTP(S) client facility, on libcurl.
//
// A Client performs one request at a time over one libcurl handle that it
// keeps for its whole life, so connections are reused from one exchange to
// the next. It is not thread-safe: one thread uses it at a time.
//
// Each exchange as a whole (connection set-up, sending the request, receiving
// the response) is held to the client's time limit; when the limit runs out
// the exchange fails with an error that reports a timeout. The response body
// is discarded unread; only the final status line is returned.
//
// The client adds "Host" (the URL's host, with the port if the URL names
// one), "Content-Length" (a body is never sent in chunks) and
// "Accept-Encoding: gzip", and nothing else of its own: no "Accept", no
// "Expect: 100-continue", no "Content-Type" or "User-Agent" unless the
// request sets one.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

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
  Request() = default;

  std::string method_;
  std::unique_ptr<CURLU, UrlDeleter> url_;
  std::string host_;  // for the Host field: host, and ":port" when the URL names one
  std::string_view body_;
  std::vector<std::string> fields_;  // "Name: value"
};

struct Response {
  int status_code = 0;
  // The status line's code and reason phrase as the server sent them
  // ("503 Slow Down"); the standard phrase for the code when the server sent
  // none (always so over HTTP/2), or the bare code when no standard phrase
  // exists.
  std::string status;
};

struct Options {
  // The limit on each exchange as a whole; must be positive.
  base::Duration timeout;
};

class Client {
 public:
  // Fails only on a time limit that is not positive, or when libcurl cannot
  // be initialised or is out of memory.
  static base::Result<std::unique_ptr<Client>> New(const Options& options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Performs one exchange. Fails on any transport failure (refused
  // connection, TLS, time limit, a reply that is not HTTP); the error reports
  // whether it is a timeout. Cancelling ctx aborts the exchange, and the error
  // is then Error::Canceled(). Any status is a successful exchange.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

 private:
  explicit Client(CURL* curl) : curl_(curl) {}
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  static int OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* curl_;
  char error_[CURL_ERROR_SIZE] = {};
  std::string status_line_;  // the last status line received in the current exchange
};

// The standard reason phrase for an HTTP status code, or "" for a code
// without one.
std::string_view StatusText(int code);

}  // namespace harrowlark::httpclient
