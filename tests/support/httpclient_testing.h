// Helpers shared by the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpclient/client.h"
#include "tests/support/http_server.h"

namespace harrowlark::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a client would read from an environment that holds only vars.
inline Environment Env(const std::map<std::string, std::string>& vars) {
  // A name missing from vars yields null, as getenv does for an unset variable, whereas one mapped
  // to "" yields a pointer to an empty string. The pointers lead into the map's own strings.
  return Environment::Read([&](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

// A client with options; with no proxies or trust settings unless they say.
inline std::unique_ptr<Client> NewClient(Options options) {
  auto client = Client::New(options);
  // EXPECT records the failure without leaving the function, so the caller goes on and receives
  // nullptr.
  EXPECT_TRUE(client) << client.error().Text();
  return client ? std::move(*client) : nullptr;
}

// Without env the client gets an empty Environment, not the one of the test process.
inline std::unique_ptr<Client> NewClient(base::Duration timeout = base::Duration::Seconds(10),
                                         Environment env = {}) {
  return NewClient(Options{.timeout = timeout, .environment = std::move(env)});
}

inline Request NewRequest(std::string_view method, const std::string& url,
                          std::string_view body = {}, const Headers& fields = {}) {
  auto req = Request::New(method, url, body);
  // Throwing ends the calling test at once, so no request is returned with a field missing.
  if (!req) throw std::runtime_error(req.error().Text());
  for (const auto& [name, value] : fields) {
    if (!req->SetHeader(name, value)) throw std::runtime_error("bad field " + name);
  }
  return std::move(*req);
}

// Works on its own copy and orders by name, then value, byte by byte: "B" comes before "a", and
// duplicates stay.
inline Headers Sorted(Headers h) {
  std::sort(h.begin(), h.end());
  return h;
}

// The reason stays "Moved" whatever the status.
inline testing::Reply Redirect(int status, std::string location) {
  return {.status = status,
          .reason = "Moved",
          .headers = {{"Location", std::move(location)}},
          .body = "see elsewhere"};
}

}  // namespace harrowlark::httpclient
