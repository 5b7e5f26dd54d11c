#include "tests/support/secrets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/base/utf8.h"

namespace harrowlark::testing {
namespace {

constexpr std::size_t kMinSecret = 8;

std::mutex mu;
std::set<std::string, std::less<>>& Registry() {
  static std::set<std::string, std::less<>> secrets;
  return secrets;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The password in the authority of url ("http://user:pw@host/..."), or "".
std::string_view Password(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
}

}  // namespace

void AddSecret(std::string_view secret) {
  if (secret.size() < kMinSecret) return;
  const std::lock_guard lock(mu);
  Registry().emplace(secret);
}

void AddSecretsFromConfig(std::string_view json) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  if (auto token = doc.find("token"); token != doc.end() && token->is_string()) {
    AddSecret(base::TrimSpace(token->get_ref<const std::string&>()));
  }
  if (auto url = doc.find("server_url"); url != doc.end() && url->is_string()) {
    const std::string_view password = Password(url->get_ref<const std::string&>());
    AddSecret(password);
    AddSecret(PercentDecode(password));
  }
}

void AddSecretsFromArgs(const std::vector<std::string>& argv, const std::string& cwd) {
  const auto in_cwd = [&](const std::string& path) {
    return path.starts_with('/') || cwd.empty() ? path : cwd + "/" + path;
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const bool has_next = i + 1 < argv.size();
    for (const std::string_view flag : {"-config", "--config"}) {
      if (a == flag && has_next) AddSecretsFromConfig(ReadAll(in_cwd(argv[i + 1])));
      if (a.starts_with(std::string(flag) + "=")) {
        AddSecretsFromConfig(ReadAll(in_cwd(a.substr(flag.size() + 1))));
      }
    }
    if (a == "--token" && has_next) AddSecret(argv[i + 1]);
    if (a == "--token-file" && has_next) AddSecret(base::TrimSpace(ReadAll(in_cwd(argv[i + 1]))));
  }
}

std::optional<std::string> FindSecret(std::string_view text) {
  const std::lock_guard lock(mu);
  for (const std::string& secret : Registry()) {
    if (text.find(secret) != std::string_view::npos) return secret;
  }
  return std::nullopt;
}

void CheckCaptured(std::string_view source, std::string_view text) {
  const std::optional<std::string> secret = FindSecret(text);
  if (!secret) return;
  // One report per capture, with the line that shows it.
  const std::size_t at = text.find(*secret);
  const std::size_t line_start = text.rfind('\n', at);
  const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
  ADD_FAILURE() << source << " shows the secret \"" << *secret
                << "\" in the line: " << text.substr(from, text.find('\n', at) - from);
}

}  // namespace harrowlark::testing
