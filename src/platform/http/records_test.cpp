/*
 * Runs SplitRecords over a table of messages and compares the records in order, covering missing
 * separators, blank pieces and white space.
 */
#include "platform/http/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tamblo::platform::http {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitRecordsTest, SplitsAtEverySeparatorTrimsAndSkipsEmptyPieces) {
  // In these literals a hex escape takes in every hex digit after it, so a record placed right
  // after \x1e must not begin with 0-9 or a-f unless the literal is split.
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> records;
  } cases[] = {
      {"empty message", "", {}},
      {"one record ended", "{\"type\":6}\x1e", {"{\"type\":6}"}},
      {"a last record without separator", "{}\x1e{\"type\":1}", {"{}", "{\"type\":1}"}},
      {"white space around records",
       " \r\n{\"a\":1}\t\x1e\n {\"b\":2} \x1e\n",
       {"{\"a\":1}", "{\"b\":2}"}},
      {"empty and blank pieces", "\x1e\x1e  \x1e{}\x1e\x1e", {"{}"}},
      {"white space inside a record stays", "{ \"a\" : 1 }\x1e", {"{ \"a\" : 1 }"}},
      {"only white space", " \n\t ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // The views point into c.message, which outlives the loop; they are copied to strings to
    // compare with the expected ones.
    for (std::string_view record : SplitRecords(c.message)) got.emplace_back(record);
    EXPECT_THAT(got, ElementsAreArray(c.records));
  }
}

}  // namespace
}  // namespace tamblo::platform::http
