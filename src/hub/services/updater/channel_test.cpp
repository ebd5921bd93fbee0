#include "hub/services/updater/channel.h"

#include <gtest/gtest.h>

namespace tamblo::updater {
namespace {

TEST(ChannelTest, Normalize) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{{"stable", "stable"},
                                                   {" Production ", "stable"},
                                                   {"DEV", "development"},
                                                   {"development", "development"},
                                                   {"internal", "internal"}}) {
    auto got = NormalizeChannel(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  auto bad = NormalizeChannel("beta");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrUnknownUpdateChannel));
  EXPECT_EQ(bad.error().message(), "unknown update channel \"beta\"");
}

TEST(ChannelTest, HomebrewPath) {
  EXPECT_TRUE(IsHomebrewPath("/home/linuxbrew/.linuxbrew/Cellar/tamblo/0.9.1/bin/tamblo", ""));
  EXPECT_TRUE(IsHomebrewPath("/opt/brew/bin/tamblo", "/opt/brew/"));
  EXPECT_TRUE(IsHomebrewPath("C:\\brew\\bin\\tamblo", "C:/brew"));
  EXPECT_FALSE(IsHomebrewPath("/opt/brewery/bin/tamblo", "/opt/brew"));
  EXPECT_FALSE(IsHomebrewPath("/usr/local/bin/tamblo", ""));
}

}  // namespace
}  // namespace tamblo::updater
