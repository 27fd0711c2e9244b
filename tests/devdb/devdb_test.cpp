// Behaviours of the development ERP database that the families' tests build on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/firebird.h"
#include "tests/support/erp_database.h"

namespace zb {
namespace {

// A number as text at a fixed scale, so stock and money compare exactly.
std::string dec(const Value& v, int scale) {
  // A Decimal is rescaled to the given scale. An integer becomes a Decimal of scale 0 first, so 42
  // at scale 2 reads "42.00".
  if (const auto* d = std::get_if<Decimal>(&v)) return d->rescaled(scale).toString();
  if (const auto* i = std::get_if<std::int64_t>(&v))
    return Decimal{*i, 0}.rescaled(scale).toString();
  // Null reads "null", and any other type is prefixed with '?' so that a type mismatch shows in
  // the failure message.
  return isNull(v) ? "null" : "?" + valueToText(v);
}

// Each test gets a fresh development database and one open transaction. db_ is declared before
// att_ and tr_, so it is built first and destroyed last, after the transaction and the attachment
// are gone.
class ErpDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    att_ = db_.open();
    tr_ = att_.begin();
  }
  DataSet query(const std::string& sql) { return att_.prepare(tr_, sql).query(tr_); }
  void exec(const std::string& sql) { att_.execute(tr_, sql); }
  // EXISTENCIA of EXIVAL_ART with the given argument text, or "none" without a row.
  std::string stock(const std::string& args) {
    // The args are pasted into the SQL as given, so a case can pass dates, words or expressions.
    DataSet ds = query("SELECT EXISTENCIA FROM EXIVAL_ART(" + args + ")");
    return ds.rowCount() == 0 ? "none" : dec(ds.rows()[0].values[0], 2);
  }

  test::TempDatabase db_ = test::erpDatabase();
  db::Attachment att_;
  db::Transaction tr_;
};

struct MinusOneCase {
  const char* table;
  const char* key;
  const char* columns;  // after the key
  const char* values;   // after the key value; {n} becomes 1, 2, 3 for the three inserts
  std::int64_t generatorStart;
};

// A key of -1 is replaced by a generated id at or above each table's generator start, and a second
// -1 gets the next id. An explicit key, such as 777, is stored as given.
TEST_F(ErpDatabase, MinusOneKeysGetGeneratedIdsAndOtherKeysAreKept) {
  const std::vector<MinusOneCase> cases = {
      {"CLAVES_ARTICULOS", "CLAVE_ARTICULO_ID", "CLAVE_ARTICULO, ARTICULO_ID, ROL_CLAVE_ART_ID",
       "'NUEVA', 1001, 18", 2000000},
      {"NIVELES_ARTICULOS", "NIVEL_ART_ID", "ARTICULO_ID, ALMACEN_ID, LOCALIZACION",
       "100{n}, 21, 'Z-9'", 2000000},
      {"IMAGENES_ARTICULOS", "IMAGEN_ARTICULO_ID", "ARTICULO_ID, ROL_IMAGEN_ART_ID", "1005, 64",
       2000000},
      {"DOCTOS_IN_DET", "DOCTO_IN_DET_ID", "DOCTO_IN_ID, ALMACEN_ID, ARTICULO_ID, TIPO_MOVTO",
       "9006, 19, 1001, 'E'", 5000000},
      {"DOCTOS_CM_DET", "DOCTO_CM_DET_ID", "DOCTO_CM_ID, ARTICULO_ID, POSICION", "8001, 1003, -1",
       5000000},
      {"DOCTOS_PV_DET", "DOCTO_PV_DET_ID", "DOCTO_PV_ID, ARTICULO_ID", "7101, 1002", 5000000},
      {"DOCTOS_PV_COBROS", "DOCTO_PV_COBRO_ID", "DOCTO_PV_ID, TIPO, IMPORTE", "7101, 'C', 50",
       5000000},
      {"ZEBRIK_RECEPCION_DET", "RECEPCION_DET_ID", "RECEPCION_ID, ARCHIVO_ID, ARTICULO_ID",
       "100, 200, 1004", 10000},
  };
  for (const MinusOneCase& c : cases) {
    SCOPED_TRACE(c.table);
    auto insert = [&](const char* key, char n) {
      std::string values = c.values;
      // Replaces the three characters "{n}" with the single digit, so "100{n}" becomes 1001, 1002
      // and 1003 across the three inserts.
      if (const auto at = values.find("{n}"); at != std::string::npos) values.replace(at, 3, 1, n);
      db::Statement st = att_.prepare(tr_, std::string("INSERT INTO ") + c.table + " (" + c.key +
                                               ", " + c.columns + ") VALUES (" + key + ", " +
                                               values + ") RETURNING " + c.key);
      st.execute(tr_);
      // The id comes from the RETURNING clause, so the value checked is the key actually stored.
      return std::get<std::int64_t>(st.returned(c.key));
    };
    const std::int64_t id1 = insert("-1", '1');
    EXPECT_GE(id1, c.generatorStart);
    EXPECT_EQ(insert("-1", '2'), id1 + 1);
    EXPECT_EQ(insert("777", '3'), 777);
  }
}

// The cases show that 'TODAY' in any letter case equals CURRENT_DATE, and that an optional fifth
// argument is accepted. Dates before, on and long after the movements give 100, 140 and 610. An
// article or warehouse with no movements gives one row of 0, while an unknown one gives no row.
TEST_F(ErpDatabase, ExivalArtFollowsTheAppliedLinesUpToTheDate) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1001, 19, 'TODAY', 'N'", "110.00"},     // 100 + 40 - 30; cancelled and future skipped
      {"1001, 19, 'Today', 'N', 0", "110.00"},  // five arguments, mixed-case date word
      {"1001, 19, CURRENT_DATE, 'S', 0", "110.00"},
      {"1001, 19, '2024-01-31', 'N'", "100.00"},
      {"1001, 19, '2024-02-01', 'N'", "140.00"},
      {"1001, 19, '2099-01-01', 'N'", "610.00"},
      {"1001, 20, 'TODAY', 'N', 1", "10.00"},
      {"1002, 19, 'TODAY', 'N'", "42.00"},  // 50 - 5 - 3; unapplied 9006 not counted
      {"1002, 20, 'TODAY', 'N'", "3.00"},
      {"1003, 21, 'TODAY', 'N'", "5.00"},
      {"1010, 19, 'TODAY', 'N'", "0.00"},    // no movements: one row of 0
      {"999999, 19, 'TODAY', 'N'", "none"},  // unknown article: no row
      {"1001, 99, 'TODAY', 'N'", "none"},    // unknown warehouse: no row
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(stock(args), expected) << args;

  DataSet v = query("SELECT VALOR_UNITARIO, VALOR_TOTAL FROM EXIVAL_ART(1001, 19, 'TODAY', 'N')");
  EXPECT_EQ(dec(v.rows()[0].values[0], 6), "5.285714");  // (500 + 240) / 140
  // The total is 140 units at the unit value from the day's stock, which is 110 × 5.285714… =
  // 581.428…, rounded to 581.43.
  EXPECT_EQ(dec(v.rows()[0].values[1], 2), "581.43");
}

TEST_F(ErpDatabase, ExivalArtWorksAsAnOuterJoinOnTheOuterRow) {
  // The procedure takes its warehouse from the outer row, and warehouses 21 and 22, with no stock
  // of 1002, read 0.
  DataSet ds = query(
      "SELECT A.ALMACEN_ID, E.EXISTENCIA FROM ALMACENES A "
      "LEFT JOIN EXIVAL_ART(1002, A.ALMACEN_ID, CURRENT_DATE, 'S', 0) E ON 1 = 1 "
      "ORDER BY A.ALMACEN_ID");
  std::vector<std::string> got;
  for (const auto& r : ds.rows())
    got.push_back(valueToText(r.values[0]) + "=" + dec(r.values[1], 0));
  // Scale 0 gives the whole units, so 42.00 reads "42".
  EXPECT_EQ(got, (std::vector<std::string>{"19=42", "20=3", "21=0", "22=0"}));
}

TEST_F(ErpDatabase, ExivalAlmsArtListsOnlyWarehousesWithStockData) {
  // The last argument picks a branch: 0 gives every warehouse with stock data, and 2 gives only
  // that branch's warehouse 21. An article with no movements gives no rows.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"1001, 'TODAY', 'S', 0", {"19=110.00", "20=10.00"}},
      {"1003, 'Today', 'N', 0", {"19=15.00", "21=5.00"}},
      {"1003, 'TODAY', 'N', 2", {"21=5.00"}},  // branch 2 only
      {"1010, 'TODAY', 'N', 0", {}},
  };
  for (const auto& [args, expected] : cases) {
    DataSet ds =
        query("SELECT ARTICULO_ID, ALMACEN_ID, EXISTENCIA, VALOR_UNITARIO FROM EXIVAL_ALMS_ART(" +
              args + ")");
    std::vector<std::string> got;
    for (const auto& r : ds.rows())
      got.push_back(valueToText(r.values[1]) + "=" + dec(r.values[2], 2));
    EXPECT_EQ(got, expected) << args;
  }
}

// The number is left-padded with zeros up to the width and never cut, so 12345 at width 3 stays
// "12345" and width 0 adds nothing. Each case is checked both as a selectable procedure and as an
// executed one.
TEST_F(ErpDatabase, JustIntPadsToTheWidthOnly) {
  const std::vector<std::tuple<int, int, std::string>> cases = {
      {15, 7, "0000015"}, {15, 2, "15"}, {12345, 3, "12345"}, {0, 3, "000"}, {7, 0, "7"}};
  for (const auto& [n, w, expected] : cases) {
    DataSet sel =
        query("SELECT TEXTO FROM JUST_INT(" + std::to_string(n) + ", " + std::to_string(w) + ")");
    EXPECT_EQ(valueToText(sel.rows()[0].values[0]), expected);
    db::Statement ex = att_.prepare(tr_, "EXECUTE PROCEDURE JUST_INT(:N, :W)");
    ex.set("N", std::int64_t{n}).set("W", std::int64_t{w});
    ex.execute(tr_);
    EXPECT_EQ(valueToText(ex.returned("TEXTO")), expected);
  }
}

TEST_F(ErpDatabase, PurchaseTotalsHaveFifteenOutputsAndUpdateTheHeader) {
  // The same prepared statement runs twice: first to read the fifteen outputs, then after the
  // header is changed.
  db::Statement st = att_.prepare(tr_, "EXECUTE PROCEDURE CALC_TOTALES_DOCTO_CM(:ID, 'N')");
  st.set("ID", std::int64_t{8001});
  st.execute(tr_);
  EXPECT_EQ(st.columns().size(), 15u);
  EXPECT_EQ(dec(st.returned("IMPORTE_NETO"), 2), "240.00");
  // The tax is 16% of 240, which is 38.40, and the total is 240 + 38.40 = 278.40.
  EXPECT_EQ(dec(st.returned("TOTAL_IMPUESTOS"), 2), "38.40");
  EXPECT_EQ(dec(st.returned("TOTAL_DOCTO"), 2), "278.40");
  exec(
      "UPDATE DOCTOS_CM SET IMPORTE_NETO = 0, TOTAL_IMPUESTOS = 0, DSCTO_IMPORTE = 40 WHERE "
      "DOCTO_CM_ID = 8001");
  // With a discount of 40 the net is 200 and the tax 32, still 16%. The header had been zeroed, so
  // the values read back were written there by the procedure.
  st.execute(tr_);
  DataSet h = query("SELECT IMPORTE_NETO, TOTAL_IMPUESTOS FROM DOCTOS_CM WHERE DOCTO_CM_ID = 8001");
  EXPECT_EQ(dec(h.rows()[0].values[0], 2), "200.00");
  EXPECT_EQ(dec(h.rows()[0].values[1], 2), "32.00");
}

// With tax included, 21.00 ÷ 1.16 = 18.10 net and 2.90 tax. Without it, 21.00 is the net and 16%
// of it is 3.36.
TEST_F(ErpDatabase, TicketTotalsTakeTheTaxOutOfIncludedPrices) {
  struct Case {
    const char* included;
    const char* readOnly;
    const char* neto;
    const char* impuestos;
    const char* header;  // IMPORTE_NETO stored afterwards
  };
  for (const Case& c :
       {Case{"S", "S", "18.10", "2.90", "21.00"}, Case{"N", "N", "21.00", "3.36", "21.00"},
        Case{"S", "N", "18.10", "2.90", "18.10"}}) {
    db::Statement st = att_.prepare(tr_,
                                    "EXECUTE PROCEDURE CALC_TOTALES_DOCTO_PV(:V_DOCTO_PV_ID, "
                                    ":V_SOLO_LECTURA, :V_IMPTO_INCLUIDO, :V_PROCESO_ID)");
    st.set("V_DOCTO_PV_ID", std::int64_t{7101})
        .set("V_SOLO_LECTURA", std::string(c.readOnly))
        .set("V_IMPTO_INCLUIDO", std::string(c.included))
        .set("V_PROCESO_ID", std::int64_t{0});
    st.execute(tr_);
    EXPECT_EQ(dec(st.returned("IMPORTE_NETO"), 2), c.neto);
    EXPECT_EQ(dec(st.returned("TOTAL_IMPUESTOS"), 2), c.impuestos);
    DataSet h = query("SELECT IMPORTE_NETO FROM DOCTOS_PV WHERE DOCTO_PV_ID = 7101");
    EXPECT_EQ(dec(h.rows()[0].values[0], 2), c.header);
  }
}

TEST_F(ErpDatabase, ApplyingDocumentsMovesStockOnce) {
  // Applying document 9006 adds 7 units, taking article 1002 in warehouse 19 from 42 to 49.
  exec("EXECUTE PROCEDURE APLICA_DOCTO_IN(9006)");
  EXPECT_EQ(stock("1002, 19, 'TODAY', 'N'"), "49.00");

  exec(
      "INSERT INTO DOCTOS_CM (DOCTO_CM_ID, TIPO_DOCTO, FOLIO, FECHA, PROVEEDOR_ID, ALMACEN_ID, "
      "APLICADO) "
      "VALUES (8100, 'R', 'RM0000001', '2024-06-02', 4001, 19, 'S')");
  exec(
      "INSERT INTO DOCTOS_CM_DET (DOCTO_CM_DET_ID, DOCTO_CM_ID, ARTICULO_ID, UNIDADES, UMED, "
      "CONTENIDO_UMED, PRECIO_UNITARIO, PRECIO_TOTAL_NETO, POSICION) VALUES (-1, 8100, 1001, 2, "
      "'CAJA', 12, 84, 168, -1)");
  exec("EXECUTE PROCEDURE APLICA_DOCTO_CM(8100)");
  // A second application of the same purchase must not move stock again.
  exec("EXECUTE PROCEDURE APLICA_DOCTO_CM(8100)");
  EXPECT_EQ(stock("1001, 19, 'TODAY', 'N'"), "134.00");  // 110 + 2 boxes of 12
  DataSet cost = query("SELECT COSTO_ULTIMA_COMPRA FROM GET_ULTCOM_ART(1001)");
  // The last purchase cost is per unit: 84 a box ÷ 12 units a box = 7.00.
  EXPECT_EQ(dec(cost.rows()[0].values[0], 2), "7.00");  // 84 a box of 12, the latest purchase

  db::Statement pv = att_.prepare(tr_,
                                  "EXECUTE PROCEDURE APLICA_DOCTO_PV(:V_DOCTO_PV_ID, :V_INTEG_IN, "
                                  ":V_METODO_COSTEO, :V_INTEG_CC, :V_CLIENTE_EVENTUAL_ID)");
  pv.set("V_DOCTO_PV_ID", std::int64_t{7101})
      .set("V_INTEG_IN", std::string("S"))
      .set("V_METODO_COSTEO", std::string("P"))
      .set("V_INTEG_CC", std::string("N"))
      .set("V_CLIENTE_EVENTUAL_ID", std::int64_t{3001});
  pv.execute(tr_);
  // Applying the ticket twice takes its 2 units out only once, giving 134 − 2 = 132.
  pv.execute(tr_);
  EXPECT_EQ(stock("1001, 19, 'TODAY', 'N'"), "132.00");  // the ticket's 2 units, once

  exec(
      "INSERT INTO DOCTOS_IN (DOCTO_IN_ID, ALMACEN_ID, CONCEPTO_IN_ID, FOLIO, NATURALEZA_CONCEPTO, "
      "FECHA, ALMACEN_DESTINO_ID, APLICADO) VALUES (9100, 19, 36, 'TS0000001', 'S', '2024-06-03', "
      "21, 'S')");
  exec(
      "INSERT INTO DOCTOS_IN_DET (DOCTO_IN_DET_ID, DOCTO_IN_ID, ALMACEN_ID, CONCEPTO_IN_ID, "
      "ARTICULO_ID, "
      "TIPO_MOVTO, UNIDADES, APLICADO, FECHA) VALUES (-1, 9100, 19, 36, 1003, 'S', 4, 'S', "
      "'2024-06-03')");
  // A transfer of 4 units of 1003 from warehouse 19 (15 units) to 21 (5 units) leaves 11 and 9,
  // even though it is balanced twice.
  exec("EXECUTE PROCEDURE CUADRA_TRASPASO_IN(9100)");
  exec("EXECUTE PROCEDURE CUADRA_TRASPASO_IN(9100)");
  exec("EXECUTE PROCEDURE APLICA_DOCTO_IN(9100)");
  EXPECT_EQ(stock("1003, 19, 'TODAY', 'N'"), "11.00");
  EXPECT_EQ(stock("1003, 21, 'TODAY', 'N'"), "9.00");

  // DEVDB_LLAMADAS logs every call, repeats included: 9006 and 9100 give APLICA_DOCTO_IN two
  // calls, and the other procedures were called twice above.
  DataSet calls = query("SELECT PROCEDIMIENTO, COUNT(*) FROM DEVDB_LLAMADAS GROUP BY 1 ORDER BY 1");
  std::vector<std::string> got;
  for (const auto& r : calls.rows())
    got.push_back(valueToText(r.values[0]) + "=" + valueToText(r.values[1]));
  EXPECT_EQ(got, (std::vector<std::string>{"APLICA_DOCTO_CM=2", "APLICA_DOCTO_IN=2",
                                           "APLICA_DOCTO_PV=2", "CUADRA_TRASPASO_IN=2"}));
}

// A DEVDB_FALLAS row naming a procedure makes that procedure raise a user exception that carries
// the row's message. Deleting the row lets the same call succeed, and the name '*' makes every
// procedure tested here fail.
TEST_F(ErpDatabase, SwitchedOnFailureRejectsTheNamedProcedure) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"APLICA_DOCTO_IN", "EXECUTE PROCEDURE APLICA_DOCTO_IN(9006)"},
      {"CUADRA_TRASPASO_IN", "EXECUTE PROCEDURE CUADRA_TRASPASO_IN(9007)"},
      {"APLICA_DOCTO_CM", "EXECUTE PROCEDURE APLICA_DOCTO_CM(8001)"},
      {"CALC_TOTALES_DOCTO_CM", "EXECUTE PROCEDURE CALC_TOTALES_DOCTO_CM(8001, 'N')"},
      {"CALC_TOTALES_DOCTO_PV", "EXECUTE PROCEDURE CALC_TOTALES_DOCTO_PV(7101, 'N', 'S', 0)"},
      {"APLICA_DOCTO_PV", "EXECUTE PROCEDURE APLICA_DOCTO_PV(7101, 'S', 'P', 'N', 3001)"},
  };
  for (const auto& [name, sql] : calls) {
    SCOPED_TRACE(name);
    exec("INSERT INTO DEVDB_FALLAS (PROCEDIMIENTO, MENSAJE) VALUES ('" + name +
         "', 'Sin existencia de " + name + "')");
    try {
      exec(sql);
      ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
      EXPECT_TRUE(e.hasCode(db::codes::userException));
      EXPECT_NE(std::string(e.what()).find("Sin existencia de " + name), std::string::npos)
          << e.what();
    }
    exec("DELETE FROM DEVDB_FALLAS");
    EXPECT_NO_THROW(exec(sql));
  }
  exec("INSERT INTO DEVDB_FALLAS (PROCEDIMIENTO, MENSAJE) VALUES ('*', 'ERP cerrado')");
  EXPECT_THROW(exec("EXECUTE PROCEDURE APLICA_DOCTO_CM(8001)"), db::Error);
  EXPECT_NO_THROW(
      query("SELECT * FROM EXIVAL_ART(1001, 19, 'TODAY', 'N')"));  // look-ups never fail
}

TEST_F(ErpDatabase, PricesDiscountsAndBranches) {
  DataSet p = query(
      "SELECT PRECIO_EMPRESA_ID, NOMBRE_PRECIO, PRECIO, PRECIO_CON_IMPTO FROM "
      "ORSP_VE_PRECIOS_ART(1001, 'N', 2)");
  // Branch 2 shows two price lists, and branch 0 shows three. 12.18 is the first list's price with
  // tax.
  ASSERT_EQ(p.rowCount(), 2u);  // branch 2 has lists 42 and 43 only
  EXPECT_EQ(dec(p.rows()[0].values[3], 2), "12.18");
  EXPECT_EQ(query("SELECT * FROM ORSP_VE_PRECIOS_ART(1001, 'N', 0)").rowCount(), 3u);
  EXPECT_EQ(query("SELECT * FROM GET_ELEMS_CAT_SUCURSAL(1, 'PRECIOS_EMPRESA')").rowCount(), 3u);

  db::Statement tax =
      att_.prepare(tr_, "EXECUTE PROCEDURE PRECIO_CON_IMPTO(1001, 100, 'N', 'P', 'S', 1, 0)");
  tax.execute(tr_);
  // A price of 100 with tax comes to 116.00.
  EXPECT_EQ(dec(tax.returned()[0], 2), "116.00");

  const std::vector<std::tuple<int, int, std::string, std::string>> discounts = {
      {3002, 1001, "Mayoreo", "10.00"},         // the customer's own rule wins
      {3003, 1001, "Precio de lista", "5.00"},  // the general rule
      {3003, 1002, "", "0.00"},                 // no rule
  };
  for (const auto& [customer, article, list, pct] : discounts) {
    db::Statement d =
        att_.prepare(tr_, "EXECUTE PROCEDURE GET_DSCTO_ART(" + std::to_string(customer) + ", " +
                              std::to_string(article) + ", 'TODAY', 'NOW', 1, 0)");
    d.execute(tr_);
    // The procedure gives eight outputs: the second is the list name, and the third is the
    // discount percent.
    ASSERT_EQ(d.returned().size(), 8u);
    EXPECT_EQ(valueToText(d.returned()[1]), list);
    EXPECT_EQ(dec(d.returned()[2], 2), pct);
  }
  DataSet b = query("SELECT SUCURSAL_ID FROM GET_SUCURSAL_ALMACEN(21)");
  EXPECT_EQ(valueToText(b.rows()[0].values[0]), "2");
}

// Zone 99 does not exist, so the insert must fail with the foreign-key error code and not a
// generic one.
TEST_F(ErpDatabase, CustomerWithUnknownZoneIsRejectedByTheForeignKey) {
  try {
    exec("INSERT INTO CLIENTES (CLIENTE_ID, NOMBRE, ZONA_CLIENTE_ID) VALUES (-5, 'X', 99)");
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_TRUE(e.hasCode(db::codes::foreignKey)) << e.what();
  }
}

// Connected with the ERP role, ZBTEST can read and apply documents. The same user without the role
// is refused with noPermission on the articles table.
TEST(ErpDatabaseRole, TheTestUserWorksThroughTheErpRoleOnly) {
  test::TempDatabase database = test::erpDatabase();
  {
    db::Attachment att = db::Attachment::open(test::erpUserParams(database));
    db::Transaction tr = att.begin();
    DataSet r = att.prepare(tr, "SELECT CURRENT_USER, CURRENT_ROLE FROM RDB$DATABASE").query(tr);
    EXPECT_EQ(valueToText(r.rows()[0].values[0]), "ZBTEST");
    EXPECT_EQ(valueToText(r.rows()[0].values[1]), "USUARIO_MICROSIP");
    EXPECT_EQ(
        att.prepare(tr, "SELECT * FROM EXIVAL_ART(1001, 19, 'TODAY', 'N')").query(tr).rowCount(),
        1u);
    EXPECT_NO_THROW(att.execute(tr, "EXECUTE PROCEDURE APLICA_DOCTO_IN(9006)"));
  }
  db::Attachment none = db::Attachment::open(database.params("ZBTEST"));
  db::Transaction tr = none.begin();
  try {
    none.prepare(tr, "SELECT COUNT(*) FROM ARTICULOS").query(tr);
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_TRUE(e.hasCode(db::codes::noPermission)) << e.what();
  }
}

TEST(ErpDatabaseOptions, CompanionProductsAreLeftOutOnRequest) {
  devdb::Options bare;
  // Turning off all four companion options leaves no table with the companions' prefix, while the
  // ERP's own data, such as the 30 articles, is still loaded.
  bare.withReceiving = bare.withRoute = bare.withLabels = bare.withInvDiff = false;
  test::TempDatabase database = test::erpDatabase(bare);
  db::Attachment att = database.open();
  db::Transaction tr = att.begin();
  DataSet r =
      att.prepare(
             tr,
             "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING WITH 'ZEBRIK_'")
          .query(tr);
  EXPECT_EQ(valueToText(r.rows()[0].values[0]), "0");
  DataSet a = att.prepare(tr, "SELECT COUNT(*) FROM ARTICULOS").query(tr);
  EXPECT_EQ(valueToText(a.rows()[0].values[0]), "30");
}

}  // namespace
}  // namespace zb
