#include "internal/httpclient/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"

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

// Redirects followed in a row before an exchange fails.
constexpr int kMaxRedirects = 10;
// How much of a body that is already at hand is read past the final head so
// that its connection can be kept, at most.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr int kDrainRounds = 16;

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

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// One part of a URL; "" when it is absent.
std::string UrlPart(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(url, which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

// Whether sub is parent or a subdomain of it; both in lower case.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 address has no subdomains (and its colons are no dots).
  if (sub.find_first_of(":[%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

Error TimedOut(base::Duration limit) {
  return Error::WithTimeout(
      "operation timed out after " + std::to_string(limit.ns / 1'000'000) + " milliseconds", true);
}

// The index under which an SSL_CTX made by libcurl points to its Client.
int TlsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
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
  std::string_view rest = line.substr(start + 3);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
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
  if (part(CURLUPART_HOST).empty()) return Fail("parse url: missing host");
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
  if (options.timeout.ns <= 0 || options.connect_timeout.ns <= 0 ||
      options.tls_handshake_timeout.ns <= 0 || options.idle_timeout.ns <= 0) {
    return Fail("time limit must be positive");
  }
  if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return Fail(std::string("initialise libcurl: ") + LowerFirst(curl_easy_strerror(rc)));
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("libcurl handle unavailable");
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    curl_easy_cleanup(curl);
    return Fail("libcurl handle unavailable");
  }
  std::unique_ptr<Client> client(new Client(options, curl, multi));

  client->proxies_ = ProxyConfig::FromEnvironment(&::getenv);
  for (const auto& [name, value] : {std::pair{"SSL_CERT_FILE", &client->ca_file_},
                                    std::pair{"SSL_CERT_DIR", &client->ca_dir_}}) {
    if (const char* v = ::getenv(name); v != nullptr) *value = v;
  }
  // For requests through a proxy libcurl adds "Proxy-Connection: Keep-Alive";
  // no other client does, and a proxy may pass it on to the server.
  Slist proxy_fields;
  if (!Append(proxy_fields, "Proxy-Connection:")) return Fail("out of memory");
  client->proxy_fields_ = proxy_fields.release();

  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, opt, value);
  };
  // libcurl must not install signal handlers or use alarms: the agent
  // captures its own signals. SIGPIPE is then the process's to ignore; plain
  // socket writes use MSG_NOSIGNAL, but a TLS library may write without it.
  set(CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when an exchange is cancelled or runs out of
  // time is left to finish on its own thread rather than waited for, which
  // would hold Do past the cancellation or the time limit.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed by Do, which decides each hop's proxy
  set(CURLOPT_ERRORBUFFER, client->error_);
  set(CURLOPT_HEADERFUNCTION, &Client::OnHeader);
  set(CURLOPT_HEADERDATA, client.get());
  set(CURLOPT_WRITEFUNCTION, &Client::OnBody);
  set(CURLOPT_WRITEDATA, client.get());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<std::int64_t>(1, options.idle_timeout.ns / 1'000'000'000)));
  // Proxies are decided per request by Do; libcurl's own reading of the
  // environment is switched off by always setting both.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  set(CURLOPT_PROXYHEADER, client->proxy_fields_);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!client->ca_file_.empty()) {
    set(CURLOPT_CAINFO, client->ca_file_.c_str());
    set(CURLOPT_PROXY_CAINFO, client->ca_file_.c_str());
  }
  if (!client->ca_dir_.empty()) {
    set(CURLOPT_CAPATH, client->ca_dir_.c_str());
    set(CURLOPT_PROXY_CAPATH, client->ca_dir_.c_str());
  }
  // libcurl has no limit of its own on the TLS handshake; with OpenSSL
  // underneath, its start and end can be watched (see OnTlsInfo). Another TLS
  // library leaves the handshake under the connection limit alone.
  if (const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
      v != nullptr && v->ssl_version != nullptr &&
      std::string_view(v->ssl_version).starts_with("OpenSSL/")) {
    set(CURLOPT_SSL_CTX_FUNCTION, &Client::OnSslContext);
    set(CURLOPT_SSL_CTX_DATA, client.get());
  }
  if (rc != CURLE_OK) {
    return Fail(std::string("set up libcurl handle: ") + LowerFirst(curl_easy_strerror(rc)));
  }
  return client;
}

Client::Client(const Options& options, CURL* curl, CURLM* multi)
    : options_(options), curl_(curl), multi_(multi) {}

Client::~Client() {
  // The pool's connections go first: closing one may still call OnTlsInfo,
  // which needs this client whole.
  multi_.reset();
  curl_.reset();
  curl_slist_free_all(proxy_fields_);
}

std::size_t Client::OnHeader(char* data, std::size_t size, std::size_t n, void* self_ptr) {
  auto* self = static_cast<Client*>(self_ptr);
  Progress& p = self->progress_;
  const std::string_view line(data, size * n);
  if (p.head_done) return size * n;  // trailers
  // Every response head starts with its status line; after interim 1xx
  // answers the last one seen is the final response's.
  if (line.starts_with("HTTP/")) {
    p.status_line.assign(line);
    p.location.clear();
  } else if (line == "\r\n" || line == "\n") {
    const int code = StatusCode(p.status_line);
    if (code < 100 || code >= 200) p.head_done = true;
  } else if (const std::size_t colon = line.find(':');
             colon != std::string_view::npos && p.location.empty() &&
             EqualFold(line.substr(0, colon), "Location")) {
    p.location = Trim(line.substr(colon + 1));  // the first Location counts
  }
  return size * n;
}

std::size_t Client::OnBody(char*, std::size_t size, std::size_t n, void* self) {
  static_cast<Client*>(self)->progress_.body_bytes += size * n;
  return size * n;
}

CURLcode Client::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (TlsIndex() < 0 || SSL_CTX_set_ex_data(ctx, TlsIndex(), self) != 1) return CURLE_OK;
  SSL_CTX_set_info_callback(ctx, &Client::OnTlsInfo);
  return CURLE_OK;
}

void Client::OnTlsInfo(const SSL* ssl, int where, int) {
  auto* self = static_cast<Client*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsIndex()));
  if (self == nullptr) return;
  Progress& p = self->progress_;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !p.handshake_started) {
    p.handshake_started = Clock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) p.handshake_started.reset();
}

Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  if (ctx.Canceled()) return Fail(Error::Canceled());
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(options_.timeout.ns));
  const std::string first_host = Lower(UrlPart(req.url_.get(), CURLUPART_HOST));
  const std::string first_scheme = Lower(UrlPart(req.url_.get(), CURLUPART_SCHEME));

  Request::Url url(curl_url_dup(req.url_.get()));
  if (url == nullptr) return Fail("out of memory");
  Hop hop{.method = req.method_, .url = url.get(), .body = req.body_, .authorization = true};
  for (int redirects = 0;; ++redirects) {
    Result<HopResult> got = Perform(ctx, deadline, req, hop);
    if (!got) return Fail(std::move(got.error()));
    const int code = got->response.status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || got->location.empty()) return std::move(got->response);
    if (redirects == kMaxRedirects) {
      return Fail("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }

    // The Location may be relative; it is resolved against the URL it came
    // from. It is never repeated in an error text, as it may hold a password.
    Request::Url next(curl_url_dup(url.get()));
    if (next == nullptr) return Fail("out of memory");
    if (got->location.find('\0') != std::string::npos) {
      return Fail("parse redirect location: contains a NUL byte");
    }
    if (const CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, got->location.c_str(),
                                          CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
      return Fail("parse redirect location: " + LowerFirst(curl_url_strerror(rc)));
    }
    const std::string scheme = Lower(UrlPart(next.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
      return Fail("redirect to unsupported scheme " + base::Quote(scheme));
    }
    url = std::move(next);
    hop.url = url.get();
    if (code == 301 || code == 302 || code == 303) {
      hop.method = "GET";
      hop.body = {};
    }
    // The credentials are for the first host and its subdomains, and are not
    // sent in clear text after starting out encrypted.
    hop.authorization =
        IsDomainOrSubdomain(Lower(UrlPart(url.get(), CURLUPART_HOST)), first_host) &&
        !(first_scheme == "https" && scheme == "http");
  }
}

Result<Client::HopResult> Client::Perform(const base::Context& ctx, Clock::time_point deadline,
                                          const Request& req, const Hop& hop) {
  const std::string scheme = Lower(UrlPart(hop.url, CURLUPART_SCHEME));
  const std::string host = UrlPart(hop.url, CURLUPART_HOST);
  const std::string port = UrlPart(hop.url, CURLUPART_PORT);
  const std::string default_port = UrlPart(hop.url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  Result<ProxyRoute> route = proxies_.RouteFor(scheme, host, std::atoi(default_port.c_str()));
  if (!route) return Fail(std::move(route.error()));

  Slist headers;
  bool ok = true;
  const auto has = [&](std::string_view name) {
    return std::any_of(req.fields_.begin(), req.fields_.end(),
                       [&](const std::string& f) { return FieldNamed(f, name); });
  };
  if (!has("Host")) {
    ok = Append(headers, ("Host: " + host + (port.empty() ? "" : ":" + port)).c_str());
  }
  for (const std::string& f : req.fields_) {
    if (!hop.authorization && FieldNamed(f, "Authorization")) continue;
    ok = ok && Append(headers, f.c_str());
  }
  if (!has("Accept-Encoding")) ok = ok && Append(headers, "Accept-Encoding: gzip");
  // libcurl's own additions, removed: "Accept: */*" always, a form
  // Content-Type for every POST, and "Expect: 100-continue" for large bodies,
  // which would hold the body back for a round trip.
  if (!has("Accept")) ok = ok && Append(headers, "Accept:");
  if (!has("Content-Type")) ok = ok && Append(headers, "Content-Type:");
  if (!has("Expect")) ok = ok && Append(headers, "Expect:");
  if (!ok) return Fail("out of memory");

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail(TimedOut(options_.timeout));
  const long connect_ms = static_cast<long>(
      std::min<std::int64_t>(left.count(), (options_.connect_timeout.ns + 999'999) / 1'000'000));

  progress_ = Progress();
  error_[0] = '\0';
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_.get(), opt, value);
  };
  set(CURLOPT_CURLU, hop.url);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  set(CURLOPT_PROXY, route->url.c_str());
  set(CURLOPT_PROXYUSERNAME, route->has_credentials ? route->username.c_str() : nullptr);
  set(CURLOPT_PROXYPASSWORD, route->has_credentials ? route->password.c_str() : nullptr);
  if (hop.method == "POST") {
    // The body is read in place, from the start, on every request; its
    // length goes out as Content-Length.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    set(CURLOPT_POSTFIELDS, hop.body.empty() ? "" : hop.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  std::optional<Error> failed;
  if (rc != CURLE_OK) {
    failed = Error::New(std::string("set up request: ") + LowerFirst(curl_easy_strerror(rc)));
  } else {
    failed = Run(ctx, deadline);
  }
  // Nothing the handle points to may outlive this call.
  curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl_.get(), CURLOPT_CURLU, nullptr);
  if (failed) return Fail(std::move(*failed));

  HopResult out;
  int code = StatusCode(progress_.status_line);
  if (code == 0) {
    long info = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &info);
    code = static_cast<int>(info);
  }
  out.response.status_code = code;
  out.response.status = std::to_string(code);
  std::string reason = ReasonPhrase(progress_.status_line);
  if (reason.empty()) reason = StatusText(code);
  if (!reason.empty()) out.response.status.append(" ").append(reason);
  out.location = std::move(progress_.location);
  return out;
}

std::optional<Error> Client::Run(const base::Context& ctx, Clock::time_point deadline) {
  CURLM* multi = multi_.get();
  if (const CURLMcode mc = curl_multi_add_handle(multi, curl_.get()); mc != CURLM_OK) {
    return Error::New(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  // Taking the handle out ends whatever it was still doing; a connection in
  // the middle of a response is closed rather than kept.
  struct Detach {
    CURLM* multi;
    CURL* curl;
    ~Detach() { curl_multi_remove_handle(multi, curl); }
  } detach{multi, curl_.get()};

  bool done = false;
  CURLcode result = CURLE_OK;
  const auto perform = [&]() -> std::optional<Error> {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return Error::New(std::string("libcurl: ") + curl_multi_strerror(mc));
    }
    int queued = 0;
    while (const CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == curl_.get()) {
        done = true;
        result = m->data.result;
      }
    }
    return std::nullopt;
  };

  for (;;) {
    if (std::optional<Error> err = perform()) return err;
    if (done || progress_.head_done) break;
    if (ctx.Canceled()) return Error::Canceled();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return TimedOut(options_.timeout);
    Clock::time_point wake = deadline;
    if (progress_.handshake_started) {
      const Clock::time_point limit =
          *progress_.handshake_started +
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::nanoseconds(options_.tls_handshake_timeout.ns));
      if (now >= limit) {
        return Error::WithTimeout(
            "TLS handshake timed out after " +
                std::to_string(options_.tls_handshake_timeout.ns / 1'000'000) + " milliseconds",
            true);
      }
      wake = std::min(wake, limit);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    curl_waitfd cancel{.fd = ctx.fd(), .events = CURL_WAIT_POLLIN, .revents = 0};
    if (const CURLMcode mc = curl_multi_poll(
            multi, &cancel, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)),
            nullptr);
        mc != CURLM_OK) {
      return Error::New(std::string("libcurl: ") + curl_multi_strerror(mc));
    }
  }

  if (progress_.head_done) {
    // The outcome is known. A body that is already here is read to its end so
    // the connection can serve again; nothing more is waited for.
    for (int round = 0; round < kDrainRounds && !done && progress_.body_bytes <= kDrainBytes;
         ++round) {
      int ready = 0;
      long wanted_ms = -1;
      curl_multi_timeout(multi, &wanted_ms);
      if (curl_multi_poll(multi, nullptr, 0, 0, &ready) != CURLM_OK) break;
      if (ready == 0 && wanted_ms != 0) break;
      if (perform()) break;
    }
    return std::nullopt;
  }
  if (result == CURLE_OK) {
    // libcurl takes a connection closed in the middle of the head for the
    // end of the answer; its status line alone decides nothing.
    return Error::New("connection closed before the end of the response head");
  }
  std::string text = error_[0] != '\0' ? error_ : curl_easy_strerror(result);
  return Error::WithTimeout(LowerFirst(std::move(text)), result == CURLE_OPERATION_TIMEDOUT);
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
