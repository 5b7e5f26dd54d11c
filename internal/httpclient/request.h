// A request for the client: method, URL, header fields and body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/url/url.h"

namespace harrowlark::httpclient {

// A request ready to be performed, any number of times. The body is not
// copied: the bytes it points to must outlive every Do that uses it.
class Request {
 public:
  // Checks the method (only "GET" and "POST") and parses the URL, which must
  // be an absolute http or https URL (see url::Url::Parse). Errors:
  // "unsupported method \"PUT\"", "parse url: ..."; the URL itself is never
  // repeated in the text, as it may hold a password.
  static base::Result<Request> New(std::string_view method, std::string_view url,
                                   std::string_view body = {});

  // Adds one header field, replacing a field of the same name (any letter
  // case) set before. A name that is not an HTTP token fails with "invalid
  // header field name %q". The value is checked when the request is sent
  // (see Check).
  base::Result<void> SetHeader(std::string_view name, std::string_view value);
  // Replaces the body, which is again not copied.
  void SetBody(std::string_view body) { body_ = body; }

  // Fails on the first field whose value holds a control character other
  // than tab, which the client refuses to send: "invalid value for header
  // field %q". The value is never repeated in the text, as it may be a
  // secret.
  base::Result<void> Check() const;

  // The header lines of one request of an exchange, to url: "Host" (unless
  // the request sets one), the request's own fields ("Authorization" only
  // when authorization is true), "Accept-Encoding: gzip" (unless set), and
  // the lines that keep libcurl from adding its own "Accept", form
  // "Content-Type" and "Expect: 100-continue".
  std::vector<std::string> HeaderLines(const url::Url& url, bool authorization) const;

  const std::string& method() const { return method_; }
  const url::Url& url() const { return url_; }
  std::string_view body() const { return body_; }

 private:
  Request(std::string_view method, url::Url url, std::string_view body)
      : method_(method), url_(std::move(url)), body_(body) {}
  struct Field {
    std::string line;  // "Name: value", or "Name;" for an empty value
    std::size_t name_size = 0;
    bool sendable = true;  // the value holds no control character but tab

    bool Named(std::string_view name) const;
  };
  bool Has(std::string_view name) const;

  std::string method_;
  url::Url url_;
  std::string_view body_;
  std::vector<Field> fields_;
};

}  // namespace harrowlark::httpclient
