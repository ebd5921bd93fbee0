/*
 * Checks how update channel names are normalised, which of them a build accepts for itself, and
 * which executable paths count as a Homebrew install. The first two tests feed tables of cases
 * through the functions and compare the value or, for a refusal, the kind and exact text of the
 * error. The functions ending in Of take the configured channel as an argument, so one test binary
 * can play builds of several channels.
 */
#include "hub/services/updater/channel.h"

#include <gtest/gtest.h>

namespace tamblo::updater {
namespace {

TEST(ChannelTest, Normalize) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Padding, letter case and aliases are covered: " Production " must become "stable" and "DEV"
  // must become "development".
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

TEST(ChannelTest, AvailableChannelIsTheBuildsOnly) {
  struct Case {
    std::string_view name;
    std::string_view configured;
    std::string_view want;  // empty: refused
  };
  // A name passes only when its normal form is the build's own channel: "dev" is refused on a
  // stable build but gives "development" on a development one. A configured value that is no
  // channel counts as stable.
  for (const Case& c : std::initializer_list<Case>{{" stable ", "stable", "stable"},
                                                   {"production", "stable", "stable"},
                                                   {"internal", "stable", ""},
                                                   {"dev", "stable", ""},
                                                   {"beta", "stable", ""},
                                                   {"", "stable", ""},
                                                   {"dev", "development", "development"},
                                                   {"stable", "nonsense", "stable"},
                                                   {"nonsense", "nonsense", ""}}) {
    auto got = NormalizeAvailableChannelOf(c.name, c.configured);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name << " on " << c.configured;
      // A real channel of another build fails with the same error as an unknown name, so
      // "internal" and "beta" look alike on a stable build.
      EXPECT_TRUE(errors::Is(got.error(), ErrUnknownUpdateChannel));
      EXPECT_EQ(got.error().message(), "unknown update channel \"" + std::string(c.name) + "\"");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << " on " << c.configured << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(BuildChannelOf("nonsense"), "stable");
  EXPECT_EQ(AvailableChannels(), std::vector<std::string>{BuildChannel()});
}

TEST(ChannelTest, HomebrewPath) {
  EXPECT_TRUE(IsHomebrewPath("/home/linuxbrew/.linuxbrew/Cellar/tamblo/0.9.1/bin/tamblo", ""));
  EXPECT_TRUE(IsHomebrewPath("/opt/brew/bin/tamblo", "/opt/brew/"));
  EXPECT_TRUE(IsHomebrewPath("C:\\brew\\bin\\tamblo", "C:/brew"));
  // The prefix must end at a folder boundary: "/opt/brewery" starts with the text "/opt/brew" but
  // is a different folder.
  EXPECT_FALSE(IsHomebrewPath("/opt/brewery/bin/tamblo", "/opt/brew"));
  EXPECT_FALSE(IsHomebrewPath("/usr/local/bin/tamblo", ""));
}

}  // namespace
}  // namespace tamblo::updater
