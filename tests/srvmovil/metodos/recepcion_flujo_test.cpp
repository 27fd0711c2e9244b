// The receiving handheld's whole flow through HTTP with encoded data sets: list, open, codes,
// closing semaphore, verified units, incidents, documents and the status by folio.

#include <gtest/gtest.h>

#include "srvmovil/metodos/metodos_zb.h"
#include "tests/srvmovil/metodos/recepcion_datos.h"
#include "tests/support/erp_rest_fixture.h"

namespace zb {
namespace {

using test::Handheld;
using namespace test::recepcion;

class FlujoRecepcion : public test::ErpRestFixture {};

TEST_F(FlujoRecepcion, TheHandheldVerifiesAndClosesAReceiptThroughRest) {
  startServer();
  Handheld h(server_->port());
  // Installed by the administrator; the handheld's calls then run under the ERP role.
  EXPECT_EQ(h.get("RM_ValidaMetadatos").at(0).as_int64(), 101);
  connectAsErpUser();
  EXPECT_EQ(h.get("RM_ValidaMetadatos").at(0).as_int64(), 100);

  const DataSet lista = Handheld::first(h.get("RM_GetListaRecepciones"));
  ASSERT_EQ(lista.rowCount(), 1u);
  EXPECT_EQ(lista.value(lista.rows()[0], "RECEPCION_ID"), Value{std::int64_t{100}});

  // Opened for work: this handheld holds the verification.
  const DataSet lineas = Handheld::first(h.get("RM_GetDetalleRecepcion/100/HH-1/N"));
  EXPECT_EQ(lineas.name(), "fdRMGetDoctoDet");
  EXPECT_EQ(lineas.rowCount(), 3u);
  EXPECT_EQ(h.get("RM_GetSetEstatusDocto/100/HH-1/GET/x").at(0).as_int64(), 103);
  EXPECT_EQ(Handheld::first(h.get("RM_GetDetalleClave/100")).rowCount(), 9u);
  EXPECT_EQ(Handheld::first(h.get("RM_GetClaveArticulo/7501000001002")).rowCount(), 1u);

  // The closing is free and says what it will make; uploading the units takes it.
  EXPECT_EQ(h.get("RM_SemaforoCierre/100").at(0).as_int64(), 104);
  EXPECT_EQ(
      h.post("RM_InsertaVerificados", verificados(100, {{1001, "2"}, {1002, "1"}, {1003, "6"}}))
          .at(0)
          .as_int64(),
      100);
  EXPECT_EQ(h.post("RM_SetIncidenciaDocto", incidencias(100, {301})).at(0).as_int64(), 0);
  EXPECT_EQ(h.get("RM_SemaforoCierre/100").at(0).as_int64(), 500);

  const DataSet docs = Handheld::first(
      h.post("RM_GeneraDocumento", generacion(100, 4001, 2, 19, 0, Date::fromYmd(2024, 7, 1))));
  ASSERT_EQ(docs.rowCount(), 2u);
  EXPECT_EQ(valueToText(docs.value(docs.rows()[0], "FOLIO")), "RC0000015");
  EXPECT_EQ(valueToText(docs.value(docs.rows()[1], "MENSAJE")), "Recepción generada");
  EXPECT_EQ(h.get("RM_SemaforoCierre/100").at(0).as_int64(), 104);

  // By the second document's folio: the incident, then the article verified beyond its line.
  const DataSet estatus = Handheld::first(h.get("RM_GetDetalleIncide/RC0000016/R"));
  ASSERT_EQ(estatus.rowCount(), 2u);
  EXPECT_EQ(valueToText(estatus.value(estatus.rows()[0], "ESTATUS")), "T");
  EXPECT_EQ(estatus.value(estatus.rows()[0], "TIPO_INCIDENCIA"), Value{std::int64_t{301}});
  EXPECT_EQ(estatus.value(estatus.rows()[1], "TIPO_INCIDENCIA"), Value{std::int64_t{204}});
  EXPECT_EQ(valueToText(estatus.value(estatus.rows()[1], "CLAVE_ARTICULO")), "P1003");
  EXPECT_EQ(h.get("RM_GetSetEstatusDocto/100/HH-1/T/Cerrada").at(0).as_int64(), 200);
  EXPECT_EQ(h.get("RM_GetSetEstatusDocto/100/HH-1/GET/x").at(0).as_int64(), 104);

  // A list the method could not make (a device id too long for a new verification record)
  // is null; the stations answer too.
  EXPECT_TRUE(h.get("RM_GetDetalleRecepcion/101/" + std::string(60, 'D') + "/N").at(0).is_null());
  EXPECT_EQ(Handheld::first(h.get("RM_Terminales")).rowCount(), 4u);
}

}  // namespace
}  // namespace zb
