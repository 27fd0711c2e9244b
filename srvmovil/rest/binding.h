#pragma once
// Published methods bound to the members of TMetodosZB that carry them. A binding deduces
// the conversion of each argument from the member's parameter types and the reply from its
// return type, so a method is declared once, on TMetodosZB, and bound by one line in its
// family's list (bind_<family>.cpp). The registry test checks every binding against the
// method's registry entry.

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/call_values.h"
#include "srvmovil/rest/registry.h"

namespace zb::rest {

using MethodHandler = MethodResult (*)(TMetodosZB&, const MethodArgs&);

struct Binding {
  std::string_view name;
  MethodHandler handler;
  // As deduced from the member's signature, for the check against the registry.
  std::span<const WireType> params;
  WireType result;
  // Touches no database, file or lock: answered on the connection's own thread rather than
  // handed to a worker.
  bool quick = false;
};

namespace binding_detail {

template <class T>
struct Param;
template <>
struct Param<const std::string&> {
  static constexpr WireType wire = WireType::String;
  static const std::string& get(const Argument& a) { return std::get<std::string>(a); }
};
template <>
struct Param<std::int32_t> {
  static constexpr WireType wire = WireType::Integer;
  static std::int32_t get(const Argument& a) { return std::get<std::int32_t>(a); }
};
template <>
struct Param<double> {
  static constexpr WireType wire = WireType::Double;
  static double get(const Argument& a) { return std::get<double>(a); }
};
template <>
struct Param<bool> {
  static constexpr WireType wire = WireType::Boolean;
  static bool get(const Argument& a) { return std::get<bool>(a); }
};
template <>
struct Param<const Timestamp&> {
  static constexpr WireType wire = WireType::DateTime;
  static const Timestamp& get(const Argument& a) { return std::get<Timestamp>(a); }
};
// Object arguments sent as null (or not at all) read as empty: a null data-set list is an
// empty list, a null object an empty object.
template <>
struct Param<const boost::json::object&> {
  static constexpr WireType wire = WireType::JSONObject;
  static const boost::json::object& get(const Argument& a) {
    static const boost::json::object none;
    const auto* object = std::get_if<boost::json::object>(&a);
    return object ? *object : none;
  }
};
template <>
struct Param<const DataSetList&> {
  static constexpr WireType wire = WireType::DataSets;
  static const DataSetList& get(const Argument& a) {
    static const DataSetList none;
    const auto* list = std::get_if<DataSetList>(&a);
    return list ? *list : none;
  }
};

template <class R>
struct Result;
template <>
struct Result<void> {
  static constexpr WireType wire = WireType::Void;
};
template <>
struct Result<std::string> {
  static constexpr WireType wire = WireType::String;
};
template <>
struct Result<std::int32_t> {
  static constexpr WireType wire = WireType::Integer;
};
template <>
struct Result<bool> {
  static constexpr WireType wire = WireType::Boolean;
};
template <>
struct Result<DataSetList> {
  static constexpr WireType wire = WireType::DataSets;
};
template <>
struct Result<EncodedDataSetList> {
  static constexpr WireType wire = WireType::DataSets;
};
// A list the method could not build: null on the wire.
template <class T>
struct Result<std::optional<T>> {
  static constexpr WireType wire = Result<T>::wire;
  static MethodResult reply(std::optional<T>&& r) {
    if (!r) return NoObject{};
    return std::move(*r);
  }
};
// One data set as the object {"<name>": "<encoded data set>"}.
template <>
struct Result<EncodedDataSet> {
  static constexpr WireType wire = WireType::JSONObject;
};
// The method checks the name and opens the file; the reply streams that open file.
template <>
struct Result<FileStream> {
  static constexpr WireType wire = WireType::Stream;
  static MethodResult reply(FileStream&& r) {
    return StreamFile{std::make_shared<FileStream>(std::move(r))};
  }
};

template <class R>
MethodResult reply(R&& r) {
  if constexpr (requires { Result<R>::reply(std::move(r)); })
    return Result<R>::reply(std::move(r));
  else
    return MethodResult(std::move(r));
}

template <auto Member>
struct Bound;
template <class R, class... P, R (TMetodosZB::*Member)(P...)>
struct Bound<Member> {
  static constexpr std::array<WireType, sizeof...(P)> params{Param<P>::wire...};
  static constexpr WireType result = Result<R>::wire;

  static MethodResult call(TMetodosZB& m, const MethodArgs& a) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->MethodResult {
      if constexpr (std::is_void_v<R>) {
        (m.*Member)(Param<P>::get(a[I])...);
        return std::monostate{};
      } else {
        return reply((m.*Member)(Param<P>::get(a[I])...));
      }
    }
    (std::index_sequence_for<P...>{});
  }
};

}  // namespace binding_detail

// bind<&TMetodosZB::GetConteos>("GetConteos")
template <auto Member>
constexpr Binding bind(std::string_view name) {
  using B = binding_detail::Bound<Member>;
  return {name, &B::call, B::params, B::result};
}

template <auto Member>
constexpr Binding bindQuick(std::string_view name) {
  Binding b = bind<Member>(name);
  b.quick = true;
  return b;
}

// Each family's list, in its own file.
std::span<const Binding> coreBindings();
std::span<const Binding> usuariosBindings();
std::span<const Binding> empresaBindings();
std::span<const Binding> inventarioBindings();
std::span<const Binding> catalogoBindings();
std::span<const Binding> recepcionBindings();
std::span<const Binding> verificacionBindings();
std::span<const Binding> consultadorBindings();
std::span<const Binding> rutaBindings();
std::span<const Binding> pvBindings();

// Every binding, sorted by method name.
std::span<const Binding* const> allBindings();
// The binding of a published method, or nullptr when this server does not carry it yet.
const Binding* findBinding(std::string_view method);

}  // namespace zb::rest
