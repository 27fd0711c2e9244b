/*
 * Implements the socket-free wire rules of a method call. A request target is split at '?', its
 * path is matched against "/" + context + "/rest/", each segment is percent-decoded, and the verb
 * rule plus a registry lookup turn the method segment into a published method. When the body
 * arrives, effectiveBody may replace a form-style POST body with its one named value.
 * bindArguments then converts path segments (text) and the JSON body into the method's declared
 * parameter types, charging the parsed JSON to the call's memory as it is built. Results and
 * failures are serialized as the {"result":[...]} and {"error":...} envelopes.
 */
#include "srvmovil/rest/dispatch.h"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/memory_budget.h"
#include "common/text.h"
#include "srvmovil/wire/envelope.h"
#include "srvmovil/wire/json_writer.h"

namespace zb::rest {
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// Gives -1 for any non-hex character, so percentDecode can leave a malformed escape as it is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Always yields at least one part, and keeps empty ones: "" gives one empty part, "a//b" gives
// "a", "", "b", and "a/" gives "a", "".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// --- conversions -------------------------------------------------------------------------

[[noreturn]] void invalidValue(std::string_view text, std::string_view what) {
  throw CallError("'" + std::string(text) + "' is not a valid " + std::string(what) + " value");
}

// "true" and "false", in any case, become 1 and 0; anything parseInteger rejects raises CallError
// naming the text.
std::int32_t integerFromText(std::string_view text) {
  if (equalsNoCase(text, "true")) return 1;
  if (equalsNoCase(text, "false")) return 0;
  const std::optional<int> value = parseInteger(text);
  if (!value) invalidValue(text, "integer");
  return *value;
}

// from_chars does not take a leading '+', so one is stripped first; a lone "+" is then empty and
// rejected. Trailing characters, an out-of-range value such as "1e999", and inf or nan are all
// refused.
std::optional<double> parseDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

double doubleFromText(std::string_view text) {
  if (equalsNoCase(text, "true")) return 1;
  if (equalsNoCase(text, "false")) return 0;
  auto value = parseDouble(text);
  if (!value) invalidValue(text, "floating point");
  return *value;
}

// Any finite number other than zero is true: "0.0" is false, "-2" is true.
bool booleanFromText(std::string_view text) {
  if (equalsNoCase(text, "true")) return true;
  if (equalsNoCase(text, "false")) return false;
  auto value = parseDouble(text);
  if (!value) invalidValue(text, "boolean");
  return *value != 0;
}

// "YYYY-MM-DD hh:nn:ss"
Timestamp dateTimeFromText(std::string_view text) {
  // Reads exactly `width` decimal digits starting at `at`; there is no sign and no short field, so
  // "7" where "07" is expected fails.
  auto number = [&](std::size_t at, std::size_t width, unsigned& out) {
    if (at + width > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, s;
  // The text must be exactly 19 characters with '-', '-', ' ', ':', ':' at offsets 4, 7, 10, 13
  // and 16, and all six fields must be digits.
  const bool shaped = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' &&
                      text[13] == ':' && text[16] == ':' && number(0, 4, y) && number(5, 2, mo) &&
                      number(8, 2, d) && number(11, 2, h) && number(14, 2, mi) && number(17, 2, s);
  // February allows 29 for every year here; the leap-year check below then rejects the 29th
  // outside leap years, where a year divisible by 100 but not by 400 is not leap.
  static constexpr unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!shaped || mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || s > 59)
    throw CallError("'" + std::string(text) + "' is not a valid date and time");
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap)
    throw CallError("'" + std::string(text) + "' is not a valid date and time");
  return Timestamp{Date::fromYmd(static_cast<int>(y), mo, d), Time::fromHms(h, mi, s)};
}

// The zero of the handhelds' date-time values (30 December 1899, 00:00): what a null or
// missing date-time argument stands for.
Timestamp zeroDateTime() {
  return Timestamp{Date::fromYmd(1899, 12, 30), Time{}};
}

// A type without a default of its own falls to monostate.
Argument nullArgument(WireType type) {
  switch (type) {
    case WireType::String:
      return std::string();
    case WireType::Integer:
      return std::int32_t{0};
    case WireType::Double:
      return 0.0;
    case WireType::Boolean:
      return false;
    case WireType::DateTime:
      return zeroDateTime();
    default:
      return std::monostate{};
  }
}

// Only the exact lowercase text "null" stands for a null argument; "NULL" goes through the type's
// normal conversion. Only the five scalar types can come from a path segment.
Argument fromSegment(const ParamSpec& param, const std::string& text) {
  if (text == "null") return nullArgument(param.type);
  switch (param.type) {
    case WireType::String:
      return text;
    case WireType::Integer:
      return integerFromText(text);
    case WireType::Double:
      return doubleFromText(text);
    case WireType::Boolean:
      return booleanFromText(text);
    case WireType::DateTime:
      return dateTimeFromText(text);
    default:
      throw CallError("Parameter " + std::string(param.name) + " of type " +
                      std::string(wireTypeName(param.type)) + " cannot be given in the URL");
  }
}

[[noreturn]] void wrongJson(const ParamSpec& param) {
  throw CallError("Parameter " + std::string(param.name) + " expects a JSON value of type " +
                  std::string(wireTypeName(param.type)));
}

// Each case ends in wrongJson, which never returns, so no case falls into the next. A string
// parameter also takes a JSON number or boolean as its serialized text, so true becomes "true".
Argument fromJson(const ParamSpec& param, const json::value& v) {
  if (v.is_null()) return nullArgument(param.type);
  switch (param.type) {
    case WireType::String:
      if (v.is_string()) return std::string(v.get_string());
      if (v.is_number() || v.is_bool()) return json::serialize(v);
      wrongJson(param);
    case WireType::Integer:
      // A uint64 above the int64 maximum is refused before the cast, and then anything outside the
      // int32 range is refused too: 3000000000 raises "not a valid integer value".
      if (v.is_int64() || v.is_uint64()) {
        auto i = v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
        if (v.is_uint64() && v.get_uint64() > std::numeric_limits<std::int64_t>::max())
          invalidValue(json::serialize(v), "integer");
        if (i < std::numeric_limits<std::int32_t>::min() ||
            i > std::numeric_limits<std::int32_t>::max())
          invalidValue(json::serialize(v), "integer");
        return static_cast<std::int32_t>(i);
      }
      // A double with no fractional part within the int32 magnitude converts, so 5.0 gives 5; a
      // double such as 5.5 reaches wrongJson.
      if (v.is_double() && std::trunc(v.get_double()) == v.get_double() &&
          std::abs(v.get_double()) <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(v.get_double());
      if (v.is_string()) return integerFromText(v.get_string());
      if (v.is_bool()) return std::int32_t{v.get_bool() ? 1 : 0};
      wrongJson(param);
    case WireType::Double:
      if (v.is_number()) return v.to_number<double>();
      if (v.is_string()) return doubleFromText(v.get_string());
      if (v.is_bool()) return v.get_bool() ? 1.0 : 0.0;
      wrongJson(param);
    case WireType::Boolean:
      if (v.is_bool()) return v.get_bool();
      if (v.is_number()) return v.to_number<double>() != 0;
      if (v.is_string()) return booleanFromText(v.get_string());
      wrongJson(param);
    case WireType::DateTime:
      if (v.is_string()) return dateTimeFromText(v.get_string());
      wrongJson(param);
    case WireType::JSONObject:
      if (v.is_object()) return v.get_object();
      wrongJson(param);
    // A data set list must be a JSON object; a FormatError from reading it becomes a CallError, so
    // it is answered as a failed call.
    case WireType::DataSets:
      if (!v.is_object()) wrongJson(param);
      try {
        return readDataSetList(v);
      } catch (const FormatError& e) {
        throw CallError(e.what());
      }
    default:
      wrongJson(param);
  }
}

// Compares only the media type, ignoring any parameters after ';', the surrounding blanks and
// case: "Application/X-WWW-Form-Urlencoded; charset=UTF-8" matches.
bool isTextType(std::string_view contentType, std::string_view type) {
  contentType = trim(contentType.substr(0, contentType.find(';')));
  return equalsNoCase(contentType, type);
}

}  // namespace

// An escape is decoded only when both hex digits follow: "a%2Fb" gives "a/b", while "%zz" and a
// trailing "%4" stay as written.
std::string percentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Empty pairs, as in "a=1&&b=2", are skipped; a pair without '=' gets an empty value; duplicate
// names are all kept, in order.
std::vector<QueryParam> parseQuery(std::string_view query) {
  std::vector<QueryParam> params;
  if (query.empty()) return params;
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    params.push_back(
        {percentDecode(pair.substr(0, eq), true),
         eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true)});
  }
  return params;
}

// Splits at the first '?' only; any later '?' stays in the query.
Target splitTarget(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

RestPath splitRestPath(std::string_view rawPath) {
  RestPath result;
  // "/" + context + "/", the context without regard to case.
  if (rawPath.size() < kContext.size() + 2 || rawPath[0] != '/' ||
      !equalsNoCase(rawPath.substr(1, kContext.size()), kContext) ||
      rawPath[kContext.size() + 1] != '/')
    return result;
  // The protocol word is decoded without the '+' rule and compared without regard to case:
  // "/zebrik/REST" is a Rest path with no segments, while "/zebrik" alone is too short and counts
  // as NotContext.
  std::string_view rest = rawPath.substr(kContext.size() + 2);
  const std::size_t slash = rest.find('/');
  result.protocol = percentDecode(rest.substr(0, slash));
  if (!equalsNoCase(result.protocol, "rest")) {
    result.kind = RestPath::Kind::OtherProtocol;
    return result;
  }
  result.kind = RestPath::Kind::Rest;
  if (slash == std::string_view::npos) return result;
  rest = rest.substr(slash + 1);
  if (rest.empty()) return result;
  std::vector<std::string_view> parts = split(rest, '/');
  // The platform's own clients end the path with "/": that is not an empty argument.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  for (std::string_view p : parts) result.segments.push_back(percentDecode(p));
  return result;
}

// A name opened with '"' but not closed keeps its quote as it is. A name starting with a single
// quote, like any name under DSAdmin or DSMetadata, is used unchanged with its quote. Otherwise
// POST turns "Foo" into "updateFoo", PUT into "acceptFoo", DELETE into "cancelFoo", and every
// other verb leaves it alone.
std::string methodNameForVerb(http::verb verb, std::string_view className,
                              std::string_view methodSegment) {
  if (!methodSegment.empty() && methodSegment.front() == '"') {
    if (methodSegment.size() >= 2 && methodSegment.back() == '"')
      return std::string(methodSegment.substr(1, methodSegment.size() - 2));
    return std::string(methodSegment);
  }
  if ((!methodSegment.empty() && methodSegment.front() == '\'') || className == "DSAdmin" ||
      className == "DSMetadata")
    return std::string(methodSegment);
  switch (verb) {
    case http::verb::post:
      return "update" + std::string(methodSegment);
    case http::verb::put:
      return "accept" + std::string(methodSegment);
    case http::verb::delete_:
      return "cancel" + std::string(methodSegment);
    default:
      return std::string(methodSegment);
  }
}

// The method is looked up only for a Rest path of at least two segments whose first segment equals
// the class name exactly, with case.
ParsedTarget parseTarget(http::verb verb, std::string_view target) {
  const Target split = splitTarget(target);
  ParsedTarget parsed;
  parsed.path = splitRestPath(split.path);
  parsed.query = parseQuery(split.query);
  const std::vector<std::string>& segments = parsed.path.segments;
  if (parsed.path.kind == RestPath::Kind::Rest && segments.size() >= 2 &&
      segments[0] == kClassName) {
    parsed.methodName = methodNameForVerb(verb, kClassName, segments[1]);
    parsed.published = findMethod(parsed.methodName);
  }
  return parsed;
}

// An OtherProtocol path and a Rest path without a published method both count as "other".
std::string_view ParsedTarget::metricsName() const {
  if (path.kind == RestPath::Kind::NotContext) return "web";
  return published ? published->name : "other";
}

// The body is kept unless this is a POST of more than one byte that does not start with '[' or
// '{'. Query parameters are counted first, then form fields when the content type is form-encoded.
// Exactly one named value replaces the body: a POST of "hello" with query "a=5" binds "5", while
// zero or two named values keep the body.
std::string effectiveBody(http::verb verb, std::string body, std::string_view contentType,
                          std::span<const QueryParam> query) {
  if (verb != http::verb::post || body.size() <= 1 || body.front() == '[' || body.front() == '{')
    return body;
  std::vector<QueryParam> named(query.begin(), query.end());
  if (isTextType(contentType, "application/x-www-form-urlencoded")) {
    std::vector<QueryParam> fields = parseQuery(body);
    named.insert(named.end(), fields.begin(), fields.end());
  }
  if (named.size() == 1) return std::move(named.front().value);
  return body;
}

namespace {

// A body of small values takes many times its size once parsed (16 bytes a number or more),
// so the parsed form counts against the call's memory as the parser builds it.
class CallMemoryResource final : public json::memory_resource {
  // The library asks for at most the default alignment, and does not always name the same
  // one when it frees.
  static_assert(alignof(json::value) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  // The bytes are charged before the allocation; if operator new then throws, the charge is given
  // back before the exception goes on.
  void* do_allocate(std::size_t bytes, std::size_t) override {
    chargeCallMemory(bytes);
    try {
      return ::operator new(bytes);
    } catch (...) {
      releaseCallMemory(bytes);
      throw;
    }
  }
  // Plain delete matches the plain new above, which the static_assert on alignment allows, and the
  // same byte count is given back.
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override {
    ::operator delete(p);
    releaseCallMemory(bytes);
  }
  // Equal only to itself; parseCounted uses a single static instance, so all of its storage
  // compares equal.
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// Parses a whole JSON text; the parser's own working memory is charged too.
json::value parseCounted(std::string_view text) {
  // One instance serves every parse and holds no state of its own.
  static CallMemoryResource resource;
  const json::storage_ptr counted(&resource);
  // The parser first uses these 4096 bytes on the stack for its temporary work; beyond them it
  // allocates from the counted resource given as its first argument, while reset makes the
  // resulting value's storage counted too.
  unsigned char scratch[4096];
  json::parser parser(counted, {}, scratch, sizeof scratch);
  parser.reset(counted);
  // write throws on a syntax error and release on an incomplete text; bindArguments reports either
  // one as invalid JSON.
  parser.write(text);
  return parser.release();
}

}  // namespace

MethodArgs bindArguments(const MethodSpec& method, std::span<const std::string> pathArgs,
                         std::string body) {
  // More path arguments than parameters is an error; fewer is fine, since the body and then null
  // values fill the rest.
  const std::size_t count = method.params.size();
  if (pathArgs.size() > count)
    throw CallError("Server method " + std::string(method.name) + " consumed only " +
                    std::to_string(count) + " input parameters out of " +
                    std::to_string(pathArgs.size()) +
                    ". Either call with more parameters or change method definition.");
  std::vector<Argument> args;
  args.reserve(count);
  for (std::size_t i = 0; i < pathArgs.size(); ++i)
    args.push_back(fromSegment(method.params[i], pathArgs[i]));

  // An empty body binds nothing, leaving the remaining parameters to the null values below.
  if (!body.empty()) {
    // Built in place: assigning it would copy it into other storage, uncounted.
    std::optional<json::value> parsed;
    try {
      parsed.emplace(parseCounted(body));
    } catch (const MemoryBudgetExceeded&) {
      throw;
    } catch (const std::exception&) {
      throw CallError("Message content is not a valid JSON value.");
    }
    const std::size_t bodyBytes = body.size();
    // Swapping with an empty string frees the buffer itself, which clear would keep; only then are
    // its bytes given back to the call's memory.
    std::string().swap(body);
    releaseCallMemory(bodyBytes);
    const json::value& value = *parsed;
    const json::object* object = value.if_object();
    // The wrapper form applies only when the object has exactly one member, "_parameters". Its
    // elements fill the remaining parameters in order and any extra ones are dropped: with
    // (Integer, String), path "/7" and {"_parameters":["x","y"]}, the call binds 7 and "x". Any
    // other body is one value for the next parameter, and is ignored when the path already filled
    // them all.
    const json::value* list =
        object && object->size() == 1 ? object->if_contains("_parameters") : nullptr;
    if (list && list->is_array()) {
      for (const json::value& element : list->get_array()) {
        if (args.size() == count) break;
        args.push_back(fromJson(method.params[args.size()], element));
      }
    } else if (args.size() < count) {
      args.push_back(fromJson(method.params[args.size()], value));
    }
  }
  while (args.size() < count) args.push_back(nullArgument(method.params[args.size()].type));
  return MethodArgs(std::move(args));
}

namespace {
// Each byte is widened as unsigned, so 0xFF is written as 255 and not -1.
void writeByteArray(JsonWriter& out, std::string_view bytes) {
  out.beginArray();
  for (unsigned char byte : bytes) out.value(static_cast<unsigned>(byte));
  out.endArray();
}
}  // namespace

std::string resultEnvelope(const MethodResult& result) {
  JsonWriter out;
  // One allocation for a large download instead of a doubling buffer.
  if (const auto* one = std::get_if<EncodedDataSet>(&result)) {
    out.reserve(512 + jsonMemberSize(*one));
  } else if (const auto* list = std::get_if<EncodedDataSetList>(&result)) {
    std::size_t size = 512;
    for (const EncodedDataSet& d : *list) size += jsonMemberSize(d);
    out.reserve(size);
  }
  out.beginObject().key("result").beginArray();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Nothing is written for monostate, giving {"result":[]}; NoObject gives [null].
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, NoObject>) {
          out.null();
        } else if constexpr (std::is_same_v<T, DataSetList>) {
          writeDataSetList(out, r);
        } else if constexpr (std::is_same_v<T, EncodedDataSet>) {
          writeEncodedDataSet(out, r);
        } else if constexpr (std::is_same_v<T, EncodedDataSetList>) {
          writeEncodedDataSetList(out, r);
        } else if constexpr (std::is_same_v<T, StreamFile>) {
          // The whole stream is read into memory chunk by chunk until read returns 0, then written
          // one number per byte.
          std::string bytes;
          char chunk[FileStream::chunkSize];
          while (const std::size_t n = r.file->read(chunk, sizeof chunk)) bytes.append(chunk, n);
          writeByteArray(out, bytes);
        } else {
          out.value(r);
        }
      },
      result);
  out.endArray().endObject();
  return out.take();
}

std::string errorEnvelope(std::string_view message) {
  JsonWriter out;
  out.beginObject().key("error").value(message).endObject();
  return out.take();
}

}  // namespace zb::rest
