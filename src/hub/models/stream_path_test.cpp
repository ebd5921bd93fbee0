/*
 * Exercises StreamPath through Parse and Make, checking that accepted text comes back unchanged
 * and that refusals wrap ErrInvalidStreamPath.
 */
#include "hub/models/stream_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamblo::models {
namespace {

TEST(StreamPathTest, ParseTakesExactlyTwoPlainNamesAroundOneSlash) {
  // The longest ID allowed; the case that adds one "x" to it must fail.
  const std::string longest(128, 'x');
  struct Case {
    std::string text;
    bool ok;
  };
  // The last case gives its length of six so that the NUL and the "x" stay in the text; cut at the
  // NUL it would be the valid "hc/p".
  const std::vector<Case> cases = {
      {"hc-1/profile_2", true},
      {"A/b", true},
      {longest + "/" + longest, true},
      {longest + "x/p", false},
      {"hc", false},
      {"", false},
      {"/", false},
      {"/p", false},
      {"hc/", false},
      {"hc/p/extra", false},
      {"hc//p", false},
      {"../p", false},
      {"hc/..", false},
      {"hc/.", false},
      {"hc/p q", false},
      {"hc\\p", false},
      {"hc/p\n", false},
      {std::string("hc/p\0x", 6), false},
  };
  for (const Case& c : cases) {
    auto path = StreamPath::Parse(c.text);
    // Must stop the test on a mismatch, because the lines below dereference path or read its
    // error.
    ASSERT_EQ(path.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(path->String(), c.text);
      EXPECT_EQ(fmt::format("{}", *path), c.text);
    } else {
      EXPECT_TRUE(errors::Is(path.error(), ErrInvalidStreamPath)) << c.text;
    }
  }
  auto parsed = StreamPath::Parse("hc-1/profile_2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->hub_channel_id(), "hc-1");
  EXPECT_EQ(parsed->profile_id(), "profile_2");
}

TEST(StreamPathTest, MakeRefusesIDsThatAreNoPlainNames) {
  auto made = StreamPath::Make("hc-1", "p1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->String(), "hc-1/p1");
  // A path that Make accepts must survive the round trip through its text.
  EXPECT_EQ(StreamPath::Parse(made->String()).value(), *made);

  for (const auto& [hc, profile] : std::vector<std::pair<std::string, std::string>>{
           {"", "p"}, {"hc", ""}, {"h/c", "p"}, {"hc", "p/q"}, {"..", "p"}, {"hc", "p."}}) {
    auto bad = StreamPath::Make(hc, profile);
    ASSERT_FALSE(bad) << hc << " " << profile;
    EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidStreamPath));
  }
  // Pins the whole message: the wrapped error first, then which of the two IDs failed and its
  // quoted value.
  EXPECT_EQ(StreamPath::Make("..", "p").error().message(),
            R"(invalid stream path: hub channel ID ".." is not a plain name)");
}

}  // namespace
}  // namespace tamblo::models
