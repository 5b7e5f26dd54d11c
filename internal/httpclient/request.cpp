/*
 * Turns a caller's method, URL, header fields and body into the header lines that libcurl is
 * given. New rejects a bad method or URL before an object exists. SetHeader stores a field as a
 * finished line and notes whether its value may be sent; Check later reports that note, and
 * HeaderLines copies the lines without consulting it, so Check has to come first.
 */
#include "internal/httpclient/request.h"

#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/base/quote.h"

namespace harrowlark::httpclient {

using base::Error;
using base::Fail;
using base::Result;

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Result<Request> Request::New(std::string_view method, std::string_view url, std::string_view body) {
  if (method != "GET" && method != "POST") {
    return Fail("unsupported method " + base::Quote(method));
  }
  Result<url::Url> parsed = url::Url::Parse(url);
  if (!parsed) return Fail(Error::Wrap("parse url", std::move(parsed.error())));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return Fail("parse url: unsupported scheme " + base::Quote(parsed->scheme()));
  }
  return Request(method, std::move(*parsed), body);
}

Result<void> Request::SetHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return Fail("invalid header field name " + base::Quote(name));
  }
  // Runs after the name check, so a rejected name leaves the earlier field in place. A replaced
  // field moves to the end.
  std::erase_if(fields_, [&](const Field& f) { return f.Named(name); });
  Field field{.line = std::string(name), .name_size = name.size()};
  // libcurl reads "Name:" as "remove this field"; "Name;" sends it empty.
  if (value.empty()) {
    field.line += ';';
  } else {
    field.line.append(": ").append(value);
  }
  field.sendable = std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, refusing
    // UTF-8 values.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
  fields_.push_back(std::move(field));
  return {};
}

Result<void> Request::Check() const {
  for (const Field& f : fields_) {
    if (!f.sendable) {
      return Fail("invalid value for header field " + base::Quote(f.line.substr(0, f.name_size)));
    }
  }
  return {};
}

bool Request::Field::Named(std::string_view name) const {
  // The stored length keeps "Accept" from matching the line "Accept-Encoding: gzip".
  return name_size == name.size() &&
         base::AsciiEqualFold(std::string_view(line).substr(0, name_size), name);
}

bool Request::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.Named(name); });
}

std::vector<std::string> Request::HeaderLines(const url::Url& url, bool authorization) const {
  std::vector<std::string> lines;
  // At most five lines join the fields: Host, Accept-Encoding and the three removals.
  lines.reserve(fields_.size() + 5);
  if (!Has("Host")) {
    lines.push_back("Host: " + url.host() + (url.port().empty() ? "" : ":" + url.port()));
  }
  for (const Field& f : fields_) {
    if (authorization || !f.Named("Authorization")) lines.push_back(f.line);
  }
  if (!Has("Accept-Encoding")) lines.emplace_back("Accept-Encoding: gzip");
  // A field set to an empty value, stored as "Accept;", counts as present, so no removal line
  // follows it.
  for (const char* removed : {"Accept", "Content-Type", "Expect"}) {
    if (!Has(removed)) lines.push_back(std::string(removed) + ":");
  }
  return lines;
}

}  // namespace harrowlark::httpclient
