/*
 * Runs Ingest over a table of requests, against two per-node tokens and a fixed clock, and
 * compares the status and the exact reason text. Rows with more than one thing wrong pin down
 * which check comes first. A last call sends the good record under a shared token.
 */
#include "receiver/ingest.h"

#include <gtest/gtest.h>

namespace harrowlark::receiver {
namespace {

// Equal to the ts in the good record below, whose age is therefore 0; the window rows are offsets
// from it.
constexpr std::int64_t kNow = 1700000000;

TEST(IngestTest, FramingThenTokenThenBodyThenNodeThenTime) {
  const auto tokens = Tokens::Parse("web-01 tok-web\ndb-01 tok-db\n");
  // The table loop dereferences tokens, so a failed parse has to end the test here.
  ASSERT_TRUE(tokens);
  const std::string ok = R"({"node":"web-01","ts":1700000000,"cpu":12.5})";
  const auto at = [](std::int64_t ts) {
    return R"({"node":"web-01","ts":)" + std::to_string(ts) + R"(,"cpu":1})";
  };
  // The last two fields have defaults, so a row names them only when it tests them. The order
  // shows in the doubled faults: no token and no framing gives 411 rather than 401, and tok-db
  // with a ts of 1 for new-01 gives 403 rather than the 400 its age would earn. A bare "Bearer"
  // lacks the space that the prefix ends in, hence 401.
  const struct {
    std::string authorization;
    std::string body;
    int status;
    std::string reason;
    bool framed = true;
    std::string encoding = "";
  } cases[] = {
      {"Bearer tok-web", ok, 200, ""},
      {"", ok, 401, "missing or wrong bearer token"},
      {"Bearer", ok, 401, "missing or wrong bearer token"},
      {"Basic tok-web", ok, 401, "missing or wrong bearer token"},
      {"Bearer tok-webx", ok, 401, "missing or wrong bearer token"},
      // An unknown token learns nothing about the body.
      {"Bearer nope", "{", 401, "missing or wrong bearer token"},
      {"Bearer tok-web", "{", 400, "body is not valid JSON"},
      {"Bearer tok-db", "{", 400, "body is not valid JSON"},
      {"Bearer tok-db", ok, 403, "the token is not that of node \"web-01\""},
      {"Bearer tok-db", R"({"node":"new-01","ts":1})", 403,
       "the token is not that of node \"new-01\""},
      // Refused before the token is looked at.
      {"", ok, 411, "a body needs a Content-Length", false},
      {"", ok, 415, "no Content-Encoding is taken", true, "gzip"},
      {"Bearer tok-web", ok, 200, "", true, "identity"},
      // The window: 7 days back, 5 minutes ahead by default, edges included.
      {"Bearer tok-web", at(kNow - 7 * 86400), 200, ""},
      {"Bearer tok-web", at(kNow - 7 * 86400 - 1), 400,
       "\"ts\" is 604801 s behind the gateway's clock (at most 604800 s)"},
      {"Bearer tok-web", at(kNow + 300), 200, ""},
      {"Bearer tok-web", at(kNow + 301), 400,
       "\"ts\" is 301 s ahead of the gateway's clock (at most 300 s)"},
      {"Bearer tok-web", at(kNow + 3 * 3600), 400,
       "\"ts\" is 10800 s ahead of the gateway's clock (at most 300 s)"},
      {"Bearer tok-web", at(0), 400,
       "\"ts\" is 1700000000 s behind the gateway's clock (at most 604800 s)"},
  };
  for (const auto& c : cases) {
    const IngestAnswer a = Ingest({.authorization = c.authorization,
                                   .content_encoding = c.encoding,
                                   .framed = c.framed,
                                   .body = c.body,
                                   .now = kNow},
                                  *tokens, IngestRules{});
    EXPECT_EQ(a.status, c.status) << c.authorization << " " << c.body;
    EXPECT_EQ(a.reason, c.reason) << c.authorization << " " << c.body;
  }
  // A shared token is tied to no node, so web-01 passes with no entry of its own, and its parsed
  // record comes back with the answer.
  const IngestAnswer shared =
      Ingest({.authorization = "Bearer s", .body = ok, .now = kNow}, Tokens::Shared("s"), {});
  EXPECT_EQ(shared.status, 200);
  EXPECT_EQ(shared.record.node, "web-01");
}

}  // namespace
}  // namespace harrowlark::receiver
