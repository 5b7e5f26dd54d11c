#include "receiver/fleetpage/server.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/payload/payload.h"
#include "internal/url/url.h"
#include "receiver/fleetpage/page_fetch.h"
#include "receiver/fleetpage/page_model.h"
#include "receiver/fleetpage/page_render.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver {
namespace {

namespace fp = fleet_page;

std::optional<std::size_t> Number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::size_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

struct StatusServer::State {
  explicit State(base::Context c) : ctx(std::move(c)) {}
  base::Context ctx;                                       // for the queries; never cancelled yet
  std::unique_ptr<promql::Client> api;                     // for a node's page
  std::vector<std::unique_ptr<promql::Client>> fleet_api;  // one per fleet query
  std::string shown;                                       // the API's address without a password
  std::int64_t silent_after = 0;
  event_base* base = nullptr;
  evhttp* http = nullptr;
  evhttp_bound_socket* bound = nullptr;
  base::Fd wake;
  event* wake_ev = nullptr;
  std::thread thread;
  // The last fleet read, and when.
  std::optional<fp::Fleet> fleet;
  std::int64_t fleet_at = 0;

  ~State() {
    if (wake_ev != nullptr) event_free(wake_ev);
    if (http != nullptr) evhttp_free(http);
    if (base != nullptr) event_base_free(base);
  }

  std::string Problem(const base::Error& err) const {
    if (promql::NoApi(err)) {
      return "The fleet page reads the store with PromQL, and " + shown +
             " has no PromQL query API (" + err.Text() +
             "). VictoriaMetrics and Prometheus serve one; InfluxDB does not. Start the gateway "
             "with --status-query set to the address of one that holds the fleet.";
    }
    return "Cannot read the fleet from " + shown + ": " + err.Text();
  }

  static void Send(evhttp_request* req, int code, fp::Format format, const std::string& body) {
    evkeyvalq* out = evhttp_request_get_output_headers(req);
    const char* type = format == fp::Format::kHtml   ? "text/html; charset=utf-8"
                       : format == fp::Format::kJson ? "application/json"
                                                     : "text/plain; charset=utf-8";
    evhttp_add_header(out, "Content-Type", type);
    evhttp_add_header(out, "Cache-Control", "no-store");
    evhttp_add_header(out, "X-Content-Type-Options", "nosniff");
    evhttp_add_header(
        out, "Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; form-action 'self'");
    evhttp_add_header(out, "Vary", "Accept");
    evbuffer* buf = evbuffer_new();
    if (evhttp_request_get_command(req) != EVHTTP_REQ_HEAD) {
      evbuffer_add(buf, body.data(), body.size());
    }
    const char* reason = code == 200   ? "OK"
                         : code == 400 ? "Bad Request"
                         : code == 404 ? "Not Found"
                         : code == 405 ? "Method Not Allowed"
                                       : "Bad Gateway";
    evhttp_send_reply(req, code, reason, buf);
    evbuffer_free(buf);
  }

  static void OnRequest(evhttp_request* req, void* arg) { static_cast<State*>(arg)->Handle(req); }

  void Handle(evhttp_request* req) {
    const evhttp_cmd_type cmd = evhttp_request_get_command(req);
    const char* accept = evhttp_find_header(evhttp_request_get_input_headers(req), "Accept");
    fp::Format format = fp::FormatFor(accept == nullptr ? "" : accept);
    if (cmd != EVHTTP_REQ_GET && cmd != EVHTTP_REQ_HEAD) {
      return Send(req, 405, format, fp::RenderProblem("only GET", format));
    }
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* path = evhttp_uri_get_path(uri);
    evkeyvalq params{};
    const char* query = evhttp_uri_get_query(uri);
    if (query != nullptr && evhttp_parse_query_str(query, &params) != 0) {
      return Send(req, 400, format, fp::RenderProblem("a malformed query string", format));
    }
    struct Clear {
      evkeyvalq* q;
      ~Clear() { evhttp_clear_headers(q); }
    } clear{&params};
    const auto param = [&](const char* name) { return evhttp_find_header(&params, name); };
    if (const char* f = param("format")) {
      const std::string_view v(f);
      if (v == "html")
        format = fp::Format::kHtml;
      else if (v == "json")
        format = fp::Format::kJson;
      else if (v == "text")
        format = fp::Format::kText;
      else
        return Send(req, 400, format, fp::RenderProblem("format is html, json or text", format));
    }
    const std::string_view p = path == nullptr ? "" : path;
    const std::int64_t now = std::time(nullptr);
    if (p == "/" || p.empty()) {
      fp::View view;
      if (const char* q = param("q")) view.filter = q;
      if (const char* s = param("status"); s != nullptr && *s != '\0') {
        const std::string_view v(s);
        if (v == "never")
          view.state = fp::State::kNeverSeen;
        else if (v == "silent")
          view.state = fp::State::kSilent;
        else if (v == "reporting")
          view.state = fp::State::kReporting;
        else
          return Send(req, 400, format,
                      fp::RenderProblem("status is never, silent or reporting", format));
      }
      if (param("page") != nullptr) {
        const auto n = Number(param("page"));
        if (!n || *n == 0)
          return Send(req, 400, format, fp::RenderProblem("page is a number from 1", format));
        view.page = *n;
      }
      if (param("per") != nullptr) {
        const auto n = Number(param("per"));
        if (!n || *n == 0 || *n > fp::kMaxPerPage) {
          return Send(req, 400, format,
                      fp::RenderProblem(
                          "per is a number from 1 to " + std::to_string(fp::kMaxPerPage), format));
        }
        view.per_page = *n;
      }
      if (!fleet || now - fleet_at >= kFleetCacheSec || now < fleet_at) {
        auto f = fp::FetchFleet(fleet_api, now, silent_after);
        if (!f) return Send(req, 502, format, fp::RenderProblem(Problem(f.error()), format));
        fleet = std::move(*f);
        fleet_at = now;
      }
      return Send(req, 200, format, fp::RenderFleet(*fleet, view, format));
    }
    if (p == "/node") {
      const char* name = param("name");
      if (name == nullptr || payload::CheckNodeName(name)) {
        return Send(req, 400, format, fp::RenderProblem("name: a node name", format));
      }
      auto d = fp::FetchNode(*api, name, now);
      if (!d) return Send(req, 502, format, fp::RenderProblem(Problem(d.error()), format));
      return Send(req, 200, format, fp::RenderNode(*d, silent_after, format));
    }
    return Send(req, 404, format, fp::RenderProblem("no such page: / and /node?name=NODE", format));
  }

  static void OnWake(evutil_socket_t, short, void* arg) {
    event_base_loopbreak(static_cast<State*>(arg)->base);
  }
};

base::Result<std::unique_ptr<StatusServer>> StatusServer::Start(const StatusSettings& o) {
  auto ctx = base::Context::New();
  if (!ctx) return base::Fail(base::Error::Wrap("fleet page", ctx.error()));
  auto s = std::make_unique<State>(std::move(*ctx));
  const std::string& base = o.query_base;
  const std::string& token = o.bearer_token;
  const auto timeout = base::Duration::Seconds(kQueryTimeoutSec);
  auto api = promql::Client::New(base, timeout, token, s->ctx);
  if (!api) return base::Fail(base::Error::Wrap("fleet page", api.error()));
  s->api = std::move(*api);
  for (std::size_t i = 0; i < fp::kFleetQueries; ++i) {
    auto c = promql::Client::New(base, timeout, token, s->ctx);
    if (!c) return base::Fail(base::Error::Wrap("fleet page", c.error()));
    s->fleet_api.push_back(std::move(*c));
  }
  s->shown = url::Shown(base);
  s->silent_after = o.silent_after.count();
  s->base = event_base_new();
  s->wake = base::Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (s->base == nullptr || !s->wake.valid())
    return base::Fail("fleet page: cannot set up its loop");
  s->http = evhttp_new(s->base);
  s->wake_ev = event_new(s->base, s->wake.get(), EV_READ, &State::OnWake, s.get());
  if (s->http == nullptr || s->wake_ev == nullptr)
    return base::Fail("fleet page: cannot set up its loop");
  event_add(s->wake_ev, nullptr);
  s->bound =
      evhttp_bind_socket_with_handle(s->http, o.host.c_str(), static_cast<ev_uint16_t>(o.port));
  if (s->bound == nullptr) {
    return base::Fail("--status-listen: cannot listen on " + o.host + ":" + std::to_string(o.port) +
                      " (taken, or not an address of this host)");
  }
  evhttp_set_max_headers_size(s->http, 8 * 1024);
  evhttp_set_max_body_size(s->http, 0);
  evhttp_set_timeout(s->http, 30);
  evhttp_set_allowed_methods(s->http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_gencb(s->http, &State::OnRequest, s.get());
  s->thread = std::thread([st = s.get()] { event_base_dispatch(st->base); });
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(s)));
}

StatusServer::StatusServer(std::unique_ptr<State> s) : state_(std::move(s)) {}

StatusServer::~StatusServer() {
  const std::uint64_t one = 1;
  (void)!write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
}

int StatusServer::port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const evutil_socket_t fd = evhttp_bound_socket_get_fd(state_->bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace harrowlark::receiver
