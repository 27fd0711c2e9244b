// The REST dispatcher's handling of what a caller controls: the request target (URL
// splitting, percent-decoding, query string, verb rule) and the body (form-field rule, JSON
// arguments of every parameter type). Any outcome but a result or a CallError is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "srvmovil/rest/dispatch.h"

namespace {

using namespace zb::rest;
using enum WireType;
namespace http = boost::beast::http;

constexpr ParamSpec kParams[] = {
    {"Texto", String},   {"Numero", Integer},    {"Importe", Double},    {"Activo", Boolean},
    {"Fecha", DateTime}, {"Objeto", JSONObject}, {"Registros", DataSets}};
constexpr http::verb kVerbs[] = {http::verb::get, http::verb::post, http::verb::put,
                                 http::verb::delete_};

}  // namespace

// Input: one byte of choices, the target, a NUL, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view targetText = rest.substr(0, nul);
  const std::string_view body =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  const http::verb verb = kVerbs[choice & 3];
  // Fewer parameters make the body and "consumed only" paths reachable too.
  const std::size_t paramCount = (choice >> 2) % (std::size(kParams) + 1);
  const MethodSpec method{"Fuzz", std::span(kParams, paramCount), Integer, false, "core"};

  const Target target = splitTarget(targetText);
  const std::vector<QueryParam> query = parseQuery(target.query);
  const RestPath path = splitRestPath(target.path);
  if (path.kind != RestPath::Kind::Rest || path.segments.size() < 2) return 0;
  (void)methodNameForVerb(verb, path.segments[0], path.segments[1]);
  const std::string effective = effectiveBody(
      verb, std::string(body), (choice & 0x80) ? "application/x-www-form-urlencoded" : "", query);
  try {
    const zb::rest::MethodArgs args =
        bindArguments(method, std::span(path.segments).subspan(2), effective);
    if (args.size() != paramCount) __builtin_trap();
  } catch (const CallError&) {
  }
  (void)errorEnvelope(effective);
  return 0;
}
