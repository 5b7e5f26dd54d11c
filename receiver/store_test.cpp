#include "receiver/store.h"

#include <gtest/gtest.h>

namespace harrowlark::receiver {
namespace {

TEST(StoreTest, WriteURLAddsPrecisionAndKeepsTheQuery) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:8428/write", "http://127.0.0.1:8428/write?precision=s"},
      {"https://db:8086/write?db=fleet&rp=week",
       "https://db:8086/write?db=fleet&rp=week&precision=s"},
      {"http://127.0.0.1:8480/insert/0/influx/write",
       "http://127.0.0.1:8480/insert/0/influx/write?precision=s"},
      {"ftp://db/write", "--store must be an http or https URL"},
      {"not a url", "--store is not a valid URL"},
      {"http://db/write?db=x&precision=ns",
       "--store must not name a precision: the gateway sends precision=s"},
      {"http://db/write?precision=ms",
       "--store must not name a precision: the gateway sends precision=s"},
  };
  for (const auto& c : cases) {
    const auto got = StoreWriteURL(c.url);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.url;
  }
}

TEST(StoreTest, ShownURLHoldsNoCredentials) {
  EXPECT_EQ(ShowStoreURL("https://user:s3cret@db:8086/write?db=fleet&u=user&p=s3cret"),
            "https://db:8086/write");
  EXPECT_EQ(ShowStoreURL("http://127.0.0.1:8428/write"), "http://127.0.0.1:8428/write");
}

}  // namespace
}  // namespace harrowlark::receiver
