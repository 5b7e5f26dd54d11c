#include "receiver/store.h"

#include <algorithm>

#include "internal/base/quote.h"
#include "internal/httpclient/client.h"
#include "internal/url/url.h"

namespace harrowlark::receiver {
namespace {

// A redirect's target for a log line: resolved against the URL it answered,
// its password redacted and its query left out, as that is where InfluxDB
// takes a password too (p=).
std::string ShowLocation(const url::Url& base, std::string_view location) {
  if (location.empty()) return "no Location";
  const auto resolved = base.Resolve(location);
  if (!resolved) {
    return "Location: " + base::Quote(url::Redact(location.substr(0, location.find('?'))));
  }
  std::string text = resolved->ForRequest();
  text.resize(std::min(text.find('?'), text.size()));
  return "Location: " + url::Redact(text);
}

// The seam between the gateway and the project's HTTP client: everything
// the gateway needs of it is in these few lines.
class HttpStore final : public Store {
 public:
  HttpStore(httpclient::Request request, std::unique_ptr<httpclient::Client> client)
      : request_(std::move(request)), client_(std::move(client)) {}

  base::Result<void> Write(const base::Context& ctx, std::string_view lines) override {
    request_.SetBody(lines);
    auto res = client_->Do(ctx, request_);
    if (!res) return base::Fail(base::Error::Wrap("http request", res.error()));
    const int code = res->status_code;
    if (code >= 200 && code <= 299) return {};
    std::string text = "store answered " + res->status;
    // Followed, a redirect would turn the POST into a GET without its body
    // (301, 302, 303), whose 2xx would pass for stored records. A store that
    // moved is a setting to correct.
    if (code >= 300 && code <= 399) {
      text += " (" + ShowLocation(request_.url(), res->location) + "), not following it";
    }
    return base::Fail(base::Error::HttpStatus(code, std::move(text)));
  }

 private:
  httpclient::Request request_;  // the same for every batch but its body
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace

base::Result<std::string> StoreWriteURL(std::string_view text) {
  const auto u = url::Url::Parse(text);
  if (!u) return base::Fail("--store is not a valid URL");
  if (u->scheme() != "http" && u->scheme() != "https") {
    return base::Fail("--store must be an http or https URL");
  }
  std::string out = u->ForRequest();
  const std::size_t q = out.find('?');
  const std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(out).substr(q + 1);
  if (query.starts_with("precision=") || query.find("&precision=") != std::string_view::npos) {
    return base::Fail("--store must not name a precision: the gateway sends precision=s");
  }
  if (q == std::string::npos) {
    out += '?';
  } else if (!query.empty() && !query.ends_with('&')) {
    out += '&';
  }
  return out + "precision=s";
}

std::string ShowStoreURL(std::string_view text) {
  const auto u = url::Url::Parse(text);
  if (!u) return "(invalid URL)";
  std::string out = u->scheme() + "://" + u->host();
  if (!u->port().empty()) out += ":" + u->port();
  return out.append(u->path());
}

base::Result<std::unique_ptr<Store>> NewHttpStore(std::string write_url, base::Duration timeout) {
  auto client = httpclient::Client::New({.timeout = timeout, .follow_redirects = false});
  if (!client) return base::Fail(client.error());
  auto req = httpclient::Request::New("POST", write_url);
  if (!req) return base::Fail(base::Error::Wrap("create request", req.error()));
  for (const auto& [name, value] : {std::pair{"Content-Type", "text/plain; charset=utf-8"},
                                    std::pair{"User-Agent", "harrowlark-receiver/1.0"}}) {
    if (auto r = req->SetHeader(name, value); !r) return base::Fail(r.error());
  }
  return std::make_unique<HttpStore>(std::move(*req), std::move(*client));
}

}  // namespace harrowlark::receiver
