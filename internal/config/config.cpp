#include "internal/config/config.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>
#include <variant>

#include "internal/base/file.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/config/decode.h"

namespace harrowlark::config {
namespace {

using base::Error;
using base::Fail;
using base::Result;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Checks steps "valid absolute URL", "scheme" and "ingest path" of a trimmed
// server_url; returns the first failing step's message.
std::optional<std::string> CheckServerURL(const std::string& url) {
  constexpr const char* kInvalid = "server_url must be a valid absolute URL";
  // The scheme must be followed by "//" and a host: "host:8080/path" or
  // "http:/path" carry no host. Escapes must be well formed wherever they are
  // decoded (everywhere but the query).
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || url.compare(colon + 1, 2, "//") != 0) {
    return kInvalid;
  }
  if (url.find_first_of("/?#", colon + 3) == colon + 3 || url.size() == colon + 3) return kInvalid;
  const std::size_t query = url.find('?');
  const std::size_t fragment = url.find('#');
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F) return kInvalid;
    const bool in_query =
        query != std::string::npos && i > query && (fragment == std::string::npos || i < fragment);
    if (c == '%' && !in_query &&
        (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return kInvalid;
    }
  }

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return kInvalid;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return kInvalid;
  }
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::string s(value);
    curl_free(value);
    return s;
  };
  const std::optional<std::string> scheme = get(CURLUPART_SCHEME);
  const std::optional<std::string> host = get(CURLUPART_HOST);
  if (!scheme || scheme->empty() || !host || host->empty()) return kInvalid;
  if (*scheme != "http" && *scheme != "https") return "server_url scheme must be http or https";

  // The path as written (libcurl would turn an empty one into "/"), decoded.
  const std::size_t path_from = url.find_first_of("/?#", colon + 3);
  std::string_view raw;
  if (path_from != std::string::npos && url[path_from] == '/') {
    raw = std::string_view(url).substr(path_from, url.find_first_of("?#", path_from) - path_from);
  }
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      path += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    } else {
      path += raw[i];
    }
  }
  if (base::TrimSpace(path).empty() || path == "/") return "server_url must include ingest path";
  return std::nullopt;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Result<std::string> text = base::ReadFile(path);
  if (!text) return Fail(Error::Wrap("read config file", text.error()));
  return Parse(*text);
}

Result<Config> Parse(const std::string& text) {
  Result<Config> decoded = Decode(text);
  if (!decoded) return Fail(Error::Wrap("parse config", decoded.error()));
  Config cfg = std::move(*decoded);

  if (cfg.NodeName.empty()) return Fail("node_name is required");
  cfg.NodeName = base::TrimSpace(cfg.NodeName);
  if (cfg.NodeName.empty()) return Fail("node_name is required");

  if (cfg.ServerURL.empty()) return Fail("server_url is required");
  cfg.ServerURL = base::TrimSpace(cfg.ServerURL);
  if (std::optional<std::string> bad = CheckServerURL(cfg.ServerURL)) return Fail(*bad);

  if (cfg.Token.empty()) return Fail("token is required");
  cfg.Token = base::TrimSpace(cfg.Token);
  if (cfg.Token.size() < 16) return Fail("token is too short");

  // Each default is applied just before its own field's test.
  if (cfg.IntervalSec <= 0) cfg.IntervalSec = 60;
  if (cfg.IntervalSec < 5 || cfg.IntervalSec > 3600) {
    return Fail("interval_sec must be between 5 and 3600");
  }
  if (cfg.TimeoutSec <= 0) cfg.TimeoutSec = 10;
  if (cfg.TimeoutSec < 1 || cfg.TimeoutSec > 120)
    return Fail("timeout_sec must be between 1 and 120");
  if (cfg.RetryMaxAttempts <= 0) cfg.RetryMaxAttempts = 4;
  if (cfg.RetryMaxAttempts > 10) return Fail("retry_max_attempts must be <= 10");
  if (cfg.RetryBaseMs <= 0) cfg.RetryBaseMs = 500;
  if (cfg.RetryBaseMs < 50 || cfg.RetryBaseMs > 30000) {
    return Fail("retry_base_ms must be between 50 and 30000");
  }
  if (cfg.RetryMaxMs <= 0) cfg.RetryMaxMs = 8000;
  if (cfg.RetryMaxMs < cfg.RetryBaseMs || cfg.RetryMaxMs > 120000) {
    return Fail("retry_max_ms must be >= retry_base_ms and <= 120000");
  }
  if (cfg.RetryJitterMs < 0) cfg.RetryJitterMs = 0;
  if (cfg.RetryJitterMs > 10000) return Fail("retry_jitter_ms must be <= 10000");

  if (!cfg.RetryOn5xx) cfg.RetryOn5xx = true;
  cfg.Interval = base::Duration::Seconds(cfg.IntervalSec);
  cfg.Timeout = base::Duration::Seconds(cfg.TimeoutSec);
  if (!cfg.CollectCPU && !cfg.CollectMemory && !cfg.CollectDisk && !cfg.CollectNetwork) {
    cfg.CollectCPU = cfg.CollectMemory = cfg.CollectDisk = cfg.CollectNetwork = true;
  }
  if (cfg.DiskMountPoints.empty()) cfg.DiskMountPoints = {"/"};
  return cfg;
}

Config Example() {
  Config cfg;
  cfg.NodeName = "web-01";
  cfg.ServerURL = "http://localhost:8080/api/ingest";
  cfg.Token = "SAMPLE_CRED_host-b_PLACEHOLDER_VALUE";
  cfg.IntervalSec = 60;
  cfg.TimeoutSec = 10;
  cfg.Interval = base::Duration::Seconds(60);
  cfg.Timeout = base::Duration::Seconds(10);
  cfg.RetryMaxAttempts = 4;
  cfg.RetryBaseMs = 500;
  cfg.RetryMaxMs = 8000;
  cfg.RetryJitterMs = 300;
  cfg.RetryOn5xx = true;
  cfg.CollectCPU = cfg.CollectMemory = cfg.CollectDisk = cfg.CollectNetwork = true;
  cfg.DiskMountPoints = {"/", "/data"};
  cfg.NetworkInterfaces = {"eth0", "ens3"};
  return cfg;
}

namespace {

// The indented layout of the example file: two-space members, four-space
// list elements, no line feed after the closing brace.
std::string EncodeIndented(const Config& cfg) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    out += "  ";
    base::AppendJsonString(out, kFields[i].key);
    out += ": ";
    std::visit(
        [&](auto member) {
          const auto& v = cfg.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            base::AppendJsonString(out, v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            base::AppendJsonInt(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            out += !v ? "null" : (*v ? "true" : "false");
          } else if (v.empty()) {
            out += "[]";
          } else {
            out += "[\n";
            for (std::size_t j = 0; j < v.size(); ++j) {
              out += "    ";
              base::AppendJsonString(out, v[j]);
              out += j + 1 < v.size() ? ",\n" : "\n";
            }
            out += "  ]";
          }
        },
        kFields[i].target);
    out += i + 1 < kFields.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace

Result<void> SaveExample(const std::string& path) {
  return base::WriteFile(path, EncodeIndented(Example()), 0644);
}

}  // namespace harrowlark::config
