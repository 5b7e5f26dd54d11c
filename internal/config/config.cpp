/*
 * Turns the text of the configuration file into a complete, checked Config, and writes the example
 * file. Load reads the file and passes its text to Parse, which decodes it and then trims,
 * defaults and tests one setting after another, returning at the first fault. The order of these
 * steps decides which message a file with several faults gets. SaveExample goes the other way:
 * Example supplies the values, and EncodeIndented lays them out by walking kFields.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <memory>
#include <string_view>
#include <variant>

#include "internal/base/file.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/config/decode.h"
#include "internal/url/url.h"

namespace harrowlark::config {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Checks steps "valid absolute URL", "scheme" and "ingest path" of a trimmed
// server_url; returns the first failing step's message.
std::optional<std::string> CheckServerURL(const std::string& text) {
  const Result<url::Url> u = url::Url::Parse(text);
  if (!u) return "server_url must be a valid absolute URL";
  // The comparison is case-sensitive, so a scheme such as "HTTPS" passes only because the parsed
  // URL gives it in lower case.
  if (u->scheme() != "http" && u->scheme() != "https") {
    return "server_url scheme must be http or https";
  }
  // Unescaping comes before the test, so the decoded path is what counts: "/%20" becomes "/ ",
  // which is neither blank nor "/", and is accepted.
  const std::string path = url::Unescape(u->path());
  if (base::TrimSpace(path).empty() || path == "/") return "server_url must include ingest path";
  return std::nullopt;
}

}  // namespace

// The wrapped error keeps the file system's error as its cause; errors from Parse pass through as
// they are.
Result<Config> Load(const std::string& path) {
  Result<std::string> text = base::ReadFile(path);
  if (!text) return Fail(Error::Wrap("read config file", text.error()));
  return Parse(*text);
}

Result<Config> Parse(const std::string& text) {
  Result<Config> decoded = Decode(text);
  if (!decoded) return Fail(Error::Wrap("parse config", decoded.error()));
  Config cfg = std::move(*decoded);

  // Tested before and after trimming, with the same message, so a missing name and a blank one
  // look alike to the user.
  if (cfg.NodeName.empty()) return Fail("node_name is required");
  cfg.NodeName = base::TrimSpace(cfg.NodeName);
  if (cfg.NodeName.empty()) return Fail("node_name is required");

  if (cfg.ServerURL.empty()) return Fail("server_url is required");
  // A value of blanks only is not caught by the test above; it becomes empty here and fails as an
  // invalid URL instead.
  cfg.ServerURL = base::TrimSpace(cfg.ServerURL);
  if (std::optional<std::string> bad = CheckServerURL(cfg.ServerURL)) return Fail(*bad);

  if (cfg.Token.empty()) return Fail("token is required");
  cfg.Token = base::TrimSpace(cfg.Token);
  // The length is in bytes and is taken after trimming, so padding cannot make up the sixteen.
  if (cfg.Token.size() < 16) return Fail("token is too short");

  // Each default is applied just before its own field's test.
  if (cfg.IntervalSec <= 0) cfg.IntervalSec = 60;
  // Zero and negative numbers have already become 60, so only 1 to 4 and values above 3600 end
  // here.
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
  // The lower limit is the base delay as it stands after its own default, so this test must come
  // after that one. A base of 10000 with no maximum given fails, because the default of 8000 is
  // not raised to fit.
  if (cfg.RetryMaxMs < cfg.RetryBaseMs || cfg.RetryMaxMs > 120000) {
    return Fail("retry_max_ms must be >= retry_base_ms and <= 120000");
  }
  if (cfg.RetryJitterMs < 0) cfg.RetryJitterMs = 0;
  if (cfg.RetryJitterMs > 10000) return Fail("retry_jitter_ms must be <= 10000");

  // This asks whether the optional holds a value, not whether the value is true: an explicit false
  // is kept.
  if (!cfg.RetryOn5xx) cfg.RetryOn5xx = true;
  // The durations are derived after the range tests, so they come from the final, bounded seconds.
  cfg.Interval = base::Duration::Seconds(cfg.IntervalSec);
  cfg.Timeout = base::Duration::Seconds(cfg.TimeoutSec);
  if (!cfg.CollectCPU && !cfg.CollectMemory && !cfg.CollectDisk && !cfg.CollectNetwork) {
    cfg.CollectCPU = cfg.CollectMemory = cfg.CollectDisk = cfg.CollectNetwork = true;
  }
  if (cfg.DiskMountPoints.empty()) cfg.DiskMountPoints = {"/"};
  return cfg;
}

Config Example() {
  // This Config does not pass through Parse, so the durations are set by hand and must match the
  // seconds, or the saved file would not load back equal to it.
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
  // The table's order is the order of the keys in the file, and a field missing from it would not
  // be written.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    out += "  ";
    base::AppendJsonString(out, kFields[i].key);
    out += ": ";
    // Each target is a pointer to a member of Config. The lambda is instantiated for each member
    // type, and if constexpr picks the matching encoding.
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
            // What remains are the string lists; an empty one stays on a single line.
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
