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
  EXPECT_EQ(utf8ToLatin1("a\xc3\xb1" "b"), "a\xf1" "b");          // ñ
  EXPECT_EQ(utf8ToLatin1("\xe2\x82\xac"), "?");                   // euro sign
  EXPECT_EQ(utf8ToLatin1("x\xff" "y"), "x?y");                    // malformed
}

TEST(Text, Utf16KeepsSurrogatePairsAndLoneSurrogates) {
  const std::string pair = "\x3d\xd8\x00\xde";  // U+1F600
  EXPECT_EQ(utf8ToUtf16le(utf16leToUtf8(pair)), pair);
  const std::string lone = "\x00\xd8" "A\x00";
  EXPECT_EQ(utf8ToUtf16le(utf16leToUtf8(lone)), lone);
}

}  // namespace
}  // namespace zb
