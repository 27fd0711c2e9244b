/*
 * Maps each published method name to a function that takes the positional arguments out of
 * MethodArgs, calls the matching TMetodosZB method and wraps its return in a MethodResult
 * alternative. The table is a constexpr array checked at compile time to be sorted, and
 * findHandler searches it by name. Optional list results that come back empty turn into NoObject,
 * and text a method already encoded as JSON is wrapped in JsonText. An opened file is handed over
 * through a shared_ptr so the reply can stream it after the handler returns.
 */
#include "srvmovil/metodos/handlers.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zb {
namespace {

using Entry = std::pair<std::string_view, MethodHandler>;

// The data-set list argument of an upload; a call that sent none reads an empty list.
const DataSetList& registrosDe(const MethodArgs& a) {
  // A function-local static, so the reference returned outlives the call. A null pointer covers
  // both an absent argument (std::monostate) and an argument of any other kind.
  static const DataSetList none;
  const DataSetList* r = a.dataSets(0);
  return r ? *r : none;
}

// Sorted by name (checked once below), so a look-up is a binary search.
constexpr auto handlerTable = std::to_array<Entry>({
    {"BorrarConteoPrevio",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       // A procedure: std::monostate is the result that carries no value.
       m.BorrarConteoPrevio(a.integer(0));
       return std::monostate{};
     }},
    {"ConexionBD", [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.ConexionBD(); }},
    {"ConfigAppInventarios",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.ConfigAppInventarios(a.text(0));
     }},
    {"CrearConteoNuevo",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       // A failed call, which logs inside the method and returns std::nullopt, reaches the wire as
       // null through NoObject.
       std::optional<DataSetList> r = m.CrearConteoNuevo(registrosDe(a));
       if (!r) return NoObject{};
       return std::move(*r);
     }},
    {"CrearModificaUsuario",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       // Arguments are taken by position. A wrong type throws std::bad_variant_access from
       // std::get, and a missing position throws std::out_of_range from at().
       return m.CrearModificaUsuario(a.text(0), a.text(1), a.integer(2));
     }},
    {"CrearPermisos",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.CrearPermisos(a.integer(0), a.integer(1));
     }},
    {"DatosEmpresa",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.DatosEmpresa(); }},
    {"DisponibleArt",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.DisponibleArt(a.text(0));
     }},
    {"ExistenciasPorAlmacen",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.ExistenciasPorAlmacen(a.integer(0));
     }},
    {"GetConteos",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.GetConteos(); }},
    {"GetDetalleConteos",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.GetDetalleConteos(a.integer(0));
     }},
    {"GetNivelesInventario",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.GetNivelesInventario(a.integer(0), a.integer(1));
     }},
    {"GetUsuario",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.GetUsuario(a.text(0), a.text(1));
     }},
    {"IN_ValidarMetadatos",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult {
       return m.IN_ValidarMetadatos();
     }},
    {"ImagenEmpresaPV",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.ImagenEmpresaPV(); }},
    {"InsertaConteo",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.InsertaConteo(registrosDe(a));
     }},
    {"InsertaDiscretos",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.InsertaDiscretos(registrosDe(a));
     }},
    {"InsertaLocalizaciones",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.InsertaLocalizaciones(registrosDe(a));
     }},
    {"ListaArticulosJSON",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       // Wrapped in JsonText rather than returned as std::string, which would select the plain
       // string alternative.
       return JsonText{m.ListaArticulosJSON(a.dateTime(0))};
     }},
    {"ListaClaves",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       // Already the data-set list object: encoded while the rows were fetched.
       return JsonText{m.ListaClaves(a.dateTime(0))};
     }},
    {"ListaPermisos",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.ListaPermisos(a.integer(0));
     }},
    {"LocalizaClaveNombreArticulo",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.LocalizaClaveNombreArticulo(a.text(0));
     }},
    {"NivelesInventario",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.NivelesInventario(registrosDe(a));
     }},
    {"RolesClaveArticulo",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.RolesClaveArticulo(); }},
    {"SetClaveArticulo",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       // The fourth argument is read as a double, so an integer sent there must already have been
       // converted to double when the arguments were bound.
       return m.SetClaveArticulo(a.integer(0), a.integer(1), a.text(2), a.number(3));
     }},
    {"SolicitaEtiqueta",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       static const DataSetList none;
       const DataSetList* registros = a.dataSets(0);
       // The same empty-list fallback as registrosDe, written out inline.
       std::optional<DataSetList> r = m.SolicitaEtiqueta(registros ? *registros : none);
       if (!r) return NoObject{};
       return std::move(*r);
     }},
    {"VersionColectora",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.VersionColectora(); }},
    {"VideoStream",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       // The method checks the name and opens the file; the reply streams that open file.
       return StreamFile{std::make_shared<FileStream>(m.VideoStream(a.text(0), a.text(1)))};
     }},
    {"addClaveArticulo",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.addClaveArticulo(a.text(0), a.text(1), a.number(2), a.integer(3));
     }},
    {"getInfoExistencia",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       return m.getInfoExistencia(a.integer(0), a.integer(1));
     }},
    {"uploadIMGArt",
     [](TMetodosZB& m, const MethodArgs& a) -> MethodResult {
       static const boost::json::object none;
       const boost::json::object* aJSON = a.object(2);
       // A missing object arrives as an empty object, so uploadIMGArt always receives a reference.
       return m.uploadIMGArt(a.integer(0), a.text(1), aJSON ? *aJSON : none);
     }},
});

// Sorting compares std::string_view byte by byte, so upper case sorts before lower case. That puts
// "VideoStream" before "addClaveArticulo" and "IN_ValidarMetadatos" before "ImagenEmpresaPV" ('N'
// is 0x4E, 'm' is 0x6D). Duplicate names still pass this check, and only the first of them can be
// found.
static_assert(std::ranges::is_sorted(handlerTable, {}, &Entry::first),
              "keep the handler table sorted by method name");

}  // namespace

MethodHandler findHandler(std::string_view method) {
  // lower_bound returns the first entry not less than the name. The equality test rejects near
  // misses, so "GetConteo" lands on "GetConteos" and yields nullptr, and matching is
  // case-sensitive.
  auto it = std::ranges::lower_bound(handlerTable, method, {}, &Entry::first);
  return it != handlerTable.end() && it->first == method ? it->second : nullptr;
}

}  // namespace zb
