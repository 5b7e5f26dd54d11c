#include "receiver/store.h"

#include <curl/curl.h>

#include "internal/httpclient/client.h"

namespace harrowlark::receiver {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url ParseUrl(std::string_view text) {
  Url url(curl_url());
  if (url == nullptr ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

std::string Part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(url, which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

// The seam between the gateway and the project's HTTP client: everything
// the gateway needs of it is in these few lines.
class HttpStore final : public Store {
 public:
  HttpStore(std::string url, std::unique_ptr<httpclient::Client> client)
      : url_(std::move(url)), client_(std::move(client)) {}

  base::Result<void> Write(const base::Context& ctx, std::string_view lines) override {
    auto req = httpclient::Request::New("POST", url_, lines);
    if (!req) return base::Fail(base::Error::Wrap("create request", req.error()));
    if (auto r = req->SetHeader("Content-Type", "text/plain; charset=utf-8"); !r) {
      return base::Fail(r.error());
    }
    if (auto r = req->SetHeader("User-Agent", "harrowlark-receiver/1.0"); !r) {
      return base::Fail(r.error());
    }
    auto res = client_->Do(ctx, *req);
    if (!res) return base::Fail(base::Error::Wrap("http request", res.error()));
    if (res->status_code < 200 || res->status_code > 299) {
      return base::Fail(base::Error::HttpStatus(res->status_code, "store returned " + res->status));
    }
    return {};
  }

 private:
  std::string url_;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace

base::Result<std::string> StoreWriteURL(std::string_view url) {
  const Url parsed = ParseUrl(url);
  if (parsed == nullptr) return base::Fail("--store is not a valid URL");
  const std::string scheme = Part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return base::Fail("--store must be an http or https URL");
  const std::string query = Part(parsed.get(), CURLUPART_QUERY);
  if (query.starts_with("precision=") || query.find("&precision=") != std::string::npos) {
    return base::Fail("--store must not name a precision: the gateway sends precision=s");
  }
  if (curl_url_set(parsed.get(), CURLUPART_QUERY, "precision=s", CURLU_APPENDQUERY) != CURLUE_OK) {
    return base::Fail("out of memory");
  }
  return Part(parsed.get(), CURLUPART_URL);
}

std::string ShowStoreURL(std::string_view url) {
  const Url parsed = ParseUrl(url);
  if (parsed == nullptr) return "(invalid URL)";
  std::string out =
      Part(parsed.get(), CURLUPART_SCHEME) + "://" + Part(parsed.get(), CURLUPART_HOST);
  if (const std::string port = Part(parsed.get(), CURLUPART_PORT); !port.empty()) out += ":" + port;
  return out + Part(parsed.get(), CURLUPART_PATH);
}

base::Result<std::unique_ptr<Store>> NewHttpStore(std::string write_url, base::Duration timeout) {
  auto client = httpclient::Client::New({.timeout = timeout});
  if (!client) return base::Fail(client.error());
  return std::make_unique<HttpStore>(std::move(write_url), std::move(*client));
}

}  // namespace harrowlark::receiver
