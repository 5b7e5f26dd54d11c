// What the client reads of a response: its head's status line and the
// Location field, and its body when the client was asked to read it.
#pragma once

#include <string>
#include <string_view>

namespace harrowlark::httpclient {

struct Response {
  int status_code = 0;
  // The status line's code and reason phrase as the server sent them
  // ("503 Slow Down"); the standard phrase for the code when the server sent
  // none (always so over HTTP/2), or the bare code when no standard phrase
  // exists. Control characters and bytes that are not UTF-8 in the phrase
  // are each replaced by U+FFFD, as the text is printed.
  std::string status;
  // The Location field as sent, without surrounding blanks; "" when there
  // was none. It may hold anything, a password too.
  std::string location;
  // The body, decoded; read only by a client with a max body size.
  std::string body;
};

// A response head, read one line at a time as it arrives (line ends
// included). Interim 1xx heads are passed over: the last status line seen
// is the final one, and lines after the final head (trailers) are ignored.
class ResponseHead {
 public:
  void Add(std::string_view line);

  // Whether the final (not 1xx) head is complete.
  bool done() const { return done_; }
  // The first Location field of the final head without surrounding blanks;
  // "" when there is none.
  const std::string& location() const { return location_; }
  // The response the status line describes. fallback_code stands in when
  // the line carries no code that can be read.
  Response ToResponse(int fallback_code) const;

 private:
  std::string status_line_;
  std::string location_;
  bool done_ = false;
};

// The standard reason phrase for an HTTP status code, or "" for a code
// without one.
std::string_view StatusText(int code);

}  // namespace harrowlark::httpclient
