#include "internal/httpclient/client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/httpclient/curl_handles.h"
#include "internal/httpclient/redirect.h"
#include "internal/httpclient/transfer.h"
#include "internal/httpclient/trust.h"

namespace harrowlark::httpclient {

using base::Error;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// curl_global_init is not thread-safe; the first client makes the call once
// for the whole process and every later one shares its outcome.
CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// How much of a body that is already at hand is read past the final head so
// that its connection can be kept, at most.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr int kDrainRounds = 16;

Clock::duration ToClock(base::Duration d) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(d.ns));
}

Error TimedOut(base::Duration limit) {
  return Error::WithTimeout(
      "operation timed out after " + std::to_string(limit.ns / 1'000'000) + " milliseconds", true);
}

}  // namespace

Environment Environment::Read(const ProxyConfig::Getenv& getenv) {
  Environment env;
  env.proxies = ProxyConfig::FromEnvironment(getenv);
  if (const char* v = getenv("SSL_CERT_FILE"); v != nullptr) env.ca_file = v;
  if (const char* v = getenv("SSL_CERT_DIR"); v != nullptr) env.ca_dir = v;
  return env;
}

Environment Environment::FromProcess() { return Read(&::getenv); }

Result<std::unique_ptr<Client>> Client::New(const Options& options) {
  if (options.timeout.ns <= 0 || options.connect_timeout.ns <= 0 ||
      options.tls_handshake_timeout.ns <= 0 || options.idle_timeout.ns <= 0) {
    return Fail("time limit must be positive");
  }
  if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return Fail(CurlError("initialise libcurl: ", rc));
  }
  auto t = std::make_unique<Transfer>();
  t->options = options;
  t->easy.reset(curl_easy_init());
  t->multi.reset(curl_multi_init());
  if (t->easy == nullptr || t->multi == nullptr) return Fail("libcurl handle unavailable");
  // For requests through a proxy libcurl adds "Proxy-Connection: Keep-Alive";
  // no other client does, and a proxy may pass it on to the server.
  if (!t->proxy_fields.Append("Proxy-Connection:")) return Fail("out of memory");
  if (std::optional<Error> failed = t->SetUp()) return Fail(std::move(*failed));
  return std::unique_ptr<Client>(new Client(std::move(t)));
}

Client::Client(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

Client::~Client() = default;

std::optional<Error> Client::Transfer::SetUp() {
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), opt, value);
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
  set(CURLOPT_PATH_AS_IS, 1L);      // the path goes as written, dot segments and all
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A body that is read is decoded; the request's own "Accept-Encoding:
  // gzip" stays the one sent, as libcurl adds none beside a field set.
  if (options.max_body_size > 0) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<std::int64_t>(1, options.idle_timeout.ns / 1'000'000'000)));
  // Proxies are decided per request by Do; libcurl's own reading of the
  // environment is switched off by always setting both.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  set(CURLOPT_PROXYHEADER, proxy_fields.get());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  openssl = version != nullptr && version->ssl_version != nullptr &&
            std::string_view(version->ssl_version).starts_with("OpenSSL/");
  const Environment& env = options.environment;
  if (!env.ca_file.empty()) {
    set(CURLOPT_CAINFO, env.ca_file.c_str());
    set(CURLOPT_PROXY_CAINFO, env.ca_file.c_str());
  }
  if (!env.ca_dir.empty()) {
    // The directories take the place of the system's, and nothing of them is
    // read until a TLS connection needs it: a client that speaks plain http
    // pays nothing for them. With OpenSSL underneath, each new connection's
    // store gets them (see OnSslContext), so libcurl is given no directory:
    // without one it builds the store from the bundle once and keeps it for
    // the client's later connections, where a directory has it read the
    // bundle again for each one. Otherwise libcurl keeps the directories, and
    // their certificates reach it as text (see TrustDirectoriesAsText).
    const char* capath = openssl ? nullptr : env.ca_dir.c_str();
    set(CURLOPT_CAPATH, capath);
    set(CURLOPT_PROXY_CAPATH, capath);
  }
  // libcurl has no limit of its own on the TLS handshake; with OpenSSL
  // underneath, its start and end can be watched (see OnTlsInfo). Another TLS
  // library leaves the handshake under the connection limit alone.
  if (openssl) {
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
    set(CURLOPT_SSL_CTX_DATA, this);
  }
  if (rc != CURLE_OK) return CurlError("set up libcurl handle: ", rc);
  return std::nullopt;
}

std::size_t Client::Transfer::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  static_cast<Transfer*>(self)->head.Add(std::string_view(data, size * n));
  return size * n;
}

std::size_t Client::Transfer::OnBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->body_bytes += size * n;
  if (const std::size_t max = t->options.max_body_size; max > 0) {
    if (size * n > max - t->body.size()) {
      t->body_over = true;
      return CURL_WRITEFUNC_ERROR;  // ends the transfer before the body grows further
    }
    t->body.append(data, size * n);
  }
  return size * n;
}

Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  if (Result<void> sendable = req.Check(); !sendable) return Fail(std::move(sendable.error()));
  if (ctx.Canceled()) return Fail(Error::Canceled());
  const Clock::time_point deadline = Clock::now() + ToClock(transfer_->options.timeout);
  Hop hop = FirstHop(req);
  for (;;) {
    Result<Response> got = transfer_->Perform(ctx, deadline, req, hop);
    if (!got || !transfer_->options.follow_redirects) return got;
    Result<std::optional<Hop>> next =
        NextHop(hop, req.url(), got->status_code, transfer_->head.location());
    if (!next) return Fail(std::move(next.error()));
    if (!*next) return got;
    hop = std::move(**next);
  }
}

Result<Response> Client::Transfer::Perform(const base::Context& ctx, Clock::time_point deadline,
                                           const Request& req, const Hop& hop) {
  const Result<ProxyRoute> route = options.environment.proxies.RouteFor(
      hop.url.scheme(), hop.url.host(), hop.url.effective_port());
  if (!route) return Fail(route.error());
  HeaderList headers;
  for (const std::string& line : req.HeaderLines(hop.url, hop.authorization)) {
    if (!headers.Append(line)) return Fail("out of memory");
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail(TimedOut(options.timeout));

  head = ResponseHead();
  body_bytes = 0;
  body.clear();
  body_over = false;
  handshake_started.reset();
  error[0] = '\0';
  std::optional<Error> failed = Prepare(hop, *route, headers, left);
  if (!failed) failed = Run(ctx, deadline);
  // The header list goes with this call.
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, nullptr);
  if (failed) return Fail(std::move(*failed));

  long code = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  Response response = head.ToResponse(static_cast<int>(code));
  response.body = std::move(body);
  body.clear();
  return response;
}

std::optional<Error> Client::Transfer::Prepare(const Hop& hop, const ProxyRoute& route,
                                               const HeaderList& headers,
                                               std::chrono::milliseconds left) {
  const auto connect = std::chrono::ceil<std::chrono::milliseconds>(
      std::chrono::nanoseconds(options.connect_timeout.ns));
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), opt, value);
  };
  CURLU* url = UrlFor(hop.url);
  if (url == nullptr) return Error::New("set up request: libcurl refused the URL");
  if (std::optional<Error> err = TrustDirectoriesAsText(hop, route)) return err;
  set(CURLOPT_CURLU, url);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(left, connect).count()));
  set(CURLOPT_PROXY, route.url.c_str());
  set(CURLOPT_PROXYUSERNAME, route.has_credentials ? route.username.c_str() : nullptr);
  set(CURLOPT_PROXYPASSWORD, route.has_credentials ? route.password.c_str() : nullptr);
  if (hop.method == "POST") {
    // The body is read in place, from the start, on every request; its
    // length goes out as Content-Length.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    set(CURLOPT_POSTFIELDS, hop.body.empty() ? "" : hop.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return CurlError("set up request: ", rc);
  return std::nullopt;
}

CURLU* Client::Transfer::UrlFor(const url::Url& url) {
  std::string text = url.ForRequest();
  if (url_handle != nullptr && text == url_text) return url_handle.get();
  // The text was parsed once already; the path stays as written here too.
  UrlHandle h(curl_url());
  if (h == nullptr || curl_url_set(h.get(), CURLUPART_URL, text.c_str(),
                                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  url_text = std::move(text);
  url_handle = std::move(h);
  return url_handle.get();
}

std::optional<Error> Client::Transfer::Step() {
  int running = 0;
  if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
    return Error::New(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  int queued = 0;
  while (const CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy.get()) {
      done = true;
      result = m->data.result;
    }
  }
  return std::nullopt;
}

std::optional<Error> Client::Transfer::Run(const base::Context& ctx, Clock::time_point deadline) {
  if (const CURLMcode mc = curl_multi_add_handle(multi.get(), easy.get()); mc != CURLM_OK) {
    return Error::New(std::string("libcurl: ") + curl_multi_strerror(mc));
  }
  // Taking the handle out ends whatever it was still doing; a connection in
  // the middle of a response is closed rather than kept.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy.get()};
  done = false;
  result = CURLE_OK;

  for (;;) {
    if (std::optional<Error> err = Step()) return err;
    if (done || (head.done() && options.max_body_size == 0)) break;
    if (ctx.Canceled()) return Error::Canceled();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return TimedOut(options.timeout);
    Clock::time_point wake = deadline;
    if (handshake_started) {
      const Clock::time_point limit = *handshake_started + ToClock(options.tls_handshake_timeout);
      if (now >= limit) {
        return Error::WithTimeout("TLS handshake timed out after " +
                                      std::to_string(options.tls_handshake_timeout.ns / 1'000'000) +
                                      " milliseconds",
                                  true);
      }
      wake = std::min(wake, limit);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    curl_waitfd cancel{.fd = ctx.fd(), .events = CURL_WAIT_POLLIN, .revents = 0};
    if (const CURLMcode mc = curl_multi_poll(
            multi.get(), &cancel, 1,
            static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)), nullptr);
        mc != CURLM_OK) {
      return Error::New(std::string("libcurl: ") + curl_multi_strerror(mc));
    }
  }

  if (head.done() && options.max_body_size == 0) {
    Drain();  // the outcome is known
    return std::nullopt;
  }
  if (body_over) {
    return Error::New("response body over the max body size of " +
                      std::to_string(options.max_body_size) + " bytes");
  }
  if (result == CURLE_OK && head.done()) return std::nullopt;
  if (result == CURLE_OK) {
    // libcurl takes a connection closed in the middle of the head for the
    // end of the answer; its status line alone decides nothing.
    return Error::New("connection closed before the end of the response head");
  }
  std::string text = error[0] != '\0' ? error : curl_easy_strerror(result);
  if (result == CURLE_PEER_FAILED_VERIFICATION && !trust_note.empty()) {
    text += " (" + trust_note + ")";
  }
  return Error::WithTimeout(base::LowerFirst(std::move(text)), result == CURLE_OPERATION_TIMEDOUT);
}

void Client::Transfer::Drain() {
  for (int round = 0; round < kDrainRounds && !done && body_bytes <= kDrainBytes; ++round) {
    int ready = 0;
    long wanted_ms = -1;
    curl_multi_timeout(multi.get(), &wanted_ms);
    if (curl_multi_poll(multi.get(), nullptr, 0, 0, &ready) != CURLM_OK) break;
    if (ready == 0 && wanted_ms != 0) break;
    if (Step()) break;
  }
}

}  // namespace harrowlark::httpclient
