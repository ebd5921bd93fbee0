/*
 * Pins the exact text that the client codecs write and read: UUIDs, times, email addresses, base64
 * bytes, JSON scalars, lists, maps and problem details. Encode and Decode are picked by a codec
 * type and give back either a value or an error, so the tests compare output byte for byte and
 * match errors by message. Successful encodings mostly go through the Write helper, while Parse
 * functions are called directly where the plain text form matters. The tests share no state and
 * can run in any order.
 */
#include "hub/clients/runtime/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tamblo::clients::runtime {
namespace {

using ::testing::HasSubstr;

// C cannot be deduced from the nested C::type, so callers name the codec and may pass a braced
// value. A failed encoding is recorded without stopping the test, and the empty string returned
// then lets the caller's comparison go on without touching a missing value.
template <class C>
std::string Write(const typename C::type& v) {
  auto out = Encode<C>(v);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : "";
}

TEST(UUIDTest, ParsesTheCanonicalFormInEitherCaseAndWritesLowerCase) {
  auto id = UUID::Parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->String(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(UUID().IsNil());
  // In order: empty, no hyphens, braces, a last digit that is not hexadecimal, and an underscore
  // where the first hyphen belongs. ParseUUID accepts the hyphenless and braced forms only because
  // it rewrites them before calling Parse.
  for (std::string_view bad :
       {"", "3f2504e04f8911d39a0c0305e82c3301", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
        "3f2504e0-4f89-11d3-9a0c-0305e82c330g", "3f2504e0_4f89-11d3-9a0c-0305e82c3301"}) {
    EXPECT_FALSE(UUID::Parse(bad)) << bad;
  }
}

TEST(TimeTest, WritesNonZeroFractionsAndTheZoneAndReadsOffsetsBack) {
  using namespace std::chrono;
  // The instant is fixed in UTC; an offset in the table changes only how it is written.
  const tamblo::Time base = sys_days{year{2024} / 1 / 2} + seconds(3);
  struct Case {
    // The second member is the offset in seconds east of UTC, and nullopt writes Z. For example
    // -(5 * 3600 + 30 * 60) is -19800, which moves 00:00:03 back to 18:30:03 on the previous day.
    Time time;
    std::string text;
  } cases[] = {
      {{base, std::nullopt}, "2024-01-02T00:00:03Z"},
      {{base + milliseconds(500), std::nullopt}, "2024-01-02T00:00:03.5Z"},
      {{base + nanoseconds(1), std::nullopt}, "2024-01-02T00:00:03.000000001Z"},
      {{base, 3600}, "2024-01-02T01:00:03+01:00"},
      {{base, -(5 * 3600 + 30 * 60)}, "2024-01-01T18:30:03-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.time.String(), c.text);
    auto back = Time::Parse(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.time) << c.text;
  }
  // Refused for being empty, lacking a time, lacking a zone, naming 30 February, having a point
  // with no digits after it, and using a space instead of T.
  for (std::string_view bad : {"", "2024-01-02", "2024-01-02T00:00:03", "2024-02-30T00:00:00Z",
                               "2024-01-02T00:00:03.Z", "2024-01-02 00:00:03Z"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

// A time beyond the years a time value holds (about 1678 to 2262), such as the zero time
// "0001-01-01T00:00:00Z", is refused as out of range rather than read as another time.
TEST(TimeTest, RefusesTimesBeyondTheYearsOfATimeValue) {
  for (std::string_view far : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                               "1600-01-01T00:00:00+01:00"}) {
    auto t = Time::Parse(far);
    // The streamed part is evaluated only when the assertion fails, so t->String() never runs on a
    // result that holds an error.
    ASSERT_FALSE(t) << far << " read as " << t->String();
    EXPECT_THAT(t.error().message(), HasSubstr("value out of range")) << far;
  }
  // The range ends within 2262, so the first day of that year must still be read.
  auto near = Time::Parse("2262-01-01T00:00:00Z");
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(near->String(), "2262-01-01T00:00:00Z");
}

TEST(EmailTest, ReducesAMailboxToItsBareAddressAndRefusesTheRest) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused
  } cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"Ann Lee <ann@example.com>", "ann@example.com"},
      {"\"Lee, Ann\" <ann.lee@example.com>", "ann.lee@example.com"},
      {"  ann+tag@sub.example.com  ", "ann+tag@sub.example.com"},
      {"ann@example.com (work)", "ann@example.com"},
      {"", ""},
      {"ann", ""},
      {"ann@", ""},
      {"@example.com", ""},
      {"ann@@example.com", ""},
      {"ann@example.com, bob@example.com", ""},
      {"ann..lee@example.com", ""},
      {"<ann@example.com", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseEmailAddress(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(got) << c.in;
      // Both checks matter: callers can match the sentinel, and the message must be exactly this
      // text with nothing wrapped around it.
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidEmail));
      EXPECT_EQ(got.error().message(), "email: failed to pass regex validation");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
  // Writing fails the whole encoding; reading fails with the address error itself.
  auto written = Encode<codec::List<codec::Email>>({"a@b.c", "not an address"});
  // The valid first element does not rescue the list: no partial array is returned.
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("email: failed to pass regex validation"));
  // Decoding reduces a mailbox just as ParseEmailAddress does, so the display name is gone from
  // the value.
  auto read = Decode<codec::Email>("\"Ann <ann@example.com>\"");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "ann@example.com");
}

TEST(Base64Test, RoundTripsAndRefusesMalformedText) {
  // The explicit length keeps the leading NUL, at which a plain C string would end. Ten bytes make
  // three full groups and one byte over, hence 16 characters ending in two padding signs.
  std::string bytes("\x00\xff\x10 binary", 10);
  EXPECT_EQ(Write<codec::File>(bytes), "\"AP8QIGJpbmFyeQ==\"");
  auto back = Decode<codec::File>("\"AP8QIGJpbmFyeQ==\"");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bytes);
  // Missing padding, half the padding, a character outside the standard alphabet, a lone digit,
  // padding in the middle, data after padding, and text after the closing JSON quote.
  for (std::string_view bad : {"\"AP8QIGJpbmFyeQ\"", "\"AP8QIGJpbmFyeQ=\"", "\"AP8Q-GJp\"",
                               "\"A===\"", "\"AB=C\"", "\"AB==CD==\"", "\"AQ==\"x"}) {
    EXPECT_FALSE(Decode<codec::File>(bad)) << bad;
  }
}

TEST(ScalarDecodingTest, IsStrictAboutKindsRangesAndFractions) {
  struct Case {
    std::string_view text;
    // The two flags differ only between the limits: 2147483648 is one past the largest 32-bit
    // value but fits in 64 bits. 12.0 and 1e2 are whole numbers in value, yet both are refused
    // because of how they are written.
    bool int32_ok, int64_ok;
  } numbers[] = {
      {"12", true, true},
      {"-2147483648", true, true},
      {"2147483648", false, true},
      {"9223372036854775807", false, true},
      {"9223372036854775808", false, false},
      {"-9223372036854775809", false, false},
      {"12.5", false, false},
      {"12.0", false, false},
      {"1e2", false, false},
      {"\"12\"", false, false},
      {"true", false, false},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(bool(Decode<codec::Int32>(c.text)), c.int32_ok) << c.text;
    EXPECT_EQ(bool(Decode<codec::Int64>(c.text)), c.int64_ok) << c.text;
  }
  EXPECT_TRUE(Decode<codec::Float64>("12.5"));
  EXPECT_FALSE(Decode<codec::Float64>("\"12.5\""));
  EXPECT_FALSE(Decode<codec::Text>("12"));
  EXPECT_FALSE(Decode<codec::Bool>("0"));
  // An empty string is an error, not the nil UUID.
  EXPECT_FALSE(Decode<codec::UUID>("\"\""));
  EXPECT_FALSE(Decode<codec::Object>("[]"));
  EXPECT_FALSE(Decode<codec::TextMap>("{\"a\":1}"));
  EXPECT_FALSE(Decode<codec::List<codec::Int32>>("{}"));
  // A bad element names its index.
  auto list = Decode<codec::List<codec::Int32>>("[1,2,3.5]");
  ASSERT_FALSE(list);
  // Indexes count from zero, so the third element, 3.5, is reported as [2].
  EXPECT_THAT(list.error().message(), HasSubstr("[2]"));
  // The parser's own words for empty and malformed text.
  auto empty = Decode<codec::Object>("");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), HasSubstr("unexpected end of input"));
  EXPECT_FALSE(Decode<codec::Object>("{\"a\":"));
}

TEST(ScalarWritingTest, FollowsThePeersWireRules) {
  EXPECT_EQ(Write<codec::Text>("a<b>&\"c\"\n"), R"("a\u003cb\u003e\u0026\"c\"\n")");
  EXPECT_EQ(Write<codec::Float64>(0.5), "0.5");
  EXPECT_EQ(Write<codec::Float64>(3), "3");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
  // before the minus sign applies.
  EXPECT_EQ(Write<codec::Int64>(-9223372036854775807LL - 1), "-9223372036854775808");
  // Free-form objects and text maps come out with their keys in byte order.
  auto obj = JSON::parse(R"({"b":1,"a":{"z":null,"y":[true,"x"]},"B":2.5})");
  // Byte order puts upper case first, so B precedes a. Nested objects are sorted too, while arrays
  // keep their order and null members stay.
  EXPECT_EQ(Write<codec::Object>(obj), R"({"B":2.5,"a":{"y":[true,"x"],"z":null},"b":1})");
  EXPECT_EQ(Write<codec::TextMap>({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  EXPECT_EQ(Write<codec::List<codec::UUID>>({UUID()}),
            R"(["00000000-0000-0000-0000-000000000000"])");
}

TEST(ProblemDetailsTest, ReadsNamedAndExtensionMembers) {
  auto full = Decode<codec::Problem>(
      R"({"type":"https://e/nf","title":"Not Found","status":404,"detail":"no such hub"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->Type, "https://e/nf");
  EXPECT_EQ(full->Title, "Not Found");
  EXPECT_EQ(full->Status, 404);
  EXPECT_EQ(full->Detail, "no such hub");
  EXPECT_FALSE(full->Instance);
  EXPECT_FALSE(full->AdditionalProperties);
  // Without an output pointer, Get only tells whether the extension is present.
  EXPECT_FALSE(full->Get("errors"));

  auto ext = Decode<codec::Problem>(R"({"title":"Bad","errors":{"name":["required"]},"x":null})");
  ASSERT_TRUE(ext) << ext.error();
  JSON value;
  ASSERT_TRUE(ext->Get("errors", &value));
  EXPECT_EQ(value, JSON::parse(R"({"name":["required"]})"));
  ASSERT_TRUE(ext->Get("x", &value));  // a null member is found, as null
  EXPECT_TRUE(value.is_null());

  // Named members and extensions fail with different wording. An extension holding a string or a
  // number is refused, whereas the object and the null above are accepted.
  struct Bad {
    std::string_view body;
    std::string_view message;
  } bad[] = {
      {R"({"status":"404"})", "error reading 'status': "},
      {R"({"title":5})", "error reading 'title': "},
      {R"({"traceId":"00-abc"})", "error unmarshaling field traceId: "},
      {R"({"n":5})", "error unmarshaling field n: "},
      {R"([])", "cannot decode array"},
  };
  for (const auto& b : bad) {
    auto got = Decode<codec::Problem>(b.body);
    ASSERT_FALSE(got) << b.body;
    EXPECT_THAT(got.error().message(), HasSubstr(b.message)) << b.body;
  }
}

TEST(ProblemDetailsTest, WritesEveryMemberSortedByNameWithExtensionsWinning) {
  ProblemDetails title_only;
  title_only.Title = "t";
  // Unset members are left out, not written as null.
  EXPECT_EQ(Write<codec::Problem>(title_only), R"({"title":"t"})");

  ProblemDetails mixed;
  mixed.Status = 400;
  mixed.Set("errors", JSON::parse(R"({"a":1})"));
  mixed.Set("alpha", JSON::object());
  // Extensions and named members are sorted together, so status comes after both extensions.
  EXPECT_EQ(Write<codec::Problem>(mixed), R"({"alpha":{},"errors":{"a":1},"status":400})");

  // The field and the extension share one key, which must appear once, with the extension's value.
  ProblemDetails replaced;
  replaced.Title = "named";
  replaced.Set("title", JSON::parse(R"({"from":"extension"})"));
  replaced.Set("title", JSON::parse(R"({"from":"second"})"));  // Set replaces
  EXPECT_EQ(Write<codec::Problem>(replaced), R"({"title":{"from":"second"}})");
}

}  // namespace
}  // namespace tamblo::clients::runtime
