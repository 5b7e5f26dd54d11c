#include "internal/httpclient/client.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/base/quote.h"

namespace harrowlark::httpclient {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// curl_global_init is not thread-safe; the first client makes the call once
// for the whole process and every later one shares its outcome.
CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// libcurl's messages start with a capital ("Failed to connect ..."), which
// our lower-case messages do not want; a leading acronym ("SSL ...") stays.
std::string LowerFirst(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a field line ("Name: value" or "Name;") has this name.
bool FieldNamed(std::string_view field, std::string_view name) {
  return field.size() > name.size() && (field[name.size()] == ':' || field[name.size()] == ';') &&
         EqualFold(field.substr(0, name.size()), name);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends line to list; false when out of memory (list is left intact).
bool Append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// The reason phrase of a status line such as "HTTP/1.1 503 Slow Down\r\n",
// without surrounding blanks; "" when there is none.
std::string_view ReasonPhrase(std::string_view line) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return {};
  std::string_view rest = line.substr(sp + 4);  // after the blank and three digits
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  return rest;
}

}  // namespace

Result<Request> Request::New(std::string_view method, std::string_view url, std::string_view body) {
  if (method != "GET" && method != "POST") {
    return Fail("unsupported method " + base::Quote(method));
  }
  if (url.find('\0') != std::string_view::npos) return Fail("parse url: contains a NUL byte");
  Request req;
  req.method_ = method;
  req.body_ = body;
  req.url_.reset(curl_url());
  if (req.url_ == nullptr) return Fail("parse url: out of memory");
  const std::string url_text(url);
  if (const CURLUcode rc = curl_url_set(req.url_.get(), CURLUPART_URL, url_text.c_str(), 0);
      rc != CURLUE_OK) {
    return Fail("parse url: " + LowerFirst(curl_url_strerror(rc)));
  }
  // Reads one part of the URL; "" when it is absent.
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(req.url_.get(), which, &value, 0) == CURLUE_OK && value != nullptr) {
      out = value;
    }
    curl_free(value);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return Fail("parse url: unsupported scheme " + base::Quote(scheme));
  }
  req.host_ = part(CURLUPART_HOST);
  if (req.host_.empty()) return Fail("parse url: missing host");
  if (const std::string port = part(CURLUPART_PORT); !port.empty()) req.host_ += ":" + port;
  return req;
}

Result<void> Request::SetHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return Fail("invalid header field name " + base::Quote(name));
  }
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return Fail("invalid value for header field " + base::Quote(name));
    }
  }
  std::erase_if(fields_, [&](const std::string& f) { return FieldNamed(f, name); });
  // libcurl reads "Name:" as "remove this field"; "Name;" sends it empty.
  std::string field(name);
  if (value.empty()) {
    field += ';';
  } else {
    field.append(": ").append(value);
  }
  fields_.push_back(std::move(field));
  return {};
}

Result<std::unique_ptr<Client>> Client::New(const Options& options) {
  if (options.timeout.ns <= 0) return Fail("time limit must be positive");
  if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return Fail(std::string("initialise libcurl: ") + LowerFirst(curl_easy_strerror(rc)));
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("libcurl handle unavailable");
  std::unique_ptr<Client> client(new Client(curl));

  const long timeout_ms = static_cast<long>((options.timeout.ns + 999'999) / 1'000'000);
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, opt, value);
  };
  // libcurl must not install signal handlers or use alarms: the agent
  // captures its own signals. SIGPIPE is then the process's to ignore; plain
  // socket writes use MSG_NOSIGNAL, but a TLS library may write without it.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_ERRORBUFFER, client->error_);
  set(CURLOPT_HEADERFUNCTION, &Client::OnHeader);
  set(CURLOPT_HEADERDATA, client.get());
  set(CURLOPT_WRITEFUNCTION, &Client::OnBody);
  set(CURLOPT_WRITEDATA, client.get());
  set(CURLOPT_XFERINFOFUNCTION, &Client::OnProgress);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) {
    return Fail(std::string("set up libcurl handle: ") + LowerFirst(curl_easy_strerror(rc)));
  }
  return client;
}

Client::~Client() { curl_easy_cleanup(curl_); }

std::size_t Client::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  const std::string_view line(data, size * n);
  // Every response head starts with its status line; after interim 1xx
  // answers the last one seen is the final response's.
  if (line.starts_with("HTTP/")) static_cast<Client*>(self)->status_line_.assign(line);
  return size * n;
}

std::size_t Client::OnBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }

int Client::OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return ctx != nullptr && static_cast<const base::Context*>(ctx)->Canceled() ? 1 : 0;
}

Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  if (ctx.Canceled()) return Fail(Error::Canceled());

  Slist headers;
  bool ok = true;
  const auto has = [&](std::string_view name) {
    return std::any_of(req.fields_.begin(), req.fields_.end(),
                       [&](const std::string& f) { return FieldNamed(f, name); });
  };
  if (!has("Host")) ok = Append(headers, ("Host: " + req.host_).c_str());
  for (const std::string& f : req.fields_) ok = ok && Append(headers, f.c_str());
  if (!has("Accept-Encoding")) ok = ok && Append(headers, "Accept-Encoding: gzip");
  // libcurl's own additions, removed: "Accept: */*" always, a form
  // Content-Type for every POST, and "Expect: 100-continue" for large bodies,
  // which would hold the body back for a round trip.
  if (!has("Accept")) ok = ok && Append(headers, "Accept:");
  if (!has("Content-Type")) ok = ok && Append(headers, "Content-Type:");
  if (!has("Expect")) ok = ok && Append(headers, "Expect:");
  if (!ok) return Fail("out of memory");

  status_line_.clear();
  error_[0] = '\0';
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_, opt, value);
  };
  set(CURLOPT_CURLU, req.url_.get());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_XFERINFODATA, &ctx);
  if (req.method_ == "POST") {
    // The body is read in place, from the start, on every exchange; its
    // length goes out as Content-Length.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_.size()));
    set(CURLOPT_POSTFIELDS, req.body_.empty() ? "" : req.body_.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(curl_);
  // Nothing the handle points to may outlive this call.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);

  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Canceled()) return Fail(Error::Canceled());
    std::string text = error_[0] != '\0' ? error_ : curl_easy_strerror(rc);
    return Fail(Error::WithTimeout(LowerFirst(std::move(text)), rc == CURLE_OPERATION_TIMEDOUT));
  }

  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  Response resp;
  resp.status_code = static_cast<int>(code);
  resp.status = std::to_string(code);
  std::string_view reason = ReasonPhrase(status_line_);
  if (reason.empty()) reason = StatusText(resp.status_code);
  if (!reason.empty()) resp.status.append(" ").append(reason);
  return resp;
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
