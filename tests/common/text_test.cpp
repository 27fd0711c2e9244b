#include "common/text.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

TEST(Text, Latin1RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(utf8ToLatin1(latin1ToUtf8(all)), all);
}

TEST(Text, Utf8ToLatin1SubstitutesWhatItCannotHold) {
  EXPECT_EQ(utf8ToLatin1("a\xc3\xb1"
                         "b"),
            "a\xf1"
            "b");                                // ñ
  EXPECT_EQ(utf8ToLatin1("\xe2\x82\xac"), "?");  // euro sign
  EXPECT_EQ(utf8ToLatin1("x\xff"
                         "y"),
            "x?y");  // malformed
}

TEST(Text, Utf16KeepsSurrogatePairsAndLoneSurrogates) {
  const std::string pair = "\x3d\xd8\x00\xde";  // U+1F600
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
  for (const Case& c :
       {Case{"211", 211}, Case{"+7", 7}, Case{"-7", -7}, Case{"0", 0},
        Case{"2147483647", 2147483647}, Case{"", std::nullopt}, Case{"2147483648", std::nullopt},
        Case{" 1", std::nullopt}, Case{"1 ", std::nullopt}, Case{"1a", std::nullopt},
        Case{"+", std::nullopt}, Case{"0x10", std::nullopt}, Case{"1.0", std::nullopt}})
    EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
}

TEST(Text, FormateaFolioBringsFoliosToNineCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"fx12", "FX0000012"},           // two-letter prefix, lower case
      {"123", "000000123"},            // digits only
      {"", "000000000"},               // nothing at all
      {"A100", "A00000100"},           // one-letter prefix
      {"abc1", "ABC000001"},           // three letters before the digit
      {"abcd1", "ABC0000D1"},          // no digit among the first three: prefix of three
      {"ab", "AB0000000"},             // missing characters count as non-digits
      {"1a", "00000001A"},             // a digit first: no prefix
      {"x00000012", "X00000012"},      // nine characters: only upper-cased
      {"a1234567890", "A1234567890"},  // longer: only upper-cased
      {"ñ12", "ñ00000012"},            // one character of two bytes; only ASCII is upper-cased
  };
  for (const auto& c : cases) EXPECT_EQ(FormateaFolio(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zb
