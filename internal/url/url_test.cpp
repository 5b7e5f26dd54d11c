#include "internal/url/url.h"

#include <gtest/gtest.h>

namespace harrowlark::url {
namespace {

TEST(UrlTest, PartsAreReadAndThePathKeptAsWritten) {
  const struct {
    std::string_view text;
    std::string scheme, host, port;
    int effective_port;
    std::string_view path;
    std::string target;
  } cases[] = {
      {"http://h:8080/api/ingest?x=1#top", "http", "h", "8080", 8080, "/api/ingest",
       "/api/ingest?x=1"},
      {"HTTPS://Ingest.Example/in", "https", "Ingest.Example", "", 443, "/in", "/in"},
      {"http://h:0080/in", "http", "h", "80", 80, "/in", "/in"},
      {"http://[::1]:9/in", "http", "[::1]", "9", 9, "/in", "/in"},
      {"http://h", "http", "h", "", 80, "", "/"},
      {"http://h?q", "http", "h", "", 80, "", "/?q"},
      {"http://h/?", "http", "h", "", 80, "/", "/?"},
      // Dot segments stay, and so does every escape.
      {"http://h/api/./x/../ingest", "http", "h", "", 80, "/api/./x/../ingest",
       "/api/./x/../ingest"},
      {"http://h/api/ingest/v1/..", "http", "h", "", 80, "/api/ingest/v1/..", "/api/ingest/v1/.."},
      {"http://h//x", "http", "h", "", 80, "//x", "//x"},
      {"http://h/a%2fb%7E", "http", "h", "", 80, "/a%2fb%7E", "/a%2fb%7E"},
      // What may not stand in a path is escaped; the query goes as written.
      {"http://h/caf\xc3\xa9?q=caf\xc3\xa9", "http", "h", "", 80, "/caf\xc3\xa9",
       "/caf%C3%A9?q=caf\xc3\xa9"},
      {"http://h/a{b}|\"^`<>\\", "http", "h", "", 80, "/a{b}|\"^`<>\\",
       "/a%7Bb%7D%7C%22%5E%60%3C%3E%5C"},
      {"http://h/!$&'()*+,;=:@[]~-._", "http", "h", "", 80, "/!$&'()*+,;=:@[]~-._",
       "/!$&'()*+,;=:@[]~-._"},
      {"gopher://h/x", "gopher", "h", "", 70, "/x", "/x"},
  };
  for (const auto& c : cases) {
    const base::Result<Url> u = Url::Parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->scheme(), c.scheme) << c.text;
    EXPECT_EQ(u->host(), c.host) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->effective_port(), c.effective_port) << c.text;
    EXPECT_EQ(u->path(), c.path) << c.text;
    EXPECT_EQ(u->Target(), c.target) << c.text;
  }

  const base::Result<Url> u = Url::Parse("HTTP://us%40er:p%3Ass@H:8080/a/../b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username(), "us@er");
  EXPECT_EQ(u->password(), "p:ss");
  EXPECT_EQ(u->ForRequest(), "HTTP://us%40er:p%3Ass@H:8080/a/../b?q=1");
  const base::Result<Url> bare = Url::Parse("http://h/");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->username(), std::nullopt);
  EXPECT_EQ(bare->password(), std::nullopt);
}

TEST(UrlTest, RefusedWithoutRepeatingTheUrl) {
  const struct {
    std::string_view text;
    std::string error;
  } cases[] = {
      {"/api/ingest", "bad scheme"},
      {"http://u:s3cret@h:99999/x", "port number was not a decimal number between 0 and 65535"},
      {"http://h/a b", "bad path"},
      {"http://h/a\x01", "bad path"},
      {std::string_view("http://h/\0x", 11), "contains a NUL byte"},
      {"http:/h/x", "missing host"},
      {"file:///etc/passwd", "missing host"},
      {"http://h/a%zz", "invalid percent-escape"},
      {"http://h/a%", "invalid percent-escape"},
      {"http://u:s3cret%z@h/", "invalid percent-escape"},
      {"http://h/#%zz", "invalid percent-escape"},
  };
  for (const auto& c : cases) {
    const base::Result<Url> u = Url::Parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Text(), c.error) << c.text;
  }
  // Escapes in the query are not decoded, so they are not checked.
  EXPECT_TRUE(Url::Parse("http://h/x?a=%zz"));
}

TEST(UrlTest, ResolvesARedirectsLocation) {
  const struct {
    std::string_view base;
    std::string_view reference;
    std::string want;  // ForRequest, or the error
  } cases[] = {
      {"http://h:1/api/./x/../in?a=1#f", "?b=2#g", "http://h:1/api/./x/../in?b=2"},
      {"http://h:1/api/./x/../in?a=1", "#g", "http://h:1/api/./x/../in?a=1"},
      {"http://h:1/api/./x/../in?a=1", "", "http://h:1/api/./x/../in?a=1"},
      {"http://h:1/api/./x/../in?a=1", "next", "http://h:1/api/next"},
      {"http://h:1/api/in", "/b/./c/../d?q=1", "http://h:1/b/d?q=1"},
      {"http://h:1/api/in", "//other:2/x", "http://other:2/x"},
      {"http://u:p@h:1/api/in", "https://g/x/../y", "https://g/y"},
      {"http://h/in", "ftp://h/x", "ftp://h/x"},
      {"http://h/in", "http://u:s3cret@[::1/x", "error: bad IPv6 address"},
      {"http://h/in", std::string_view("/a\0b", 4), "error: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    const base::Result<Url> base = Url::Parse(c.base);
    ASSERT_TRUE(base) << c.base;
    const base::Result<Url> next = base->Resolve(c.reference);
    EXPECT_EQ(next ? next->ForRequest() : "error: " + next.error().Text(), c.want) << c.reference;
  }
}

TEST(UrlTest, RedactHidesOnlyThePassword) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"http://localhost:8080/api/ingest", "http://localhost:8080/api/ingest"},
      {"https://user:s3cret@ingest.example.com/in", "https://user:xxxxx@ingest.example.com/in"},
      {"https://user:p@ss:w@rd@h:8443/in?x=@:y", "https://user:xxxxx@h:8443/in?x=@:y"},
      {"https://user@h/in", "https://user@h/in"},
      {"https://:pw@h/in", "https://:xxxxx@h/in"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://h?q=u:p@x", "http://h?q=u:p@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out) << c.in;
}

TEST(UrlTest, ShownHoldsNoCredentials) {
  EXPECT_EQ(Shown("https://user:s3cret@db:8086/write?db=fleet&u=user&p=s3cret"),
            "https://db:8086/write");
  EXPECT_EQ(Shown("http://127.0.0.1:8428/write"), "http://127.0.0.1:8428/write");
  EXPECT_EQ(Shown("not a url"), "(invalid URL)");
}

}  // namespace
}  // namespace harrowlark::url
