/*
 * Checks the joined proc paths under various values of HOST_PROC, and the path cleaning on its
 * own, with rooted, relative and empty inputs.
 */
#include <gtest/gtest.h>

#include "internal/hostmetrics/hostmetrics.h"
#include "tests/support/env.h"

namespace harrowlark::hostmetrics {
namespace {

using harrowlark::testing::ScopedEnv;

TEST(ProcPathTest, FollowsHostProcAtEveryCall) {
  const struct {
    std::optional<std::string> host_proc;
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {std::nullopt, "stat", "/proc/stat"},
      {"", "stat", "/proc/stat"},
      {"/host/proc/", "stat", "/host/proc/stat"},
      {"/host/proc", "net/dev", "/host/proc/net/dev"},
      {"//host//./proc/../proc/", "meminfo", "/host/proc/meminfo"},
      {"/../..", "stat", "/stat"},
      {"relative/proc", "stat", "relative/proc/stat"},
      {"./", "stat", "stat"},
      {"../up", "net/dev", "../up/net/dev"},
  };
  for (const auto& c : cases) {
    // Set anew for each case within one process, so a root remembered from an earlier call would
    // fail here.
    ScopedEnv env("HOST_PROC", c.host_proc);
    EXPECT_EQ(ProcPath(c.name), c.want) << c.host_proc.value_or("(unset)");
  }
}

// A ".." above the root is dropped, as in "/a/b/../../../c", which gives "/c"; in a relative path
// it stays, as in "a/../..", which gives "..". A relative path with nothing left becomes ".".
TEST(ProcPathTest, CleanPath) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a/./b/", "a/b"},
      {"a/../..", ".."},
      {"a/../../b/../c", "../c"},
      {"../../a", "../../a"},
      {"/a/b/../../../c", "/c"},
      {"a/b/..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace harrowlark::hostmetrics
