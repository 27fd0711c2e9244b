#pragma once
// The wire rules of a method call that need no socket: how a request target splits into
// class, method and arguments, the verb rule, argument binding and conversion, and the
// result and error envelopes. Kept apart from the listener so they can be tested and
// fuzzed on their own.

#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "srvmovil/rest/call_values.h"
#include "srvmovil/rest/registry.h"

namespace zb::rest {

inline constexpr std::string_view kContext = "zebrik";
inline constexpr std::string_view kClassName = "TMetodosZB";

// A failed call: answered with the error envelope and status 500.
class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Percent-decoding; a '%' not followed by two hex digits stays as it is. In a query string
// '+' also stands for a blank.
std::string percentDecode(std::string_view text, bool plusIsBlank = false);

struct QueryParam {
  std::string name, value;
};
// "a=1&b=2", each name and value decoded.
std::vector<QueryParam> parseQuery(std::string_view query);

// The target of a request split at '?' (before any decoding).
struct Target {
  std::string_view path, query;
};
Target splitTarget(std::string_view target);

struct RestPath {
  enum class Kind {
    NotContext,     // not under the context: the web module's other handlers
    Rest,           // a method call; `segments` holds class, method and arguments
    OtherProtocol,  // some other word after the context
  };
  Kind kind = Kind::NotContext;
  std::string protocol;               // the word after the context, decoded
  std::vector<std::string> segments;  // decoded
};
// Splits the raw path before decoding, so an encoded "/" stays inside its segment. One
// trailing "/" adds no empty argument.
RestPath splitRestPath(std::string_view rawPath);

// The verb rule: the method segment prefixed by "update", "accept" or "cancel" for POST,
// PUT and DELETE, unless it is quoted; a name in double quotes loses its quotes.
std::string methodNameForVerb(boost::beast::http::verb verb, std::string_view className,
                              std::string_view methodSegment);

// A request's target parsed once, when its header arrives; admission, the call and the
// metrics all read this form.
struct ParsedTarget {
  RestPath path;
  std::vector<QueryParam> query;
  // When the path names this server's class and a method: the name the verb rule makes of
  // it, and its registry entry if there is one.
  std::string methodName;
  const MethodSpec* published = nullptr;

  // The name its reply is counted under: the published method's; "web" for a path outside
  // the REST context, "other" for anything else (an unknown name must not add a label of its
  // own).
  std::string_view metricsName() const;
};
ParsedTarget parseTarget(boost::beast::http::verb verb, std::string_view target);

// The form-field rule: a POST body of more than one byte that is not JSON text is replaced
// by the value of the request's one named parameter (query string or form field).
std::string effectiveBody(boost::beast::http::verb verb, std::string body,
                          std::string_view contentType, std::span<const QueryParam> query);

// Fills the method's parameters from the path arguments, then from the body. Throws
// CallError with the protocol's messages, MemoryBudgetExceeded when the parsed body does not
// fit the call's memory. The body is freed once parsed, and its bytes (counted among the
// call's memory from the start) given back.
MethodArgs bindArguments(const MethodSpec& method, std::span<const std::string> pathArgs,
                         std::string body);

// {"result":[...]}; a stream becomes an array of byte values.
std::string resultEnvelope(const MethodResult& result);
// {"error":"..."}
std::string errorEnvelope(std::string_view message);

}  // namespace zb::rest
