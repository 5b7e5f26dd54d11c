#include "receiver/fleetpage/page_fetch.h"
#include "receiver/fleetpage/page_model.h"
#include "receiver/fleetpage/page_render.h"
#include "receiver/fleetpage/promql_scan.h"

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/payload/payload.h"

namespace harrowlark::receiver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fp = fleet_page;

constexpr std::int64_t kAt = 1'800'000'037;  // not on a step
constexpr std::int64_t kSilentAfter = 180;

// The tokens file's nodes, without labels.
std::vector<fp::KnownNode> Known(std::vector<std::string> nodes) {
  std::vector<fp::KnownNode> out;
  for (auto& n : nodes) out.push_back({std::move(n), {}});
  return out;
}

std::vector<promql::Sample> Samples(std::vector<std::pair<std::string, double>> v) {
  std::vector<promql::Sample> out;
  for (auto& [node, value] : v) out.push_back({node, value});
  return out;
}

// Each node's reading in its last record, the one at its seen time.
std::vector<promql::Series> InLastRecord(const std::vector<promql::Sample>& seen,
                                         std::vector<std::pair<std::string, double>> v) {
  std::vector<promql::Series> out;
  for (auto& [node, value] : v) {
    const auto at = std::find_if(seen.begin(), seen.end(), [&](auto& s) { return s.node == node; });
    out.push_back({node, {{static_cast<std::int64_t>(at->value), value}}});
  }
  return out;
}

std::vector<std::string> Order(const fp::Fleet& f) {
  std::vector<std::string> out;
  for (const auto& r : f.rows) out.push_back(std::string(fp::StateName(r.state)) + " " + r.node());
  return out;
}

fp::Answers Fleet() {
  fp::Answers a;
  a.known = Known({"ok-low", "ok-full", "quiet-long", "quiet", "new", "busy"});
  a.seen = Samples({{"ok-low", kAt - 5},
                    {"ok-full", kAt - 30},
                    {"busy", kAt - 1},
                    {"quiet", kAt - 200},
                    {"quiet-long", kAt - 5000},
                    {"gone", kAt - 900},      // out of the tokens file, silent
                    {"unlisted", kAt - 2}});  // out of the tokens file, reporting
  a.disk = InLastRecord(a.seen, {{"ok-low", 40}, {"ok-full", 96}, {"busy", 40}, {"unlisted", 10}});
  a.cpu = InLastRecord(a.seen, {{"ok-low", 5}, {"busy", 99}, {"ok-full", 1}});
  a.rx_bps = Samples({{"ok-low", 2048}, {"quiet", 10}});
  return a;
}

// Missing nodes first (never seen, then silent, the longest silent first),
// then the fullest disk and the busiest CPU; a node out of the tokens file is
// listed only while it reports.
TEST(FleetPageTest, MissingNodesFirstThenFullestDiskThenBusiestCpu) {
  const fp::Fleet f = fp::Build(Fleet(), kAt, kSilentAfter);
  EXPECT_THAT(Order(f), ElementsAre("never seen new", "silent quiet-long", "silent quiet",
                                    "reporting ok-full", "reporting busy", "reporting ok-low",
                                    "reporting unlisted"));
  EXPECT_EQ(fp::Summary(f), "4 of 7 reporting · 2 silent · 1 never seen · 1 disk over 90 %");
  // Readings of now only for a node that reports.
  EXPECT_FALSE(f.rows[2].rx_bps().has_value());
  EXPECT_EQ(f.rows[5].rx_bps(), 2048);

  // Without an expected fleet (one shared token) every node seen is listed.
  fp::Answers shared = Fleet();
  shared.known.clear();
  const fp::Fleet g = fp::Build(shared, kAt, kSilentAfter);
  EXPECT_FALSE(g.expected_known);
  EXPECT_EQ(fp::Summary(g), "4 of 7 reporting · 3 silent · 1 disk over 90 %");
}

// A node the gateway refuses for its clock shows so in place of its silence;
// one reporting again shows reporting while its last mark is still within
// the look-back, and a mark for a node neither expected nor seen adds no row.
TEST(FleetPageTest, ARefusedNodeSaysWhyAheadOfItsSilence) {
  fp::Answers a;
  a.known = Known({"clock-off", "quiet", "fixed", "never-ok"});
  a.seen = Samples({{"clock-off", kAt - 400}, {"quiet", kAt - 500}, {"fixed", kAt - 5}});
  a.refused_clock = Samples({{"clock-off", 1}, {"fixed", 1}, {"never-ok", 1}, {"stranger", 1}});
  const fp::Fleet f = fp::Build(a, kAt, kSilentAfter);
  std::vector<std::string> rows;
  for (const auto& r : f.rows) rows.push_back(r.node() + ":" + std::string(r.refused()));
  EXPECT_THAT(rows, ElementsAre("never-ok:clock", "quiet:", "clock-off:clock", "fixed:"));
  EXPECT_EQ(fp::Summary(f), "1 of 4 reporting · 2 silent · 1 never seen · 0 disks over 90 %");

  EXPECT_THAT(fp::RenderFleet(f, {}, fp::Format::kHtml),
              HasSubstr("<tr class=\"silent\"><td class=\"n s\">refused: clock</td>"));
  EXPECT_THAT(fp::RenderFleet(f, {}, fp::Format::kJson),
              HasSubstr(R"({"node":"clock-off","status":"silent","refused":"clock",)"));
  const std::string text = fp::RenderFleet(f, {}, fp::Format::kText);
  EXPECT_THAT(text, HasSubstr("\nSTATUS         NODE  "));
  EXPECT_THAT(text, HasSubstr("\nrefused: clock clock-off  "));
  EXPECT_THAT(text, HasSubstr("\nsilent         quiet      "));
}

// A row shows the readings of the node's last record. One that record left
// out (the agent leaves out zeros, and an idle CPU over its sample is often
// 0) is "-", never the value of an earlier record.
TEST(FleetPageTest, ReadingsAreThoseOfTheLastRecord) {
  fp::Answers a;
  a.seen = Samples({{"idle", kAt - 10}});
  a.cpu = {{"idle", {{kAt - 130, 35}, {kAt - 70, 20}}}};
  a.ram = {{"idle", {{kAt - 70, 50}, {kAt - 10, 51}}}};
  a.disk = {{"idle", {{kAt - 130, 97}}}};
  const fp::Fleet f = fp::Build(a, kAt, kSilentAfter);
  ASSERT_EQ(f.rows.size(), 1u);
  EXPECT_FALSE(f.rows[0].cpu().has_value());
  EXPECT_EQ(f.rows[0].ram(), 51);
  EXPECT_FALSE(f.rows[0].disk().has_value());
  EXPECT_EQ(fp::Summary(f), "1 of 1 reporting · 0 silent · 0 disks over 90 %");
}

// The hour's points land in their slots whether the store puts them at
// multiples of the step (VictoriaMetrics) or at the range's start plus
// multiples (Prometheus, which gets a start on a multiple).
TEST(FleetPageTest, SparklinePointsLandInTheirSlots) {
  fp::Answers a;
  a.seen = Samples({{"n", kAt}});
  const std::int64_t end = (kAt / fp::kSparkStepSec + 1) * fp::kSparkStepSec;
  a.cpu_hour = {
      {"n", {{end - fp::kSparkRangeSec, 10}, {end - 120, 20}, {end, 30}, {end + 600, 1}}}};
  const fp::Fleet f = fp::Build(a, kAt, kSilentAfter);
  ASSERT_EQ(f.rows.size(), 1u);
  const auto hour = f.rows[0].cpu_hour();
  ASSERT_EQ(hour.size(), 31u);
  EXPECT_EQ(hour.front(), 10);
  EXPECT_EQ(hour[29], 20);
  EXPECT_EQ(hour[30], 30);
  EXPECT_FALSE(hour[15].has_value());
}

// A node name is text everywhere: never markup in the HTML, an escaped value
// in a link, a JSON string.
TEST(FleetPageTest, NodeNamesCannotBecomeMarkup) {
  fp::Answers a;
  const std::string evil = R"(<script>alert("x")</script>&'a b)";
  a.seen = Samples({{evil, kAt}});
  const fp::Fleet f = fp::Build(a, kAt, kSilentAfter);
  const std::string html = fp::RenderFleet(f, {}, fp::Format::kHtml);
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;a b"));
  EXPECT_THAT(html, HasSubstr("href=\"/node?name=%3Cscript%3Ealert%28%22x%22%29%3C%2Fscript%3E"
                              "%26%27a%20b\""));
  EXPECT_THAT(fp::RenderFleet(f, {}, fp::Format::kJson),
              HasSubstr(R"("node":"\u003cscript\u003ealert(\"x\")\u003c/script\u003e\u0026'a b")"));
  const std::string filtered = fp::RenderFleet(f, {.filter = "<script>\"x"}, fp::Format::kHtml);
  EXPECT_THAT(filtered, HasSubstr("value=\"&lt;script&gt;&quot;x\""));
}

TEST(FleetPageTest, FilterAndPages) {
  fp::Answers a;
  for (int i = 0; i < 5; ++i) a.seen.push_back({"web-" + std::to_string(i), double(kAt)});
  a.seen.push_back({"db-0", double(kAt - 999)});
  const fp::Fleet f = fp::Build(a, kAt, kSilentAfter);
  const std::string last =
      fp::RenderFleet(f, {.filter = "web", .page = 3, .per_page = 2}, fp::Format::kText);
  EXPECT_THAT(last, HasSubstr("web-4"));
  EXPECT_THAT(last, Not(HasSubstr("web-3")));
  EXPECT_THAT(last, HasSubstr("page 3 of 3 (5 nodes"));
  const std::string silent = fp::RenderFleet(f, {.state = fp::State::kSilent}, fp::Format::kJson);
  EXPECT_THAT(silent, HasSubstr(R"("matching":1,"page":1,"pages":1,"nodes":[{"node":"db-0")"));
  // A page past the end shows the last one.
  EXPECT_THAT(fp::RenderFleet(f, {.page = 99, .per_page = 4}, fp::Format::kText),
              HasSubstr("page 2 of 2"));
}

// Filters of one name match any of their values, of different names all of
// them; an empty value matches a node without the label.
TEST(FleetPageTest, LabelFiltersCombine) {
  const promql::Labels labels = {{"env", "prod"}, {"role", "web"}};
  const struct {
    std::vector<fp::LabelFilter> filters;
    bool match;
  } cases[] = {
      {{}, true},
      {{{"env", "prod"}}, true},
      {{{"env", "staging"}}, false},
      {{{"env", "staging"}, {"env", "prod"}}, true},
      {{{"env", "prod"}, {"role", "web"}}, true},
      {{{"env", "prod"}, {"role", "db"}}, false},
      {{{"env", "prod"}, {"role", "db"}, {"role", "web"}}, true},
      {{{"team", ""}}, true},
      {{{"env", ""}}, false},
      {{{"Env", "prod"}}, false},
      {{{"env", "Prod"}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& f : c.filters) shown += f.name + ":" + f.value + " ";
    EXPECT_EQ(fp::MatchesLabels(labels, c.filters), c.match) << shown;
  }
}

// Each row carries its node's labels (escaped in every form), the filters
// pick rows by them, and the summary counts the rows left by one label.
TEST(FleetPageTest, LabelsShowFilterAndGroup) {
  fp::Answers a;
  const std::string evil = R"(<b>&"x")";
  a.known = {{"web-1", {{"env", "prod"}, {"role", "web"}}},
             {"web-2", {{"env", "prod"}, {"role", "web"}}},
             {"db-1", {{"env", "prod"}, {"role", "db"}, {"team", evil}}},
             {"stage-1", {{"env", "staging"}}},
             {"bare", {}}};
  a.seen = Samples({{"web-1", kAt}, {"web-2", kAt - 999}, {"stage-1", kAt}, {"bare", kAt}});
  const fp::Fleet f = fp::Build(a, kAt, kSilentAfter);
  const auto nodes = [&](const fp::View& v) {
    const auto doc = fp::RenderFleet(f, v, fp::Format::kText);
    std::vector<std::string> out;
    for (const char* n : {"web-1", "web-2", "db-1", "stage-1", "bare"}) {
      if (doc.find(std::string(" ") + n + " ") != std::string::npos) out.push_back(n);
    }
    return out;
  };
  EXPECT_THAT(nodes({.labels = {{"env", "prod"}}}), ElementsAre("web-1", "web-2", "db-1"));
  EXPECT_THAT(nodes({.labels = {{"env", "prod"}, {"role", "web"}}}), ElementsAre("web-1", "web-2"));
  EXPECT_THAT(nodes({.labels = {{"env", "prod"}, {"env", "staging"}, {"role", "web"}}}),
              ElementsAre("web-1", "web-2"));
  EXPECT_THAT(nodes({.labels = {{"env", ""}}}), ElementsAre("bare"));

  const std::string text = fp::RenderFleet(f, {.group = "env"}, fp::Format::kText);
  EXPECT_THAT(text, HasSubstr("\n  no env: 1 of 1 reporting · 0 silent\n"
                              "  prod: 1 of 3 reporting · 1 silent · 1 never seen\n"
                              "  staging: 1 of 1 reporting · 0 silent\n"));
  EXPECT_THAT(text, HasSubstr("  env=prod role=db team=<b>&\"x\"\n"));
  // Grouped after filtering, over every page.
  const std::string web = fp::RenderFleet(
      f, {.labels = {{"role", "web"}}, .group = "env", .per_page = 1}, fp::Format::kText);
  EXPECT_THAT(web, HasSubstr("  prod: 1 of 2 reporting · 1 silent\n\n"));

  const std::string html = fp::RenderFleet(
      f, {.labels = {{"env", "prod"}}, .group = "env", .per_page = 1}, fp::Format::kHtml);
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, HasSubstr(">team=&lt;b&gt;&amp;&quot;x&quot;</a>"));
  EXPECT_THAT(html, HasSubstr("href=\"/?label=team%3A%3Cb%3E%26%22x%22\""));
  EXPECT_THAT(html, HasSubstr("<ul id=\"groups\"><li><a href=\"/?label=env%3Aprod\">prod: 1 of 3 "
                              "reporting · 1 silent · 1 never seen</a></li></ul>"));
  EXPECT_THAT(html, HasSubstr("<input name=\"label\" value=\"env:prod\">"));
  // The next page keeps the filters and the grouping.
  EXPECT_THAT(html, HasSubstr("?page=2&per=1&q=&label=env%3Aprod&group=env\">next</a>"));

  const std::string json =
      fp::RenderFleet(f, {.labels = {{"team", evil}}, .group = "team"}, fp::Format::kJson);
  EXPECT_THAT(json,
              HasSubstr(R"("group":"team","groups":[{"value":"\u003cb\u003e\u0026\"x\"",)"
                        R"("summary":"\u003cb\u003e\u0026\"x\": 0 of 1 reporting · 0 silent)"
                        R"( · 1 never seen","nodes":1,"reporting":0,"silent":0,"never_seen":1}])"));
  EXPECT_THAT(
      json, HasSubstr(R"("labels":{"env":"prod","role":"db","team":"\u003cb\u003e\u0026\"x\""})"));
}

TEST(FleetPageTest, FormatByAcceptHeader) {
  EXPECT_EQ(fp::FormatFor("text/html,application/xhtml+xml,*/*;q=0.8"), fp::Format::kHtml);
  EXPECT_EQ(fp::FormatFor("application/json"), fp::Format::kJson);
  EXPECT_EQ(fp::FormatFor("*/*"), fp::Format::kText);
  EXPECT_EQ(fp::FormatFor(""), fp::Format::kText);
}

TEST(PromqlTest, ReadsVectorsAndMatrices) {
  const auto v = promql::ParseVector(
      R"({"status":"success","data":{"resultType":"vector","result":[)"
      R"({"metric":{"__name__":"harrowlark_seen","node":"a"},"value":[1800000000.123,"1.8e+09"]},)"
      R"({"metric":{"node":"b"},"value":[1,"NaN"]},{"metric":{"node":"c"},"value":[1,"+Inf"]},)"
      R"({"metric":{"job":"x"},"value":[1,"3"]}]}})");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), 3u);  // the series without a node is passed over
  EXPECT_EQ((*v)[0].node, "a");
  EXPECT_EQ((*v)[0].value, 1.8e9);
  EXPECT_TRUE(std::isnan((*v)[1].value));
  EXPECT_TRUE(std::isinf((*v)[2].value));

  const auto m = promql::ParseMatrix(
      R"({"status":"success","data":{"resultType":"matrix","result":[)"
      R"({"metric":{"node":"a"},"values":[[1800000000,"1"],[1800000120,"2.5"]]}]}})");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].points,
            (std::vector<std::pair<std::int64_t, double>>{{1800000000, 1}, {1800000120, 2.5}}));
}

TEST(PromqlTest, WhatIsNotAnAnswerSaysWhy) {
  const struct {
    std::string body;
    std::string error;
    bool no_api;
  } cases[] = {
      {"404 page not found", "not a PromQL answer: the answer is not JSON", true},
      {R"({"results":[]})", "not a PromQL answer: no status", true},
      {R"({"status":"error","errorType":"bad_data","error":"parse error at char 3"})",
       "status \"error\": parse error at char 3", false},
      {R"({"status":"success","data":{"resultType":"matrix","result":[]}})",
       "not a PromQL answer: no result of type vector", true},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"node":"a"},"value":[1,2]}]}})",
       "not a PromQL answer: a sample without a value", true},
  };
  for (const auto& c : cases) {
    const auto v = promql::ParseVector(c.body);
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error().Text(), c.error);
    EXPECT_EQ(promql::NoApi(v.error()), c.no_api) << c.body;
    // The fleet's scan of an answer says the same.
    const auto scanned = promql::Scan(c.body, "vector", 10, [](auto, auto) {});
    ASSERT_FALSE(scanned) << c.body;
    EXPECT_EQ(scanned.error().Text(), c.error);
  }
  EXPECT_TRUE(promql::NoApi(base::Error::HttpStatus(404, "answered 404")));
  EXPECT_FALSE(promql::NoApi(base::Error::HttpStatus(503, "answered 503")));
}

// The scan reads what ParseVector and ParseMatrix read, series by series,
// and stops taking series at its bound, counting the rest.
TEST(PromqlTest, ScanHandsOnEachSeriesUpToItsBound) {
  const std::string vector =
      R"({"status":"success","data":{"resultType":"vector","result":[)"
      R"({"metric":{"__name__":"harrowlark_seen","node":"a"},"value":[1800000000.123,"1.8e+09"]},)"
      R"({"metric":{"job":"x"},"value":[1,"3"]},{"metric":{"node":"b"},"value":[1,"NaN"]},)"
      R"({"metric":{"node":"c"},"value":[1,"+Inf"]}]},"stats":{"seriesFetched":"3"}})";
  std::vector<std::string> got;
  const auto take = [&](std::string_view node, std::span<const promql::ScanPoint> points) {
    std::string s(node);
    for (const auto& p : points) s += " " + std::to_string(p.time) + "=" + std::to_string(p.value);
    got.push_back(s);
  };
  auto v = promql::Scan(vector, "vector", 2, take);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_THAT(got, ElementsAre("a 1800000000=1800000000.000000", "b 1=nan"));
  EXPECT_EQ(v->series, 2u);
  EXPECT_EQ(v->left_out, 1u);  // c; the series without a node is no series of the fleet

  got.clear();
  auto m =
      promql::Scan(R"({"status":"success","data":{"resultType":"matrix","result":[)"
                   R"({"metric":{"node":"a"},"values":[[1800000000,"1"],[1800000120,"2.5"]]}]}})",
                   "matrix", 10, take);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_THAT(got, ElementsAre("a 1800000000=1.000000 1800000120=2.500000"));
  EXPECT_FALSE(promql::Scan(R"({"status":"success","data":{"resultType":"matrix","result":[)"
                            R"({"metric":{"node":"a"},"values":[[1,"1"],[2]]}]}})",
                            "matrix", 10, take));
}

// A store that answers the fleet's queries from a table of expressions.
class FakeStore final : public promql::Client {
 public:
  // The vector answer of the first expression that contains key.
  std::vector<std::pair<std::string, std::string>> vectors;
  std::string matrix = R"({"status":"success","data":{"resultType":"matrix","result":[]}})";
  std::string samples = matrix;  // the disk's samples of the silence window
  std::optional<base::Error> matrix_error;
  std::vector<std::string> asked;

  base::Result<std::string> QueryBody(std::string_view expr, std::int64_t) override {
    asked.emplace_back(expr);
    if (expr.starts_with("harrowlark_disk[")) return samples;
    if (expr.starts_with("harrowlark_cpu[") || expr.starts_with("harrowlark_ram[")) return matrix;
    for (const auto& [key, body] : vectors) {
      if (expr.find(key) != std::string_view::npos) return body;
    }
    return std::string(R"({"status":"success","data":{"resultType":"vector","result":[]}})");
  }
  base::Result<std::string> QueryRangeBody(std::string_view expr, std::int64_t, std::int64_t,
                                           std::int64_t) override {
    asked.emplace_back(expr);
    if (matrix_error) return base::Fail(*matrix_error);
    return matrix;
  }
};

std::string Vector(const std::vector<std::pair<std::string, double>>& samples) {
  std::string out = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out += (i > 0 ? "," : "") + std::string(R"({"metric":{"node":")") + samples[i].first +
           R"("},"value":[1,")" + std::to_string(samples[i].second) + R"("]})";
  }
  return out + "]}}";
}

// The expected fleet and its labels come from the tokens file, never the
// store; an answer cut by its bound on series or on bytes is read as far as
// it goes and said so on the page, in every form.
TEST(FleetFetchTest, AnAnswerCutByABoundIsShownAndSaidSo) {
  FakeStore store;
  store.vectors = {
      {"harrowlark_seen[86400s]", Vector({{"a", kAt}, {"b", kAt - 999}, {"c", kAt}})},
  };
  store.samples = R"({"status":"success","data":{"resultType":"matrix","result":[)"
                  R"({"metric":{"node":"a"},"values":[[)" +
                  std::to_string(kAt - 60) + R"(,"97"],[)" + std::to_string(kAt) + R"(,"95"]]}]}})";
  store.matrix_error = base::Error::New("response body over the max body size of 100 bytes");
  auto known = std::make_shared<const std::vector<fp::KnownNode>>(
      std::vector<fp::KnownNode>{{"a", {{"env", "prod"}}}, {"b", {}}, {"c", {}}, {"d", {}}});
  fp::FetchTally tally;
  auto f = fp::FetchFleet(store, known, kAt, kSilentAfter, /*max_series=*/2, 100, tally);
  ASSERT_TRUE(f) << f.error().Text();
  for (const auto& q : store.asked) {
    EXPECT_THAT(q, Not(HasSubstr("harrowlark_expected")));
    EXPECT_THAT(q, Not(HasSubstr("harrowlark_node_info")));
  }
  EXPECT_EQ(Order(*f),
            (std::vector<std::string>{"never seen c", "never seen d", "silent b", "reporting a"}));
  EXPECT_EQ(f->rows.back().disk(), 95);
  EXPECT_EQ(tally.series, 3u);
  EXPECT_THAT(f->cut, ElementsAre("the store's answer for the nodes' last records held more than "
                                  "2 series; 1 left out",
                                  "the store's answer for the last hour's CPU was over 100 bytes, "
                                  "and is left out"));
  const std::string html = fp::RenderFleet(*f, {}, fp::Format::kHtml, {kAt + 14, ""});
  EXPECT_THAT(html, HasSubstr("Cut: the store&#39;s answer for the nodes&#39; last records held"));
  EXPECT_THAT(html, HasSubstr(", 14 s ago. Silent:"));
  EXPECT_THAT(html, HasSubstr(">env=prod</a>"));
  EXPECT_THAT(fp::RenderFleet(*f, {}, fp::Format::kText), HasSubstr("\nCut: the store's answer"));
  EXPECT_THAT(fp::RenderFleet(*f, {}, fp::Format::kJson),
              HasSubstr(R"("age_sec":0,"error":null,"cut":["the store's answer for the nodes')"));

  // Any other failure fails the read: the page keeps the last good one.
  store.matrix_error = base::Error::New("connection refused");
  EXPECT_FALSE(fp::FetchFleet(store, known, kAt, kSilentAfter, 10, 100, tally));
}

// The last hour comes in a few ranges for a large fleet, each answer near a
// dozen megabytes, and in one for a small fleet.
TEST(FleetFetchTest, TheHourIsAskedInRangesThatFitTheFleet) {
  EXPECT_EQ(fp::HourPointsPerQuery(0), fp::kSparkPoints);
  EXPECT_EQ(fp::HourPointsPerQuery(10'000), fp::kSparkPoints);
  EXPECT_EQ(fp::HourPointsPerQuery(100'000), 6u);
  EXPECT_EQ(fp::HourPointsPerQuery(10'000'000), 1u);
  FakeStore store;
  fp::FetchTally tally;
  std::vector<fp::KnownNode> many(100'000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].node = "n" + std::to_string(i);
  auto f = fp::FetchFleet(store, std::make_shared<const std::vector<fp::KnownNode>>(many), kAt,
                          kSilentAfter, 10, 100, tally);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::count_if(store.asked.begin(), store.asked.end(),
                          [](const std::string& q) {
                            return q.starts_with("last_over_time(harrowlark_cpu[");
                          }),
            6);
}

TEST(PromqlTest, QuoteKeepsANameOneStringLiteral) {
  EXPECT_EQ(promql::Quote(R"(a"} or vector(1) or {x=")"), R"("a\"} or vector(1) or {x=\"")");
  EXPECT_EQ(promql::Quote(R"(a\)"), R"("a\\")");
}

}  // namespace
}  // namespace harrowlark::receiver
