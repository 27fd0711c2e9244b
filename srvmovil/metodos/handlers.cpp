#include "srvmovil/metodos/handlers.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zb {
namespace {

using Entry = std::pair<std::string_view, MethodHandler>;

// Sorted by name (checked once below), so a look-up is a binary search.
constexpr auto handlerTable = std::to_array<Entry>({
    {"ConexionBD", [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.ConexionBD(); }},
    {"CrearModificaUsuario",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.CrearModificaUsuario(a.text(0), a.text(1), a.integer(2));
     }},
    {"CrearPermisos",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.CrearPermisos(a.integer(0), a.integer(1));
     }},
    {"DatosEmpresa",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.DatosEmpresa(); }},
    {"GetUsuario",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.GetUsuario(a.text(0), a.text(1));
     }},
    {"ImagenEmpresaPV",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.ImagenEmpresaPV(); }},
    {"ListaPermisos",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.ListaPermisos(a.integer(0));
     }},
    {"VersionColectora",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.VersionColectora(); }},
});

static_assert(std::ranges::is_sorted(handlerTable, {}, &Entry::first),
              "keep the handler table sorted by method name");

}  // namespace

MethodHandler findHandler(std::string_view method) {
  auto it = std::ranges::lower_bound(handlerTable, method, {}, &Entry::first);
  return it != handlerTable.end() && it->first == method ? it->second : nullptr;
}

}  // namespace zb
