/*
 * Checks which requests are refused, at which step, and with what exact text. New refuses bad
 * methods and URLs, SetHeader bad names, and Check bad values. Comparing whole messages also shows
 * that passwords and tokens stay out of them.
 */
#include "internal/httpclient/request.h"

#include <gtest/gtest.h>

namespace harrowlark::httpclient {
namespace {

TEST(RequestTest, BadRequestsAreRefusedWithoutEchoingSecrets) {
  const struct {
    std::string_view method;
    std::string_view url;
    std::string_view error;
  } cases[] = {
      {"PUT", "http://h/x", R"(unsupported method "PUT")"},
      {"POST", "ftp://h/x", R"(parse url: unsupported scheme "ftp")"},
      {"POST", "/api/ingest", "parse url: bad scheme"},
      {"POST", "http://u:secret@h:99999/x",
       "parse url: port number was not a decimal number "
       "between 0 and 65535"},
      {"POST", std::string_view("http://h/\0x", 11), "parse url: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    const auto req = Request::New(c.method, c.url);
    ASSERT_FALSE(req) << c.url;
    EXPECT_EQ(req.error().Text(), c.error);
  }

  auto req = Request::New("POST", "http://h/x");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->SetHeader("Bad Name", "v").error().Text(),
            R"(invalid header field name "Bad Name")");
  EXPECT_FALSE(req->SetHeader("", "v"));
  // A value is refused when the request is sent, not when it is set.
  EXPECT_TRUE(req->SetHeader("X-Tabbed", "a\tb"));
  EXPECT_TRUE(req->Check());
  for (const std::string_view value : {"Bearer sec\nret", "Bearer sec\rret", "sec\x7fret"}) {
    // Each value replaces the one before, and X-Tabbed stays set but passes, so Check can only
    // name Authorization.
    ASSERT_TRUE(req->SetHeader("Authorization", value));
    const auto checked = req->Check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Text(), R"(invalid value for header field "Authorization")");
  }
}

}  // namespace
}  // namespace harrowlark::httpclient
