#include "internal/agent/redact.h"

#include <gtest/gtest.h>

namespace harrowlark::agent {
namespace {

TEST(RedactURLTest, OnlyThePasswordIsHidden) {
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
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace harrowlark::agent
