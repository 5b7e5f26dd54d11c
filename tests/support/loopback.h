// Plain exchanges with servers on 127.0.0.1, for the launchers and tests
// that start them: a free port to give one, and one request to it without
// an HTTP client in between.
#pragma once

#include <string>
#include <string_view>

namespace harrowlark::testing {

// A loopback TCP port that nothing listened on a moment ago.
int FreePort();

// One HTTP/1.0 request to 127.0.0.1:port over a fresh connection, so that
// the answer is neither chunked nor kept open; returns the whole response
// ("" when it could not connect). headers: "Name: value\r\n" lines.
std::string HttpExchange(int port, std::string_view method, std::string_view target,
                         std::string_view headers, std::string_view body);
// The status code of a response, 0 when there is none.
int StatusOf(std::string_view response);
// s as a query value: every byte but letters, digits and -_.~ as %XX.
std::string PercentEncode(std::string_view s);

}  // namespace harrowlark::testing
