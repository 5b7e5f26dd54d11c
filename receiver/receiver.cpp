#include "receiver/receiver.h"
#include "internal/base/file.h"
#include "internal/base/utf8.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace harrowlark::receiver {
namespace {

// Equality that takes the same time wherever the first difference lies.
bool ConstantTimeEquals(std::string_view got, std::string_view want) {
  unsigned char diff = got.size() == want.size() ? 0 : 1;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const char g = i < got.size() ? got[i] : '\0';
    diff |= static_cast<unsigned char>(g ^ want[i]);
  }
  return diff == 0;
}

}  // namespace

base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  bool have_token = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      return base::Fail(
          "usage: harrowlark-receiver (--token TOKEN | --token-file FILE) "
          "[--listen ADDR:PORT] [--path /api/ingest]");
    }
    if (i + 1 >= args.size()) return base::Fail("missing value for " + a);
    const std::string& v = args[++i];
    if (a == "--token") {
      o.token = v;
      have_token = true;
    } else if (a == "--token-file") {
      auto text = base::ReadFile(v);
      if (!text) return base::Fail(base::Error::Wrap("read token file", text.error()));
      o.token = std::string(base::TrimSpace(*text));
      have_token = true;
    } else if (a == "--listen") {
      const std::size_t colon = v.rfind(':');
      int port = -1;
      if (colon == std::string::npos ||
          std::from_chars(v.data() + colon + 1, v.data() + v.size(), port).ptr !=
              v.data() + v.size() ||
          port < 0 || port > 65535 || colon == 0) {
        return base::Fail("--listen wants ADDR:PORT, got " + v);
      }
      o.host = v.substr(0, colon);
      o.port = port;
    } else if (a == "--path") {
      if (!v.starts_with("/")) return base::Fail("--path must begin with /");
      o.path = v;
    } else {
      return base::Fail("unknown argument: " + a);
    }
  }
  if (!have_token || o.token.empty())
    return base::Fail("a token is required (--token or --token-file)");
  return o;
}

Verdict Judge(std::string_view authorization, std::string_view body, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  const bool bearer = authorization.starts_with(kBearer);
  if (!bearer || !ConstantTimeEquals(authorization.substr(kBearer.size()), token)) {
    return {401, "missing or wrong bearer token"};
  }
  const nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {400, "body is not a JSON object"};
  const auto node = doc.find("node");
  const auto ts = doc.find("ts");
  if (node == doc.end() || !node->is_string()) return {400, "body lacks a \"node\" string"};
  if (ts == doc.end() || !ts->is_number_integer()) return {400, "body lacks a \"ts\" integer"};
  return {200, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

}  // namespace harrowlark::receiver
