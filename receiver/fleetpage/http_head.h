// The fleet page's HTTP/1.1 as the server reads and writes it: a request
// head parsed, an answer serialized. Pure.
#pragma once

#include <string>
#include <string_view>

#include "receiver/fleetpage/answer.h"

namespace harrowlark::receiver {

// The answer's bytes, head and body; HEAD gets the head alone.
std::string Serialize(const PageAnswer& a, bool head_only, bool close);

// What a request head says, or the status of the answer that refuses it.
struct Head {
  int refused = 0;  // 0 when the request is taken
  PageRequest request;
  bool close = false;  // the reader asked for the connection to be closed
};
// text: the head up to, not including, its blank line.
Head ParseHead(std::string_view text);

}  // namespace harrowlark::receiver
