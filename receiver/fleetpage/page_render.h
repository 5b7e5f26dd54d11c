// The fleet page written out: HTML (no script), aligned text and JSON, from
// the model. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/fleetpage/page_model.h"

namespace harrowlark::receiver::fleet_page {

enum class Format { kHtml, kText, kJson };
// By the Accept header: text/html for HTML, application/json for JSON, and
// anything else (curl's */*, none) for text.
Format FormatFor(std::string_view accept);

// "4,987 of 5,000 reporting · 13 silent · 2 disks over 90 %"
std::string Summary(const Fleet& f);

// The rows counted by the value of one label, in value order, a node without
// the label under "": "prod: 480 of 500 reporting · 20 silent".
struct Group {
  std::string value;
  std::size_t nodes = 0, reporting = 0, silent = 0, never_seen = 0;
};
std::vector<Group> GroupBy(const std::vector<const Row*>& rows, std::string_view label);
std::string GroupSummary(const Group& g, std::string_view label);
// When the fleet is shown and what its last read said: the page gives the
// fleet's age ("as of 14 s ago") and a failed read's error beside it.
struct Freshness {
  std::int64_t now = 0;          // Unix seconds; 0: no age shown
  std::string error;             // why the last read failed; "" when it did not
  std::int64_t reload_sec = 30;  // how often a browser loads the page again: the reads' period
};
std::string RenderFleet(const Fleet& f, const View& v, Format format, const Freshness& fresh = {});

std::string RenderNode(const NodeDetail& d, std::int64_t silent_after, Format format);

// The page that says the address has no PromQL API, or that a query failed.
std::string RenderProblem(std::string_view text, Format format);

}  // namespace harrowlark::receiver::fleet_page
