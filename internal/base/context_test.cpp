#include "internal/base/context.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace harrowlark::base {
namespace {

TEST(ContextTest, SleepEndsEarlyOnCancellation) {
  Result<Context> made = Context::New();
  ASSERT_TRUE(made);
  Context& ctx = *made;
  EXPECT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Sleep(Duration::Milliseconds(20)));

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const Result<void> slept = ctx.Sleep(Duration::Seconds(60));
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(IsCanceled(slept.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  ctx.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(ctx.Err().error().Text(), "context canceled");
  EXPECT_FALSE(ctx.Sleep(Duration{0}));
}

}  // namespace
}  // namespace harrowlark::base
