#pragma once
// The published methods of TMetodosZB: name, parameters, result and roles. This one
// table drives dispatch, the role check, the methods page and the JavaScript client.

#include <span>
#include <string_view>

namespace zb::rest {

// Argument and result types as they cross the wire.
enum class WireType {
  Void,  // no result
  String,
  Integer,
  Double,
  Boolean,
  DateTime,    // TDateTime
  JSONObject,  // TJSONObject
  DataSets,    // TFDJSONDataSets
  Stream,      // TStream (results only)
};

// The type as the methods declare it ("string", "Integer", "TFDJSONDataSets", ...).
std::string_view wireTypeName(WireType type);

struct ParamSpec {
  std::string_view name;
  WireType type;
};

struct MethodSpec {
  std::string_view name;
  std::span<const ParamSpec> params;
  WireType result;
  bool requiresRole;        // authorises "Identificado"; false: open to every session
  std::string_view family;  // "core", "usuarios", "empresa", "inventario", "catalogo",
                            // "recepcion", "verificacion", "consultador", "ruta", "pv"
};

// All published methods, in a stable order.
std::span<const MethodSpec> methodRegistry();

// The method named exactly `name` (method names are matched case-sensitively by the
// dispatcher after the verb rule), or nullptr.
const MethodSpec* findMethod(std::string_view name);

inline constexpr std::string_view rolIdentificado = "Identificado";

}  // namespace zb::rest
