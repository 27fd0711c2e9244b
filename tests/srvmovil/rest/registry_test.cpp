/*
 * Checks the published method table from methodRegistry against two hand-kept sets: every method
 * name, and the names that need no role. It also checks the exact counts, that findMethod matches
 * names by exact case only, sample signatures from each family, and which wire types may appear
 * where. Registering, renaming or re-protecting a method means changing kAllMethods or
 * kOpenMethods together with the counts asserted on them. findMethod is expected to return the
 * registry's own entries, so lookups and iteration must share the same storage.
 */
#include "srvmovil/rest/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace zb::rest {
namespace {

// Every published method, grouped by family.
const std::set<std::string> kAllMethods = {
    "ConexionBD",
    "IN_ValidarMetadatos",
    "VDValidarMetadatos",
    "ConsultadorPreciosMETADATOS",
    "RM_ValidaMetadatos",
    "GetUsuario",
    "ListaPermisos",
    "CrearModificaUsuario",
    "CrearPermisos",
    "VersionColectora",
    "ImagenEmpresaPV",
    "DatosEmpresa",
    "VideoStream",
    "GetConteos",
    "GetDetalleConteos",
    "BorrarConteoPrevio",
    "ConfigAppInventarios",
    "CrearConteoNuevo",
    "InsertaConteo",
    "InsertaDiscretos",
    "DisponibleArt",
    "InsertaLocalizaciones",
    "ExistenciasPorAlmacen",
    "NivelesInventario",
    "GetNivelesInventario",
    "getInfoExistencia",
    "ListaArticulosJSON",
    "ListaClaves",
    "RolesClaveArticulo",
    "LocalizaClaveNombreArticulo",
    "addClaveArticulo",
    "uploadIMGArt",
    "SetClaveArticulo",
    "SolicitaEtiqueta",
    "RM_GetListaRecepciones",
    "RM_GetDetalleRecepcion",
    "RM_GetDetalleClave",
    "RM_SetCreaRecepcion",
    "RM_GetClaveArticulo",
    "RM_GetDetalleIncide",
    "RM_SetIncidenciaDocto",
    "RM_CancelarVerificacion",
    "RM_GetSetEstatusDocto",
    "RM_InsertaVerificados",
    "RM_SemaforoCierre",
    "RM_GeneraDocumento",
    "RM_Autenticacion",
    "RM_Usuarios",
    "RM_EliminaPermisos",
    "RM_EliminaUsuario",
    "RM_Terminales",
    "VDGetDetalleDocto",
    "VDGetDetalleIncide",
    "VDGetDetalleClave",
    "VDGetEstatusDocto",
    "VDSetEstatusDocto",
    "VDSetIncidenciaDocto",
    "VDCancelarVerificacion",
    "VDEliminaValidacion",
    "VDAutenticacion",
    "VDUsuarios",
    "VDEliminaPermisos",
    "VDEliminaUsuario",
    "ConsultadorPreciosCONFIG",
    "ConsultadorPrecios",
    "ConsultadorPreciosEXT",
    "ConsultadorPreciosPRE",
    "ConsultadorPreciosPROMOS",
    "ConsultadorPreciosCOLORES",
    "RT_ConfigDispositivosJSON",
    "MotivosInefecJSON",
    "GetArticulos",
    "GetPreciosArt",
    "getSaldos",
    "getSaldosCancel",
    "getSaldosDelete",
    "GetCondicionesPagoCP",
    "GetProveedores",
    "GetAlmacenes",
    "ZonasJSON",
    "CiudadesJSON",
    "TiposClientesJSON",
    "PreciosEmpresaJSON",
    "ExisteCliente",
    "ExisteClave",
    "RT_ClientesRutaJSON",
    "RT_DirsClientesRutaJSON",
    "SetClientesRuta",
    "IniciarPV",
    "AsignarClientePV",
    "AsignarCaja",
    "AsignarCajero",
    "AsignarReferencia",
    "AsignarCambio",
    "AsignarMontoRecibido",
    "AsignarTipoDocto",
    "AsignarFormaCobro",
    "GenerarPV",
};

// The methods open to every session; all others require "Identificado".
const std::set<std::string> kOpenMethods = {
    "ConexionBD",
    "GetUsuario",
    "ConsultadorPreciosMETADATOS",
    "IniciarPV",
    "AsignarClientePV",
    "AsignarCaja",
    "AsignarCajero",
    "AsignarReferencia",
    "AsignarCambio",
    "AsignarMontoRecibido",
    "AsignarTipoDocto",
    "AsignarFormaCobro",
    "GenerarPV",
    "RT_ConfigDispositivosJSON",
    "MotivosInefecJSON",
    "ExisteCliente",
    "ExisteClave",
    "RT_ClientesRutaJSON",
    "RT_DirsClientesRutaJSON",
    "SetClientesRuta",
    "GetArticulos",
    "GetPreciosArt",
    "getSaldos",
    "getSaldosCancel",
    "getSaldosDelete",
    "getInfoExistencia",
    "SetClaveArticulo",
    "RolesClaveArticulo",
    "LocalizaClaveNombreArticulo",
    "GetCondicionesPagoCP",
    "GetProveedores",
    "ZonasJSON",
    "CiudadesJSON",
    "TiposClientesJSON",
    "PreciosEmpresaJSON",
    "ImagenEmpresaPV",
    "DatosEmpresa",
};

// The registry must hold 98 entries with distinct, non-empty names, and those names must equal
// kAllMethods exactly.
TEST(Registry, PublishesNinetyEightUniquelyNamedMethods) {
  auto all = methodRegistry();
  EXPECT_EQ(all.size(), 98u);
  std::set<std::string_view> names;
  for (const auto& m : all) {
    EXPECT_FALSE(m.name.empty());
    // std::set::insert returns false in .second when the name is already present, which is how a
    // duplicate is reported.
    EXPECT_TRUE(names.insert(m.name).second) << "duplicate " << m.name;
  }
  // A std::set silently merges repeated literals, so this checks the expectation list itself. A
  // name typed twice there would otherwise shrink the set and make the comparison below pass or
  // fail for the wrong reason.
  ASSERT_EQ(kAllMethods.size(), 98u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kAllMethods);
}

// A method is open exactly when its requiresRole flag is false. The open set must equal
// kOpenMethods, which holds 37 names.
TEST(Registry, OpenMethodsAreExactlyTheRolelessOnes) {
  ASSERT_EQ(kOpenMethods.size(), 37u);
  std::set<std::string> open;
  for (const auto& m : methodRegistry())
    if (!m.requiresRole) open.insert(std::string(m.name));
  EXPECT_EQ(open, kOpenMethods);
}

// Each method's exact name must return the address of its own registry entry. Its all-lowercase
// form, when that differs from the name, must return nothing, so lookup is case-sensitive.
TEST(Registry, EveryMethodIsFoundByItsExactNameOnly) {
  for (const auto& m : methodRegistry()) {
    EXPECT_EQ(findMethod(m.name), &m) << m.name;
    std::string lower(m.name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != m.name) {
      EXPECT_EQ(findMethod(lower), nullptr) << lower;
    }
  }
  // Lookup does no trimming or unquoting, and does not strip verb prefixes:
  // "updateVersionColectora", the name with a trailing space, the quoted name and the class name
  // all miss. Verb prefixes and quotes are resolved before lookup (see methodNameForVerb), so the
  // registry holds only bare names.
  for (std::string_view bad : {"", "updateVersionColectora", "VersionColectora ",
                               "\"VersionColectora\"", "TMetodosZB", "zzz", "A"})
    EXPECT_EQ(findMethod(bad), nullptr) << bad;
}

// One or more signatures from each family. Order matters because binding fills parameters by
// position: path segments, then body values, go to parameters in declaration order.
TEST(Registry, ParametersAreDeclaredAsTheFamiliesPublishThem) {
  using enum WireType;
  struct Case {
    std::string_view method;
    std::vector<ParamSpec> params;
    WireType result;
    std::string_view family;
  };
  const Case cases[] = {
      {"VersionColectora", {}, Integer, "core"},
      {"ConexionBD", {}, Boolean, "core"},
      {"VideoStream", {{"Dispositivo", String}, {"FileName", String}}, Stream, "empresa"},
      {"CrearModificaUsuario",
       {{"Usuario", String}, {"Pass", String}, {"IdUsuario", Integer}},
       Integer,
       "usuarios"},
      {"BorrarConteoPrevio", {{"IdInventario", Integer}}, Void, "inventario"},
      {"InsertaConteo", {{"Registros", DataSets}}, Integer, "inventario"},
      {"ExistenciasPorAlmacen", {{"ArticuloId", Integer}}, DataSets, "inventario"},
      {"ListaArticulosJSON", {{"UltimaModificacion", DateTime}}, JSONObject, "catalogo"},
      {"addClaveArticulo",
       {{"Clave", String}, {"ClaveNueva", String}, {"Empaque", Double}, {"RolClaveID", Integer}},
       Integer,
       "catalogo"},
      {"uploadIMGArt",
       {{"Articulo_ID", Integer}, {"NombreArchivo", String}, {"aJSON", JSONObject}},
       Boolean,
       "catalogo"},
      {"RM_GetSetEstatusDocto",
       {{"IdRecepcion", Integer},
        {"IDDispositivo", String},
        {"Estatus", String},
        {"Referencia", String}},
       Integer,
       "recepcion"},
      {"RM_SetCreaRecepcion", {{"Registros", DataSets}}, String, "recepcion"},
      {"VDEliminaValidacion",
       {{"ZBFolio", String}, {"IDDispositivo", String}, {"Usuario", String}},
       Integer,
       "verificacion"},
      {"ConsultadorPreciosEXT",
       {{"Dispositivo", String}, {"ClaveProducto", String}},
       DataSets,
       "consultador"},
      {"getSaldosCancel",
       {{"VendedorId", Integer},
        {"Supervisor", Boolean},
        {"Clientes_Asig", String},
        {"UltimaModificacion", DateTime}},
       DataSets,
       "ruta"},
      {"GetArticulos",
       {{"VendedorID", Integer}, {"AlmacenID", Integer}, {"UltimaModificacion", DateTime}},
       DataSets,
       "ruta"},
      {"AsignarClientePV", {{"ClienteId", Integer}}, String, "pv"},
      {"AsignarCambio", {{"vCambio", Double}}, Void, "pv"},
      {"GenerarPV", {{"Registros", DataSets}}, DataSets, "pv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method));
    const MethodSpec* m = findMethod(c.method);
    ASSERT_NE(m, nullptr);
    // Fatal on a size mismatch so that indexing m->params[i] below never goes past the method's
    // list.
    ASSERT_EQ(m->params.size(), c.params.size());
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(m->params[i].name, c.params[i].name) << "parameter " << i;
      EXPECT_EQ(m->params[i].type, c.params[i].type) << "parameter " << i;
    }
    EXPECT_EQ(m->result, c.result);
    EXPECT_EQ(m->family, c.family);
  }
}

// Every method belongs to one of ten families, and every parameter has a name.
TEST(Registry, WireTypesFitTheirPlace) {
  const std::set<std::string_view> families = {
      "core",      "usuarios",     "empresa",     "inventario", "catalogo",
      "recepcion", "verificacion", "consultador", "ruta",       "pv"};
  for (const auto& m : methodRegistry()) {
    EXPECT_TRUE(families.contains(m.family)) << m.name << ": " << m.family;
    // Void and Stream may only be result types. A parameter of either type could not be filled
    // from the path or the body by the binding rules above.
    for (const auto& p : m.params) {
      // No parameter is a stream or "no value"; both exist only as results.
      EXPECT_NE(p.type, WireType::Void) << m.name << "." << p.name;
      EXPECT_NE(p.type, WireType::Stream) << m.name << "." << p.name;
      EXPECT_FALSE(p.name.empty()) << m.name;
    }
  }
}

}  // namespace
}  // namespace zb::rest
