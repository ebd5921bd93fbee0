/*
 * Checks that an ID placed in a request path stays a single segment and decodes to the original
 * bytes, and that fixed words are joined under the API root.
 */
#include "hub/cli/client/path.h"

#include <gtest/gtest.h>

#include "platform/url/url.h"

namespace tamblo::cli::client {
namespace {

TEST(APIPathTest, EachSegmentStaysOneSegmentAndDecodesToItself) {
  struct Case {
    std::string_view id;
    std::string_view want;  // the segment as it goes on the request line
  } cases[] = {
      {"d1", "d1"},
      {"6f1c2a4e-93b1-4c1e-9a55-0d8f3f2b7c10", "6f1c2a4e-93b1-4c1e-9a55-0d8f3f2b7c10"},
      {"victim?x", "victim%3Fx"},
      {"victim#x", "victim%23x"},
      {"victim/x", "victim%2Fx"},
      {"../x", "..%2Fx"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"Front Door", "Front%20Door"},
      {"a+b&c=d", "a+b&c=d"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"line\nbreak", "line%0Abreak"},
      {"Caf\xc3\xa9", "Caf%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  // For the ID %2F the percent sign itself is escaped, giving %252F, so decoding once returns %2F
  // and not a slash. Three dots pass unchanged, as only one or two dots alone are special.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.id)));
    std::string segment = PathSegment(c.id);
    EXPECT_EQ(segment, c.want);
    EXPECT_EQ(segment.find_first_of("/?#"), std::string::npos);
    auto decoded = platform::url::PathUnescape(segment);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.id);
    EXPECT_EQ(APIPath({"devices", c.id, "assign"}),
              "/api/v1/devices/" + std::string(c.want) + "/assign");
  }
}

TEST(APIPathTest, JoinsFixedWordsUnderTheRoot) {
  // With no segments the loop in APIPath never runs, so the root carries no trailing slash.
  EXPECT_EQ(APIPath({}), "/api/v1");
  EXPECT_EQ(APIPath({"health"}), "/api/v1/health");
  EXPECT_EQ(APIPath({"hubs", "current"}), "/api/v1/hubs/current");
  EXPECT_EQ(APIPath({"hub-channels"}), "/api/v1/hub-channels");
}

}  // namespace
}  // namespace tamblo::cli::client
