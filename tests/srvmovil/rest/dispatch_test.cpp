// Argument binding, URL splitting and envelopes, for parameter types no method with a
// handler exercises yet.

#include "srvmovil/rest/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "srvmovil/wire/envelope.h"
#include "tests/support/test_database.h"

namespace zb::rest {
namespace {

namespace http = boost::beast::http;
using enum WireType;

// One parameter of each type a caller can pass, in a fixed order. A test case reaches a type by
// how many path segments it gives: segment 1 binds Texto, segment 5 binds Fecha, and segments 6
// and 7 the two JSON-typed parameters.
constexpr ParamSpec kParams[] = {
    {"Texto", String},   {"Numero", Integer},    {"Importe", Double},    {"Activo", Boolean},
    {"Fecha", DateTime}, {"Objeto", JSONObject}, {"Registros", DataSets}};
// A method that exists only in this test, so that one signature carries all seven parameter types.
// The binding tests below read only its name and parameter list, and the name shows up in the
// surplus-argument error.
const MethodSpec kMethod{"Prueba", kParams, Integer, true, "core"};
// A null or missing date and time is the zero of the handhelds' date-time values.
const std::string kZero = "1899-12-30 00:00:00.000";

// Turns a bound argument list into one string so that a whole binding compares in a single
// EXPECT_EQ. Arguments are joined by "|". Null prints as "null" and strings are quoted. Timestamps
// go through valueToText, which adds milliseconds. A JSON object prints as "object" and a data-set
// list as "list" plus its size. Numbers use std::to_string, so the double 3.5 prints as
// "3.500000".
std::string describe(const MethodArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += "|";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // bool must be matched before the final else, because std::to_string(bool) would print 1
          // or 0. That final branch also needs every remaining variant alternative to be numeric,
          // so adding a non-numeric alternative to the argument type stops this from compiling.
          if constexpr (std::is_same_v<T, std::monostate>)
            out += "null";
          else if constexpr (std::is_same_v<T, std::string>)
            out += "'" + v + "'";
          else if constexpr (std::is_same_v<T, bool>)
            out += v ? "true" : "false";
          else if constexpr (std::is_same_v<T, Timestamp>)
            out += valueToText(Value(v));
          else if constexpr (std::is_same_v<T, boost::json::object>)
            out += "object";
          else if constexpr (std::is_same_v<T, DataSetList>)
            out += "list" + std::to_string(v.size());
          else
            out += std::to_string(v);
        },
        args[i]);
  }
  return out;
}

// Folds a success and a CallError refusal into one string, so the tables below list both kinds of
// result side by side. Any other exception type escapes and fails the test.
std::string bind(std::vector<std::string> path, std::string body = {}) {
  try {
    return describe(bindArguments(kMethod, path, body));
  } catch (const CallError& e) {
    return std::string("error: ") + e.what();
  }
}

// Each path segment converts by its parameter's declared type. Parameters with no segment take
// their type's null value, and a conversion that fails yields the error for that segment.
TEST(BindArguments, PathSegmentsConvertByParameterType) {
  struct Case {
    std::vector<std::string> path;
    std::string expected;
  };
  // The null values of parameters 2 to 7: 0, 0.0, false, the zero date-time, and null for both the
  // JSON object and the data-set list.
  const std::string nulls = "|0|0.000000|false|" + kZero + "|null|null";
  // Some cases to note. Only lowercase "null" means null, and "NULL" stays text. Integer accepts
  // "true" as 1 and "+7", while Double accepts "false" as 0.0 and "1e2" as 100. Boolean reads "0"
  // as false and "2.5" as true. The values 99999999999, "1,5", "nan", the date 29 February 2023
  // and the ISO "T" separator are all refused. "{}" cannot be given in the URL, but "null" can for
  // both JSON-typed parameters. Eight segments for seven parameters is refused.
  for (const Case& c : std::vector<Case>{
           {{}, "''" + nulls},
           {{"null"}, "''" + nulls},
           {{"NULL"}, "'NULL'" + nulls},
           {{"a/b ñ", "-12", "3.5", "TRUE", "2024-02-29 23:59:58"},
            "'a/b ñ'|-12|3.500000|true|2024-02-29 23:59:58.000|null|null"},
           {{"", "true", "false", "0"}, "''|1|0.000000|false|" + kZero + "|null|null"},
           {{"", "+7", "1e2", "2.5"}, "''|7|100.000000|true|" + kZero + "|null|null"},
           {{"", "12x"}, "error: '12x' is not a valid integer value"},
           {{"", ""}, "error: '' is not a valid integer value"},
           {{"", "99999999999"}, "error: '99999999999' is not a valid integer value"},
           {{"", "1", "1,5"}, "error: '1,5' is not a valid floating point value"},
           {{"", "1", "nan"}, "error: 'nan' is not a valid floating point value"},
           {{"", "1", "1", "si"}, "error: 'si' is not a valid boolean value"},
           {{"", "1", "1", "1", "2023-02-29 00:00:00"},
            "error: '2023-02-29 00:00:00' is not a valid date and time"},
           {{"", "1", "1", "1", "2023-01-01T00:00:00"},
            "error: '2023-01-01T00:00:00' is not a valid date and time"},
           {{"", "1", "1", "1", "null", "{}"},
            "error: Parameter Objeto of type TJSONObject cannot be given in the URL"},
           {{"", "1", "1", "1", "null", "null", "null"},
            "''|1|1.000000|true|" + kZero + "|null|null"},
           {{"1", "2", "3", "4", "5", "6", "7", "8"},
            "error: Server method Prueba consumed only 7 input parameters out of 8. Either call "
            "with more parameters or change method definition."},
       }) {
    // Streams the path length so a failing row can be told apart from its neighbours.
    EXPECT_EQ(bind(c.path), c.expected) << c.path.size();
  }
}

// A body that is not a "_parameters" object fills the next unfilled parameter. An object whose
// only member is "_parameters" spreads its array over the following parameters in order,
// converting as it goes: the string "2.5" becomes the Double 2.5.
TEST(BindArguments, BodyFillsTheNextParameterOrThroughParameters) {
  // The serializer's own form of an empty data-set list, so these rows do not restate its format.
  const std::string list = dataSetListJson({});
  const std::string& ts = kZero;
  struct Case {
    std::vector<std::string> path;
    std::string body;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {{}, R"("texto")", "'texto'|0|0.000000|false|" + ts + "|null|null"},
           {{"x"}, "42", "'x'|42|0.000000|false|" + ts + "|null|null"},
           {{"x"}, R"({"_parameters":[3,"2.5"]})", "'x'|3|2.500000|false|" + ts + "|null|null"},
           {{"x", "1", "2", "true", "null"},
            R"({"_parameters":[{"a":1},)" + list + "]}",
            "'x'|1|2.000000|true|" + ts + "|object|list0"},
           // Surplus elements of _parameters have no parameter to fill.
           {{"x", "1", "2", "true", "null"},
            R"({"_parameters":[null,)" + list + ",9]}",
            "'x'|1|2.000000|true|" + ts + "|null|list0"},
           // Two members: the whole object is the next value (and not an object for Integer).
           {{"x"},
            R"({"_parameters":[1],"b":2})",
            "error: Parameter Numero expects a JSON value of type Integer"},
           {{"x", "1", "2", "true", "null", "null"},
            list,
            "'x'|1|2.000000|true|" + ts + "|null|list0"},
           {{"x", "1", "2", "true", "null", "null"},
            R"({"type":"Otro","id":1,"fields":{}})",
            "error: " +
                [] {
                  // Captures the exact message parseDataSetList throws for this text, so the
                  // expected error follows the parser's wording. If the parser accepted the text,
                  // the expectation would become a bare "error: " prefix.
                  try {
                    parseDataSetList(R"({"type":"Otro","id":1,"fields":{}})");
                  } catch (const std::exception& e) {
                    return std::string(e.what());
                  }
                  return std::string();
                }()},
           {{"x"}, "4294967296", "error: '4294967296' is not a valid integer value"},
           {{}, "[1", "error: Message content is not a valid JSON value."},
           {{}, "1 2", "error: Message content is not a valid JSON value."},
           {{"x", "1", "2", "true"},
            R"("2024-01-31 08:00:00")",
            "'x'|1|2.000000|true|2024-01-31 08:00:00.000|null|null"},
       }) {
    // Rows to note: the body 4294967296 is one more than the largest 32-bit unsigned value and is
    // refused for Integer. Both "[1" and "1 2" (trailing content after a value) are invalid JSON.
    EXPECT_EQ(bind(c.path, c.body), c.expected) << c.body;
  }
}

// Context and protocol match without regard to case. The path is split on raw "/" before
// percent-decoding, so "%2F" stays inside its segment. A single trailing slash is dropped, but a
// second one leaves an empty segment. Malformed escapes ("%", "%4", "%zz") are kept as written, a
// valid escape after them still decodes ("%41" becomes "A"), and "+" is not turned into a space.
// "/zebrik" alone is outside the context, while "/zebrik/" is inside it with no protocol.
TEST(SplitRestPath, SplitsBeforeDecodingAndIgnoresOneTrailingSlash) {
  using Kind = RestPath::Kind;
  struct Case {
    std::string path;
    Kind kind;
    std::vector<std::string> segments;
  };
  for (const Case& c : std::vector<Case>{
           {"/zebrik/rest/TMetodosZB/M/a%2Fb/c", Kind::Rest, {"TMetodosZB", "M", "a/b", "c"}},
           {"/Zebrik/REST/C/M/", Kind::Rest, {"C", "M"}},
           {"/zebrik/rest/C/M//", Kind::Rest, {"C", "M", ""}},
           {"/zebrik/rest/C/M/%", Kind::Rest, {"C", "M", "%"}},
           {"/zebrik/rest/C/M/%4", Kind::Rest, {"C", "M", "%4"}},
           {"/zebrik/rest/C/M/%zz%41+", Kind::Rest, {"C", "M", "%zzA+"}},
           {"/zebrik/rest", Kind::Rest, {}},
           {"/zebrik/rest/", Kind::Rest, {}},
           {"/zebrik/json/x", Kind::OtherProtocol, {}},
           {"/zebrik/", Kind::OtherProtocol, {}},
           {"/zebrik", Kind::NotContext, {}},
           {"/zebriks/rest/C/M", Kind::NotContext, {}},
           {"zebrik/rest/C/M", Kind::NotContext, {}},
           {"", Kind::NotContext, {}},
       }) {
    const RestPath p = splitRestPath(c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path;
    EXPECT_EQ(p.segments, c.segments) << c.path;
  }
}

// GET keeps the segment as given, and POST, PUT and DELETE prefix it with update, accept and
// cancel. A segment wrapped in double quotes is unquoted and never prefixed. A segment starting
// with an unmatched double quote, or wrapped in single quotes, comes back unchanged with no
// prefix. The DSAdmin and DSMetadata classes are never prefixed.
TEST(MethodNameForVerb, PrefixesUnquotedNamesByVerb) {
  struct Case {
    http::verb verb;
    std::string className, segment, expected;
  };
  for (const Case& c : std::vector<Case>{
           {http::verb::get, "TMetodosZB", "M", "M"},
           {http::verb::post, "TMetodosZB", "M", "updateM"},
           {http::verb::put, "TMetodosZB", "M", "acceptM"},
           {http::verb::delete_, "TMetodosZB", "M", "cancelM"},
           {http::verb::post, "TMetodosZB", "\"M\"", "M"},
           {http::verb::post, "TMetodosZB", "\"M", "\"M"},
           {http::verb::post, "TMetodosZB", "'M'", "'M'"},
           {http::verb::post, "DSAdmin", "M", "M"},
           {http::verb::put, "DSMetadata", "M", "M"},
       }) {
    EXPECT_EQ(methodNameForVerb(c.verb, c.className, c.segment), c.expected);
  }
}

// For POST with exactly one query parameter, the body "xx" is replaced by that parameter's value.
// The one-character body "x" and the JSON "{}" are kept, and so is any body when there are two
// query parameters or the verb is PUT. A form-encoded body with no query parameters yields its
// field's decoded value. With a form body and a query parameter, the form body is kept as it is.
TEST(EffectiveBody, OneNamedParameterReplacesANonJsonPostBody) {
  const std::vector<QueryParam> none, one = {{"Registros", "[1]"}}, two = {{"a", "1"}, {"b", "2"}};
  const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
  EXPECT_EQ(effectiveBody(http::verb::post, "xx", "", one), "[1]");
  EXPECT_EQ(effectiveBody(http::verb::post, "x", "", one), "x");
  EXPECT_EQ(effectiveBody(http::verb::post, "{}", "", one), "{}");
  EXPECT_EQ(effectiveBody(http::verb::post, "xx", "", two), "xx");
  EXPECT_EQ(effectiveBody(http::verb::put, "xx", "", one), "xx");
  EXPECT_EQ(effectiveBody(http::verb::post, "Registros=%7B%22a%22%3A1%7D", form, none),
            R"({"a":1})");
  EXPECT_EQ(effectiveBody(http::verb::post, "Registros=1", form, one), "Registros=1");
}

TEST(Envelopes, ResultsAndErrorsAreAsciiJson) {
  EXPECT_EQ(resultEnvelope(std::monostate{}), R"({"result":[]})");
  EXPECT_EQ(resultEnvelope(NoObject{}), R"({"result":[null]})");
  EXPECT_EQ(resultEnvelope(true), R"({"result":[true]})");
  EXPECT_EQ(resultEnvelope(std::int32_t{-5}), R"({"result":[-5]})");
  EXPECT_EQ(resultEnvelope(std::string("Año/1")), R"({"result":["A\u00F1o\/1"]})");
  // A stream asked for with json=true: its bytes as numbers.
  const std::filesystem::path dir = test::scratchDir("envelope-stream");
  { std::ofstream(dir / "bytes.bin", std::ios::binary) << std::string("\x00\x7f\xff", 3); }
  EXPECT_EQ(resultEnvelope(StreamFile{
                std::make_shared<FileStream>(FileStream::openInFolder(dir, "bytes.bin"))}),
            R"({"result":[[0,127,255]]})");
  // The third field does not appear in the output: the data set becomes an object keyed by its
  // name, holding the encoded text.
  EXPECT_EQ(resultEnvelope(EncodedDataSet{"Art", "eJw=", 0}), R"({"result":[{"Art":"eJw="}]})");
  // A data-set list is embedded as the same JSON that dataSetListJson produces.
  EXPECT_EQ(resultEnvelope(DataSetList{}), R"({"result":[)" + dataSetListJson({}) + "]}");
  // An error string takes the same escaping as a result string, and embedded quotes become \".
  EXPECT_EQ(errorEnvelope("línea\t\"x\""), R"({"error":"l\u00EDnea\t\"x\""})");
}

}  // namespace
}  // namespace zb::rest
