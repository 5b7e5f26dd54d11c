#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace harrowlark::base {
namespace {

TEST(ErrorTest, WrappingBuildsTextAndKeepsTheCause) {
  const Error inner = Error::New("connection refused");
  const Error outer = Error::Wrap("send metrics", Error::Wrap("http request", inner));
  EXPECT_EQ(outer.Text(), "send metrics: http request: connection refused");
  ASSERT_NE(outer.Cause(), nullptr);
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Text(), "connection refused");
  EXPECT_EQ(outer.Cause()->Cause()->Cause(), nullptr);
}

TEST(ErrorTest, KindsAreFoundThroughAnyNumberOfWrappings) {
  auto deep = [](Error e) {
    for (int i = 0; i < 5; ++i) e = Error::Wrap("layer", e);
    return e;
  };
  const Error canceled = deep(Error::Canceled());
  EXPECT_TRUE(IsCanceled(canceled));
  EXPECT_FALSE(IsDeadlineExceeded(canceled));
  EXPECT_FALSE(IsTimeout(canceled));

  const Error deadline = deep(Error::DeadlineExceeded());
  EXPECT_TRUE(IsDeadlineExceeded(deadline));
  EXPECT_TRUE(IsTimeout(deadline));
  EXPECT_FALSE(IsCanceled(deadline));

  const Error status = deep(Error::HttpStatus(503, "server returned 503 Slow Down"));
  EXPECT_EQ(FindHttpStatus(status), 503);
  EXPECT_EQ(status.Text(), "layer: layer: layer: layer: layer: server returned 503 Slow Down");
  EXPECT_EQ(FindHttpStatus(deep(Error::New("plain"))), std::nullopt);
}

TEST(ErrorTest, TheFirstErrorThatCanTellDecidesTimeout) {
  EXPECT_TRUE(IsTimeout(Error::Wrap("x", Error::WithTimeout("operation timed out", true))));
  // A closer error that says "not a timeout" hides a deeper deadline.
  EXPECT_FALSE(IsTimeout(Error::Wrap("x", Error::Wrap("y", Error::WithTimeout("refused", false)))));
  EXPECT_FALSE(IsTimeout(
      Error::Wrap("outer", Error::Wrap("inner", Error::Wrap("reset", Error::New("peer"))))));
}

TEST(ErrorTest, SystemErrorsReadLowerCase) {
  const Error e = Error::FromErrno("open /etc/x.json", ENOENT);
  EXPECT_EQ(e.Text(), "open /etc/x.json: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(Error::FromErrno("read /etc", EISDIR).Text(), "read /etc: is a directory");
}

}  // namespace
}  // namespace harrowlark::base
