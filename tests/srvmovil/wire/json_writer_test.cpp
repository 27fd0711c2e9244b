/*
 * Checks the JSON writer byte for byte: how strings are quoted, including escapes and non-ASCII
 * text, and where commas and separators fall in containers nested through chained calls.
 */
#include "srvmovil/wire/json_writer.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

TEST(JsonWriter, StringsFollowTheWireEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a\/b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1F", 2), R"("\u0001\u001F")"},
      {"\x7F", "\"\x7F\""},
      {"ñÁ", R"("\u00F1\u00C1")"},
      {"€", R"("\u20AC")"},
      {"😀", R"("\uD83D\uDE00")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\xFF", R"("\uFFFD")"},          // malformed UTF-8
      {"\xED\xA0\x80", R"("\uD800")"},  // an unpaired surrogate kept from UTF-16 text
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonWriter, NestedContainersGetTheirCommas) {
  JsonWriter w;
  w.beginObject();
  w.key("result").beginArray();
  w.value(7).value(-1.5).value(true).null().value("x");
  w.beginObject().endObject();
  // The largest 64-bit unsigned value must be written in full.
  w.beginArray().value(std::uint64_t{18446744073709551615u}).endArray();
  w.raw(R"({"a":1})");
  w.endArray();
  // An infinite double is expected to come out as null.
  w.key("n").value(std::numeric_limits<double>::infinity());
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"result":[7,-1.5,true,null,"x",{},[18446744073709551615],{"a":1}],"n":null})");
}

}  // namespace
}  // namespace zb
