#include "hub/buildinfo/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace tamblo::buildinfo {
namespace {

// The names are those of the system the tests run on, as uname reports it.
TEST(PlatformTest, NamesTheRunningSystem) {
  const testing::RunningPlatform running = testing::ThisPlatform();
  ASSERT_FALSE(running.os.empty());
  EXPECT_EQ(std::string(kOS), running.os);
  EXPECT_EQ(std::string(kArch), running.arch);
  EXPECT_EQ(PlatformKey(), running.os + "-" + running.arch);
}

}  // namespace
}  // namespace tamblo::buildinfo
