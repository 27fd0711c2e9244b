// Inventory counting against the stand-in ERP database: the family's schema, count sessions,
// uploads to the count tables and to direct physical inventories, locations and stock
// (expected values from devdb/SEED.md).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "srvmovil/metodos/metodos_zb.h"
#include "tests/srvmovil/metodos/inventario_datos.h"
#include "tests/support/erp_fixture.h"

namespace zb {
namespace {

using test::ErpFixture;
using namespace test::inventario;

// Each test starts from a database with the inventory schema installed and an empty log. It calls
// methods through the one session m kept for the whole test.
class Inventario : public ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    // A fresh database must install the schema and answer 101. Any other answer stops the test
    // before it runs against an incomplete schema.
    ASSERT_EQ(TMetodosZB().IN_ValidarMetadatos(), 101);
    clearLines();
  }
  // True only when a whole log line matches exactly, anywhere in the log.
  bool logged(const std::string& line) {
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // A null result reads as the empty string, which the cases below use to expect null.
  std::string text(const std::string& sql) { return valueToText(scalar(sql)); }
  std::int64_t folioCounter(int branch) {
    return count(
        "SELECT CONSECUTIVO FROM FOLIOS_VENTAS WHERE SISTEMA = 'IN' AND "
        "TIPO_DOCTO = 'I' AND SUCURSAL_ID = " +
        std::to_string(branch));
  }
  TMetodosZB m;
};

// ---- schema ----

TEST_F(ErpFixture, InventorySchemaInstallsOnceWithItsGrantsAndVersion) {
  // Uses the bare fixture, because Inventario's SetUp would already have installed the schema and
  // taken the 101 answer.
  EXPECT_EQ(TMetodosZB().IN_ValidarMetadatos(), 101);
  EXPECT_EQ(TMetodosZB().IN_ValidarMetadatos(), 100);
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "IN_ValidarMetadatos\tMetadatos cargados"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "IN_ValidarMetadatos\tValidado."), l.end());
  // The version row of the family's configuration table must hold 3.
  EXPECT_EQ(count("SELECT VALOR_INT FROM ZEBRIK_RAPICONT_CONFIG WHERE CONFIGURACION = 'VERSION'"),
            3);
  // Every statement of both scripts ran: the objects exist and the ERP user can write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING "
                  "'ZEBRIK_RAPICONT' AND RDB$RELATION_NAME <> 'ZEBRIK_RAPICONT_DIFERENCIAS'"),
            7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING "
                  "'ZEBRIK_RAPICONT'"),
            7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$RELATION_NAME = "
                  "'ZEBRIK_RAPICONT_LISTADO' AND RDB$USER = 'USUARIO_MICROSIP'"),
            1);
  // Rows whose user is the listing procedure are the rights the procedure itself holds on other
  // objects; there must be exactly ten.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = "
                  "'ZEBRIK_RAPICONT_LISTADO'"),
            10);
}

// The tables share one generator whose first key is 2. The EXT row takes 2, the count row takes 3,
// and each table in the loop then takes one of 4 to 7.
TEST_F(Inventario, GeneratorStartsAtTwoAndSharedKeysComeFromTriggers) {
  execute("INSERT INTO ZEBRIK_RAPICONT_EXT (RAPCNT_EXT_ID, ZEBRIK_RAPCNT_ID) VALUES (-1, 1)");
  EXPECT_EQ(count("SELECT RAPCNT_EXT_ID FROM ZEBRIK_RAPICONT_EXT"), 2);
  execute("INSERT INTO ZEBRIK_RAPICONT (ZEBRIK_RAPCNT_ID, ESTATUS) VALUES (-1, 'c')");
  EXPECT_EQ(count("SELECT ZEBRIK_RAPCNT_ID FROM ZEBRIK_RAPICONT"), 3);
  const char* tables[][2] = {{"ZEBRIK_RAPICONT_DET", "ZEBRIK_RAPCNT_ID_DET"},
                             {"ZEBRIK_RAPICONT_DISCRETO", "ZB_DISCRETO_ID"},
                             {"ZEBRIK_RAPICONT_APP", "DISPOSITIVO_ID"},
                             {"ZEBRIK_RAPICONT_NO_EXISTE", "NO_EXISTE_ID"}};
  // A -1 key is numbered by the table's trigger, while an explicit key such as 777 is kept as
  // given. The range 4..9 checks that the generated key came from the shared sequence.
  for (auto [table, key] : tables) {
    SCOPED_TRACE(table);
    execute(std::string("INSERT INTO ") + table + " (" + key + ") VALUES (-1)");
    execute(std::string("INSERT INTO ") + table + " (" + key + ") VALUES (777)");
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + key + " > 3 AND " +
                    key + " < 10"),
              1);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + key + " = 777"), 1);
  }
}

// Deleting a count removes its ZEBRIK_RAPICONT_DET lines but leaves the scans and serial rows that
// name the same count.
TEST_F(Inventario, DeletingACountTakesItsLinesOnly) {
  execute("INSERT INTO ZEBRIK_RAPICONT (ZEBRIK_RAPCNT_ID, ESTATUS) VALUES (50, 'c')");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_DET (ZEBRIK_RAPCNT_ID_DET, ZEBRIK_RAPCNT_ID, ARTICULO_ID) "
      "VALUES (-1, 50, 1001)");
  execute("INSERT INTO ZEBRIK_RAPICONT_EXT (RAPCNT_EXT_ID, ZEBRIK_RAPCNT_ID) VALUES (-1, 50)");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_DISCRETO (ZB_DISCRETO_ID, ZEBRIK_RAPCNT_ID) VALUES (-1, 50)");
  execute("DELETE FROM ZEBRIK_RAPICONT WHERE ZEBRIK_RAPCNT_ID = 50");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_DET"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_DISCRETO"), 1);
}

TEST_F(Inventario, ListingProcedureComputesDifferencesStockAndCapturedNumbers) {
  execute(
      "INSERT INTO ZEBRIK_RAPICONT (ZEBRIK_RAPCNT_ID, USUARIO, INVENTARIAR_POR, ELEMENTO_ID, "
      "ALMACEN_ID, FECHA, HORA, ESTATUS) VALUES (60, 'ANA', 'C', 1, 19, '2024-01-01', "
      "'00:00', 'c')");
  struct Line {
    int det, article;
    const char* c1;
    const char* c2;
    const char* differences;
    const char* captured;  // "" for null
  };
  // The difference is the gap between the two counts whichever is larger: 3 and 5 give 2, and so
  // do 5 and 3. The serial article 1029 reports what the two serial rows below capture, and the
  // lot article 1030 with no lots reports null.
  const Line cases[] = {{601, 1001, "3", "5", "2.0000", "0.00000"},
                        {602, 1002, "5", "3", "2.0000", "0.00000"},
                        {603, 1029, "1", "0", "1.0000", "2.00000"},  // serial: count of rows
                        {604, 1030, "0", "0", "0.0000", ""}};        // lot without lots: null
  for (const Line& c : cases)
    execute(
        "INSERT INTO ZEBRIK_RAPICONT_DET (ZEBRIK_RAPCNT_ID_DET, ZEBRIK_RAPCNT_ID, ARTICULO_ID, "
        "CONTEO_1, CONTEO_2) VALUES (" +
        std::to_string(c.det) + ", 60, " + std::to_string(c.article) + ", " + c.c1 + ", " + c.c2 +
        ")");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_DISCRETO (ZB_DISCRETO_ID, ZEBRIK_RAPCNT_ID_DET, CANTIDAD) "
      "VALUES (-1, 603, 1)");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_DISCRETO (ZB_DISCRETO_ID, ZEBRIK_RAPCNT_ID_DET, CANTIDAD) "
      "VALUES (-1, 603, 1)");
  for (const Line& c : cases) {
    SCOPED_TRACE(c.det);
    const std::string where =
        " FROM ZEBRIK_RAPICONT_LISTADO(60, CURRENT_DATE, 'S', 'S', "
        "CURRENT_TIMESTAMP) WHERE ZEBRIK_RAPCNT_ID_DET = " +
        std::to_string(c.det);
    EXPECT_EQ(text("SELECT DIFERENCIA_CONTEOS" + where), c.differences);
    EXPECT_EQ(text("SELECT DISCRETOS_CAPTURADOS" + where), c.captured);
    EXPECT_EQ(text("SELECT ELEMENTO" + where), "Marca");
    EXPECT_EQ(text("SELECT USUARIO_INV" + where), "ANA");
  }
  // Stock of 1001 in warehouse 19 today is 110; the second count is 5.
  EXPECT_EQ(text("SELECT EXISTENCIA || '/' || CONTEO2_VS_EXISTENCIA || '/' || CLAVE_ARTICULO || "
                 "'/' || LOCALIZACION_ART FROM ZEBRIK_RAPICONT_LISTADO(60, CURRENT_DATE, 'S', "
                 "'N', NULL) WHERE ARTICULO_ID = 1001"),
            "110.0000/105.0000/P1001/A-01-01");
  // Count 61 has no header row, so the listing returns nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_LISTADO(61, CURRENT_DATE, 'S', 'S', "
                  "CURRENT_TIMESTAMP)"),
            0);
}

// ---- count sessions ----

TEST_F(Inventario, NewCountsTakeTheFirstRowsWarehouseOrTheGeneralOne) {
  struct Case {
    const char* name;
    std::vector<std::vector<Value>> rows;  // ALMACEN_ID, USUARIO, INVENTARIAR_POR
    std::int64_t counts;
    std::int64_t warehouse;
    bool warning;
    std::size_t returned;
  };
  // A warehouse of 0 or null is replaced by 19, with a warning. With two rows, both counts take
  // the first row's warehouse 21, while the returned row carries the last row's user. No rows
  // create nothing and return an empty set.
  const Case cases[] = {
      {"warehouse 20", {{std::int64_t{20}, "ANA", "T"}}, 1, 20, false, 1},
      {"warehouse 0", {{std::int64_t{0}, "ANA", "T"}}, 1, 19, true, 1},
      {"empty warehouse", {{Value{}, "ANA", "T"}}, 1, 19, true, 1},
      {"two rows",
       {{std::int64_t{21}, "ANA", "L"}, {std::int64_t{20}, "LUIS", "T"}},
       2,
       21,
       false,
       1},
      {"no rows", {}, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the count table for each case keeps the number of counts and the highest id
    // specific to that case.
    execute("DELETE FROM ZEBRIK_RAPICONT");
    clearLines();
    std::optional<DataSetList> r = m.CrearConteoNuevo({nuevoConteo(c.rows)});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().name(), "fdVarias");
    EXPECT_EQ(r->front().rowCount(), c.returned);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT"), c.counts);
    EXPECT_EQ(logged("CreaConteoNuevo\tALMACEN INVALIDO, SE ASIGNA AL GENERAL"), c.warning);
    // With no rows the method logs id 0, and the remaining checks would have no row to read.
    if (c.counts == 0) {
      EXPECT_TRUE(logged("CreaConteoNuevo\tIdInventario:0"));
      continue;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT WHERE ESTATUS = 'c' AND FECHA = "
                    "CURRENT_DATE AND HORA IS NOT NULL AND ALMACEN_ID = " +
                    std::to_string(c.warehouse)),
              c.counts);
    // The row returned is the last count created.
    const DataSet& row = r->front();
    const std::int64_t last = count("SELECT MAX(ZEBRIK_RAPCNT_ID) FROM ZEBRIK_RAPICONT");
    EXPECT_EQ(std::get<std::int64_t>(row.value(row.rows()[0], "ZEBRIK_RAPCNT_ID")), last);
    EXPECT_EQ(valueToText(row.value(row.rows()[0], "USUARIO")), valueToText(c.rows.back()[1]));
  }
}

TEST_F(Inventario, NewCountWithoutARequiredFieldAnswersNullAndCreatesNothing) {
  // Drops the ZEBRIK_RAPCNT_ID column and its value from each row, which the method refuses. An
  // empty list is refused the same way, and neither call leaves a count behind.
  DataSet in = nuevoConteo({{std::int64_t{20}, "ANA", "T"}});
  in.columns().pop_back();  // ZEBRIK_RAPCNT_ID
  for (Row& r : in.rows()) r.values.pop_back();
  EXPECT_FALSE(m.CrearConteoNuevo({in}).has_value());
  EXPECT_FALSE(m.CrearConteoNuevo({}).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT"), 0);
  const auto l = lines();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) {
    return s.starts_with("CreaConteoNuevo\tError:");
  }));
}

TEST_F(Inventario, CountListShowsOpenCountsWithTheirScopeTexts) {
  execute(
      "INSERT INTO ZEBRIK_RAPICONT (ZEBRIK_RAPCNT_ID, USUARIO, INVENTARIAR_POR, ELEMENTO_ID, "
      "LOCALIZACION, ALMACEN_ID, FECHA, HORA, ESTATUS) VALUES "
      "(71, 'A', 'T', NULL, NULL, 19, '2024-01-02', '10:00', 'c')");
  // Inserts without a column list follow the order the first insert names: id, user, scope,
  // element, location, warehouse, date, time, status.
  execute(
      "INSERT INTO ZEBRIK_RAPICONT VALUES (72, 'B', 'L', 2, NULL, 20, '2024-01-01', '09:00', 'c')");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT VALUES (73, 'C', 'V', 2, NULL, 21, '2024-01-01', '08:00', 'c')");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT VALUES (74, 'D', 'U', NULL, 'PASILLO 3', 19, NULL, NULL, 'c')");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT VALUES (75, 'E', 'C', 1, NULL, 19, '2024-01-01', '07:00', 'C')");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT VALUES (76, 'F', 'X', 1, NULL, 99, '2024-01-03', '07:00', 'c')");
  // The count created through the method has today's date and scope "L" with no element, so it
  // sorts last and its line text is empty.
  m.CrearConteoNuevo({nuevoConteo({{std::int64_t{20}, "G", "L"}})});

  const DataSetList r = m.GetConteos();
  ASSERT_EQ(r.size(), 1u);
  const DataSet& ds = r.front();
  EXPECT_EQ(ds.name(), "fdVarias");
  std::vector<std::string> names;
  for (const Column& c : ds.columns()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"USUARIO", "INV_POR", "LIN_LOC", "ALMACEN", "FECHA",
                                             "HORA", "ZEBRIK_RAPCNT_ID"}));
  struct Expected {
    const char* user;
    const char* por;
    const char* linLoc;
    const char* almacen;
  };
  // Null dates first, then by date and time; the upper-case "C" is not listed.
  const Expected expected[] = {{"D", "LOCALIZACION", "PASILLO 3      ", "Almacén General"},
                               {"C", "VALOR CLASIF", "Premium", "Almacén Norte"},
                               {"B", "LINEA", "Bebidas", "Bodega Matriz"},
                               {"A", "TODOS", "TODOS", "Almacén General"},
                               {"F", "", "", ""},
                               {"G", "LINEA", "", "Bodega Matriz"}};
  // The location text comes back padded to 15 characters. Scopes L, V and U are named by the
  // element's line, the classification value and the location.
  ASSERT_EQ(ds.rowCount(), std::size(expected));
  for (std::size_t i = 0; i < ds.rowCount(); ++i) {
    SCOPED_TRACE(i);
    const Row& row = ds.rows()[i];
    EXPECT_EQ(valueToText(ds.value(row, "USUARIO")), expected[i].user);
    EXPECT_EQ(valueToText(ds.value(row, "INV_POR")), expected[i].por);
    EXPECT_EQ(valueToText(ds.value(row, "LIN_LOC")), expected[i].linLoc);
    EXPECT_EQ(valueToText(ds.value(row, "ALMACEN")), expected[i].almacen);
  }
  // Six rows are listed out of the seven in the table; the row with the upper-case status is left
  // out.
  EXPECT_TRUE(logged("GetConteos:6"));
}

TEST_F(Inventario, ArticleListFollowsTheLatestDifferenceProcess) {
  execute(
      "INSERT INTO ZEBRIK_RAPICONT (ZEBRIK_RAPCNT_ID, ALMACEN_ID, ESTATUS) VALUES (80, 19, 'c')");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_DET (ZEBRIK_RAPCNT_ID_DET, ZEBRIK_RAPCNT_ID, ARTICULO_ID) "
      "VALUES (-1, 80, 1001)");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_DET (ZEBRIK_RAPCNT_ID_DET, ZEBRIK_RAPCNT_ID, ARTICULO_ID) "
      "VALUES (-1, 80, 1003)");
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_DET (ZEBRIK_RAPCNT_ID_DET, ZEBRIK_RAPCNT_ID, ARTICULO_ID) "
      "VALUES (-1, 80, 999)");  // no such article: no stock row

  auto stock = [&](const DataSet& ds) {
    std::map<std::int64_t, std::string> out;
    for (const Row& r : ds.rows())
      out[std::get<std::int64_t>(ds.value(r, "ARTICULO_ID"))] =
          valueToText(ds.value(r, "EXISTENCIA"));
    return out;
  };
  EXPECT_EQ(
      stock(m.GetDetalleConteos(80).front()),
      (std::map<std::int64_t, std::string>{{999, ""}, {1001, "110.00000"}, {1003, "15.00000"}}));
  EXPECT_TRUE(logged("GetDetalleConteos\tRespuesta:3"));

  // Of count 80's rows, only those with the highest second value, 2, are sent: articles 1002 and
  // 1003, with 7 and 8 as EXISTENCIA. The 1001 row with value 1 and the row of count 81 are
  // ignored. 1002 appears even though the count has no line for it.
  execute("INSERT INTO ZEBRIK_RAPICONT_DIFERENCIAS VALUES (80, 1, 1001, 4)");
  execute("INSERT INTO ZEBRIK_RAPICONT_DIFERENCIAS VALUES (80, 2, 1002, 7)");
  execute("INSERT INTO ZEBRIK_RAPICONT_DIFERENCIAS VALUES (80, 2, 1003, 8)");
  execute("INSERT INTO ZEBRIK_RAPICONT_DIFERENCIAS VALUES (81, 3, 1003, 9)");
  clearLines();
  EXPECT_EQ(stock(m.GetDetalleConteos(80).front()),
            (std::map<std::int64_t, std::string>{{1002, "7.00000"}, {1003, "8.00000"}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "GetDetalleConteos\tIdInventario:80",
                         "GetDetalleConteos\tIdInventario:80\tSe envía conteo de diferencia",
                         "GetDetalleConteos\tRespuesta:2"}));
  // A count with neither lines nor difference rows returns an empty set.
  EXPECT_EQ(m.GetDetalleConteos(82).front().rowCount(), 0u);
}

TEST_F(Inventario, ArticleListFailsWithoutTheDesktopApplicationsDifferenceTable) {
  devdb::Options options;
  options.withInvDiff = false;
  // Replaces the fixture's database with one built without the difference table. The settings are
  // then pointed at it, so new sessions open it.
  db_.emplace(test::erpDatabase(options));
  const std::filesystem::path p = db_->path();
  configure({{"Carpeta", p.parent_path().string() + "/"}, {"BaseDatos", p.stem().string()}});
  ASSERT_EQ(TMetodosZB().IN_ValidarMetadatos(), 101);
  clearLines();
  // The query fails with a db::Error thrown to the caller, before any log line is written.
  EXPECT_THROW(m.GetDetalleConteos(80), db::Error);
  m.endCall();
  EXPECT_TRUE(lines().empty());
}

TEST_F(Inventario, DeviceSettingsAndDeletionOfEarlierScans) {
  execute(
      "INSERT INTO ZEBRIK_RAPICONT_APP (DISPOSITIVO_ID, ID_DISPOSITIVO, PASS, SINC_CONTEO, "
      "ALMACE_PRED_ID) VALUES (-1, 'AA:BB:CC:DD:EE:FF', '1234', TRUE, 20)");
  DataSet app = m.ConfigAppInventarios("AA:BB:CC:DD:EE:FF").front();
  ASSERT_EQ(app.rowCount(), 1u);
  // The device row's set has 22 columns, with the default warehouse last.
  EXPECT_EQ(app.columns().size(), 22u);
  EXPECT_EQ(app.columns().back().name, "ALMACE_PRED_ID");
  EXPECT_EQ(valueToText(app.value(app.rows()[0], "PASS")), "1234");
  // The device id lookup is case-sensitive: the lower-case address finds no row, though the
  // request is still logged.
  EXPECT_EQ(m.ConfigAppInventarios("aa:bb:cc:dd:ee:ff").front().rowCount(), 0u);
  EXPECT_TRUE(logged("ConfigAppInventarios\tID_Dispositivo: aa:bb:cc:dd:ee:ff"));

  ASSERT_EQ(m.InsertaConteo({escaneos(5, 90)}), 100);
  ASSERT_EQ(m.InsertaConteo({escaneos(3, 91)}), 100);
  // Deleting count 90's scans leaves count 91's. Deleting again on an already empty count still
  // logs the call.
  m.BorrarConteoPrevio(90);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT WHERE ZEBRIK_RAPCNT_ID = 90"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT WHERE ZEBRIK_RAPCNT_ID = 91"), 3);
  m.BorrarConteoPrevio(90);
  EXPECT_TRUE(logged("BorrarConteoPrevio:90"));
}

// ---- uploads to the count tables ----

TEST_F(Inventario, ScansOfEveryBlockSizeAreStoredWithServerIds) {
  // The sizes cover none, one, 64 against 65, and 200. Each upload must answer 100 and store
  // exactly n rows.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
    SCOPED_TRACE(n);
    execute("DELETE FROM ZEBRIK_RAPICONT_EXT");
    clearLines();
    EXPECT_EQ(m.InsertaConteo({escaneos(n, 100)}), 100);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT WHERE ZEBRIK_RAPCNT_ID = 100"),
              static_cast<std::int64_t>(n));
    // The device's number is kept apart from the server's id, row for row.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT RAPCNT_EXT_ID) FROM ZEBRIK_RAPICONT_EXT WHERE "
                    "RAPCNT_EXT_ID > 1 AND RAPCNT_EXT_ID_DISP = 1000 + ARTICULO_ID - 1001 AND "
                    "CLAVE_ARTICULO = 'P' || ARTICULO_ID AND UNIDAD = 1.5 AND USUARIO = 'ANA' "
                    "AND FECHA = '2024-07-01' AND HORA = '13:45:00' AND CONTEO = '1' AND "
                    "DISPOSITIVO = 'AA:BB'"),
              static_cast<std::int64_t>(n));
    EXPECT_TRUE(logged("InsertaConteo\tTermina"));
    if (n) {
      // Each stored row is logged; an empty upload logs only the closing line.
      EXPECT_TRUE(logged("InsertaConteo, Clave:P1001, Unidades:1.5"));
    }
  }
}

TEST_F(Inventario, AFailedUploadLeavesNoScanAndAnswers400Or0) {
  DataSet in = escaneos(100, 110);
  // Row 80 of 100 fails; the call answers 400 with none of the 100 rows stored.
  in.rows()[80].values[in.columnIndex("CONTEO")] = std::string("XYZ");  // too long for CHAR(1)
  EXPECT_EQ(m.InsertaConteo({in}), 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT"), 0);
  // Nothing held open: a second device writes the same count at once.
  TMetodosZB other;
  // A new session can write the same count right away, so no lock or transaction from the failed
  // upload remains.
  EXPECT_EQ(other.InsertaConteo({escaneos(2, 110)}), 100);

  // These three failures answer 0, not the 400 of a failed write.
  EXPECT_EQ(m.InsertaConteo({}), 0);  // unreadable input
  configure({{"BaseDatos", "no_existe"}});
  EXPECT_EQ(m.InsertaConteo({escaneos(1, 110)}), 0);  // no connection
  EXPECT_TRUE(logged("Error de Conexion BD,no_existe"));
  // Restores the settings to the test database, so the next call connects and fails only on the
  // renamed column.
  configure({{"BaseDatos", db_->path().stem().string()}});
  DataSet noId = escaneos(1, 110);
  noId.columns()[0].name = "OTRO";
  EXPECT_EQ(m.InsertaConteo({noId}), 0);
  const auto l = lines();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) {
    return s.starts_with("InsertaConteo\tError:");
  }));
}

// An upload that fails at a row logs the lines of the rows stored before it, then the error;
// never a line of a row that was not stored (rows go to the database in blocks).
TEST_F(Inventario, AFailedUploadLogsTheStoredRowsOnly) {
  DataSet scans = escaneos(100, 110);
  scans.rows()[80].values[scans.columnIndex("CONTEO")] = std::string("XYZ");
  EXPECT_EQ(m.InsertaConteo({scans}), 400);
  std::vector<std::string> l = lines();
  // 80 row lines for rows 0 to 79, then the error: 81 lines in all.
  ASSERT_EQ(l.size(), 81u);
  for (std::size_t i = 0; i < 80; ++i)
    EXPECT_EQ(l[i], "InsertaConteo, Clave:P" + std::to_string(1001 + i) + ", Unidades:1.5");
  EXPECT_TRUE(l[80].starts_with("InsertaConteo\tError:")) << l[80];

  clearLines();
  std::vector<Discreto> rows;
  // 70 serials with row 66 unfit give the header line, 66 row lines and the error, 68 lines in
  // all, and no serial is stored.
  for (int i = 0; i < 70; ++i) rows.push_back({120, 1029, "SER-" + std::to_string(i), "S", "1"});
  rows[66].tipo = "XY";  // TIPO holds one character
  EXPECT_EQ(m.InsertaDiscretos({discretos(rows)}), 400);
  l = lines();
  ASSERT_EQ(l.size(), 68u);
  EXPECT_EQ(l[0], "InsertaDiscretos\tInserta discretos en Zebrik Inventarios\t70");
  for (std::size_t i = 0; i < 66; ++i)
    EXPECT_EQ(l[1 + i], "InsertaDiscretos\tCLAVE:SER-" + std::to_string(i) + "\tTIPO:S");
  EXPECT_TRUE(l[67].starts_with("InsertaDiscretos\tError:")) << l[67];
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_DISCRETO"), 0);

  // A direct inventory logs each row before its document line is written: the lines of the
  // rows up to the first one whose line fails, then the error.
  clearLines();
  DataSet direct = escaneos(0, 0);
  agregaEscaneo(direct, kDirecto, 19, 1001, "P1001", "1");
  agregaEscaneo(direct, kDirecto, 19, 1002, std::string(60, 'C'), "1");  // longer than the column
  agregaEscaneo(direct, kDirecto, 19, 1003, "P1003", "1");
  EXPECT_EQ(m.InsertaConteo({direct}), 400);
  l = lines();
  // Four opening lines of the direct inventory come first. Then come the lines of the first two
  // rows, the second logged before its too-long code fails, and then the error. The third row is
  // never logged.
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[4], "InsertaConteo\tInserta Artículo\tClave:P1001\tUnidades:1");
  EXPECT_EQ(l[5],
            "InsertaConteo\tInserta Artículo\tClave:" + std::string(60, 'C') + "\tUnidades:1");
  EXPECT_TRUE(l[6].starts_with("InsertaConteo\tError:")) << l[6];
  // No DOCTOS_INVFIS header remains after the failure.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_INVFIS"), 0);
}

// A customer database with wider article codes and units to six decimals: uploads write
// both as sent, neither refused nor rounded.
TEST_F(Inventario, UploadsWriteWiderCodesAndFinerUnitsAsSent) {
  devdb::Options wide;
  wide.wideCodes = true;
  db_.emplace(test::erpDatabase(wide));
  const std::filesystem::path p = db_->path();
  configure({{"Carpeta", p.parent_path().string() + "/"}, {"BaseDatos", p.stem().string()}});
  ASSERT_EQ(TMetodosZB().IN_ValidarMetadatos(), 101);
  // A 32-character code that this database's wider columns accept.
  const std::string code(32, '7');

  DataSet scans = escaneos(0, 0);
  agregaEscaneo(scans, 130, 0, 1001, code, "1.234567");
  EXPECT_EQ(m.InsertaConteo({scans}), 100);
  EXPECT_EQ(text("SELECT CLAVE_ARTICULO || '=' || UNIDAD FROM ZEBRIK_RAPICONT_EXT"),
            code + "=1.234567");

  DataSet direct = escaneos(0, 0);
  agregaEscaneo(direct, kDirecto, 19, 1001, "P1001", "1.234567");
  // Both rows carry article 1001, so they become one line: 1.234567 + 0.000001 = 1.234568, under
  // the later row's code.
  agregaEscaneo(direct, kDirecto, 19, 1001, code, "0.000001");
  EXPECT_EQ(m.InsertaConteo({direct}), 101);
  EXPECT_EQ(text("SELECT CLAVE_ARTICULO || '=' || UNIDADES FROM DOCTOS_INVFIS_DET"),
            code + "=1.234568");
}

TEST_F(Inventario, SerialNumbersOfACountAreStoredAsSent) {
  // Serials of a count are stored without a line id, with the date and RAPCNT_EXT_ID 7 as sent.
  // The lot quantity 12.5 reads back as 12.50000.
  DataSet in = discretos({{120, 1029, "SER-9", "S", "3"}, {120, 1030, "LOTE-Z", "L", "12.5"}});
  EXPECT_EQ(m.InsertaDiscretos({in}), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_DISCRETO WHERE ZEBRIK_RAPCNT_ID = 120 AND "
                  "ZEBRIK_RAPCNT_ID_DET IS NULL AND FECHA = '2024-07-01' AND RAPCNT_EXT_ID = 7"),
            2);
  EXPECT_EQ(text("SELECT CANTIDAD FROM ZEBRIK_RAPICONT_DISCRETO WHERE CLAVE = 'LOTE-Z'"),
            "12.50000");
  EXPECT_TRUE(logged("InsertaDiscretos\tInserta discretos en Zebrik Inventarios\t2"));
  EXPECT_TRUE(logged("InsertaDiscretos\tCLAVE:LOTE-Z\tTIPO:L"));
  // An empty set is accepted and logged with a count of 0.
  EXPECT_EQ(m.InsertaDiscretos({discretos({})}), 100);
  EXPECT_TRUE(logged("InsertaDiscretos\tInserta discretos en Zebrik Inventarios\t0"));
}

// ---- direct physical inventory ----

TEST_F(Inventario, DirectInventoryBuildsOneDocumentWithSummedLinesAndTheNextFolio) {
  // The first row's count id, kDirecto, sends the whole set to a direct inventory, even rows with
  // another id. Rows of the same article are summed into one line, 2 + 3.5 = 5.5, under the later
  // row's code, and P1002 gets its own line.
  DataSet in = escaneos(0, 0);
  agregaEscaneo(in, kDirecto, 19, 1001, "P1001", "2");
  agregaEscaneo(in, 555, 19, 1002, "P1002", "1");  // other count ids are not looked at
  agregaEscaneo(in, 555, 19, 1001, "7501000001001", "3.5");
  EXPECT_EQ(m.InsertaConteo({in}), 101);
  // A direct inventory writes nothing to the count tables.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT"), 0);
  // Warehouse 19 uses branch 1's counter, which holds 15. The document takes folio '15' and the
  // counter moves to 16.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_INVFIS WHERE FOLIO = '15' AND ALMACEN_ID = 19 AND "
                  "SUCURSAL_ID = 1 AND APLICADO = 'N' AND FECHA = CURRENT_DATE AND "
                  "DESCRIPCION = 'CREADO CON ZEBRIK COLECTORA'"),
            1);
  EXPECT_EQ(folioCounter(1), 16);
  EXPECT_EQ(text("SELECT LIST(CLAVE_ARTICULO || '=' || UNIDADES, ';') FROM (SELECT D.* FROM "
                 "DOCTOS_INVFIS_DET D JOIN DOCTOS_INVFIS I ON I.DOCTO_INVFIS_ID = "
                 "D.DOCTO_INVFIS_ID WHERE I.FOLIO = '15' ORDER BY D.ARTICULO_ID)"),
            "7501000001001=5.50000;P1002=1.00000");
  for (const char* line :
       {"InsertaConteo\tSe inserta Inventario Fisico Directo a Microsip", "InsertaConteo\tVA EL ID",
        "InsertaConteo\t19", "InsertaConteo\tInventario Fisico\t15\tAlmacen ID:\t19",
        "InsertaConteo\tInserta Artículo\tClave:P1001\tUnidades:2",
        "InsertaConteo\tAgrega unidades\t7501000001001\tUnidades:3.5",
        "InsertaConteo\tRespuesta del servidor: 101", "InsertaConteo\tTermina"})
    EXPECT_TRUE(logged(line)) << line;
}

TEST_F(Inventario, FolioFollowsTheBranchSeries) {
  struct Case {
    const char* name;
    const char* setup;
    int warehouse;
    const char* folio;
    bool alert;
  };
  // Series '@' gives the bare number, and warehouse 20 also uses branch 1's counter; series 'A' is
  // put in front of the number. A counter of 27 gives '27'. Warehouse 21 has no folio row, so the
  // document takes '1', branch 1's counter stays where it was, and an alert is logged.
  const Case cases[] = {
      {"series @", "", 20, "15", false},
      {"series A", "UPDATE FOLIOS_VENTAS SET SERIE = 'A' WHERE SUCURSAL_ID = 1", 19, "A15", false},
      {"counter 27", "UPDATE FOLIOS_VENTAS SET CONSECUTIVO = 27 WHERE SUCURSAL_ID = 1", 19, "27",
       false},
      {"no folio row", "", 21, "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a fresh database, so earlier documents and counter changes do not carry
    // over.
    db_.emplace(test::erpDatabase());
    const std::filesystem::path p = db_->path();
    configure({{"Carpeta", p.parent_path().string() + "/"}, {"BaseDatos", p.stem().string()}});
    ASSERT_EQ(TMetodosZB().IN_ValidarMetadatos(), 101);
    // An empty setup string means no change to the database.
    if (*c.setup) execute(c.setup);
    clearLines();
    const std::int64_t before = folioCounter(1);
    DataSet in = escaneos(0, 0);
    agregaEscaneo(in, kDirecto, c.warehouse, 1001, "P1001", "1");
    EXPECT_EQ(m.InsertaConteo({in}), 101);
    EXPECT_EQ(text("SELECT FOLIO FROM DOCTOS_INVFIS"), c.folio);
    EXPECT_EQ(folioCounter(1), c.alert ? before : before + 1);
    EXPECT_EQ(logged("InsertaConteo\t**ALERTA** No se ha configurado folios automaticos para "
                     "inventarios fisico."),
              c.alert);
  }
}

TEST_F(Inventario, AFailedDirectInventoryKeepsNeitherDocumentNorFolioNumber) {
  DataSet in = escaneos(0, 0);
  agregaEscaneo(in, kDirecto, 19, 1001, "P1001", "1");
  agregaEscaneo(in, kDirecto, 19, 1002, "P1002", "1");
  // Without an article the second row's line cannot be written, so the whole document fails.
  in.rows()[1].values[in.columnIndex("ARTICULO_ID")] = Value{};  // the line's article is required
  EXPECT_EQ(m.InsertaConteo({in}), 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_INVFIS"), 0);
  // The counter still holds 15 after the failed attempt.
  EXPECT_EQ(folioCounter(1), 15);
  // The counter is not left locked: the next document takes the same number.
  in.rows()[1].values[in.columnIndex("ARTICULO_ID")] = std::int64_t{1002};
  EXPECT_EQ(TMetodosZB().InsertaConteo({in}), 101);
  EXPECT_EQ(text("SELECT FOLIO FROM DOCTOS_INVFIS"), "15");
}

TEST_F(Inventario, SerialNumbersOfADirectInventoryJoinTodaysLatestDocument) {
  // An older unapplied document of today and an applied one: the newest unapplied one wins.
  DataSet conteo = escaneos(0, 0);
  // The second upload sends the same set again with 1030 added, so the latest document holds lines
  // for both 1029 and 1030.
  agregaEscaneo(conteo, kDirecto, 19, 1029, "P1029", "2");
  ASSERT_EQ(m.InsertaConteo({conteo}), 101);
  agregaEscaneo(conteo, kDirecto, 19, 1030, "P1030", "5");
  ASSERT_EQ(m.InsertaConteo({conteo}), 101);
  const std::int64_t latest = count("SELECT MAX(DOCTO_INVFIS_ID) FROM DOCTOS_INVFIS");
  // 'SER-0001' is 1029's serial; 'LOTE-A' belongs to 1030 as a lot, so for 1029 it is new.
  const DataSet in = discretos({{kDirecto, 1029, "SER-0001", "S", "1", 19},
                                {kDirecto, 1029, "SER-NEW", "S", "1", 19},
                                {kDirecto, 1029, "LOTE-A", "L", "1", 19},
                                {kDirecto, 1030, "LOTE-A", "L", "5", 19}});
  EXPECT_EQ(m.InsertaDiscretos({in}), 100);
  // Four breakdown rows on the latest document, one for each serial row sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DESGLOSE_EN_DISCRETOS_INVFIS G JOIN DOCTOS_INVFIS_DET D "
                  "ON D.DOCTO_INVFIS_DET_ID = G.DOCTO_INVFIS_DET_ID WHERE D.DOCTO_INVFIS_ID = " +
                  std::to_string(latest)),
            4);
  // SER-0001 already existed for 1029 and is reused rather than duplicated. LOTE-A ends with two
  // rows, one for each article.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ARTICULOS_DISCRETOS WHERE CLAVE = 'SER-0001'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ARTICULOS_DISCRETOS WHERE CLAVE = 'LOTE-A'"), 2);
  EXPECT_EQ(text("SELECT FECHA FROM ARTICULOS_DISCRETOS WHERE ART_DISCRETO_ID = 6103"),
            "2025-12-31");
  // Every breakdown row names a serial of its own line's article.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DESGLOSE_EN_DISCRETOS_INVFIS G JOIN DOCTOS_INVFIS_DET D "
                  "ON D.DOCTO_INVFIS_DET_ID = G.DOCTO_INVFIS_DET_ID JOIN ARTICULOS_DISCRETOS A "
                  "ON A.ART_DISCRETO_ID = G.ART_DISCRETO_ID WHERE A.ARTICULO_ID <> D.ARTICULO_ID"),
            0);
  EXPECT_TRUE(
      logged("InsertaDiscretos\tSe inserta discretos en Inventario Fisico Directo a Microsip"));
  EXPECT_TRUE(logged("InsertaDiscretos\tTermina"));
}

TEST_F(Inventario, SerialNumbersWithoutDocumentOrLineWriteNothing) {
  struct Case {
    const char* name;
    const char* setup;
    int article;
  };
  // Each case lacks something the serials need: a document, an unapplied one, today's, or a line
  // for article 1030. The call answers 400 and writes neither breakdown rows nor new serials, not
  // even the first row's SER-X.
  const Case cases[] = {
      {"no document", "", 1029},
      {"applied document", "UPDATE DOCTOS_INVFIS SET APLICADO = 'S'", 1029},
      {"yesterday's document", "UPDATE DOCTOS_INVFIS SET FECHA = CURRENT_DATE - 1", 1029},
      {"article without line", "", 1030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execute("DELETE FROM DOCTOS_INVFIS_DET");
    execute("DELETE FROM DOCTOS_INVFIS");
    // Every case except the first gets today's unapplied document with one line, for article 1029;
    // the setup then changes it.
    if (std::string(c.name) != "no document") {
      DataSet conteo = escaneos(0, 0);
      agregaEscaneo(conteo, kDirecto, 19, 1029, "P1029", "1");
      ASSERT_EQ(m.InsertaConteo({conteo}), 101);
    }
    if (*c.setup) execute(c.setup);
    const std::int64_t serials = count("SELECT COUNT(*) FROM ARTICULOS_DISCRETOS");
    clearLines();
    EXPECT_EQ(m.InsertaDiscretos({discretos({{kDirecto, 1029, "SER-X", "S", "1", 19},
                                             {kDirecto, c.article, "SER-Y", "S", "1", 19}})}),
              400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DESGLOSE_EN_DISCRETOS_INVFIS"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ARTICULOS_DISCRETOS"), serials);
    const auto l = lines();
    EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) {
      return s.starts_with("InsertaDiscretos\tError:");
    }));
  }
}

// ---- locations and stock ----

TEST_F(Inventario, LocationsAndLevelsUpdateOrCreateTheLevelRow) {
  // 1001/19 exists (A-01-01, 200/50/20); 1005/19 does not.
  const DataSet loc = localizaciones({{1001, 19, "Z-9"}, {1005, 19, ""}});
  // The answer echoes the input set. For 1001/19 only the location changes, and the levels
  // 200/50/20 stay. 1005/19 gets a new level row with an empty location and a zero maximum.
  const DataSetList echo = m.InsertaLocalizaciones({loc});
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo.front().name(), "fdMemLocalizaciones");
  EXPECT_EQ(echo.front().rowCount(), 2u);
  EXPECT_EQ(text("SELECT LOCALIZACION || '/' || INVENTARIO_MAXIMO || '/' || PUNTO_REORDEN || '/' "
                 "|| INVENTARIO_MINIMO FROM NIVELES_ARTICULOS WHERE ARTICULO_ID = 1001 AND "
                 "ALMACEN_ID = 19"),
            "Z-9/200.00000/50.00000/20.00000");
  EXPECT_EQ(text("SELECT '[' || LOCALIZACION || ']' || INVENTARIO_MAXIMO FROM NIVELES_ARTICULOS "
                 "WHERE ARTICULO_ID = 1005 AND ALMACEN_ID = 19"),
            "[]0.00000");
  for (const char* line :
       {"InsertaLocalizacion\tIniciar", "InsertaLocalizacion, Valida Articulo_id:1001AlmacenId: 19",
        "InsertaLocalizacion, LOCALIZADO INICIA ACTUALIZACION DE NIVEL",
        "InsertaLocalizacion, LocalizacionAnt:A-01-01, Nueva:Z-9, ARTICULO_ID:1001, ALMACEN_ID:19",
        "InsertaLocalizacion, NO LOCALIZADO INICIA INSERCION DE NIVEL.",
        "InsertaLocalizacion, GUARDADO CORRECTAMENTE", "InsertaLocalizacion\tTermina"})
    EXPECT_TRUE(logged(line)) << line;

  // NivelesInventario writes the location and all three levels. An empty location is stored here
  // as null, unlike the empty string InsertaLocalizaciones stored above.
  const DataSet niv = niveles({{1001, 19, "", "9", "8", "7"}, {1006, 20, "C-1", "3", "2", "1"}});
  EXPECT_EQ(m.NivelesInventario({niv}).front().rowCount(), 2u);
  EXPECT_EQ(text("SELECT COALESCE(LOCALIZACION, 'null') || '/' || INVENTARIO_MAXIMO || '/' || "
                 "PUNTO_REORDEN || '/' || INVENTARIO_MINIMO FROM NIVELES_ARTICULOS WHERE "
                 "ARTICULO_ID = 1001 AND ALMACEN_ID = 19"),
            "null/9.00000/8.00000/7.00000");
  const DataSet got = m.GetNivelesInventario(1006, 20).front();
  ASSERT_EQ(got.rowCount(), 1u);
  EXPECT_EQ(valueToText(got.value(got.rows()[0], "LOCALIZACION")), "C-1");
  EXPECT_EQ(valueToText(got.value(got.rows()[0], "PUNTO_REORDEN")), "2.00000");
  EXPECT_TRUE(logged("GetNivelesInventario\tRegistros:1"));
  EXPECT_TRUE(logged("InsertaNivelesInventario\tGUARDADO CORRECTAMENTE"));

  // Empty input: echoed, nothing written.
  EXPECT_EQ(m.NivelesInventario({niveles({})}).front().rowCount(), 0u);
  EXPECT_EQ(m.InsertaLocalizaciones({localizaciones({})}).front().rowCount(), 0u);
}

TEST_F(Inventario, AFailingLevelRowUndoesTheRowsBeforeIt) {
  // The second row's empty maximum is sent as a null value. The call throws at that row, and the
  // first row's write is undone as well.
  const DataSet niv = niveles({{1007, 19, "X", "1", "1", "1"}, {1008, 19, "Y", "", "1", "1"}});
  EXPECT_THROW(m.NivelesInventario({niv}), std::exception);
  // The failing row's lines come before its levels are checked.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "InsertaNivelesInventario\tValida Articulo_id:1007\tAlmacenId: 19",
                "InsertaNivelesInventario\tLocalizacion:X\tARTICULO_ID:1007\tALMACEN_ID:19",
                "InsertaNivelesInventario\tGUARDADO CORRECTAMENTE",
                "InsertaNivelesInventario\tValida Articulo_id:1008\tAlmacenId: 19",
                "InsertaNivelesInventario\tLocalizacion:Y\tARTICULO_ID:1008\tALMACEN_ID:19"}));
  m.endCall();
  EXPECT_EQ(count("SELECT COUNT(*) FROM NIVELES_ARTICULOS WHERE ARTICULO_ID IN (1007, 1008)"), 0);
  EXPECT_FALSE(logged("InsertaNivelesInventario\tTermina"));
  // The rows written before the failure are not left locked either.
  EXPECT_EQ(TMetodosZB().InsertaLocalizaciones({localizaciones({{1007, 19, "X"}})}).size(), 1u);
}

TEST_F(Inventario, StockByWarehouseAndByCode) {
  // Article 1003 has stock rows in four warehouses: 15 in the general one, and zero stock at zero
  // cost in two of the others.
  const DataSet porAlmacen = m.ExistenciasPorAlmacen(1003).front();
  std::map<std::string, std::string> got;
  for (const Row& r : porAlmacen.rows())
    got[valueToText(porAlmacen.value(r, "ALMACEN"))] =
        valueToText(porAlmacen.value(r, "EXISTENCIA")) + "/" +
        valueToText(porAlmacen.value(r, "COSTO"));
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got["Almacén General"].substr(0, 9), "15.00000/");
  EXPECT_EQ(got["Bodega Matriz"], "0.00000/0.000000");
  EXPECT_EQ(got["Mermas"], "0.00000/0.000000");
  EXPECT_TRUE(logged("ExistenciasPorAlmacen\t1003\tRegistros:4"));

  // Stock by code for P1001 comes back as two warehouses, each with its location. P1010, which has
  // no stock, still gets one row of nulls, and an unknown code gets none.
  const DataSet disp = m.DisponibleArt("P1001").front();
  std::set<std::string> rows;
  for (const Row& r : disp.rows())
    rows.insert(valueToText(disp.value(r, "ALMACEN")) + "|" +
                valueToText(disp.value(r, "EXISTENCIA")) + "|" +
                valueToText(disp.value(r, "LOCALIZACION")));
  EXPECT_EQ(rows, (std::set<std::string>{"Almacén General|110.00000|A-01-01",
                                         "Bodega Matriz|10.00000|B-01"}));
  EXPECT_EQ(m.DisponibleArt("P1010").front().rowCount(), 1u);  // no stock: one row of nulls
  EXPECT_EQ(m.DisponibleArt("NO-EXISTE").front().rowCount(), 0u);
  EXPECT_TRUE(logged("DisponibleArt\tCLAVE:NO-EXISTE\tNo.Registros:0"));

  // The stock info of article 1001 in warehouse 19 is a single row carrying its location A-01-01.
  const DataSet info = m.getInfoExistencia(1001, 19).front();
  ASSERT_EQ(info.rowCount(), 1u);
  EXPECT_EQ(valueToText(info.value(info.rows()[0], "LOCALIZACION")), "A-01-01");
  EXPECT_TRUE(logged("getInfoExistencia:\tRespuesta:1"));
}

}  // namespace
}  // namespace zb
