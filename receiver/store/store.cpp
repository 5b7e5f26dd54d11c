#include "receiver/store/store.h"

#include <snappy.h>

#include <algorithm>

#include "internal/base/quote.h"
#include "internal/httpclient/client.h"
#include "internal/url/url.h"
#include "receiver/store/remote_write.h"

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

void AppendLines(const Points& points, std::string& out) {
  for (const payload::Record* r : points.records) out.append(payload::ToLine(*r)) += '\n';
  for (const ExpectedPoint& e : points.expected) {
    out.append(payload::ExpectedLine(e.node, e.ts)) += '\n';
  }
  for (const RefusedPoint& r : points.refused) {
    out.append(payload::RefusedLine(r.node, r.reason, r.ts)) += '\n';
  }
  // harrowlark,node=web-01,env=prod node_info=1 1700000010: label names
  // need no escaping (letters, digits and _ only), their values do.
  for (const InfoPoint& i : points.info) {
    out.append(payload::kMeasurement).append(",node=").append(payload::EscapeTagValue(i.node));
    for (const Label& l : i.labels) {
      out.append(",").append(l.name).append("=").append(payload::EscapeTagValue(l.value));
    }
    out.append(" ").append(payload::kNodeInfoKey).append("=1 ").append(std::to_string(i.ts));
    out += '\n';
  }
}

// The seam between the gateway and the project's HTTP client: everything
// the gateway needs of it is in these few lines.
class HttpStore final : public Store {
 public:
  HttpStore(httpclient::Request request, std::unique_ptr<httpclient::Client> client,
            StoreProtocol protocol)
      : request_(std::move(request)), client_(std::move(client)), protocol_(protocol) {}

  bool TakesTwoRecordsAtOneSecond() const override { return protocol_ == StoreProtocol::kInflux; }

  base::Result<void> Write(const base::Context& ctx, const Points& points) override {
    // The buffers keep their capacity from one write to the next.
    encoded_.clear();
    if (protocol_ == StoreProtocol::kInflux) {
      AppendLines(points, encoded_);
      request_.SetBody(encoded_);
    } else {
      AppendWriteRequest(points, encoded_);
      snappy::Compress(encoded_.data(), encoded_.size(), &compressed_);
      request_.SetBody(compressed_);
    }
    auto res = client_->Do(ctx, request_);
    request_.SetBody({});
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
  const StoreProtocol protocol_;
  std::string encoded_;
  std::string compressed_;
};

bool EndsWithSegments(std::string_view path, std::string_view end) {
  return path == end || (path.ends_with(end) && path[path.size() - end.size() - 1] == '/');
}

}  // namespace

bool IsRefusal(const base::Error& e) {
  const auto status = base::FindHttpStatus(e);
  return status == 400 || status == 409;
}

base::Result<StoreProtocol> ChooseStoreProtocol(std::string_view text, std::string_view flag) {
  if (flag == "influx") return StoreProtocol::kInflux;
  if (flag == "remote-write") return StoreProtocol::kRemoteWrite;
  if (!flag.empty()) {
    return base::Fail("--store-protocol wants influx or remote-write, got " + base::Quote(flag));
  }
  const auto u = url::Url::Parse(text);
  if (!u) return base::Fail("--store is not a valid URL");
  const std::string_view path = u->path();
  for (const std::string_view end : {"api/v1/write", "api/v1/push", "api/v1/receive"}) {
    if (EndsWithSegments(path, end)) return StoreProtocol::kRemoteWrite;
  }
  if (EndsWithSegments(path, "write")) return StoreProtocol::kInflux;
  return base::Fail(
      "--store: cannot tell the store's protocol from the URL's path (.../write is Influx line "
      "protocol, .../api/v1/write Prometheus remote write); add --store-protocol influx or "
      "--store-protocol remote-write");
}

base::Result<std::string> StoreWriteURL(std::string_view text, StoreProtocol protocol) {
  const auto u = url::Url::Parse(text);
  if (!u) return base::Fail("--store is not a valid URL");
  if (u->scheme() != "http" && u->scheme() != "https") {
    return base::Fail("--store must be an http or https URL");
  }
  std::string out = u->ForRequest();
  if (protocol == StoreProtocol::kRemoteWrite) return out;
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

base::Result<std::unique_ptr<Store>> NewHttpStore(const StoreSettings& s) {
  auto client = httpclient::Client::New({.timeout = s.timeout, .follow_redirects = false});
  if (!client) return base::Fail(client.error());
  auto req = httpclient::Request::New("POST", s.write_url);
  if (!req) return base::Fail(base::Error::Wrap("create request", req.error()));
  std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", "harrowlark-receiver/1.0"}};
  if (s.protocol == StoreProtocol::kInflux) {
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  } else {
    for (const auto& [name, value] : kRemoteWriteHeaders) headers.emplace_back(name, value);
  }
  if (!s.bearer_token.empty()) headers.emplace_back("Authorization", "Bearer " + s.bearer_token);
  for (const auto& [name, value] : headers) {
    if (auto r = req->SetHeader(name, value); !r) return base::Fail(r.error());
  }
  // Checked here, once, so that a token with a line break fails the start
  // rather than every write; the text never shows the value.
  if (auto r = req->Check(); !r) return base::Fail(r.error());
  return std::make_unique<HttpStore>(std::move(*req), std::move(*client), s.protocol);
}

}  // namespace harrowlark::receiver
