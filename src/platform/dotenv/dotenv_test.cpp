/*
 * Checks Parse on text held in memory and Load on files in a temporary directory. The Load tests
 * touch the real process environment, so they use variable names of their own and guard them with
 * ScopedEnv.
 */
#include "platform/dotenv/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/testing.h"

namespace tamblo::platform::dotenv {
namespace {

TEST(DotenvTest, ParsesAssignments) {
  // A doubled backslash in this literal reaches Parse as a single one: in DOUBLE the \n must
  // become a line break, while in SINGLE it must stay two characters.
  auto pairs = Parse(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED = spaced value  \n"
      "COMMENTED=abc # trailing comment\n"
      "HASH=a#b\n"
      "DOUBLE=\"line\\nbreak \\\"q\\\" # not a comment\"\n"
      "SINGLE='$NOT \\n expanded'\n"
      "EMPTY=\n"
      "CRLF=x\r\n");
  ASSERT_TRUE(pairs.has_value()) << pairs.error();
  std::vector<std::pair<std::string, std::string>> want = {
      {"PLAIN", "value"},
      {"EXPORTED", "spaced value"},
      {"COMMENTED", "abc"},
      {"HASH", "a#b"},
      {"DOUBLE", "line\nbreak \"q\" # not a comment"},
      {"SINGLE", "$NOT \\n expanded"},
      {"EMPTY", ""},
      {"CRLF", "x"},
  };
  EXPECT_EQ(*pairs, want);
}

TEST(DotenvTest, RefusesMalformedLines) {
  for (std::string_view text :
       {"OK=1\njust words\n", "1BAD=x\n", "A B=x\n", "Q=\"open\n", "Q='open\n", "Q=\"a\" b\n"}) {
    EXPECT_FALSE(Parse(text).has_value()) << text;
  }
  auto r = Parse("OK=1\njust words\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "line 2: not an assignment");
}

TEST(DotenvTest, LoadKeepsVariablesAlreadySet) {
  testing::TempDir dir;
  std::string path = (dir.path() / ".env").string();
  testing::WriteFile(path, "DOTENV_TEST_NEW=from-file\nDOTENV_TEST_SET=from-file\n");
  testing::ScopedEnv set("DOTENV_TEST_SET", "from-env");
  // One name is present and the other absent before Load, so both branches of its loop run.
  testing::ScopedEnv unset("DOTENV_TEST_NEW", std::nullopt);
  ASSERT_TRUE(Load(path).has_value());
  EXPECT_STREQ(std::getenv("DOTENV_TEST_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("DOTENV_TEST_SET"), "from-env");
}

TEST(DotenvTest, LoadFailsWithoutFileAndSetsNothingFromABadFile) {
  testing::TempDir dir;
  EXPECT_FALSE(Load((dir.path() / ".env").string()).has_value());
  std::string path = (dir.path() / "bad.env").string();
  testing::WriteFile(path, "DOTENV_TEST_PARTIAL=1\nnot an assignment\n");
  testing::ScopedEnv unset("DOTENV_TEST_PARTIAL", std::nullopt);
  EXPECT_FALSE(Load(path).has_value());
  // The first line is a valid assignment, yet it must not be set because the second one fails the
  // whole file.
  EXPECT_EQ(std::getenv("DOTENV_TEST_PARTIAL"), nullptr);
}

}  // namespace
}  // namespace tamblo::platform::dotenv
