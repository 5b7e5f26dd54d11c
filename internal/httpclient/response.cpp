#include "internal/httpclient/response.h"

#include "internal/base/ascii.h"
#include "internal/base/utf8.h"

namespace harrowlark::httpclient {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Where the code of a status line such as "HTTP/1.1 503 Slow Down" starts:
// after the version and the blanks behind it (libcurl lets more than one
// pass); npos when there is no room for a code.
std::size_t CodeStart(std::string_view line) {
  std::size_t at = line.find(' ');
  if (at == std::string_view::npos) return at;
  at = line.find_first_not_of(' ', at);
  return at == std::string_view::npos || line.size() < at + 3 ? std::string_view::npos : at;
}

// The code of a status line such as "HTTP/1.1 503 Slow Down" or "HTTP/2 200";
// 0 when there is none.
int StatusCode(std::string_view line) {
  const std::size_t start = CodeStart(line);
  if (start == std::string_view::npos) return 0;
  int code = 0;
  for (std::size_t i = start; i < start + 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// The reason phrase of a status line such as "HTTP/1.1 503 Slow Down\r\n",
// without surrounding blanks; "" when there is none. It ends up in error
// texts that are printed, so whatever a terminal could take for a control
// (C0 and C1 controls, DEL) or that is not UTF-8 becomes U+FFFD.
std::string ReasonPhrase(std::string_view line) {
  const std::size_t start = CodeStart(line);
  if (start == std::string_view::npos) return {};
  std::string_view rest = TrimBlanks(line.substr(start + 3));
  std::string out;
  while (!rest.empty()) {
    const base::Rune r = base::DecodeRune(rest);
    if (r.code == base::kInvalidRune || r.code < 0x20 || (r.code >= 0x7f && r.code < 0xa0)) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

void ResponseHead::Add(std::string_view line) {
  if (done_) return;
  // Every head starts with its status line.
  if (line.starts_with("HTTP/")) {
    status_line_.assign(line);
    location_.clear();
  } else if (line == "\r\n" || line == "\n") {
    const int code = StatusCode(status_line_);
    if (code < 100 || code >= 200) done_ = true;
  } else if (const std::size_t colon = line.find(':');
             colon != std::string_view::npos && location_.empty() &&
             base::AsciiEqualFold(line.substr(0, colon), "Location")) {
    location_ = TrimBlanks(line.substr(colon + 1));  // the first Location counts
  }
}

Response ResponseHead::ToResponse(int fallback_code) const {
  Response out;
  out.status_code = StatusCode(status_line_);
  if (out.status_code == 0) out.status_code = fallback_code;
  out.status = std::to_string(out.status_code);
  std::string reason = ReasonPhrase(status_line_);
  if (reason.empty()) reason = StatusText(out.status_code);
  if (!reason.empty()) out.status.append(" ").append(reason);
  out.location = location_;
  return out;
}

std::string_view StatusText(int code) {
  static constexpr struct {
    int code;
    std::string_view text;
  } kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return "";
}

}  // namespace harrowlark::httpclient
