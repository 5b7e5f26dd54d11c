#include "receiver/tokens.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "receiver/receiver.h"
#include "tests/support/tempdir.h"

namespace harrowlark::receiver {
namespace {

using V = Tokens::Verdict;

TEST(TokensTest, PerNodeTokens) {
  const auto t = Tokens::Parse("# fleet\n\nweb-01 tok-1\n  web-02\ttok-2  \r\ndb-01 tok-1\n");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->nodes(), 3u);
  const struct {
    std::string token, node;
    V verdict;
  } cases[] = {
      {"tok-1", "web-01", V::kAccepted},    {"tok-2", "web-02", V::kAccepted},
      {"tok-1", "db-01", V::kAccepted},     {"tok-2", "web-01", V::kOtherNode},
      {"tok-1", "web-02", V::kOtherNode},   {"tok-1", "unlisted", V::kOtherNode},
      {"tok-", "web-01", V::kUnknownToken}, {"tok-1x", "web-01", V::kUnknownToken},
      {"", "web-01", V::kUnknownToken},     {"# fleet", "web-01", V::kUnknownToken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t->Check(c.token, c.node), c.verdict) << c.token << " " << c.node;
    EXPECT_EQ(t->Known(c.token), c.verdict != V::kUnknownToken) << c.token;
  }
  const Tokens shared = Tokens::Shared("s3cret");
  EXPECT_EQ(shared.Check("s3cret", "any"), V::kAccepted);
  EXPECT_EQ(shared.Check("s3cre", "any"), V::kUnknownToken);
}

TEST(TokensTest, BadFilesNameTheLineNotTheToken) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "no NODE TOKEN line"},
      {"# only a comment\n", "no NODE TOKEN line"},
      {"web-01\n", "line 1: want NODE TOKEN"},
      {"a t1\nweb-01 secret extra\n", "line 2: want NODE TOKEN"},
      {"a t1\na t2\n", "line 2: node \"a\" is listed twice"},
      {"a sec\x01ret\n", "line 1: the token holds a control character"},
      {"a\x7f secret\n", "line 1: node holds a control character"},
  };
  for (const auto& c : cases) {
    const auto t = Tokens::Parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

TEST(TokensTest, FilesOthersCanReadAreRefused) {
  testing::TempDir dir;
  const std::string path = dir.Write("tokens", "web-01 tok-1\n");
  Options o;
  o.tokens_file = path;
  for (const mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    chmod(path.c_str(), mode);
    const auto t = LoadTokens(o);
    ASSERT_FALSE(t) << mode;
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(t.error().Text(), "read token file: " + path +
                                    " may be read or written by group or others (mode " + shown +
                                    "): chmod 600 it");
  }
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(LoadTokens(o));
  o.tokens_file.clear();
  o.token_file = dir.Write("empty", " \n");
  chmod(o.token_file.c_str(), 0400);
  EXPECT_EQ(LoadTokens(o).error().Text(), "read token file: " + o.token_file + " is empty");
  o.token_file = dir.File("missing");
  EXPECT_EQ(LoadTokens(o).error().Text(),
            "read token file: open " + o.token_file + ": no such file or directory");
}

}  // namespace
}  // namespace harrowlark::receiver
