// Goods receiving against the stand-in ERP database (its schema: recepcion_esquema_test.cpp):
// the document-application procedure, receipts, verification, incidents, closing, users and
// stations (expected values from devdb/SEED.md). The schema is installed by SYSDBA; every
// method then runs as the ERP's role user.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "srvmovil/metodos/metodos_zb.h"
#include "tests/srvmovil/metodos/recepcion_datos.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/wait_until.h"

namespace zb {
namespace {

using test::ErpFixture;
using namespace test::recepcion;

// Each test starts with the receiving schema installed by the administrator, then runs as the ERP
// role user with an empty log. Code 101 from the validator is the answer for a fresh installation.
class Recepcion : public ErpFixture {
 protected:
  // Order matters: the server tables come first, the validator must run before connectAsErpUser
  // because only the administrator may create the tables, and clearLines comes last so the
  // installation's log lines never reach a test's assertions.
  void SetUp() override {
    ErpFixture::SetUp();
    installServerTables();
    ASSERT_EQ(TMetodosZB().RM_ValidaMetadatos(), 101);
    connectAsErpUser();
    clearLines();
  }
  // Compares whole log lines exactly, so a prefix or substring never matches.
  bool logged(const std::string& line) {
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Runs a single-value query and returns it as text; numeric columns come back with the scale the
  // database stores, for example "2.00000".
  std::string text(const std::string& sql) { return valueToText(scalar(sql)); }

  // Opens receipt `id` for work on a handheld and uploads its verified units.
  void verifica(std::int64_t id, const std::vector<std::pair<std::int64_t, std::string>>& units) {
    // "N" opens the receipt for work under device HH-1, which creates the verification record that
    // the upload needs.
    ASSERT_TRUE(m.RM_GetDetalleRecepcion(static_cast<std::int32_t>(id), "HH-1", "N"));
    // 100 is the accepted answer for an upload.
    ASSERT_EQ(m.RM_InsertaVerificados({verificados(id, units)}), 100);
  }
  // The rows of a generation: folio (empty for null) and message.
  std::vector<std::pair<std::string, std::string>> genera(const DataSet& params) {
    // When the method returns no list, the EXPECT records the failure and an empty vector is
    // returned. A test comparing that vector then fails a second time instead of crashing on a
    // dereference.
    const auto list = m.RM_GeneraDocumento({params});
    EXPECT_TRUE(list);
    std::vector<std::pair<std::string, std::string>> out;
    if (!list) return out;
    // Only the first data set of the answer holds the folio and message rows.
    const DataSet& ds = list->front();
    for (const Row& r : ds.rows())
      out.emplace_back(valueToText(ds.value(r, "FOLIO")), valueToText(ds.value(r, "MENSAJE")));
    return out;
  }
  // ESTATUS is "P" while a receipt is open and "T" once its documents are made, as the tests below
  // assert.
  std::string estatus(std::int64_t id) {
    return text("SELECT ESTATUS FROM ZEBRIK_RECEPCION WHERE RECEPCION_ID = " + std::to_string(id));
  }

  // One instance is shared by every call in a test; the concurrency test builds its own instance
  // per thread instead.
  TMetodosZB m;
};

using Docs = std::vector<std::pair<std::string, std::string>>;

// ---- the document-application procedure, through RM_GeneraDocumento ----

TEST_F(Recepcion, EachKindMakesItsDocumentsFromTheSettingsOrTheStation) {
  struct Case {
    const char* name;
    const char* settings;  // kind and concept of DOCUMENTO_GEN
    std::int64_t station;
    const char* tipo;  // the kind stored on each file
    Docs docs;
    const char* check;  // a count that must be 1 afterwards
  };
  // The three TR cases share the same settings and differ only in the receipt's station, whose own
  // kind decides the documents and their series (RM, EN or TS).
  const Case cases[] = {
      {"RM",
       "'RM', 20",
       3,
       "RM",
       {{"RC0000015", "Recepción generada"}, {"RC0000016", "Recepción generada"}},
       "SELECT COUNT(*) FROM DOCTOS_CM WHERE FOLIO = 'RC0000015' AND TIPO_DOCTO = 'R' AND "
       "ESTATUS = 'P' AND CLAVE_PROV = 'PROV01' AND FOLIO_PROV = 'A-1' AND SUCURSAL_ID = 1 AND "
       "APLICADO = 'S' AND IMPORTE_NETO = 240"},
      {"CM",
       "'CM', 20",
       3,
       "CM",
       {{"RC0000015", "Compra generada"}, {"RC0000016", "Compra generada"}},
       "SELECT COUNT(*) FROM VENCIMIENTOS_CARGOS_CM V JOIN DOCTOS_CM D ON D.DOCTO_CM_ID = "
       "V.DOCTO_CM_ID WHERE D.FOLIO = 'RC0000016' AND D.TIPO_DOCTO = 'C' AND "
       "V.FECHA_VENCIMIENTO = DATE '2024-07-31' AND V.PCTJE_VEN = 100"},
      {"IN",
       "'IN', 40",
       3,
       "IN",
       {{"RC0000015", "Entrada generada"}, {"RC0000016", "Entrada generada"}},
       // Purchase units become stock units: 2 boxes of 12 at 72 a box, 6 a piece.
       "SELECT COUNT(*) FROM DOCTOS_IN_DET D JOIN DOCTOS_IN I ON I.DOCTO_IN_ID = D.DOCTO_IN_ID "
       "WHERE I.FOLIO = 'RC0000015' AND I.CONCEPTO_IN_ID = 40 AND I.NATURALEZA_CONCEPTO = 'E' AND "
       "D.ARTICULO_ID = 1001 AND D.UNIDADES = 24 AND D.COSTO_UNITARIO = 6 AND "
       "D.COSTO_TOTAL = 144 AND D.METODO_COSTEO = 'P' AND D.CLAVE_ARTICULO = 'P1001'"},
      {"TR to a purchase-reception station",
       "'TR', NULL",
       3,
       "RM",
       {{"RM0000001", "Recepción generada"}, {"RM0000002", "Recepción generada"}},
       "SELECT COUNT(*) FROM ZEBRIK_RECEPCION_MESAS WHERE MESA_RECEPCION_ID = 3 AND "
       "CONSECUTIVO = 3"},
      {"TR to an entry station",
       "'TR', NULL",
       1,
       "IN",
       {{"EN0000001", "Entrada generada"}, {"EN0000002", "Entrada generada"}},
       "SELECT COUNT(*) FROM DOCTOS_IN WHERE FOLIO = 'EN0000002' AND CONCEPTO_IN_ID = 40"},
      {"TR to a transfer station",
       "'TR', NULL",
       2,
       "TS",
       {{"TS0000001", "Traspaso generada"}, {"TS0000002", "Traspaso generada"}},
       // The whole receipt's lines, out of 19 and into 21.
       "SELECT COUNT(*) FROM DOCTOS_IN WHERE FOLIO = 'TS0000001' AND CONCEPTO_IN_ID = 36 AND "
       "NATURALEZA_CONCEPTO = 'S' AND ALMACEN_DESTINO_ID = 21 AND (SELECT COUNT(*) FROM "
       "DOCTOS_IN_DET WHERE DOCTO_IN_ID = DOCTOS_IN.DOCTO_IN_ID) = 6"},
  };
  // Each case builds a fresh database because a generation consumes folios and closes receipt 100.
  // The installation therefore repeats as SYSDBA and must answer 101 again before switching back
  // to the role user.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.emplace(test::erpDatabase());
    configure({{"Carpeta", db_->path().parent_path().string() + "/"},
               {"BaseDatos", db_->path().stem().string()},
               {"Usuario", "SYSDBA"}});
    ASSERT_EQ(TMetodosZB().RM_ValidaMetadatos(), 101);
    connectAsErpUser();
    // Rewrites the first comma of the settings into the second column assignment. For example,
    // "'RM', 20" becomes VALOR_CHR = 'RM', VALOR_INT = 20, and "'TR', NULL" leaves VALOR_INT null.
    execute(std::string("UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = ") +
            std::string(c.settings).replace(std::string(c.settings).find(','), 1, ", VALOR_INT =") +
            " WHERE CONFIGURACION = 'DOCUMENTO_GEN'");
    execute("UPDATE ZEBRIK_RECEPCION SET MESA_RECEPCION_ID = " + std::to_string(c.station) +
            " WHERE RECEPCION_ID = 100");
    // Article 1003 is verified as 5 here, so every case places the same units.
    verifica(100, {{1001, "2"}, {1002, "1"}, {1003, "5"}});
    // The destination warehouse 21 is passed to every case but is only asserted for the transfer
    // station.
    EXPECT_EQ(genera(generacion(100, 4001, 2, 19, 21, Date::fromYmd(2024, 7, 1))), c.docs);
    EXPECT_EQ(estatus(100), "T");
    EXPECT_EQ(count(c.check), 1);
    // Lists one folio:kind pair per file in ARCHIVO_ID order. Each case expects two files, each
    // tagged with the kind actually generated, for example "RC0000015:RM,RC0000016:RM".
    EXPECT_EQ(text("SELECT LIST(FOLIO_GEN || ':' || TIPO, ',') FROM (SELECT FOLIO_GEN, TIPO FROM "
                   "ZEBRIK_RECEPCION_INFO_ARCHIVO WHERE RECEPCION_ID = 100 ORDER BY ARCHIVO_ID)"),
              c.docs[0].first + ":" + c.tipo + "," + c.docs[1].first + ":" + c.tipo);
  }
}

TEST_F(Recepcion, PurchaseReceptionLinksToTheOrderAndPlacesVerifiedUnitsPerLine) {
  // Article 1004 is verified although no line of the receipt holds it.
  verifica(100, {{1001, "5"}, {1002, "1"}, {1003, "5"}, {1004, "7"}});
  EXPECT_EQ(genera(generacion(100, 4001, 2, 19, 0, Date::fromYmd(2024, 7, 1))),
            (Docs{{"RC0000015", "Recepción generada"}, {"RC0000016", "Recepción generada"}}));
  // The folio counter holds the next number. It goes from 15 to 17 after the two documents
  // RC0000015 and RC0000016.
  EXPECT_EQ(count("SELECT VALOR_INT FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = 'FOLIO'"),
            17);
  // 5 verified of 1001 on a line of 2: the line takes 2, the rest stays pending.
  EXPECT_EQ(text("SELECT LIST(ARTICULO_ID || '=' || UNIDADES_VERF, ',') FROM (SELECT ARTICULO_ID, "
                 "UNIDADES_VERF FROM ZEBRIK_RECEPCION_DET WHERE RECEPCION_ID = 100 ORDER BY 1)"),
            "1001=2.00000,1002=1.00000,1003=5.00000");
  // Shows verified units against units placed on documents per article. 1004 was verified 7 times
  // but placed 0, because no line can take it.
  EXPECT_EQ(text("SELECT LIST(ARTICULO_ID || '=' || UNIDAD_VERIFICADA || '/' || UNIDAD_ASIG_DOC, "
                 "',') FROM (SELECT * FROM ZEBRIK_RM_VERIF_COMP WHERE RECEPCION_ID = 100 "
                 "ORDER BY ARTICULO_ID)"),
            "1001=5.000000/2.000000,1002=1.000000/1.000000,1003=5.000000/5.000000,"
            "1004=7.000000/0.000000");
  // Only the first file names a purchase order: its two lines are linked to the order's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_CM_LIGAS L JOIN DOCTOS_CM D ON D.DOCTO_CM_ID = "
                  "L.DOCTO_CM_DEST_ID WHERE L.DOCTO_CM_FTE_ID = 8001 AND D.FOLIO = 'RC0000015'"),
            1);
  // Two detail links for the first file's two lines, across all documents.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_CM_LIGAS_DET"), 2);
  // The difference is reported as incident 204; an article on no line is not.
  const auto incide = m.RM_GetDetalleIncide("RC0000015", "R");
  ASSERT_TRUE(incide);
  const DataSet& ds = incide->front();
  ASSERT_EQ(ds.rowCount(), 1u);
  EXPECT_EQ(ds.value(ds.rows()[0], "TIPO_INCIDENCIA"), Value{std::int64_t{204}});
  EXPECT_EQ(valueToText(ds.value(ds.rows()[0], "CLAVE_ARTICULO")), "P1001");
  EXPECT_EQ(valueToText(ds.value(ds.rows()[0], "REFERENCIA")), "Café de olla 500 g");
  EXPECT_EQ(valueToText(ds.value(ds.rows()[0], "DOCTO_GENERADO")), "Recepción generada");
  EXPECT_EQ(ds.value(ds.rows()[0], "NUM_PARTIDAS"), Value{std::int64_t{3}});
  EXPECT_TRUE(isNull(ds.value(ds.rows()[0], "IMAGEN")));
  // The call logs its folio and type, tab-separated.
  EXPECT_TRUE(logged("RM_GetDetalleIncide\tRC0000015\tR"));
}

TEST_F(Recepcion, RefusalsLeaveTheReceiptOpenAndTheSemaphoreFree) {
  struct Case {
    const char* settings;
    const char* blocker;  // SQL that makes the refusal happen
    std::int64_t proveedor, condicion;
    const char* message;
  };
  // Each kind is refused by a folio that already exists in its own module. The CM cases are
  // refused instead by a condition (99) or supplier (4099) that does not exist, so they need no
  // blocker.
  const Case cases[] = {
      {"'IN', VALOR_INT = 40",
       "INSERT INTO DOCTOS_IN (DOCTO_IN_ID, ALMACEN_ID, CONCEPTO_IN_ID, FOLIO) VALUES (1, 19, 40, "
       "'RC0000015')",
       4001, 2, "EL FOLIO RC0000015 YA EXISTE EN INVENTARIOS."},
      {"'TS', VALOR_INT = 36",
       "INSERT INTO DOCTOS_IN (DOCTO_IN_ID, ALMACEN_ID, CONCEPTO_IN_ID, FOLIO) VALUES (1, 19, 36, "
       "'RC0000015')",
       4001, 2, "EL FOLIO RC0000015 YA EXISTE EN TRASPASOS SALIDA."},
      {"'RM', VALOR_INT = 20",
       "INSERT INTO DOCTOS_CM (DOCTO_CM_ID, TIPO_DOCTO, FOLIO) VALUES (1, 'R', 'RC0000015')", 4001,
       2, "EL FOLIO RC0000015 YA EXISTE EN COMPRAS."},
      {"'CM', VALOR_INT = 20", nullptr, 4001, 99, "LA CONDICION DE PAGO DECLARA YA NO EXISTE."},
      {"'CM', VALOR_INT = 20", nullptr, 4099, 2, "EL PROVEEDOR DECLARADO YA NO EXISTE."},
  };
  // Verified once for all cases: a refusal leaves the receipt open and its verification in place.
  verifica(100, {{1001, "2"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    execute(std::string("UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = ") + c.settings +
            " WHERE CONFIGURACION = 'DOCUMENTO_GEN'");
    // Blockers from the previous case are removed so that only this case's blocker is present.
    execute("DELETE FROM DOCTOS_IN WHERE DOCTO_IN_ID = 1");
    execute("DELETE FROM DOCTOS_CM WHERE DOCTO_CM_ID = 1");
    if (c.blocker) execute(c.blocker);
    // The semaphore is taken before the call so the assertion below shows that the refusal itself
    // releases it back to "NO".
    execute(
        "UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = 'SI' WHERE CONFIGURACION = "
        "'CERRAR_DOCTO'");
    // A refusal answers a single row with a null folio and the upper-case reason.
    EXPECT_EQ(genera(generacion(100, c.proveedor, c.condicion, 19, 21, Date::fromYmd(2024, 7, 1))),
              (Docs{{"", c.message}}));
    EXPECT_EQ(estatus(100), "P");
    EXPECT_EQ(text("SELECT VALOR_CHR FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = "
                   "'CERRAR_DOCTO'"),
              "NO");
    // A refused generation consumes no folio: the counter stays at 15 in every case.
    EXPECT_EQ(count("SELECT VALOR_INT FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = 'FOLIO'"),
              15);
  }
}

TEST_F(Recepcion, ASecondApplicationContinuesFromTheUnitsAlreadyPlaced) {
  verifica(100, {{1001, "2"}, {1002, "1"}, {1003, "5"}});
  // The second file's folio is taken: the first file's document is made, then the refusal.
  execute("INSERT INTO DOCTOS_CM (DOCTO_CM_ID, TIPO_DOCTO, FOLIO) VALUES (1, 'R', 'RC0000016')");
  const DataSet p = generacion(100, 4001, 2, 19, 0, Date::fromYmd(2024, 7, 1));
  // The first file's document is answered before the refusal of the second.
  EXPECT_EQ(genera(p), (Docs{{"RC0000015", "Recepción generada"},
                             {"", "EL FOLIO RC0000016 YA EXISTE EN COMPRAS."}}));
  EXPECT_EQ(estatus(100), "P");
  // File 200 keeps the folio of the document made before the refusal.
  EXPECT_EQ(text("SELECT FOLIO_GEN FROM ZEBRIK_RECEPCION_INFO_ARCHIVO WHERE ARCHIVO_ID = 200"),
            "RC0000015");
  // A new upload does not change the consolidated units made at the first application.
  ASSERT_EQ(m.RM_InsertaVerificados({verificados(100, {{1001, "9"}, {1002, "1"}, {1003, "5"}})}),
            100);
  execute("DELETE FROM DOCTOS_CM WHERE DOCTO_CM_ID = 1");
  // The retry gives the second folio number (16) to a new document for the first file and 17 to
  // the second file. The refused 16 was never consumed.
  EXPECT_EQ(genera(p),
            (Docs{{"RC0000016", "Recepción generada"}, {"RC0000017", "Recepción generada"}}));
  EXPECT_EQ(estatus(100), "T");
  // The first file's lines were placed already: its second document has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_CM_DET D JOIN DOCTOS_CM C ON C.DOCTO_CM_ID = "
                  "D.DOCTO_CM_ID WHERE C.FOLIO = 'RC0000016'"),
            0);
  // Article 1001 is placed once, with the 2 of its line, not the 9 of the later upload.
  EXPECT_EQ(text("SELECT SUM(UNIDADES) FROM DOCTOS_CM_DET WHERE ARTICULO_ID = 1001 AND "
                 "DOCTO_CM_ID >= 5000000"),
            "2.00000");
  EXPECT_EQ(text("SELECT SUM(UNIDADES) FROM DOCTOS_CM_DET D JOIN DOCTOS_CM C ON C.DOCTO_CM_ID = "
                 "D.DOCTO_CM_ID WHERE C.FOLIO = 'RC0000017' AND D.ARTICULO_ID = 1003"),
            "5.00000");
  // A closed receipt answers its folios and changes nothing.
  const auto docs = count("SELECT COUNT(*) FROM DOCTOS_CM");
  // A closed receipt answers the folios recorded on its files.
  EXPECT_EQ(genera(p),
            (Docs{{"RC0000016", "Recepción generada"}, {"RC0000017", "Recepción generada"}}));
  // Receipt 101 is already closed, so its single recorded folio and message are returned.
  EXPECT_EQ(genera(generacion(101, 4001, 2, 19, 0, Date::fromYmd(2024, 7, 1))),
            (Docs{{"RC0000014", "Compra generada"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_CM"), docs);
  EXPECT_EQ(count("SELECT VALOR_INT FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = 'FOLIO'"),
            18);
}

// Lines worth more than the twelve decimals of a product leave room for (about 9.2 million):
// every kind applies them, to the cent.
TEST_F(Recepcion, LinesWorthMillionsApplyToTheCentInEveryKind) {
  struct Case {
    const char* settings;  // kind and concept of DOCUMENTO_GEN
    const char* unidades;
    const char* costo;
    const char* total;  // SQL of the stored line total
    const char* expected;
  };
  // Query prefixes for the line and document totals. The caller appends the folio and the closing
  // quote.
  const char* purchase =
      "SELECT D.PRECIO_TOTAL_NETO || '|' || C.IMPORTE_NETO FROM DOCTOS_CM_DET D JOIN DOCTOS_CM C "
      "ON C.DOCTO_CM_ID = D.DOCTO_CM_ID WHERE C.FOLIO = '";
  // For a transfer only the outgoing movement row ('S') is read, so one row comes back per
  // document.
  const char* entry =
      "SELECT D.UNIDADES || '|' || D.COSTO_UNITARIO || '|' || D.COSTO_TOTAL FROM DOCTOS_IN_DET D "
      "JOIN DOCTOS_IN I ON I.DOCTO_IN_ID = D.DOCTO_IN_ID WHERE D.TIPO_MOVTO = "
      "IIF(I.NATURALEZA_CONCEPTO = 'E', 'E', 'S') AND I.FOLIO = '";
  const Case cases[] = {
      {"'CM', 20", "1000", "10000.00", purchase, "10000000.00|10000000.00"},
      {"'RM', 20", "1000.25", "10000.01", purchase, "10002510.00|10002510.00"},
      {"'IN', 40", "1000", "10000.00", entry, "1000.00000|10000.000000|10000000.00"},
      {"'TS', 36", "1000.25", "10000.01", entry, "1000.25000|10000.010000|10002510.00"},
  };
  // Receipts start at 110 and files at id + 100, so each case builds its own receipt and file
  // without clashing with the existing ones.
  std::int64_t id = 110;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::string r = std::to_string(id), a = std::to_string(id + 100);
    execute("INSERT INTO ZEBRIK_RECEPCION (RECEPCION_ID, ESTATUS, MESA_RECEPCION_ID) VALUES (" + r +
            ", 'P', 3)");
    execute(
        "INSERT INTO ZEBRIK_RECEPCION_INFO_ARCHIVO (ARCHIVO_ID, RECEPCION_ID, NOMBRE_ARCHIVO, "
        "FOLIO) VALUES (" +
        a + ", " + r + ", 'grande.xml', 'G-" + r + "')");
    // Article 1013 is bought by the piece.
    execute(
        "INSERT INTO ZEBRIK_RECEPCION_DET (RECEPCION_DET_ID, RECEPCION_ID, ARCHIVO_ID, "
        "ARTICULO_ID, CANTIDAD, COSTO, DSCTO) VALUES (" +
        r + ", " + r + ", " + a + ", 1013, " + c.unidades + ", " + c.costo + ", 0)");
    execute(std::string("UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = ") +
            std::string(c.settings).replace(std::string(c.settings).find(','), 1, ", VALOR_INT =") +
            " WHERE CONFIGURACION = 'DOCUMENTO_GEN'");
    // The verified units equal the line's units, so the whole line is placed.
    verifica(id, {{1013, c.unidades}});
    const Docs docs = genera(generacion(id, 4001, 2, 19, 21, Date::fromYmd(2024, 7, 1)));
    ASSERT_EQ(docs.size(), 1u);
    // On a refusal the message is printed, which explains the empty folio.
    EXPECT_FALSE(docs[0].first.empty()) << docs[0].second;
    EXPECT_EQ(estatus(id), "T");
    EXPECT_EQ(text(c.total + docs[0].first + "'"), c.expected);
    ++id;
  }
}

// An entry stores stock units at the cost of one stock unit: the line's cost is per box.
TEST_F(Recepcion, AnEntryIsValuedPerStockUnitAndKeepsTheConvertedUnits) {
  execute(
      "UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = 'IN', VALOR_INT = 40 WHERE "
      "CONFIGURACION = 'DOCUMENTO_GEN'");
  // Article 1003 is verified as 4 of a line of 5, so only 4 boxes are placed.
  verifica(100, {{1001, "2"}, {1002, "1"}, {1003, "4"}});
  EXPECT_EQ(genera(generacion(100, 4001, 2, 19, 0, Date::fromYmd(2024, 7, 1))),
            (Docs{{"RC0000015", "Entrada generada"}, {"RC0000016", "Entrada generada"}}));
  // Boxes of 12: 2 at 72, 1 at 96, 4 of a line of 5 at 12.
  EXPECT_EQ(text("SELECT LIST(ARTICULO_ID || '=' || UNIDADES || '@' || COSTO_UNITARIO || '/' || "
                 "COSTO_TOTAL, ',') FROM (SELECT * FROM DOCTOS_IN_DET WHERE CONCEPTO_IN_ID = 40 "
                 "ORDER BY ARTICULO_ID)"),
            "1001=24.00000@6.000000/144.00,1002=12.00000@8.000000/96.00,"
            "1003=48.00000@1.000000/48.00");
  // The placed figure is the converted one, so the verified boxes and the placed pieces
  // differ and every article is reported as a difference.
  EXPECT_EQ(text("SELECT LIST(ARTICULO_ID || '=' || UNIDAD_VERIFICADA || '/' || UNIDAD_ASIG_DOC, "
                 "',') FROM (SELECT * FROM ZEBRIK_RM_VERIF_COMP WHERE RECEPCION_ID = 100 "
                 "ORDER BY ARTICULO_ID)"),
            "1001=2.000000/24.000000,1002=1.000000/12.000000,1003=4.000000/48.000000");
  // Read by the generated folio with type "I".
  const auto incide = m.RM_GetDetalleIncide("RC0000015", "I");
  ASSERT_TRUE(incide);
  std::vector<std::string> rows;
  for (const Row& r : incide->front().rows())
    rows.push_back(valueToText(incide->front().value(r, "TIPO_INCIDENCIA")) + "|" +
                   valueToText(incide->front().value(r, "CLAVE_ARTICULO")) + "|" +
                   valueToText(incide->front().value(r, "DOCTO_GENERADO")));
  // Sorted because the incident rows are compared as a set, not in any order.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows,
            (std::vector<std::string>{"204|P1001|Entrada generada", "204|P1002|Entrada generada",
                                      "204|P1003|Entrada generada"}));
}

// A database error inside the application: nothing of it stays, and the closing is free.
TEST_F(Recepcion, AnErpErrorDuringTheApplicationLeavesNothingAndFreesTheClosing) {
  verifica(100, {{1001, "2"}, {1002, "1"}, {1003, "5"}});
  // Registers a failure for APLICA_DOCTO_CM with the message the error line below must contain, so
  // the generation fails partway through.
  execute(
      "INSERT INTO DEVDB_FALLAS (PROCEDIMIENTO, MENSAJE) VALUES ('APLICA_DOCTO_CM', "
      "'Periodo cerrado')");
  // Baseline used to prove that no purchase document survives the failure.
  const auto docs = count("SELECT COUNT(*) FROM DOCTOS_CM");
  clearLines();
  // A database error yields no list at all, unlike a refusal, which returns a message row.
  EXPECT_FALSE(m.RM_GeneraDocumento({generacion(100, 4001, 2, 19, 0, Date::fromYmd(2024, 7, 1))}));
  const auto l = lines();
  // Exactly two lines: the call with its receipt id, then the error with its exception type and
  // message.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "RM_GeneraDocumento\t100");
  EXPECT_TRUE(l[1].starts_with("RM_GeneraDocumento\tError: zb::db::Error\tMensaje: ")) << l[1];
  EXPECT_NE(l[1].find("Periodo cerrado"), std::string::npos) << l[1];
  EXPECT_EQ(text("SELECT VALOR_CHR FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = "
                 "'CERRAR_DOCTO'"),
            "NO");
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_CM"), docs);
  EXPECT_EQ(count("SELECT VALOR_INT FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = 'FOLIO'"),
            15);
  // The consolidated units are rolled back together with the documents.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RM_VERIF_COMP"), 0);
  EXPECT_EQ(estatus(100), "P");
}

TEST_F(Recepcion, TwoHandheldsClosingAtTheSameMomentBothCloseWithFoliosOfTheirOwn) {
  // A second open receipt with one file and one line.
  execute(
      "INSERT INTO ZEBRIK_RECEPCION (RECEPCION_ID, ESTATUS, MESA_RECEPCION_ID) VALUES "
      "(102, 'P', 3)");
  execute(
      "INSERT INTO ZEBRIK_RECEPCION_INFO_ARCHIVO (ARCHIVO_ID, RECEPCION_ID, FOLIO) VALUES "
      "(203, 102, 'C-1')");
  execute(
      "INSERT INTO ZEBRIK_RECEPCION_DET (RECEPCION_DET_ID, RECEPCION_ID, ARCHIVO_ID, "
      "ARTICULO_ID, CANTIDAD, COSTO) VALUES (304, 102, 203, 1005, 4, 20)");
  verifica(100, {{1001, "2"}});
  verifica(102, {{1005, "4"}});
  // Both reach the folio counter while this test holds it, then meet there.
  db::Attachment holder = db_->open();
  db::Transaction hold = holder.begin();
  holder.execute(hold,
                 "UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_INT = VALOR_INT WHERE CONFIGURACION = "
                 "'FOLIO'");
  // One slot per thread, each written only by its own thread; each thread also uses its own
  // TMetodosZB.
  std::optional<DataSetList> results[2];
  auto close = [&](int i, std::int64_t id) {
    TMetodosZB h;
    results[i] = h.RM_GeneraDocumento({generacion(id, 4001, 2, 19, 0, Date::fromYmd(2024, 7, 1))});
  };
  std::thread a(close, 0, 100), b(close, 1, 102);
  // Counts active statements running the application procedure. Two means both threads are waiting
  // on the held row.
  const std::string waiting =
      "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$SQL_TEXT STARTING WITH "
      "'SELECT * FROM ZEBRIK_RM_APLICAR_DOCTO'";
  // The commit waits until both threads are blocked, so they contend for the counter at the same
  // moment rather than one after the other.
  test::waitUntil([&] { return count(waiting) >= 2; }, std::chrono::seconds(30));
  hold.commit();
  a.join();
  b.join();
  std::vector<std::string> folios;
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    for (const Row& row : r->front().rows())
      folios.push_back(valueToText(r->front().value(row, "FOLIO")));
  }
  std::sort(folios.begin(), folios.end());
  // Receipt 100 makes two documents and receipt 102 one, so three distinct folios prove that no
  // folio was handed out twice.
  EXPECT_EQ(folios, (std::vector<std::string>{"RC0000015", "RC0000016", "RC0000017"}));
  EXPECT_EQ(estatus(100), "T");
  EXPECT_EQ(estatus(102), "T");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT FOLIO) FROM DOCTOS_CM WHERE TIPO_DOCTO = 'R'"), 3);
}

// ---- receipts captured on the handheld ----

TEST_F(Recepcion, CaptureWithARepeatedArticleIsClosedAtOnce) {
  // Article 1001 appears twice, so its units must be summed (1 + 2 = 3) before documents are made.
  const DataSet captura =
      capturaManual("fx12", "", "HH-2", {{1001, "1", "72"}, {1002, "1", "96"}, {1001, "2", "72"}});
  // A capture answers the folio of the document it generated.
  EXPECT_EQ(m.RM_SetCreaRecepcion({captura}), "RC0000015");
  // The capture's receipt is the newest one.
  const std::string id = text("SELECT MAX(RECEPCION_ID) FROM ZEBRIK_RECEPCION");
  EXPECT_EQ(estatus(std::stoll(id)), "T");
  // The file keeps the invoice number reformatted as FX0000012, a fixed file name, and the
  // generated folio and kind. The expected row shows the empty order as null.
  EXPECT_EQ(text("SELECT FOLIO || '|' || ORDEN_COMPRA || '|' || NOMBRE_ARCHIVO || '|' || FOLIO_GEN "
                 "|| '|' || TIPO FROM ZEBRIK_RECEPCION_INFO_ARCHIVO WHERE RECEPCION_ID = " +
                 id),
            "FX0000012|null|AppRecepcion|RC0000015|RM");
  // The verification record keeps the raw invoice text and device. Its creation time is at
  // midnight, with status E.
  EXPECT_EQ(text("SELECT FOLIO || '|' || IDDISPOSITIVO || '|' || ESTATUS || '|' || "
                 "CAST(FECHA_HORA_CREACION AS TIME) FROM ZEBRIK_RM_DOCTO WHERE RECEPCION_ID = " +
                 id),
            "fx12|HH-2|E|00:00:00.0000");
  // Both articles are placed in full: the summed 3 of 1001 and the 1 of 1002.
  EXPECT_EQ(text("SELECT LIST(ARTICULO_ID || '=' || UNIDAD_VERIFICADA || '/' || UNIDAD_ASIG_DOC, "
                 "',') FROM (SELECT * FROM ZEBRIK_RM_VERIF_COMP WHERE RECEPCION_ID = " +
                 id + " ORDER BY ARTICULO_ID)"),
            "1001=3.000000/3.000000,1002=1.000000/1.000000");
  EXPECT_EQ(text("SELECT SUM(D.UNIDADES) FROM DOCTOS_CM_DET D JOIN DOCTOS_CM C ON C.DOCTO_CM_ID "
                 "= D.DOCTO_CM_ID WHERE C.FOLIO = 'RC0000015' AND D.ARTICULO_ID = 1001"),
            "3.00000");
  // No purchase order named: no link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_CM_LIGAS"), 0);
  // Logs the terminal, the new receipt id, origin and destination warehouses, and the folios made.
  EXPECT_TRUE(logged("RM_SetCreaRecepcion\t3"));
  EXPECT_TRUE(logged("RM_SetCreaRecepcion\t" + id));
  EXPECT_TRUE(logged("RM_SetCreaRecepcion\tOrigen\t19"));
  EXPECT_TRUE(logged("RM_SetCreaRecepcion\tDestino\t0"));
  EXPECT_TRUE(logged("RM_SetCreaRecepcion\tDocumentos: RC0000015"));
  // Never in the work list.
  const auto lista = m.RM_GetListaRecepciones();
  ASSERT_TRUE(lista);
  EXPECT_EQ(lista->front().rowCount(), 1u);
}

TEST_F(Recepcion, CaptureRefusedOrFailingKeepsItsFinishedCommitGroups) {
  // Blocks the folio the capture would take, so it is refused.
  execute("INSERT INTO DOCTOS_CM (DOCTO_CM_ID, TIPO_DOCTO, FOLIO) VALUES (1, 'R', 'RC0000015')");
  // A refusal answers empty text. The receipt and its consolidated units were committed before the
  // refusal and stay.
  EXPECT_EQ(m.RM_SetCreaRecepcion({capturaManual("A-9", "OC0000001", "HH-2", {{1001, "1", "72"}})}),
            "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RECEPCION WHERE ESTATUS = 'E'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RM_VERIF_COMP"), 1);
  // The documents line is logged with nothing after it.
  EXPECT_TRUE(logged("RM_SetCreaRecepcion\tDocumentos: "));

  // A device id too long for the verification record fails after the lines were committed.
  clearLines();
  const std::string largo(60, 'D');
  // A 60-character device id is too long for the verification record.
  const std::string r =
      m.RM_SetCreaRecepcion({capturaManual("A-9", "", largo, {{1001, "1", "72"}})});
  EXPECT_TRUE(r.starts_with("Error: zb::db::Error\tMensaje: ")) << r;
  const auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_TRUE(l.back().starts_with("RM_SetCreaRecepcion\tError: zb::db::Error\tMensaje: "));
  // The log names step 4 as the failing step, after the lines were committed.
  EXPECT_TRUE(l.back().ends_with(" Paso: 4")) << l.back();
  // The failed capture still leaves its receipt, with one line and no verification record for the
  // long id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RECEPCION WHERE ESTATUS = 'E'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RECEPCION_DET WHERE RECEPCION_ID = (SELECT "
                  "MAX(RECEPCION_ID) FROM ZEBRIK_RECEPCION)"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RM_DOCTO WHERE IDDISPOSITIVO = 'HH-2'"), 1);
  // An empty capture creates nothing.
  EXPECT_TRUE(m.RM_SetCreaRecepcion({capturaManual("A-9", "", "HH-2", {})}).starts_with("Error: "));
  // Still 4: the empty capture adds nothing to the two receipts made above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RECEPCION"), 4);
}

// ---- lookup ----

TEST_F(Recepcion, WorkListLinesCodesAndArticleCodes) {
  const auto lista = m.RM_GetListaRecepciones();
  ASSERT_TRUE(lista);
  const DataSet& l = lista->front();
  ASSERT_EQ(l.rowCount(), 1u);
  EXPECT_EQ(l.name(), "fdVarias");
  EXPECT_EQ(l.value(l.rows()[0], "RECEPCION_ID"), Value{std::int64_t{100}});
  EXPECT_EQ(valueToText(l.value(l.rows()[0], "NOM_ARCHIVOS")), "factura_A1.xml");
  EXPECT_EQ(valueToText(l.value(l.rows()[0], "FOLIO_DOC")), "A-1");
  EXPECT_EQ(valueToText(l.value(l.rows()[0], "ORDEN_COMPRA")), "OC0000001");
  EXPECT_EQ(valueToText(l.value(l.rows()[0], "NOM_PROVEEDOR")), "Distribuidora del Bajío SA");
  EXPECT_TRUE(isNull(l.value(l.rows()[0], "IMAGEN")));
  EXPECT_TRUE(logged("RM_GetListaRecepciones\t1"));

  // Read-only: the lines and no verification record.
  auto det = m.RM_GetDetalleRecepcion(100, "HH-1", "S");
  ASSERT_TRUE(det);
  const DataSet& d = det->front();
  EXPECT_EQ(d.name(), "fdRMGetDoctoDet");
  ASSERT_EQ(d.rowCount(), 3u);
  EXPECT_EQ(valueToText(d.value(d.rows()[0], "FOLIO")), "VARIOS");
  EXPECT_EQ(valueToText(d.value(d.rows()[0], "TERMINAL_CARGA")), "MESA-RM");
  EXPECT_EQ(valueToText(d.value(d.rows()[0], "CLAVE_PRINCIPAL")), "P1001");
  EXPECT_EQ(valueToText(d.value(d.rows()[0], "NUM_ARTICULO")), "8.00000");
  EXPECT_EQ(d.value(d.rows()[0], "NUM_ARCHIVOS"), Value{std::int64_t{2}});
  EXPECT_FALSE(isNull(d.value(d.rows()[0], "IMAGEN_ART")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RM_DOCTO"), 0);
  EXPECT_TRUE(logged("RM_GetDetalleRecepcion\t100"));
  // Any other text opens it for work; a second device does not take it over.
  for (const char* solo : {"s", "N", ""}) {
    ASSERT_TRUE(m.RM_GetDetalleRecepcion(100, "HH-1", solo)) << solo;
    ASSERT_TRUE(m.RM_GetDetalleRecepcion(100, "HH-2", solo)) << solo;
    EXPECT_EQ(text("SELECT IDDISPOSITIVO || ESTATUS || FOLIO FROM ZEBRIK_RM_DOCTO"), "HH-1PVARIOS");
    // The record is removed so each text is tried on a receipt with no holder.
    execute("DELETE FROM ZEBRIK_RM_DOCTO");
  }
  // A device id too long for the record: no list, the error line.
  clearLines();
  // A database error yields no list and ends the log with the error line.
  EXPECT_FALSE(m.RM_GetDetalleRecepcion(100, std::string(60, 'D'), "N"));
  EXPECT_TRUE(lines().back().starts_with("RM_GetDetalleRecepcion\tError: zb::db::Error\tMensaje:"));

  auto claves = m.RM_GetDetalleClave(100);
  ASSERT_TRUE(claves);
  EXPECT_EQ(claves->front().rowCount(), 9u);  // principal, barcode and package code of three
  EXPECT_TRUE(logged("RM_GetDetalleClave:\t100"));
  EXPECT_TRUE(logged("RM_GetDetalleClave:9"));

  // Two articles share the code DOBLE, so looking it up returns both.
  execute(
      "INSERT INTO CLAVES_ARTICULOS (CLAVE_ARTICULO_ID, CLAVE_ARTICULO, ARTICULO_ID, "
      "ROL_CLAVE_ART_ID) VALUES (-1, 'DOBLE', 1002, 20)");
  execute(
      "INSERT INTO CLAVES_ARTICULOS (CLAVE_ARTICULO_ID, CLAVE_ARTICULO, ARTICULO_ID, "
      "ROL_CLAVE_ART_ID) VALUES (-1, 'DOBLE', 1003, 20)");
  struct Case {
    const char* clave;
    std::size_t rows;
  };
  // An unknown code still returns a list with zero rows; the row count is logged either way.
  for (const Case& c : {Case{"P1001", 1}, Case{"NO-EXISTE", 0}, Case{"DOBLE", 2}}) {
    auto a = m.RM_GetClaveArticulo(c.clave);
    ASSERT_TRUE(a) << c.clave;
    EXPECT_EQ(a->front().rowCount(), c.rows) << c.clave;
    EXPECT_TRUE(logged("RM_GetClaveArticulo:" + std::to_string(c.rows)));
  }
  const DataSet a = m.RM_GetClaveArticulo("P1001")->front();
  EXPECT_EQ(valueToText(a.value(a.rows()[0], "COSTO_ULTIMA_COMPRA")), "6.000000");
  EXPECT_EQ(valueToText(a.value(a.rows()[0], "ROLCLAVE")), "Clave principal");
  EXPECT_FALSE(isNull(a.value(a.rows()[0], "IMAGEN_ART")));
}

// ---- verification ----

TEST_F(Recepcion, VerificationStatusCodes) {
  struct Step {
    const char* action;  // "open", "openReadOnly", "cancel" or an Estatus
    std::int64_t receipt;
    std::int32_t code;
  };
  // Traced with receipt 100: no record gives GET 100 and T 500. After opening, GET gives 103. T
  // and X each answer 200, after which GET gives 104 and 105. Lowercase "get" answers 0.
  // Cancelling returns GET to 100. Receipt 101 gives 101, and the unknown 999 gives 501.
  const Step steps[] = {
      {"openReadOnly", 100, -1}, {"GET", 100, 100}, {"GET", 101, 101}, {"GET", 999, 501},
      {"T", 100, 500},           {"open", 100, -1}, {"GET", 100, 103}, {"T", 100, 200},
      {"GET", 100, 104},         {"X", 100, 200},   {"GET", 100, 105}, {"get", 100, 0},
      {"cancel", 100, 0},        {"GET", 100, 100},
  };
  // Receipt 103 with status E answers 102 at the end.
  execute("INSERT INTO ZEBRIK_RECEPCION (RECEPCION_ID, ESTATUS) VALUES (103, 'E')");
  for (const Step& s : steps) {
    const std::string a = s.action;
    const auto id = static_cast<std::int32_t>(s.receipt);
    // Status calls use device HH-9, not the holder HH-1, and still read or set the status.
    if (a == "openReadOnly" || a == "open")
      ASSERT_TRUE(m.RM_GetDetalleRecepcion(id, "HH-1", a == "open" ? "N" : "S"));
    else if (a == "cancel")
      EXPECT_EQ(m.RM_CancelarVerificacion(id, "HH-1"), s.code);
    else
      EXPECT_EQ(m.RM_GetSetEstatusDocto(id, "HH-9", a, "ref " + a), s.code)
          << a << " " << s.receipt;
  }
  EXPECT_EQ(m.RM_GetSetEstatusDocto(103, "HH-9", "GET", ""), 102);
  EXPECT_TRUE(logged("RM_GetSetEstatusDocto\t100\tHH-9"));
  EXPECT_TRUE(logged("RM_CancelarVerificacion\t100\tHH-1"));
  EXPECT_TRUE(logged("RM_CancelarVerificacion\tDispositivo: HH-1\tRecepción: 100"));
}

TEST_F(Recepcion, IncidentsVerifiedUnitsAndCancelling) {
  // Without a verification record nothing is stored.
  EXPECT_EQ(m.RM_SetIncidenciaDocto({incidencias(100, {301, 302})}), 400);
  EXPECT_TRUE(lines().back().starts_with("RM_SetIncidenciaDocto\tError: "));
  ASSERT_TRUE(m.RM_GetDetalleRecepcion(100, "HH-1", "N"));
  EXPECT_EQ(m.RM_SetIncidenciaDocto({incidencias(100, {301, 302})}), 0);
  EXPECT_TRUE(logged("RM_SetIncidenciaDocto\t2"));
  // Incidents are read by the file's folio A-2 with type "A"; types "X" and "C" find none below.
  const auto inc = m.RM_GetDetalleIncide("A-2", "A");
  ASSERT_TRUE(inc);
  const DataSet& ds = inc->front();
  ASSERT_EQ(ds.rowCount(), 2u);
  EXPECT_EQ(ds.value(ds.rows()[1], "TIPO_INCIDENCIA"), Value{std::int64_t{302}});
  EXPECT_EQ(valueToText(ds.value(ds.rows()[0], "DOCTO_GENERADO")), "Folio del archivo");
  EXPECT_EQ(valueToText(ds.value(ds.rows()[0], "IDDISPOSITIVO")), "HH-1");
  const Value enviada = Timestamp{Date::fromYmd(2024, 7, 1), Time::fromHms(9, 30, 0)};
  // The creation time is stored as the handheld sent it.
  EXPECT_EQ(ds.value(ds.rows()[0], "FECHA_HORA_CREACION"), enviada);
  for (const char* tipo : {"X", "C"})
    EXPECT_EQ(m.RM_GetDetalleIncide("A-2", tipo)->front().rowCount(), 0u);

  // A second upload replaces the first; a failing one leaves it as it was.
  ASSERT_EQ(m.RM_InsertaVerificados({verificados(100, {{1001, "1"}, {1001, "1.5"}})}), 100);
  // Replaces the previous upload and logs its row count of 1. Taking the semaphore is checked
  // below.
  ASSERT_EQ(m.RM_InsertaVerificados({verificados(100, {{1002, "4"}})}), 100);
  EXPECT_TRUE(logged("RM_InsertaVerificados\t1"));
  EXPECT_EQ(text("SELECT VALOR_CHR FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = "
                 "'CERRAR_DOCTO'"),
            "SI");
  // The semaphore is released so the failing upload's effect on it can be seen.
  execute(
      "UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = 'NO' WHERE CONFIGURACION = "
      "'CERRAR_DOCTO'");
  DataSet mixta = verificados(100, {{1001, "7"}});
  // A row for an unknown receipt (999) makes the whole upload fail with 500. The earlier units
  // stay and the semaphore is not taken.
  mixta.appendRow(RowState::Inserted).values = {std::int64_t{999}, std::int64_t{1003}, 1.0};
  EXPECT_EQ(m.RM_InsertaVerificados({mixta}), 500);
  EXPECT_EQ(text("SELECT LIST(ARTICULO_ID || '=' || UNIDAD_VERIFICADA) FROM ZEBRIK_RM_VERIFICADOS"),
            "1002=4.000000");
  EXPECT_EQ(text("SELECT VALOR_CHR FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = "
                 "'CERRAR_DOCTO'"),
            "NO");

  // Cancelling takes incidents and units with the record.
  EXPECT_EQ(m.RM_CancelarVerificacion(100, "HH-1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RM_DOCTO_DET"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RM_VERIFICADOS"), 0);
  EXPECT_EQ(m.RM_CancelarVerificacion(100, "HH-1"), 0);
}

TEST_F(Recepcion, ClosingSemaphoreAnswersTheKind) {
  struct Case {
    const char* semaphore;
    const char* kind;
    std::int32_t receipt;
    std::int32_t code;
    const char* line;
  };
  // With the semaphore free, the code names the kind: RM 104, IN 101, CM 103, and 401 for an
  // unknown kind. TR answers with the station's kind, RM for receipt 100, and 400 for a receipt
  // not found. A taken semaphore answers 500 whatever the kind.
  const Case cases[] = {
      {"NO", "RM", 100, 104, "RM_SemaforoCierre\tGenera documento.\tRM"},
      {"NO", "IN", 100, 101, "RM_SemaforoCierre\tGenera documento.\tIN"},
      {"NO", "CM", 100, 103, "RM_SemaforoCierre\tGenera documento.\tCM"},
      {"SI", "RM", 100, 500, "RM_SemaforoCierre\t500\tEl proceso de cierre esta siendo utilizado."},
      {"NO", "TR", 100, 104,
       "RM_SemaforoCierre\tRM\tGenerará documento conforme a la configuración de la estación."},
      {"NO", "TR", 999, 400,
       "RM_SemaforoCierre\t999\tNo se encontro registro del IdRecepcion para el tipo de documento "
       "a generar."},
      {"NO", "XX", 100, 401, "RM_SemaforoCierre\tGenera documento.\tXX"},
  };
  for (const Case& c : cases) {
    execute(std::string("UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = '") + c.semaphore +
            "' WHERE CONFIGURACION = 'CERRAR_DOCTO'");
    execute(std::string("UPDATE ZEBRIK_RECEPCION_CONFIG SET VALOR_CHR = '") + c.kind +
            "' WHERE CONFIGURACION = 'DOCUMENTO_GEN'");
    // Cleared so that each case logs exactly the id line and its answer line.
    clearLines();
    EXPECT_EQ(m.RM_SemaforoCierre(c.receipt), c.code) << c.line;
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "RM_SemaforoCierre\tidRecepcion: " + std::to_string(c.receipt), c.line}));
  }
  // Only read: the semaphore is as it was.
  EXPECT_EQ(text("SELECT VALOR_CHR FROM ZEBRIK_RECEPCION_CONFIG WHERE CONFIGURACION = "
                 "'CERRAR_DOCTO'"),
            "NO");
}

// ---- users and stations ----

TEST_F(Recepcion, FirstLoginSeedsTheAdministratorWhoThenLogsIn) {
  execute("DELETE FROM ZEBRIK_SRVAPP_USUARIOS");
  // The digest in the settings is the password the seeded administrator is checked against.
  const std::string digest = currentSettings().PassSYSDBA;
  // An unknown user seeds SYSDBA and is answered by an empty set with a single column.
  auto login = m.RM_Autenticacion("ana", "x");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->front().rowCount(), 0u);
  EXPECT_EQ(login->front().columns().size(), 1u);
  EXPECT_TRUE(logged("RM_Autenticacion\tSe creo usuario SYSDBA"));
  EXPECT_TRUE(logged("RM_Autenticacion\tUsuario: ana\tPermisos: 0"));
  login = m.RM_Autenticacion("SYSDBA", digest);
  ASSERT_TRUE(login);
  // The administrator's answer holds 12 permission rows, starting with PERMISO_ID.
  EXPECT_EQ(login->front().rowCount(), 12u);
  EXPECT_EQ(login->front().columns()[0].name, "PERMISO_ID");
  // The password is never logged.
  for (const std::string& l : lines()) EXPECT_EQ(l.find(digest), std::string::npos) << l;
  // Exact texts only.
  EXPECT_EQ(m.RM_Autenticacion("SYSDBA", digest + " ")->front().rowCount(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS"), 1);
}

// A failed login makes sure a receiving administrator exists, once: failing again adds no
// permission to anyone.
TEST_F(Recepcion, FailedLoginsLeaveTheAdministratorsPermissionsOnce) {
  execute("DELETE FROM ZEBRIK_SRVAPP_USUARIOS");
  // User ana holds only permission 807915, which is not one of the receiving permissions, so her
  // login fails.
  execute("INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (10, 'ana', 'p')");
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) VALUES "
      "(-1, 10, 807915)");
  const std::string permisos =
      "SELECT LIST(R, ',') FROM (SELECT U.USUARIO || ':' || P.PERMISO_ID AS R FROM "
      "ZEBRIK_SRVAPP_PERMISOS P JOIN ZEBRIK_SRVAPP_USUARIOS U ON U.USUARIO_ID = P.USUARIO_ID "
      "ORDER BY P.USUARIO_ID, P.PERMISO_ID)";
  std::string expected = "ana:807915";
  // The administrator's permissions are 1100 through 1111, twelve in all.
  for (int p = 1100; p <= 1111; ++p) expected += ",SYSDBA:" + std::to_string(p);
  // The second failed attempt must leave exactly the same permissions as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto login = m.RM_Autenticacion("ana", "p");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->front().rowCount(), 0u);
    EXPECT_EQ(text(permisos), expected);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS"), 2);
}

TEST_F(Recepcion, UsersAreListedOnceAndRemovedByTheirReceivingPermissions) {
  execute("DELETE FROM ZEBRIK_SRVAPP_USUARIOS");
  // No receiving user: the administrator is made one.
  auto usuarios = m.RM_Usuarios();
  ASSERT_TRUE(usuarios);
  ASSERT_EQ(usuarios->front().rowCount(), 1u);
  EXPECT_TRUE(logged("RM_Usuarios\tSe creo usuario SYSDBA"));
  EXPECT_TRUE(logged("RM_Usuarios\tSe cargaron permisos para RM a usuario SYSDBA"));
  execute("INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (10, 'ana', 'p')");
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (11, 'beto', 'p')");
  // ana gets 1100, 1150 and 807915, and beto gets 1101.
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) "
      "SELECT -1, 10, 1100 FROM RDB$DATABASE UNION ALL SELECT -1, 10, 1150 FROM RDB$DATABASE "
      "UNION ALL SELECT -1, 10, 807915 FROM RDB$DATABASE UNION ALL "
      "SELECT -1, 11, 1101 FROM RDB$DATABASE");
  // otro holds only 807915, so it is neither listed nor able to log in.
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (12, 'otro', 'p')");
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) VALUES "
      "(-1, 12, 807915)");
  usuarios = m.RM_Usuarios();
  ASSERT_TRUE(usuarios);
  const DataSet& u = usuarios->front();
  std::vector<std::string> names;
  for (const Row& r : u.rows()) names.push_back(valueToText(u.value(r, "USUARIO")));
  EXPECT_EQ(names, (std::vector<std::string>{"SYSDBA", "ana", "beto"}));
  EXPECT_EQ(u.columns().size(), 3u);
  // Another application's user does not log in here.
  EXPECT_EQ(m.RM_Autenticacion("otro", "p")->front().rowCount(), 0u);
  // ana logs in with two permission rows.
  EXPECT_EQ(m.RM_Autenticacion("ana", "p")->front().rowCount(), 2u);

  // Answers 101: ana keeps one permission row and her user, while beto below is removed entirely
  // (100).
  EXPECT_EQ(m.RM_EliminaUsuario(10), 101);  // still a general user
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = 10"), 1);
  EXPECT_EQ(m.RM_EliminaUsuario(11), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO_ID = 11"), 0);
  EXPECT_TRUE(logged("RM_EliminaUsuario\t11"));
  // Answers 0 and leaves otro's one permission in place.
  EXPECT_EQ(m.RM_EliminaPermisos(12), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = 12"), 1);
  // Failures are answered as failures.
  execute("DROP TABLE ZEBRIK_SRVAPP_PERMISOS");
  EXPECT_EQ(m.RM_EliminaPermisos(12), 500);
  EXPECT_TRUE(lines().back().starts_with("RM_EliminaPermisos\tError: zb::db::Error\tMensaje: "));
  EXPECT_EQ(m.RM_EliminaUsuario(12), 500);
  EXPECT_FALSE(m.RM_Usuarios());
}

TEST_F(Recepcion, StationsWithTheirConcepts) {
  const auto t = m.RM_Terminales();
  ASSERT_TRUE(t);
  const DataSet& ds = t->front();
  std::vector<std::string> rows;
  for (const Row& r : ds.rows())
    rows.push_back(
        valueToText(ds.value(r, "NOMBRE")) + "|" + valueToText(ds.value(r, "DOCUMENTO_GEN")) + "|" +
        valueToText(ds.value(r, "CONCEPTO")) + "|" + valueToText(ds.value(r, "CONCEPTO_IN_ID")) +
        "|" + valueToText(ds.value(r, "SERIE")) + "|" + valueToText(ds.value(r, "CONSECUTIVO")));
  // Stations without an entry concept show empty text for CONCEPTO and CONCEPTO_IN_ID, and each
  // series starts at 1.
  EXPECT_EQ(rows, (std::vector<std::string>{"MESA-CM|CM|||CM|1",
                                            "MESA-IN|IN|Entrada por recepción|40|EN|1",
                                            "MESA-RM|RM|||RM|1", "MESA-TS|TS|Traspaso|36|TS|1"}));
  EXPECT_TRUE(logged("RM_Terminales"));
}

}  // namespace
}  // namespace zb
