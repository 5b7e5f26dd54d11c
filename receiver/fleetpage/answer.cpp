/*
 * Turns one request into a status, a format and a body. Respond settles the format first, because
 * its refusals are rendered in it, then chooses by path: the fleet is rendered from the cache's
 * last snapshot, while a node's page asks the store on the calling thread. Parameters are checked
 * before either is touched, so a bad one costs a 400 and no query.
 */
#include "receiver/fleetpage/answer.h"

#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <charconv>
#include <ctime>

#include "internal/payload/payload.h"
#include "receiver/fleetpage/page_fetch.h"

namespace harrowlark::receiver {
namespace {

namespace fp = fleet_page;

// Takes plain decimal digits and nothing else: from_chars accepts no sign or leading space here,
// the pointer test refuses "12x", and an empty or overflowing text comes back as an error. A null
// text, an absent parameter, gives nullopt as well.
std::optional<std::size_t> Number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::size_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

PageAnswer Pages::Respond(const PageRequest& req) {
  fp::Format format = fp::FormatFor(req.accept);
  // Holds format by reference, so a refusal made after ?format= is read comes out in that format,
  // and an earlier one in the format of the Accept field.
  const auto problem = [&format](int code, std::string text) {
    return PageAnswer{code, format, fp::RenderProblem(text, format)};
  };
  if (req.method != "GET" && req.method != "HEAD") return problem(405, "only GET");
  evhttp_uri* uri = evhttp_uri_parse_with_flags(req.target.c_str(), 0);
  if (uri == nullptr) return problem(400, "a malformed request target");
  // Frees the URI and the parameters on every return below. path, query and the values param()
  // finds point into them, so they hold only while held lives. Without a query, params stays
  // zeroed, which reads as an empty list both to lookups and to the clearing.
  struct Free {
    evhttp_uri* u;
    evkeyvalq params{};
    ~Free() {
      evhttp_clear_headers(&params);
      evhttp_uri_free(u);
    }
  } held{uri};
  const char* path = evhttp_uri_get_path(uri);
  const char* query = evhttp_uri_get_query(uri);
  if (query != nullptr && evhttp_parse_query_str(query, &held.params) != 0) {
    return problem(400, "a malformed query string");
  }
  const auto param = [&](const char* name) { return evhttp_find_header(&held.params, name); };
  if (const char* f = param("format")) {
    const std::string_view v(f);
    if (v == "html")
      format = fp::Format::kHtml;
    else if (v == "json")
      format = fp::Format::kJson;
    else if (v == "text")
      format = fp::Format::kText;
    else
      return problem(400, "format is html, json or text");
  }
  const std::string_view p = path == nullptr ? "" : path;
  const std::int64_t now = std::time(nullptr);
  if (p == "/" || p.empty()) {
    fp::View view;
    if (const char* q = param("q")) view.filter = q;
    // Walked by hand because evhttp_find_header gives just the first field of a name, and label
    // may be repeated.
    for (const evkeyval* kv = held.params.tqh_first; kv != nullptr; kv = kv->next.tqe_next) {
      const std::string_view key(kv->key), value(kv->value);
      if (key != "label" || value.empty()) continue;  // an empty field of the form
      // Split at the first colon, so "env:prod:eu" is the name env with the value prod:eu. "env:"
      // passes with an empty value; ":prod" is refused.
      const std::size_t colon = value.find(':');
      if (colon == 0 || colon == std::string_view::npos) {
        return problem(400, "label is NAME:VALUE, e.g. env:prod");
      }
      if (view.labels.size() == fp::kMaxLabelFilters) {
        return problem(400, "at most " + std::to_string(fp::kMaxLabelFilters) + " label filters");
      }
      view.labels.push_back(
          {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))});
    }
    if (const char* g = param("group")) view.group = g;
    // The page's form sends an empty status for "any status", so that means no filter and is not
    // an error.
    if (const char* s = param("status"); s != nullptr && *s != '\0') {
      const std::string_view v(s);
      if (v == "never")
        view.state = fp::State::kNeverSeen;
      else if (v == "silent")
        view.state = fp::State::kSilent;
      else if (v == "reporting")
        view.state = fp::State::kReporting;
      else
        return problem(400, "status is never, silent or reporting");
    }
    if (param("page") != nullptr) {
      const auto n = Number(param("page"));
      if (!n || *n == 0) return problem(400, "page is a number from 1");
      view.page = *n;
    }
    if (param("per") != nullptr) {
      const auto n = Number(param("per"));
      if (!n || *n == 0 || *n > fp::kMaxPerPage) {
        return problem(400, "per is a number from 1 to " + std::to_string(fp::kMaxPerPage));
      }
      view.per_page = *n;
    }
    // The snapshot shares ownership of the fleet, so it stays whole while it is rendered even if
    // the reading thread puts a newer one in place.
    const fp::FleetCache::Snapshot last = fleet_->Get();
    if (!last.fleet) {
      // Nothing to show yet: the first read is under way or has failed.
      return problem(503, last.error.empty()
                              ? "The fleet page is reading the fleet from " + shown_ +
                                    " for the first time: try again in a few seconds."
                              : last.error);
    }
    return {
        200, format,
        fp::RenderFleet(*last.fleet, view, format, {now, last.error, fleet_->period().count()})};
  }
  if (p == "/node") {
    const char* name = param("name");
    // A true result from CheckNodeName means the name is refused.
    if (name == nullptr || payload::CheckNodeName(name)) return problem(400, "name: a node name");
    auto d = fp::FetchNode(*api_, name, now);
    // 502 and not 400: the request was good, the store's answer was not.
    if (!d) return problem(502, fp::Problem(d.error(), shown_));
    return {200, format, fp::RenderNode(*d, silent_after_, format)};
  }
  return problem(404, "no such page: / and /node?name=NODE");
}

}  // namespace harrowlark::receiver
