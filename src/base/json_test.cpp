/*
 * Checks the JSON writer against literal expected text. One parameterised test runs each row of a
 * case table through both Marshal and MarshalNoEscapeHTML, and a second table checks
 * UTF8SequenceLength on raw byte strings. Many rows sit on the edges of the writer's rules:
 * integer limits, the two points where floating-point notation switches, malformed UTF-8 and empty
 * containers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tamblo::json {
namespace {

struct Case {
  const char* name;
  Value value;
  std::string want;            // Marshal
  std::string want_no_escape;  // MarshalNoEscapeHTML; empty means same as want
};

class MarshalTest : public ::testing::TestWithParam<Case> {};

TEST_P(MarshalTest, WritesWireText) {
  const Case& c = GetParam();
  EXPECT_EQ(Marshal(c.value), c.want);
  // JSON text is never empty, so an empty want_no_escape can mark the rows on which both writers
  // must agree.
  EXPECT_EQ(MarshalNoEscapeHTML(c.value), c.want_no_escape.empty() ? c.want : c.want_no_escape);
}

// Starts from Value::object(), so even an empty list gives an object. Members are inserted in list
// order, which the insertion-order case relies on; a repeated key would overwrite the earlier
// value in its place.
Value Object(std::initializer_list<std::pair<std::string, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v[k] = m;
  return v;
}

// The control-character row passes its length explicitly because its leading NUL would otherwise
// end the string. In InvalidUTF8OnePerByte, FF, the cut-off pair E2 82 and the surrogate ED A0 80
// give 1 + 2 + 3 replacements around the z. The name field becomes part of the test's name, so a
// new row needs a unique one made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarshalTest,
    ::testing::Values(
        Case{"Null", nullptr, "null", ""},
        Case{"Bools", Value::array({true, false}), "[true,false]", ""},
        Case{"Integers",
             Value::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::uint64_t>::max()}),
             "[0,-1,-9223372036854775808,18446744073709551615]", ""},
        Case{"FloatWholeIsPlain", 3.0, "3", ""}, Case{"FloatShortest", 0.1, "0.1", ""},
        Case{"FloatThird", 1.0 / 3.0, "0.3333333333333333", ""},
        Case{"FloatNegativeZero", -0.0, "-0", ""},
        Case{"FloatLargePlain", 1e20, "100000000000000000000", ""},
        Case{"FloatLargeExponent", 1e21, "1e+21", ""},
        Case{"FloatAtSmallLimitPlain", 1e-6, "0.000001", ""},
        Case{"FloatSmallOneDigitExponent", 1e-7, "1e-7", ""},
        Case{"FloatSmallTwoDigitExponent", -1.5e-10, "-1.5e-10", ""},
        Case{"FloatNaNIsNull", std::numeric_limits<double>::quiet_NaN(), "null", ""},
        Case{"FloatInfIsNull", std::numeric_limits<double>::infinity(), "null", ""},
        Case{"HTMLCharacters", "<a href=\"x\">&</a>",
             R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
        Case{"CommonEscapes", "q\"b\\n\nr\rt\t/", R"("q\"b\\n\nr\rt\t/")", ""},
        Case{"OtherControlsLowerHex", std::string("\x00\x01\x08\x0c\x1f\x7f", 6),
             "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"", ""},
        Case{"LineSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")", ""},
        Case{"ValidUnicodeKept", "h\u00e9llo \U0001F600 \uFFFD", "\"h\u00e9llo \U0001F600 \uFFFD\"",
             ""},
        Case{"InvalidUTF8OnePerByte", std::string("a\xff\xe2\x82z\xed\xa0\x80", 8),
             R"("a\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd")", ""},
        Case{"OverlongIsInvalid", std::string("\xc0\xaf", 2), R"("\ufffd\ufffd")", ""},
        Case{"ObjectKeepsInsertionOrder",
             Object({{"z", 1}, {"a", Value::array({"<"})}, {"m<", Value::object()}}),
             R"({"z":1,"a":["\u003c"],"m\u003c":{}})", R"({"z":1,"a":["<"],"m<":{}})"},
        Case{"EmptyContainers", Value::array({Value::array(), Value::object(), ""}),
             R"([[],{},""])", ""},
        Case{"BinaryAsBase64", Value::binary({'h', 'i', '!', '?'}), R"("aGkhPw==")", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(UTF8SequenceLengthTest, Table) {
  struct Row {
    std::string bytes;
    size_t want;
  } rows[] = {
      {"", 0},
      {"a", 1},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xed\x9f\xbf", 3},      // U+D7FF
      {"\xed\xa0\x80", 0},      // U+D800 surrogate
      {"\xe0\x80\x80", 0},      // overlong
      {"\xc1\xbf", 0},          // overlong
      {"\xe2\x82", 0},          // truncated
      {"\x80", 0},              // lone continuation
  };
  for (const Row& r : rows) {
    // A failing row does not stop the loop, and the printed bytes tell which row it was.
    EXPECT_EQ(UTF8SequenceLength(r.bytes), r.want) << testing::PrintToString(r.bytes);
  }
}

}  // namespace
}  // namespace tamblo::json
