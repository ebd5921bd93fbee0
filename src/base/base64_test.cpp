/*
 * Checks the codec with two tables. The first encodes byte strings in both alphabets and decodes
 * the expected texts back. The second runs Decode on texts under differing options, where nullopt
 * means the text must be refused.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tamblo::base64 {
namespace {

TEST(Base64Test, EncodesBothAlphabets) {
  // Lengths zero to four cover each tail size. The last input passes its length because its
  // leading zero byte would otherwise end the string; its digits 63 and 62 are where the alphabets
  // differ.
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\x00\xff\xfe\x3e", 4), "AP/+Pg==", "AP_-Pg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.standard);
    EXPECT_EQ(Encode(c.bytes, Alphabet::kURL), c.url);
    EXPECT_EQ(Decode(c.standard), c.bytes) << c.standard;
    // Encode leaves out the fill for the URL alphabet, so the default kRequired would refuse "Zg"
    // here.
    EXPECT_EQ(Decode(c.url, {.alphabet = Alphabet::kURL, .padding = Padding::kNone}), c.bytes)
        << c.url;
  }
}

TEST(Base64Test, DecodingFollowsItsOptions) {
  const DecodeOptions strict;
  // Canonical is off too, which lets "Zh==" decode to "f" here while strict refuses it.
  const DecodeOptions optional_fill{.padding = Padding::kOptional, .canonical = false};
  const DecodeOptions unpadded_url{.alphabet = Alphabet::kURL, .padding = Padding::kNone};
  // "Zm8", "Zm8=" and "Zh==" each appear under two option sets, so the options decide their
  // outcome.
  struct Case {
    std::string_view text;
    DecodeOptions options;
    std::optional<std::string> want;
  } cases[] = {
      {"Zm8", strict, std::nullopt},                // fill required
      {"Zm8", optional_fill, "fo"},                 // as some cameras write it
      {"Zm8=", optional_fill, "fo"},
      {"Zm8=", unpadded_url, std::nullopt},         // no fill allowed
      {"Zg==Zg==", strict, std::nullopt},           // fill in the middle
      {"Zg=", strict, std::nullopt},                // half a fill
      {"Z===", strict, std::nullopt},
      {"Z", optional_fill, std::nullopt},           // one lone character
      {"Zh==", strict, std::nullopt},               // stray bits in the last character
      {"Zh==", optional_fill, "f"},
      {"Zm9v\r\nZm8=", strict, "foofo"},            // line breaks skipped
      {"Zm9v\nZm8=", {.skip_line_breaks = false}, std::nullopt},
      {"Zm-v", strict, std::nullopt},               // URL digit in the standard alphabet
      {"Zm+v", unpadded_url, std::nullopt},
      {"Zm 9v", strict, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.text, c.options), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tamblo::base64
