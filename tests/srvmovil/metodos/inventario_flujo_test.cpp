// The data collector's whole counting flow through HTTP with encoded data sets, and uploads of
// many handhelds at the same time.

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "srvmovil/metodos/metodos_zb.h"
#include "tests/srvmovil/metodos/inventario_datos.h"
#include "tests/support/erp_rest_fixture.h"
#include "tests/support/handheld.h"

namespace zb {
namespace {

using test::ErpFixture;
using test::Handheld;
using namespace test::inventario;

// Each test calls startServer itself, so a test can install the schema directly before the server
// listens. The inherited TearDown stops the server.
class Flujo : public test::ErpRestFixture {};

TEST_F(Flujo, TheHandheldCountsUploadsAndUploadsAgainThroughRest) {
  startServer();
  Handheld h(server_->port());

  // Every method answers a JSON array whose first element is the result. A fresh database installs
  // the inventory schema (101), and the same call later answers 100.
  EXPECT_EQ(h.get("IN_ValidarMetadatos").at(0).as_int64(), 101);
  // The -1 key is replaced by the schema's trigger. The device id is the address that
  // ConfigAppInventarios receives percent-encoded below.
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_APP (DISPOSITIVO_ID, ID_DISPOSITIVO, PASS, SINC_CONTEO) "
      "VALUES (-1, '00:11:22:33:44:55', 'clave', TRUE)");
  EXPECT_EQ(h.get("IN_ValidarMetadatos").at(0).as_int64(), 100);

  // Configure the device.
  const DataSet app = Handheld::first(h.get("ConfigAppInventarios/00%3A11%3A22%3A33%3A44%3A55"));
  ASSERT_EQ(app.rowCount(), 1u);
  EXPECT_EQ(valueToText(app.value(app.rows()[0], "PASS")), "clave");
  EXPECT_EQ(app.value(app.rows()[0], "SINC_CONTEO"), Value{true});

  // No count open yet; create one.
  EXPECT_EQ(Handheld::first(h.get("GetConteos")).rowCount(), 0u);
  const DataSet creado = Handheld::first(h.post(
      "CrearConteoNuevo", nuevoConteo({{std::int64_t{20}, std::string("ANA"), std::string("T")}})));
  ASSERT_EQ(creado.rowCount(), 1u);
  const std::int64_t id =
      std::get<std::int64_t>(creado.value(creado.rows()[0], "ZEBRIK_RAPCNT_ID"));
  EXPECT_EQ(valueToText(creado.value(creado.rows()[0], "ALMACEN")), "Bodega Matriz");
  EXPECT_EQ(valueToText(creado.value(creado.rows()[0], "LIN_LOC")), "TODOS");

  // Articles of the count: none until the desktop application adds lines.
  EXPECT_EQ(Handheld::first(h.get("GetDetalleConteos/" + std::to_string(id))).rowCount(), 0u);

  // Upload scans and serial numbers.
  EXPECT_EQ(h.post("InsertaConteo", escaneos(150, id)).at(0).as_int64(), 100);
  EXPECT_EQ(h.post("InsertaDiscretos", discretos({{id, 1029, "SER-7", "S", "1"}})).at(0).as_int64(),
            100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT WHERE ZEBRIK_RAPCNT_ID = " +
                  std::to_string(id)),
            150);

  // Delete and upload again: only the second upload remains.
  EXPECT_TRUE(h.get("BorrarConteoPrevio/" + std::to_string(id)).as_array().empty());
  // Without the delete the count would hold 190 rows. BorrarConteoPrevio removes the 150 earlier
  // scans but not the serial row, as the two counts below show.
  EXPECT_EQ(h.post("InsertaConteo", escaneos(40, id)).at(0).as_int64(), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT WHERE ZEBRIK_RAPCNT_ID = " +
                  std::to_string(id)),
            40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_DISCRETO"), 1);

  // List again: the new count is there.
  const DataSet lista = Handheld::first(h.get("GetConteos"));
  ASSERT_EQ(lista.rowCount(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(lista.value(lista.rows()[0], "ZEBRIK_RAPCNT_ID")), id);

  // A failed creation travels as null; a direct physical inventory answers 101.
  DataSet sinCampo = nuevoConteo({{std::int64_t{20}, std::string("ANA"), std::string("T")}});
  // Renaming the first column takes ALMACEN_ID out of the input. Creation then fails, and the
  // answer's first element is JSON null.
  sinCampo.columns()[0].name = "OTRO";
  EXPECT_TRUE(h.post("CrearConteoNuevo", sinCampo).at(0).is_null());
  DataSet fisico = escaneos(0, 0);
  // With the count id kDirecto, the rows go to a direct physical inventory in warehouse 19,
  // answered with 101.
  agregaEscaneo(fisico, kDirecto, 19, 1001, "P1001", "4");
  EXPECT_EQ(h.post("InsertaConteo", fisico).at(0).as_int64(), 101);
  EXPECT_EQ(h.post("InsertaDiscretos", discretos({{kDirecto, 1001, "L-1", "L", "4", 19}}))
                .at(0)
                .as_int64(),
            100);
}

// Sixteen sessions post the same 2000 scans into count 500 at once. Every session must answer 100,
// and every row must be stored with its own server id.
TEST_F(Flujo, SixteenHandheldsUploadIntoOneCountAtOnce) {
  ASSERT_EQ(TMetodosZB().IN_ValidarMetadatos(), 101);
  startServer();
  constexpr int kSessions = 16, kScans = 2000;
  const DataSet scans = escaneos(kScans, 500);
  std::barrier start(kSessions);
  std::vector<std::int64_t> results(kSessions, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      Handheld h(server_->port());  // a session of its own
      // The first call happens before the barrier; only the uploads are released together.
      h.get("GetConteos");
      start.arrive_and_wait();
      const boost::json::value r = h.post("InsertaConteo", scans);
      // A result stays -1 when the answer is not an array starting with an integer, and that fails
      // the comparison below for that session.
      if (r.is_array() && !r.as_array().empty() && r.at(0).is_int64())
        results[i] = r.at(0).as_int64();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, std::vector<std::int64_t>(kSessions, 100));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT WHERE ZEBRIK_RAPCNT_ID = 500"),
            kSessions * kScans);
  // 32000 distinct ids for 32000 rows: no server id is handed out twice across the concurrent
  // sessions.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT RAPCNT_EXT_ID) FROM ZEBRIK_RAPICONT_EXT"),
            kSessions * kScans);
  const auto l = lines();
  // One "Termina" line per session and no error line show that none of the uploads stopped
  // part-way.
  EXPECT_EQ(std::count(l.begin(), l.end(), "InsertaConteo\tTermina"), kSessions);
  EXPECT_EQ(
      std::count_if(l.begin(), l.end(),
                    [](const std::string& s) { return s.starts_with("InsertaConteo\tError"); }),
      0);
}

// Runs without the REST server. Eight sessions each upload the same 30 lines of a direct inventory
// for warehouse 19 at once, and each must get its own document and folio.
TEST_F(ErpFixture, EightDirectInventoriesAtOnceTakeEightFolios) {
  ASSERT_EQ(TMetodosZB().IN_ValidarMetadatos(), 101);
  constexpr int kSessions = 8;
  DataSet in = escaneos(0, 0);
  for (int i = 0; i < 30; ++i)
    agregaEscaneo(in, kDirecto, 19, 1001 + i, "P" + std::to_string(1001 + i), "1");
  std::barrier start(kSessions);
  std::vector<std::int32_t> results(kSessions, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      TMetodosZB session;
      start.arrive_and_wait();
      results[i] = session.InsertaConteo({in});
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results, std::vector<std::int32_t>(kSessions, 101));
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_INVFIS"), kSessions);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT FOLIO) FROM DOCTOS_INVFIS"), kSessions);
  // The branch's numbers 15 to 22, each taken once, and the counter after them.
  EXPECT_EQ(count("SELECT MIN(CAST(FOLIO AS INTEGER)) FROM DOCTOS_INVFIS"), 15);
  EXPECT_EQ(count("SELECT MAX(CAST(FOLIO AS INTEGER)) FROM DOCTOS_INVFIS"), 22);
  // The branch counter starts at 15 and ends at 23 = 15 + 8, one number taken per document.
  EXPECT_EQ(count("SELECT CONSECUTIVO FROM FOLIOS_VENTAS WHERE SISTEMA = 'IN' AND TIPO_DOCTO = 'I' "
                  "AND SUCURSAL_ID = 1"),
            23);
  // 8 documents × 30 articles = 240 lines.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_INVFIS_DET"), kSessions * 30);
}

}  // namespace
}  // namespace zb
