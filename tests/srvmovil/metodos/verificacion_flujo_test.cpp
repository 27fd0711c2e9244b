// The document-verification handheld's whole flow through HTTP: schema, status, lines and
// codes, incidents, result, deletion and the family's users, as the ERP's role user.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/rest_server.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/columns.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/erp_rest_fixture.h"

namespace zb {
namespace {

using test::column;
using test::Handheld;

class VerificacionFlujo : public test::ErpRestFixture {};

DataSet incidencia(const std::string& zbFolio, std::int64_t tipo) {
  DataSet ds("fdmIncidencias");
  ds.addColumn(column("TIPO_INCIDENCIA", FieldType::Int32));
  ds.addColumn(column("ZBFOLIO", FieldType::WideString, 10));
  ds.addColumn(column("IDDISPOSITIVO", FieldType::WideString, 100));
  ds.addColumn(column("CLAVE_ARTICULO", FieldType::WideString, 20));
  ds.addColumn(column("REFERENCIA", FieldType::WideString, 200));
  ds.addColumn(column("FECHA_HORA_CREACION", FieldType::DateTimeStamp));
  ds.addColumn(column("USUARIO", FieldType::WideString, 35));
  ds.appendRow(RowState::Inserted).values = {
      tipo,
      zbFolio,
      std::string("HH-1"),
      std::string("P1005"),
      std::string("Caja dañada"),
      Timestamp{Date::fromYmd(2024, 6, 1), Time::fromHms(9, 0, 0)},
      std::string("ANA")};
  return ds;
}

std::int64_t code(const boost::json::value& result) {
  return result.at(0).as_int64();
}

TEST_F(VerificacionFlujo, AnInvoiceIsVerifiedThroughRest) {
  {
    ConfigBD config;  // the server's own tables, as the settings window installs them
    ASSERT_TRUE(config.ProbarConexion());
    ASSERT_TRUE(CargarMetadatosServidor(config));
  }
  startServer();
  Handheld h(server_->port());

  // Installed by the administrator; every later call as the ERP's role user.
  EXPECT_EQ(code(h.get("VDValidarMetadatos")), 101);
  connectAsErpUser();
  EXPECT_EQ(code(h.get("VDValidarMetadatos")), 100);

  // A user of the application logs in.
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (501, 'ANA', 'a1')");
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) "
      "VALUES (-1, 501, 1000)");
  const DataSet permisos = Handheld::first(h.get("VDAutenticacion/ANA/a1"));
  ASSERT_EQ(permisos.rowCount(), 1u);
  EXPECT_EQ(valueToText(permisos.value(permisos.rows()[0], "PERMISO_ID")), "1000");
  EXPECT_EQ(Handheld::first(h.get("VDUsuarios")).rowCount(), 1u);

  // Free; the lines open the verification; the codes of its articles.
  EXPECT_EQ(code(h.get("VDGetEstatusDocto/FF1/HH-1")), 0);
  const DataSet lineas = Handheld::first(h.get("VDGetDetalleDocto/FF1/HH-1/N"));
  ASSERT_EQ(lineas.rowCount(), 2u);
  EXPECT_EQ(valueToText(lineas.value(lineas.rows()[1], "CLAVE_PRINCIPAL")), "P1005");
  EXPECT_EQ(valueToText(lineas.value(lineas.rows()[0], "TIPO_DOCTO_NOMBRE")), "Factura");
  EXPECT_EQ(Handheld::first(h.get("VDGetDetalleClave/FF1/HH-1")).rowCount(), 6u);
  EXPECT_EQ(code(h.get("VDGetEstatusDocto/FF1/HH-2")), 503);

  // An incident, listed by the ZBFolio it was sent with.
  EXPECT_EQ(code(h.post("VDSetIncidenciaDocto", incidencia("FF1", 2))), 0);
  const DataSet incidencias = Handheld::first(h.get("VDGetDetalleIncide/FF1"));
  ASSERT_EQ(incidencias.rowCount(), 1u);
  EXPECT_EQ(valueToText(incidencias.value(incidencias.rows()[0], "REFERENCIA")), "Caja dañada");
  EXPECT_EQ(valueToText(incidencias.value(incidencias.rows()[0], "ESTATUS")), "P");

  // The result; then the verification is dropped with its incident.
  EXPECT_EQ(code(h.get("VDSetEstatusDocto/FF1/HH-1/V/Verificaci%C3%B3n%20completa")), 0);
  EXPECT_EQ(valueToText(scalar("SELECT REFERENCIA FROM ZEBRIK_VD_DOCTO")), "Verificación completa");
  EXPECT_EQ(code(h.get("VDGetEstatusDocto/FF1/HH-1")), 501);
  EXPECT_EQ(code(h.get("VDEliminaValidacion/FF1/HH-1/ANA")), 0);
  EXPECT_EQ(code(h.get("VDGetEstatusDocto/FF1/HH-1")), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET"), 0);
  EXPECT_EQ(code(h.get("VDCancelarVerificacion/FF1/HH-1")), 0);

  // No list for a malformed ZBFolio; a database error is the call's error reply.
  EXPECT_TRUE(h.get("VDGetDetalleDocto/vX12/HH-1/N").at(0).is_null());
  EXPECT_TRUE(h.get("VDGetDetalleClave/vX12/HH-1").at(0).is_null());
  EXPECT_EQ(code(h.get("VDGetEstatusDocto/vX12/HH-1")), 500);
  const auto [status, error] =
      h.call(boost::beast::http::verb::get, "VDGetDetalleDocto/FF1/" + std::string(51, 'H') + "/N");
  EXPECT_EQ(status, 500u);
  EXPECT_TRUE(error.as_object().contains("error"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO"), 0);

  // The user is removed with the application's permissions.
  EXPECT_EQ(code(h.get("VDEliminaPermisos/501")), 0);
  EXPECT_EQ(code(h.get("VDEliminaUsuario/501")), 100);
}

}  // namespace
}  // namespace zb
