/*
 * Holds the published methods as one compile-time table of names, parameter lists, result types,
 * role flags and families, and answers look-ups on it. The parameter lists are static arrays that
 * the table's spans point into, so every entry and every pointer handed out stays valid for the
 * whole program. A second array, sorted by name at compile time, lets findMethod binary-search
 * while methodRegistry still returns the table in family order. A static_assert over that sorted
 * order stops the build if two entries share a name.
 */
#include "srvmovil/rest/registry.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace zb::rest {
namespace {

using enum WireType;

// Parameter lists, shared where methods declare the same names and types in the same order.
constexpr ParamSpec pRegistros[] = {{"Registros", DataSets}};
// Lists are shared only on an exact match of names, types and order: this one serves
// ListaArticulosJSON, ListaClaves, getSaldosDelete and CiudadesJSON. MethodSpec::params spans into
// it, so it must stay at namespace scope.
constexpr ParamSpec pUltimaModificacion[] = {{"UltimaModificacion", DateTime}};
// Shared by ListaPermisos and the four permission and user deletions of the RM_ and VD families.
constexpr ParamSpec pUsuarioID[] = {{"UsuarioID", Integer}};
// Shared by RM_GetDetalleClave and RM_SemaforoCierre.
constexpr ParamSpec pRecepcionID[] = {{"RecepcionID", Integer}};
constexpr ParamSpec pIdInventario[] = {{"IdInventario", Integer}};
// Shared by DisponibleArt, RM_GetClaveArticulo and ExisteClave.
constexpr ParamSpec pClave[] = {{"Clave", String}};
// ConsultadorPreciosCONFIG, ConsultadorPreciosPROMOS and ConsultadorPreciosCOLORES take only this
// argument.
constexpr ParamSpec pDispositivo[] = {{"Dispositivo", String}};
// ConsultadorPrecios, ConsultadorPreciosEXT and ConsultadorPreciosPRE all take the device, then
// the code, in this order.
constexpr ParamSpec pDispositivoClave[] = {{"Dispositivo", String}, {"ClaveProducto", String}};
// Both RM_Autenticacion and VDAutenticacion take this same pair.
constexpr ParamSpec pLogin[] = {{"UsuarioLogueado", String}, {"PassLogueado", String}};
// GetNivelesInventario and getInfoExistencia take the same pair, though only the first requires
// the role.
constexpr ParamSpec pArticuloAlmacen[] = {{"ArticuloID", Integer}, {"AlmacenID", Integer}};
constexpr ParamSpec pZBFolio[] = {{"ZBFolio", String}};
// Shared by VDGetDetalleClave, VDGetEstatusDocto and VDCancelarVerificacion;
// RM_CancelarVerificacion has its own list because its first name differs.
constexpr ParamSpec pZBFolioDispositivo[] = {{"ZBFolio", String}, {"IDDispositivo", String}};
// getSaldos, getSaldosCancel, RT_ClientesRutaJSON and RT_DirsClientesRutaJSON take these four
// arguments in this order, so reordering them changes every one of those methods at once.
constexpr ParamSpec pSaldos[] = {{"VendedorId", Integer},
                                 {"Supervisor", Boolean},
                                 {"Clientes_Asig", String},
                                 {"UltimaModificacion", DateTime}};

// From here on each list serves a single method.
constexpr ParamSpec pGetUsuario[] = {{"Usuario", String}, {"Pass", String}};
constexpr ParamSpec pCrearModificaUsuario[] = {
    {"Usuario", String}, {"Pass", String}, {"IdUsuario", Integer}};
constexpr ParamSpec pCrearPermisos[] = {{"UsuarioID", Integer}, {"PermisoID", Integer}};
constexpr ParamSpec pVideoStream[] = {{"Dispositivo", String}, {"FileName", String}};
constexpr ParamSpec pConfigAppInventarios[] = {{"MACDispositivo", String}};
// Spelled ArticuloId, unlike ArticuloID in pArticuloAlmacen, so it is a list of its own.
constexpr ParamSpec pExistenciasPorAlmacen[] = {{"ArticuloId", Integer}};
constexpr ParamSpec pLocalizaClaveNombreArticulo[] = {{"Dato", String}};
constexpr ParamSpec pAddClaveArticulo[] = {
    {"Clave", String}, {"ClaveNueva", String}, {"Empaque", Double}, {"RolClaveID", Integer}};
// The only list with a TJSONObject argument.
constexpr ParamSpec pUploadIMGArt[] = {
    {"Articulo_ID", Integer}, {"NombreArchivo", String}, {"aJSON", JSONObject}};
constexpr ParamSpec pSetClaveArticulo[] = {
    {"ArticuloId", Integer}, {"RolId", Integer}, {"Clave", String}, {"Contenido", Double}};
constexpr ParamSpec pRMGetDetalleRecepcion[] = {
    {"RecepcionID", Integer}, {"IDDispositivo", String}, {"SoloLectura", String}};
constexpr ParamSpec pRMGetDetalleIncide[] = {{"Folio", String}, {"Tipo", String}};
// Uses IdRecepcion where the other receiving lists use RecepcionID, so it cannot share with them.
constexpr ParamSpec pRMGetSetEstatusDocto[] = {{"IdRecepcion", Integer},
                                               {"IDDispositivo", String},
                                               {"Estatus", String},
                                               {"Referencia", String}};
constexpr ParamSpec pRMCancelarVerificacion[] = {{"RecepcionID", Integer},
                                                 {"IDDispositivo", String}};
constexpr ParamSpec pVDGetDetalleDocto[] = {
    {"ZBFolio", String}, {"IDDispositivo", String}, {"SoloLectura", String}};
constexpr ParamSpec pVDSetEstatusDocto[] = {
    {"ZBFolio", String}, {"IDDispositivo", String}, {"Estatus", String}, {"Referencia", String}};
constexpr ParamSpec pVDEliminaValidacion[] = {
    {"ZBFolio", String}, {"IDDispositivo", String}, {"Usuario", String}};
constexpr ParamSpec pRTConfigDispositivos[] = {{"IdDispositivo", String}};
constexpr ParamSpec pGetArticulos[] = {
    {"VendedorID", Integer}, {"AlmacenID", Integer}, {"UltimaModificacion", DateTime}};
constexpr ParamSpec pGetPreciosArt[] = {{"VendedorID", Integer}, {"UltimaModificacion", DateTime}};
constexpr ParamSpec pExisteCliente[] = {{"Nombre", String}};
constexpr ParamSpec pAsignarClientePV[] = {{"ClienteId", Integer}};
constexpr ParamSpec pAsignarCaja[] = {{"vCajaId", Integer}};
constexpr ParamSpec pAsignarCajero[] = {{"vCajeroId", Integer}};
constexpr ParamSpec pAsignarReferencia[] = {{"vReferencia", String}};
constexpr ParamSpec pAsignarCambio[] = {{"vCambio", Double}};
constexpr ParamSpec pAsignarMontoRecibido[] = {{"vMonto", Double}};
constexpr ParamSpec pAsignarTipoDocto[] = {{"vTipoDocto", String}};
constexpr ParamSpec pAsignarFormaCobro[] = {{"vFormaCobroID", Integer}};

// Named flags, so each table row states its role requirement as a word; they fill
// MethodSpec::requiresRole.
constexpr bool open = false;  // no role: any session may call it
constexpr bool role = true;   // requires "Identificado"
// An empty span of size zero, shared by every row whose method takes no arguments.
constexpr std::span<const ParamSpec> none;

// In the order of the families; the methods page and the JavaScript client follow it.
constexpr MethodSpec methods[] = {
    // Unit of work, schema installation, and the version the data collector expects
    // (which needs no database, so it lives with the core).
    {"ConexionBD", none, Boolean, open, "core"},
    {"IN_ValidarMetadatos", none, Integer, role, "core"},
    {"VDValidarMetadatos", none, Integer, role, "core"},
    {"ConsultadorPreciosMETADATOS", none, Integer, open, "core"},
    {"RM_ValidaMetadatos", none, Integer, role, "core"},
    {"VersionColectora", none, Integer, role, "core"},
    // Server users and permissions.
    {"GetUsuario", pGetUsuario, Boolean, open, "usuarios"},
    {"ListaPermisos", pUsuarioID, DataSets, role, "usuarios"},
    {"CrearModificaUsuario", pCrearModificaUsuario, Integer, role, "usuarios"},
    {"CrearPermisos", pCrearPermisos, Integer, role, "usuarios"},
    // Company data and media.
    {"ImagenEmpresaPV", none, DataSets, open, "empresa"},
    {"DatosEmpresa", none, DataSets, open, "empresa"},
    {"VideoStream", pVideoStream, Stream, role, "empresa"},
    // Inventory counts, uploads, locations and stock.
    {"GetConteos", none, DataSets, role, "inventario"},
    {"GetDetalleConteos", pIdInventario, DataSets, role, "inventario"},
    {"BorrarConteoPrevio", pIdInventario, Void, role, "inventario"},
    {"ConfigAppInventarios", pConfigAppInventarios, DataSets, role, "inventario"},
    {"CrearConteoNuevo", pRegistros, DataSets, role, "inventario"},
    {"InsertaConteo", pRegistros, Integer, role, "inventario"},
    {"InsertaDiscretos", pRegistros, Integer, role, "inventario"},
    {"DisponibleArt", pClave, DataSets, role, "inventario"},
    {"InsertaLocalizaciones", pRegistros, DataSets, role, "inventario"},
    {"ExistenciasPorAlmacen", pExistenciasPorAlmacen, DataSets, role, "inventario"},
    {"NivelesInventario", pRegistros, DataSets, role, "inventario"},
    {"GetNivelesInventario", pArticuloAlmacen, DataSets, role, "inventario"},
    {"getInfoExistencia", pArticuloAlmacen, DataSets, open, "inventario"},
    // Article catalogue, codes, pictures and labels.
    {"ListaArticulosJSON", pUltimaModificacion, JSONObject, role, "catalogo"},
    {"ListaClaves", pUltimaModificacion, DataSets, role, "catalogo"},
    {"RolesClaveArticulo", none, DataSets, open, "catalogo"},
    {"LocalizaClaveNombreArticulo", pLocalizaClaveNombreArticulo, DataSets, open, "catalogo"},
    {"addClaveArticulo", pAddClaveArticulo, Integer, role, "catalogo"},
    {"uploadIMGArt", pUploadIMGArt, Boolean, role, "catalogo"},
    {"SetClaveArticulo", pSetClaveArticulo, Integer, open, "catalogo"},
    {"SolicitaEtiqueta", pRegistros, DataSets, role, "catalogo"},
    // Goods receiving.
    {"RM_GetListaRecepciones", none, DataSets, role, "recepcion"},
    {"RM_GetDetalleRecepcion", pRMGetDetalleRecepcion, DataSets, role, "recepcion"},
    {"RM_GetDetalleClave", pRecepcionID, DataSets, role, "recepcion"},
    {"RM_SetCreaRecepcion", pRegistros, String, role, "recepcion"},
    {"RM_GetClaveArticulo", pClave, DataSets, role, "recepcion"},
    {"RM_GetDetalleIncide", pRMGetDetalleIncide, DataSets, role, "recepcion"},
    {"RM_SetIncidenciaDocto", pRegistros, Integer, role, "recepcion"},
    {"RM_CancelarVerificacion", pRMCancelarVerificacion, Integer, role, "recepcion"},
    {"RM_GetSetEstatusDocto", pRMGetSetEstatusDocto, Integer, role, "recepcion"},
    {"RM_InsertaVerificados", pRegistros, Integer, role, "recepcion"},
    {"RM_SemaforoCierre", pRecepcionID, Integer, role, "recepcion"},
    {"RM_GeneraDocumento", pRegistros, DataSets, role, "recepcion"},
    {"RM_Autenticacion", pLogin, DataSets, role, "recepcion"},
    {"RM_Usuarios", none, DataSets, role, "recepcion"},
    {"RM_EliminaPermisos", pUsuarioID, Integer, role, "recepcion"},
    {"RM_EliminaUsuario", pUsuarioID, Integer, role, "recepcion"},
    {"RM_Terminales", none, DataSets, role, "recepcion"},
    // Document verification.
    {"VDGetDetalleDocto", pVDGetDetalleDocto, DataSets, role, "verificacion"},
    {"VDGetDetalleIncide", pZBFolio, DataSets, role, "verificacion"},
    {"VDGetDetalleClave", pZBFolioDispositivo, DataSets, role, "verificacion"},
    {"VDGetEstatusDocto", pZBFolioDispositivo, Integer, role, "verificacion"},
    {"VDSetEstatusDocto", pVDSetEstatusDocto, Integer, role, "verificacion"},
    {"VDSetIncidenciaDocto", pRegistros, Integer, role, "verificacion"},
    {"VDCancelarVerificacion", pZBFolioDispositivo, Integer, role, "verificacion"},
    {"VDEliminaValidacion", pVDEliminaValidacion, Integer, role, "verificacion"},
    {"VDAutenticacion", pLogin, DataSets, role, "verificacion"},
    {"VDUsuarios", none, DataSets, role, "verificacion"},
    {"VDEliminaPermisos", pUsuarioID, Integer, role, "verificacion"},
    {"VDEliminaUsuario", pUsuarioID, Integer, role, "verificacion"},
    // Price checker.
    {"ConsultadorPreciosCONFIG", pDispositivo, DataSets, role, "consultador"},
    {"ConsultadorPrecios", pDispositivoClave, DataSets, role, "consultador"},
    {"ConsultadorPreciosEXT", pDispositivoClave, DataSets, role, "consultador"},
    {"ConsultadorPreciosPRE", pDispositivoClave, DataSets, role, "consultador"},
    {"ConsultadorPreciosPROMOS", pDispositivo, DataSets, role, "consultador"},
    {"ConsultadorPreciosCOLORES", pDispositivo, DataSets, role, "consultador"},
    // Sales route catalogues and customer registration.
    {"RT_ConfigDispositivosJSON", pRTConfigDispositivos, DataSets, open, "ruta"},
    {"MotivosInefecJSON", none, DataSets, open, "ruta"},
    {"GetArticulos", pGetArticulos, DataSets, open, "ruta"},
    {"GetPreciosArt", pGetPreciosArt, DataSets, open, "ruta"},
    {"getSaldos", pSaldos, DataSets, open, "ruta"},
    {"getSaldosCancel", pSaldos, DataSets, open, "ruta"},
    {"getSaldosDelete", pUltimaModificacion, DataSets, open, "ruta"},
    {"GetCondicionesPagoCP", none, DataSets, open, "ruta"},
    {"GetProveedores", none, DataSets, open, "ruta"},
    {"GetAlmacenes", none, DataSets, role, "ruta"},
    {"ZonasJSON", none, DataSets, open, "ruta"},
    {"CiudadesJSON", pUltimaModificacion, DataSets, open, "ruta"},
    {"TiposClientesJSON", none, DataSets, open, "ruta"},
    {"PreciosEmpresaJSON", none, DataSets, open, "ruta"},
    {"ExisteCliente", pExisteCliente, Boolean, open, "ruta"},
    {"ExisteClave", pClave, Boolean, open, "ruta"},
    {"RT_ClientesRutaJSON", pSaldos, DataSets, open, "ruta"},
    {"RT_DirsClientesRutaJSON", pSaldos, DataSets, open, "ruta"},
    {"SetClientesRuta", pRegistros, DataSets, open, "ruta"},
    // Point-of-sale tickets.
    {"IniciarPV", none, Void, open, "pv"},
    {"AsignarClientePV", pAsignarClientePV, String, open, "pv"},
    {"AsignarCaja", pAsignarCaja, String, open, "pv"},
    {"AsignarCajero", pAsignarCajero, String, open, "pv"},
    {"AsignarReferencia", pAsignarReferencia, Void, open, "pv"},
    {"AsignarCambio", pAsignarCambio, Void, open, "pv"},
    {"AsignarMontoRecibido", pAsignarMontoRecibido, Void, open, "pv"},
    {"AsignarTipoDocto", pAsignarTipoDocto, Void, open, "pv"},
    {"AsignarFormaCobro", pAsignarFormaCobro, Void, open, "pv"},
    {"GenerarPV", pRegistros, DataSets, open, "pv"},
};

// Sizes byName and bounds every loop over the table.
constexpr std::size_t methodCount = std::size(methods);

// Positions in `methods` ordered by name, so a look-up per request costs a binary search.
constexpr std::array<std::size_t, methodCount> byName = [] {
  // Zero-filled, so every element is initialised before constexpr code reads it.
  std::array<std::size_t, methodCount> order{};
  // Starts as the identity 0, 1, 2, … so the sort permutes positions rather than the table itself,
  // which keeps methodRegistry in family order.
  for (std::size_t i = 0; i < methodCount; ++i) order[i] = i;
  // std::sort is constexpr since C++20, so this runs at compile time. string_view's < compares
  // bytes, so every upper-case initial sorts before any lower-case one; for example, VideoStream
  // comes before addClaveArticulo.
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return methods[a].name < methods[b].name; });
  // The finished permutation becomes byName's constant value.
  return order;
}();

// Once sorted, equal names would sit side by side, so comparing each neighbouring pair is enough.
constexpr bool namesUnique() {
  for (std::size_t i = 1; i < methodCount; ++i)
    if (methods[byName[i - 1]].name == methods[byName[i]].name) return false;
  return true;
}
// Evaluated at compile time, so a duplicated name stops the build and each name maps to exactly
// one row.
static_assert(namesUnique(), "two published methods share a name");

}  // namespace

// The table in declaration order, family by family; the span refers to the static array, so it
// never dangles.
std::span<const MethodSpec> methodRegistry() {
  return methods;
}

// A binary search over byName using the table's own names, some seven comparisons for a table this
// size. The comparator takes a position first and the searched name second, as lower_bound's
// heterogeneous form requires.
const MethodSpec* findMethod(std::string_view name) {
  auto it = std::lower_bound(byName.begin(), byName.end(), name,
                             [](std::size_t i, std::string_view n) { return methods[i].name < n; });
  // lower_bound stops at the first name not less than the one sought, which may be a longer or
  // later name: GetConteo lands on GetConteos and is refused here. Matching is exact, so
  // getconteos finds nothing.
  if (it == byName.end() || methods[*it].name != name) return nullptr;
  // Points into the static table, so callers may keep it for the life of the program.
  return &methods[*it];
}

// Spells each type as the method declarations do, in their mixed case: void and string are
// lower-case, and the rest are capitalised or carry their T prefix.
std::string_view wireTypeName(WireType type) {
  switch (type) {
    case WireType::Void:
      return "void";
    case WireType::String:
      return "string";
    case WireType::Integer:
      return "Integer";
    case WireType::Double:
      return "Double";
    case WireType::Boolean:
      return "Boolean";
    case WireType::DateTime:
      return "TDateTime";
    case WireType::JSONObject:
      return "TJSONObject";
    case WireType::DataSets:
      return "TFDJSONDataSets";
    case WireType::Stream:
      return "TStream";
  }
  // The switch returns for every enumerator, so only a value outside them, such as one cast from a
  // stray integer, gets here.
  return "unknown";
}

}  // namespace zb::rest
