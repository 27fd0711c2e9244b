/*
 * Checks the text conversions between Latin-1, UTF-8 and UTF-16LE, along with parseInteger's
 * strict parsing of a decimal int.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

TEST(Text, Latin1RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // All 256 byte values must survive Latin-1 to UTF-8 and back.
  EXPECT_EQ(utf8ToLatin1(latin1ToUtf8(all)), all);
}

TEST(Text, Utf8ToLatin1SubstitutesWhatItCannotHold) {
  EXPECT_EQ(utf8ToLatin1("a\xc3\xb1"
                         "b"),
            "a\xf1"
            "b");                                // ñ
  // A character outside Latin-1 becomes a single '?'.
  EXPECT_EQ(utf8ToLatin1("\xe2\x82\xac"), "?");  // euro sign
  EXPECT_EQ(utf8ToLatin1("x\xff"
                         "y"),
            "x?y");  // malformed
}

TEST(Text, Utf16KeepsSurrogatePairsAndLoneSurrogates) {
  const std::string pair = "\x3d\xd8\x00\xde";  // U+1F600
  // A surrogate pair, and a surrogate with no partner, must both come back byte for byte after a
  // trip through UTF-8.
  EXPECT_EQ(utf8ToUtf16le(utf16leToUtf8(pair)), pair);
  const std::string lone =
      "\x00\xd8"
      "A\x00";
  EXPECT_EQ(utf8ToUtf16le(utf16leToUtf8(lone)), lone);
}

TEST(Text, ParseIntegerTakesASignAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // Only an optional sign followed by digits is accepted. Spaces, hex, a fraction, a sign alone,
  // an empty text and 2147483648 (one past the int maximum) give nullopt.
  for (const Case& c :
       {Case{"211", 211}, Case{"+7", 7}, Case{"-7", -7}, Case{"0", 0},
        Case{"2147483647", 2147483647}, Case{"", std::nullopt}, Case{"2147483648", std::nullopt},
        Case{" 1", std::nullopt}, Case{"1 ", std::nullopt}, Case{"1a", std::nullopt},
        Case{"+", std::nullopt}, Case{"0x10", std::nullopt}, Case{"1.0", std::nullopt}})
    EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace zb
