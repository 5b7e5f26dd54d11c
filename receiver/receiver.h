// harrowlark-receiver: a small ingest receiver for trying the agent and for
// tests. It checks each POST's bearer token and body, answers, and prints
// every accepted payload as one JSON line on standard output. It stores
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace harrowlark::receiver {

struct Options {
  std::string token;
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port, reported in the start-up line
  std::string path = "/api/ingest";
};

// Parses the arguments after the program name.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);

struct Verdict {
  int status;          // 200, 400 or 401
  std::string detail;  // for 200: the payload as one compact JSON line, keys in their order; else the reason
};

// Judges one POST by its Authorization field and body. The token is compared
// in constant time.
Verdict Judge(std::string_view authorization, std::string_view body, std::string_view token);

}  // namespace harrowlark::receiver
