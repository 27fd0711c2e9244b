// The price checker against the stand-in ERP database: both schema generations and the
// orders in which the two programs install them, device registration, and the look-ups
// (expected values from devdb/SEED.md).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "common/db/script.h"
#include "common/sql/configurator_scripts.h"
#include "common/text.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/erp_rest_fixture.h"

namespace zb {
namespace {

using test::ErpFixture;
using test::Handheld;

// The cells of the named columns, trimmed, joined by "|".
std::string cells(const DataSet& ds, const Row& row, std::initializer_list<const char*> columns) {
  // Each value is trimmed before joining, so trailing blanks in a cell don't affect string
  // comparisons. The separator goes only between cells: one column gives no "|", and an empty list
  // gives "".
  std::string out;
  for (const char* c : columns) {
    if (!out.empty()) out += '|';
    out += trim(valueToText(ds.value(row, c)));
  }
  return out;
}
// Gives one string per row, in the order the data set holds its rows. Tests that compare against a
// fixed list therefore also check that order. Tests where the order is not fixed sort the result
// first.
std::vector<std::string> allCells(const DataSet& ds, std::initializer_list<const char*> columns) {
  std::vector<std::string> out;
  for (const Row& r : ds.rows()) out.push_back(cells(ds, r, columns));
  return out;
}
using Lines = std::vector<std::string>;

// The configuration program's installation at its start: the settings table, then the
// single-store look-up with its privileges, then the promotions table, each when missing
// and each committed after it ran.
void installAsConfigurator(db::Attachment& att) {
  // Each script runs in its own transaction. It is committed only if the transaction is still
  // active, because running a script can leave the transaction already finished.
  auto run = [&](std::string_view script) {
    db::Transaction tr = att.begin();
    db::runScript(att, tr, sql::configuratorScript(script));
    if (tr.active()) tr.commit();
  };
  // The check is passed in as a function taking the attachment, a transaction and a name. Each
  // check reads in its own committed transaction, so the next test sees the metadata that the
  // scripts before it created.
  auto present = [&](auto check, std::string_view name) {
    db::Transaction tr = att.begin();
    const bool found = check(att, tr, name);
    tr.commit();
    return found;
  };
  // The order is fixed: settings table, then the single-store procedure, then the promotions
  // table. The privileges script runs only together with the procedure. Each step is skipped when
  // its object exists, so calling this again on an installed database runs no script.
  if (!present(db::tablePresent, "ZEBRIK_SRVAPP_CONFIG")) run("config.sql");
  if (!present(db::procedurePresent, "ZEBRIK_CONS_PRE_APP")) {
    run("consulta_precio_app.sql");
    run("privilegios.sql");
  }
  if (!present(db::tablePresent, "ZEBRIK_CONS_PRE_APP_PROMO")) run("scrip_promo.sql");
}

// Every test on this fixture starts with the schema freshly installed: the 101 answer requires a
// new installation. The log is then emptied, so lines() holds only the lines written by the test
// body.
class Consultador : public ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running. A database where installation did
    // not report 101 therefore produces no misleading look-up results.
    ASSERT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 101);
    clearLines();
  }
  // Checks only whether the line is present. Its position is ignored, so other lines written
  // around it don't matter.
  bool logged(const std::string& line) {
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // A registered device whose settings differ from "Default" by `changes` (key, column,
  // value as SQL).
  void registerWith(const std::string& device,
                    const std::vector<std::tuple<std::string, std::string, std::string>>& changes) {
    // The first CONFIG call registers the device with a copy of the Default settings. The updates
    // then edit that copy. Values are pasted in as SQL literals, so text values must carry their
    // own quotes, as in "'N'". Keys and identifiers are pasted between quotes and must not contain
    // one.
    ASSERT_TRUE(TMetodosZB().ConsultadorPreciosCONFIG(device).has_value());
    for (const auto& [key, column, value] : changes)
      execute("UPDATE ZEBRIK_CONS_PRE_DISP_CONFIG SET " + column + " = " + value +
              " WHERE CONFIGURACION = '" + key +
              "' AND DISPOSITIVO_ID = (SELECT DISPOSITIVO_ID FROM ZEBRIK_CONS_PRE_DISPOSITIVO "
              "WHERE ID_DISPOSITIVO = '" +
              device + "')");
  }
  // Uses the fixture's shared instance, so prepared look-ups carry over between calls within a
  // test. The checks are non-fatal, so a wrong name or count is reported and the first data set is
  // still returned.
  DataSet lookUp(const std::string& device, const std::string& code) {
    DataSetList r = m.ConsultadorPrecios(device, code);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.front().name(), "fdVarias");
    return r.front();
  }
  // One instance shared by a test's calls. Tests that need separate connections or roles create
  // their own TMetodosZB.
  TMetodosZB m;
};

// ---- schema ----

TEST_F(ErpFixture, PriceCheckerSchemaInstallsOnceWithSeedGrantsAndVersion) {
  // The first call installs the schema and answers 101. The second finds the schema in place and
  // answers 100. Each writes one line, shown in the expected log.
  EXPECT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 101);
  EXPECT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 100);
  EXPECT_EQ(lines(), (Lines{"ConsultadorPreciosMETADATOS\tMetadatos cargado",
                            "ConsultadorPreciosMETADATOS\tValidado."}));
  // Four tables, three triggers and three procedures carry the family's prefix after one
  // installation. The second call above added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING "
                  "'ZEBRIK_CONS_PRE'"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING "
                  "'ZEBRIK_CONS_PRE'"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME STARTING "
                  "'ZEBRIK_CONS_PRE_APP'"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_NAME IN "
                  "('PK_ZEBRIK_CONS_PRE_APP_PROMO', 'PK_ZEBRIK_CONS_PRE_DISPOSITIVO', "
                  "'PK_ZEBRIK_CONS_PRE_DISP_CONFIG', 'FK_ZEBRIK_CONS_PRE_DC')"),
            4);
  // The generator stands at 18 after seeding, so the next id taken is 19. Later tests expect 19
  // for the first registered device, and 20 through 35 for its copied settings.
  EXPECT_EQ(count("SELECT GEN_ID(ZEBRIK_CONS_PRE_ID, 0) FROM RDB$DATABASE"), 18);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_CONFIG"), 13);
  EXPECT_EQ(count("SELECT VALOR_INT FROM ZEBRIK_CONS_PRE_CONFIG WHERE CONFIGURACION = "
                  "'VERSION'"),
            2);
  EXPECT_EQ(valueToText(scalar("SELECT NOMBRE || '|' || ID_DISPOSITIVO || '|' || "
                               "FECHA_HORA_REGISTRO || '|' || FECHA_HORA_ULT_ACCESO FROM "
                               "ZEBRIK_CONS_PRE_DISPOSITIVO")),
            "Default|Default|2025-03-21 22:16:17.0000|2025-03-21 22:16:17.0000");
  // Default is device 1 and owns the settings with ids 2 to 17. These are the sixteen rows that
  // each registration copies.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISP_CONFIG WHERE DISPOSITIVO_ID = 1 "
                  "AND CONFIGURACION_ID BETWEEN 2 AND 17"),
            16);
  EXPECT_EQ(valueToText(scalar("SELECT VALOR_INT || '|' || VALOR_CHR FROM "
                               "ZEBRIK_CONS_PRE_DISP_CONFIG WHERE CONFIGURACION_ID = 11")),
            "64|S");
  // The role's rights, those the look-ups' procedure holds itself, and none refused.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT RDB$RELATION_NAME) FROM RDB$USER_PRIVILEGES WHERE "
                  "RDB$USER = 'USUARIO_MICROSIP' AND RDB$RELATION_NAME STARTING "
                  "'ZEBRIK_CONS_PRE'"),
            8);
  // Counts the rights granted to the look-up procedure itself, as distinct from the ERP role's
  // rights counted above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = "
                  "'ZEBRIK_CONS_PRE_APP'"),
            8);
}

TEST_F(ErpFixture, PriceCheckerSchemaOfAnotherVersionAnswers401) {
  ASSERT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 101);
  // Two ways the stored version can fail to match: a different number, and no version row at all.
  // Both must give 401.
  const char* versions[] = {
      "UPDATE ZEBRIK_CONS_PRE_CONFIG SET VALOR_INT = 3 WHERE CONFIGURACION = 'VERSION'",
      "DELETE FROM ZEBRIK_CONS_PRE_CONFIG WHERE CONFIGURACION = 'VERSION'"};
  for (const char* change : versions) {
    // Labels each failure with the statement that caused it, so the two cases can be told apart in
    // the output.
    SCOPED_TRACE(change);
    execute(change);
    // Emptying the log first leaves exactly the one error line for the check below.
    clearLines();
    EXPECT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 401);
    EXPECT_EQ(lines(), Lines{"ConsultadorPreciosMETADATOS\tError en la version del "
                             "metadatos, consulte a soporte."});
  }
  // Only Default is present: neither failed check registered a device or reinstalled the seed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISPOSITIVO"), 1);
}

// Whichever program installs first, the other one's run leaves a working price checker;
// promotions entered by the configuration program survive the server's installation.
TEST_F(ErpFixture, BothGenerationsInstallInEitherOrder) {
  {
    SCOPED_TRACE("server first");
    ASSERT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 101);
    // The server has already created the single-store procedure and the promotions table. The
    // configuration program's installation therefore runs only the settings-table script here.
    db::Attachment att = db_->open();
    installAsConfigurator(att);
    // Only the configuration program's settings table is new: the look-ups stay per device.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_CONFIG WHERE CONFIGURACION = "
                    "'VERSIONES' AND CONFIG_ID >= 2000000"),
              1);
    // Parameter type 0 counts inputs. Two inputs means the server's per-device form of the stock
    // look-up is still the one in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$PROCEDURE_PARAMETERS WHERE RDB$PROCEDURE_NAME = "
                    "'ZEBRIK_CONS_PRE_APP_EXT' AND RDB$PARAMETER_TYPE = 0"),
              2);
    // HH-1 is not registered. The stock look-up still answers with Default's two warehouses.
    EXPECT_EQ(TMetodosZB().ConsultadorPreciosEXT("HH-1", "P1001").front().rowCount(), 2u);
  }
  // A new seeded database replaces the first one. The method settings are pointed at it by folder,
  // with a trailing slash, and by file stem.
  db_.reset();
  db_.emplace(test::erpDatabase());
  configure({{"Carpeta", db_->path().parent_path().string() + "/"},
             {"BaseDatos", db_->path().stem().string()}});
  {
    SCOPED_TRACE("configuration program first");
    {
      // The block closes this attachment before the methods below open their own connections.
      db::Attachment att = db_->open();
      installAsConfigurator(att);
    }
    // Only the promotions table carries the prefix at this point. The configuration program's
    // settings table has another name, and procedures are not counted as relations.
    EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING "
                    "'ZEBRIK_CONS_PRE'"),
              1);
    // This promotion is entered before the server installs. The count after installation shows it
    // survived.
    execute(
        "INSERT INTO ZEBRIK_CONS_PRE_APP_PROMO (PROMO_ID, DESCRIPCION, DURACION, ESTATUS, "
        "POSICION) VALUES (-1, 'Oferta', 5, 'A', 1)");
    // The single-store look-up takes a warehouse: a numeric identifier passes as one, and
    // the per-device EXT call does not fit the one-parameter procedure.
    TMetodosZB early;
    // "20" is read as a warehouse id. The single-store procedure answers that warehouse's stock of
    // 10.
    const DataSet row = early.ConsultadorPrecios("20", "P1001").front();
    ASSERT_EQ(row.rowCount(), 1u);
    EXPECT_EQ(cells(row, row.rows()[0], {"NOMBRE_ALMACEN", "EXISTENCIA"}),
              "Bodega Matriz|10.00000");
    // A non-numeric identifier fails with an exception whose type is not checked here. The EXT and
    // PRE calls fail with the database error, because the procedures they call don't yet have the
    // per-device parameters.
    EXPECT_ANY_THROW(early.ConsultadorPrecios("HH-1", "P1001"));
    EXPECT_THROW(early.ConsultadorPreciosEXT("HH-1", "P1001"), db::Error);
    EXPECT_THROW(early.ConsultadorPreciosPRE("HH-1", "P1001"), db::Error);

    // Emptying the log leaves only the installation's own lines for the count of skipped
    // statements.
    clearLines();
    EXPECT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 101);
    // The statements on the promotions table that exists already are skipped, each with a
    // line that names it and the database's reason.
    const Lines l = lines();
    // The tab ends the prefix. The size check requires a non-empty reason from the database after
    // it.
    const std::string skipped =
        "ConsultadorPreciosMETADATOS\tSentencia omitida: CREATE TABLE ZEBRIK_CONS_PRE_APP_PROMO\t";
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [&](const std::string& s) {
                              return s.starts_with(skipped) && s.size() > skipped.size();
                            }),
              1);
    // After the server's installation, the stock procedure has its two inputs again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$PROCEDURE_PARAMETERS WHERE RDB$PROCEDURE_NAME = "
                    "'ZEBRIK_CONS_PRE_APP_EXT' AND RDB$PARAMETER_TYPE = 0"),
              2);
    // Sixteen rows means only Default's settings exist: no device has been registered yet.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISP_CONFIG"), 16);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_APP_PROMO"), 1);
    // A fresh instance is created after the connection settings change, so these calls run as the
    // ERP user.
    connectAsErpUser();
    TMetodosZB late;
    EXPECT_EQ(late.ConsultadorPreciosEXT("HH-1", "P1001").front().rowCount(), 2u);
    EXPECT_EQ(late.ConsultadorPreciosPROMOS("HH-1")->front().rowCount(), 1u);
    ASSERT_TRUE(late.ConsultadorPreciosCONFIG("HH-1").has_value());
    // HH-1 gets id 19, the same as in the server-first database, even though the configuration
    // program ran first here.
    EXPECT_EQ(count("SELECT MIN(DISPOSITIVO_ID) FROM ZEBRIK_CONS_PRE_DISPOSITIVO WHERE "
                    "ID_DISPOSITIVO = 'HH-1'"),
              19);
  }
}

// The ERP's branch look-up is read as the selectable procedure it is: one with more outputs
// than the branch still gives the look-ups their bodies, and the devices their stock.
TEST_F(ErpFixture, LookUpsGetTheirBodiesWhenTheErpsBranchProcedureHasMoreOutputs) {
  // The replacement keeps the branch as its first output and adds a second one. Because it reads
  // the branches table, it needs the grant that follows.
  execute(
      "CREATE OR ALTER PROCEDURE GET_SUCURSAL_ALMACEN (V_ALMACEN_ID INTEGER) "
      "RETURNS (SUCURSAL_ID INTEGER, NOMBRE_SUCURSAL VARCHAR(50)) AS "
      "BEGIN "
      "  SELECT A.SUCURSAL_ID, S.NOMBRE FROM ALMACENES A "
      "  LEFT JOIN SUCURSALES S ON S.SUCURSAL_ID = A.SUCURSAL_ID "
      "  WHERE A.ALMACEN_ID = :V_ALMACEN_ID INTO :SUCURSAL_ID, :NOMBRE_SUCURSAL; "
      "  SUSPEND; "
      "END");
  execute("GRANT SELECT ON SUCURSALES TO PROCEDURE GET_SUCURSAL_ALMACEN");
  ASSERT_EQ(TMetodosZB().ConsultadorPreciosMETADATOS(), 101);
  // With the wider branch procedure, the installation skipped no statement: each object was
  // created.
  for (const std::string& line : lines())
    EXPECT_EQ(line.find("Sentencia omitida"), std::string::npos) << line;
  // Each of the three look-up procedures must name the branch procedure in its source. This shows
  // they were created with their full bodies.
  for (const char* p :
       {"ZEBRIK_CONS_PRE_APP", "ZEBRIK_CONS_PRE_APP_EXT", "ZEBRIK_CONS_PRE_APP_PRE"})
    EXPECT_EQ(
        count(std::string("SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = '") + p +
              "' AND RDB$PROCEDURE_SOURCE CONTAINING 'GET_SUCURSAL_ALMACEN'"),
        1)
        << p;
  TMetodosZB m;
  // HH-1 is unregistered, so it uses Default's settings. Both Matriz warehouses with stock are
  // listed, in this order.
  EXPECT_EQ(allCells(m.ConsultadorPreciosEXT("HH-1", "P1001").front(),
                     {"SUCURSAL", "ALMACEN", "EXISTENCIA"}),
            (Lines{"Matriz|Almacén General|110.00000", "Matriz|Bodega Matriz|10.00000"}));
  // The single-row look-up for the same device reports Default's warehouse, with its stock of 110
  // and the list price of 12.18.
  const DataSet row = m.ConsultadorPrecios("HH-1", "P1001").front();
  ASSERT_EQ(row.rowCount(), 1u);
  EXPECT_EQ(cells(row, row.rows()[0], {"NOMBRE_ALMACEN", "EXISTENCIA", "PRECIO"}),
            "Almacén General|110.00000|12.180000");
  EXPECT_EQ(m.ConsultadorPreciosPRE("HH-1", "P1001").front().rowCount(), 2u);
}

// ---- the single-store generation's own look-ups ----

TEST_F(ErpFixture, SingleStoreLookUpsReadTheStoreSettingsAndDoNotRound) {
  {
    // The block closes the attachment once the configuration program's installation is done.
    db::Attachment att = db_->open();
    installAsConfigurator(att);
  }
  // These settings rows are what the single-store procedure reads. Here they set the price list to
  // 44, a wait of 6 seconds, article pictures off, and the picture role.
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_CONFIG (CONFIG_ID, CONFIGURACION, VALOR_INT, VALOR_CHR) "
      "VALUES (8, 'VERIFICADOR_PRECIO_EMP_ID', 44, NULL)");
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_CONFIG (CONFIG_ID, CONFIGURACION, VALOR_INT, VALOR_CHR) "
      "VALUES (4, 'VERIFICIADOR_SEG_ESPERA', 6, NULL)");
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_CONFIG (CONFIG_ID, CONFIGURACION, VALOR_INT, VALOR_CHR) "
      "VALUES (5, 'VERIFICADOR_MUESTRA_IMG_ART', NULL, 'N')");
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_CONFIG (CONFIG_ID, CONFIGURACION, VALOR_INT, VALOR_CHR) "
      "VALUES (7, 'VERIFICADOR_ROL_IMG_ID', 64, NULL)");
  // Gives list 42 an unrounded base price. The price-list call below shows it with tax, as
  // 12.2438.
  execute(
      "UPDATE PRECIOS_ARTICULOS SET PRECIO = 10.555 WHERE ARTICULO_ID = 1001 AND "
      "PRECIO_EMPRESA_ID = 42");
  // Warehouse 0 in the call resolves to Bodega Matriz. The picture is still returned, 9 bytes
  // long, although showing it is set to 'N'.
  const std::string look =
      "SELECT ARTICULO_ID || '|' || NOMBRE_PRECIO || '|' || PRECIO "
      "|| '|' || SEGUNDOS_ESPERA || '|' || MOSTRAR_IMG_ART || '|' || OCTET_LENGTH(IMAGEN_ART) "
      "|| '|' || NOMBRE_ALMACEN FROM ZEBRIK_CONS_PRE_APP('P1001', 0)";
  EXPECT_EQ(valueToText(scalar(look)), "1001|Mayoreo|9.860000|6|N|9|Bodega Matriz");
  // No early return: a code no article has gives one row with empty article fields.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_APP('NADA', 19) WHERE ARTICULO_ID IS "
                  "NULL AND NOMBRE IS NULL AND EXISTENCIA = 0"),
            1);
  // The single-parameter stock look-up lists two warehouses for P1003.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_APP_EXT('P1003')"), 2);
  // Every list, 43 included, with tax and unrounded: 10.555 x 1.16 = 12.2438.
  const DataSet pre = [&] {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    return att.prepare(tr, "SELECT * FROM ZEBRIK_CONS_PRE_APP_PRE('P1001')").query(tr);
  }();
  // All three lists come back, with six decimals and no rounding: 10.555 × 1.16 = 12.2438, shown
  // as 12.243800.
  EXPECT_EQ(allCells(pre, {"PRECIO_EMPRESA", "PRECIO", "DESCUENTO"}),
            (Lines{"Precio de lista|12.243800|5.000000", "Precio mínimo|11.020000|0.000000",
                   "Mayoreo|9.860000|0.000000"}));
}

// ---- device registration ----

TEST_F(Consultador, FirstCallRegistersTheDeviceWithACopyOfDefault) {
  // HH-VERIF-01 is new. It takes device id 19, since the generator stood at 18.
  std::optional<DataSetList> r = m.ConsultadorPreciosCONFIG("HH-VERIF-01");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  const DataSet& rows = r->front();
  EXPECT_EQ(rows.name(), "fdVarias");
  std::vector<std::string> names;
  for (const Column& c : rows.columns()) names.push_back(c.name);
  // The settings answer keeps the table's column order, including the blob column.
  EXPECT_EQ(names, (Lines{"CONFIGURACION_ID", "DISPOSITIVO_ID", "CONFIGURACION", "VALOR_INT",
                          "VALOR_STR", "VALOR_CHR", "VALOR_BLOB"}));
  // Sixteen rows: one copy of each of Default's settings.
  ASSERT_EQ(rows.rowCount(), 16u);
  std::set<std::int64_t> ids;
  for (const Row& row : rows.rows()) {
    EXPECT_EQ(std::get<std::int64_t>(rows.value(row, "DISPOSITIVO_ID")), 19);
    ids.insert(std::get<std::int64_t>(rows.value(row, "CONFIGURACION_ID")));
  }
  // The copies take ids 20 to 35, right after the device's id 19: 19 + 1 through 19 + 16.
  EXPECT_EQ(*ids.begin(), 20);
  EXPECT_EQ(*ids.rbegin(), 35);
  // Each new row must match a Default row with the same key and the same integer and character
  // values. IS NOT DISTINCT FROM lets NULLs match NULLs, so all 16 rows pair up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISP_CONFIG N JOIN "
                  "ZEBRIK_CONS_PRE_DISP_CONFIG D ON D.DISPOSITIVO_ID = 1 AND D.CONFIGURACION = "
                  "N.CONFIGURACION AND D.VALOR_INT IS NOT DISTINCT FROM N.VALOR_INT AND "
                  "D.VALOR_CHR IS NOT DISTINCT FROM N.VALOR_CHR WHERE N.DISPOSITIVO_ID = 19"),
            16);
  // The new device is named after its identifier. Its registration, modification and last-access
  // times are all the same instant, within the last day.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISPOSITIVO WHERE DISPOSITIVO_ID = 19 "
                  "AND NOMBRE = 'HH-VERIF-01' AND FECHA_HORA_REGISTRO > CURRENT_TIMESTAMP - 1 "
                  "AND FECHA_HORA_MODIFICACION = FECHA_HORA_REGISTRO AND "
                  "FECHA_HORA_ULT_ACCESO = FECHA_HORA_REGISTRO"),
            1);
  // A first call writes a validation line and a registration line, both ending with the
  // identifier.
  EXPECT_EQ(lines(),
            (Lines{"ConsultadorPreciosCONFIG\tSe valida configuración de dispositivo.\tHH-VERIF-01",
                   "ConsultadorPreciosCONFIG\tSe registra nuevo dispositivo y obtiene la "
                   "configuración por default.\tHH-VERIF-01"}));

  // A second call for the same identifier returns the same rows. It writes only the validation
  // line, and it adds no device: Default plus one makes two.
  clearLines();
  std::optional<DataSetList> again = m.ConsultadorPreciosCONFIG("HH-VERIF-01");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(allCells(again->front(), {"CONFIGURACION_ID", "CONFIGURACION"}),
            allCells(rows, {"CONFIGURACION_ID", "CONFIGURACION"}));
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISPOSITIVO"), 2);
}

TEST_F(Consultador, IdentifiersAreRegisteredAsSentLongOnesWithTheirLastThirtyCharacters) {
  // 35 characters, one of them two bytes long in UTF-8.
  const std::string tail = "ñBBBBCCCCCDDDDDEEEEEFFFFFGGGGG";
  const std::string longId = "AAAAA" + tail;
  struct Case {
    std::string id;
    std::string nombre;
  };
  // The empty identifier is registered with an empty name. The 35-character one is kept whole as
  // the identifier. Its name is the last 30 characters, counted as characters, so the two-byte "ñ"
  // counts as one.
  const Case cases[] = {{"", ""}, {longId, tail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(m.ConsultadorPreciosCONFIG(c.id).has_value());
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    // A parameter rather than pasted text, so the empty and the non-ASCII identifiers are compared
    // exactly as sent.
    db::Statement q = att.prepare(tr,
                                  "SELECT NOMBRE FROM ZEBRIK_CONS_PRE_DISPOSITIVO WHERE "
                                  "ID_DISPOSITIVO = :ID");
    q.set("ID", c.id);
    const DataSet rows = q.query(tr);
    ASSERT_EQ(rows.rowCount(), 1u);
    EXPECT_EQ(valueToText(rows.rows()[0].values[0]), c.nombre);
    // Whatever the identifier, the device gets the full set of 16 copied settings.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISP_CONFIG C JOIN "
                    "ZEBRIK_CONS_PRE_DISPOSITIVO D ON D.DISPOSITIVO_ID = C.DISPOSITIVO_ID WHERE "
                    "D.ID_DISPOSITIVO = '" +
                    c.id + "'"),
              16);
  }
  // The look-ups take at most 30 characters: the database's truncation error reaches the
  // caller, and the method writes no line.
  clearLines();
  EXPECT_THROW(m.ConsultadorPrecios(longId, "P1001"), db::Error);
  EXPECT_THROW(m.ConsultadorPreciosEXT(longId, "P1001"), db::Error);
  EXPECT_THROW(m.ConsultadorPreciosPRE(longId, "P1001"), db::Error);
  EXPECT_TRUE(lines().empty());
}

// Device and settings are written together: a registration that fails leaves no device
// without settings behind, and the next call registers it whole.
TEST_F(Consultador, AFailedRegistrationLeavesNothingAndTheNextCallRegisters) {
  // The trigger rejects every settings insert for any device but Default. This makes the copy step
  // of a registration fail.
  execute("CREATE EXCEPTION ZB_PRUEBA_FALLA 'copia rechazada'");
  execute(
      "CREATE TRIGGER ZB_PRUEBA_FALLA_BI FOR ZEBRIK_CONS_PRE_DISP_CONFIG BEFORE INSERT "
      "POSITION 5 AS BEGIN IF (NEW.DISPOSITIVO_ID <> 1) THEN EXCEPTION ZB_PRUEBA_FALLA; END");
  // A failed registration answers with no value, not an empty list.
  EXPECT_FALSE(m.ConsultadorPreciosCONFIG("HH-2").has_value());
  const Lines l = lines();
  // Two lines: the validation line, then the error line. The error line carries the identifier,
  // the exception type and the database's message.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].rfind("ConsultadorPreciosCONFIG\tHH-2\tError.zb::db::Error\t", 0), 0u) << l[1];
  EXPECT_NE(l[1].find("copia rechazada"), std::string::npos);
  // Only Default remains: the device row was rolled back together with its rejected settings.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISPOSITIVO"), 1);

  // Without the trigger, the same identifier registers with all sixteen settings.
  execute("DROP TRIGGER ZB_PRUEBA_FALLA_BI");
  std::optional<DataSetList> r = m.ConsultadorPreciosCONFIG("HH-2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->front().rowCount(), 16u);
}

// Thirty-two first calls at once, every identifier twice: each registers once, every call
// answers its device's sixteen settings, and the ids never collide.
TEST_F(Consultador, ConcurrentFirstCallsRegisterEachDeviceOnce) {
  constexpr int kCalls = 32;
  // Each thread writes only its own slot, so no lock is needed. The main thread reads the results
  // after every join.
  std::vector<std::optional<DataSetList>> results(kCalls);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own instance, so the calls don't share one object's state.
      TMetodosZB own;
      // A spin barrier: no thread calls until all 32 have started, so the first calls overlap as
      // much as possible.
      ++ready;
      while (ready < kCalls) std::this_thread::yield();
      // i % 16 gives each identifier to two threads, i and i + 16.
      results[i] = own.ConsultadorPreciosCONFIG("HH-" + std::to_string(i % (kCalls / 2)));
    });
  for (auto& t : threads) t.join();

  // Collects, per identifier, every device id seen in either call's rows. Exactly one id per
  // identifier means both calls answered the same device.
  std::map<std::string, std::set<std::int64_t>> devicesById;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    const DataSet& rows = results[i]->front();
    EXPECT_EQ(rows.rowCount(), 16u);
    for (const Row& r : rows.rows())
      devicesById["HH-" + std::to_string(i % (kCalls / 2))].insert(
          std::get<std::int64_t>(rows.value(r, "DISPOSITIVO_ID")));
  }
  for (const auto& [id, devices] : devicesById) EXPECT_EQ(devices.size(), 1u) << id;
  // Sixteen devices plus Default make 17 rows, and 17 distinct identifiers: none was registered
  // twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISPOSITIVO"), kCalls / 2 + 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT ID_DISPOSITIVO) FROM ZEBRIK_CONS_PRE_DISPOSITIVO"),
            kCalls / 2 + 1);
  // 16 settings × 17 devices = 272 rows, so no copy was duplicated or lost.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_DISP_CONFIG"), 16 * (kCalls / 2 + 1));
  const auto l = lines();
  // Exactly one registration line per identifier. The losing call of each pair only validated.
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](const std::string& s) {
                            return s.rfind("ConsultadorPreciosCONFIG\tSe registra", 0) == 0;
                          }),
            kCalls / 2);
}

// ---- look-ups ----

TEST_F(Consultador, LookUpUsesTheDeviceSettingsOrThoseOfDefault) {
  // HH-20 differs from Default in warehouse, price list, both picture flags, wait time and the
  // promotions flag.
  registerWith("HH-20", {{"ALMACEN_ID", "VALOR_INT", "20"},
                         {"PRECIO_EMPRESA", "VALOR_INT", "44"},
                         {"ROL_IMAGEN_ARTICULO", "VALOR_CHR", "'N'"},
                         {"MOSTRAR_IMAGEN_EMPRESA", "VALOR_CHR", "'N'"},
                         {"SEGUNDOS_ESPERA", "VALOR_INT", "7"},
                         {"MOSTRAR_PROMO", "VALOR_CHR", "'S'"}});
  // HH-0 changes only the warehouse, to 0.
  registerWith("HH-0", {{"ALMACEN_ID", "VALOR_INT", "0"}});
  struct Case {
    const char* device;
    const char* expected;
  };
  // ARTICULO_ID|NOMBRE|CLAVE_PRINCIPAL|NOMBRE_ALMACEN|EXISTENCIA|LOCALIZACION|NOMBRE_PRECIO|
  // PRECIO|SEGUNDOS_ESPERA|MOSTRAR_IMG_ART|MOSTRAR_IMG_EMP|MOSTRAR_LST_PRE|MOSTRAR_LST_EXIST|
  // MOSTRAR_PROMOCIONES
  const Case cases[] = {
      {"NO-REGISTRADO",
       "1001|Café de olla 500 g|P1001|Almacén General|110.00000|A-01-01|Precio de "
       "lista|12.180000|10|S|S|S|S|N"},
      {"HH-20",
       "1001|Café de olla 500 g|P1001|Bodega Matriz|10.00000|B-01|Mayoreo|9.860000|7|N|N|S|S|S"},
      {"HH-0",
       "1001|Café de olla 500 g|P1001|Bodega Matriz|10.00000|B-01|Precio de "
       "lista|12.180000|10|S|S|S|S|N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // The code is a barcode, not the article key. It still finds article 1001, whose key P1001
    // appears in the answer.
    const DataSet row = lookUp(c.device, "7501000001001");
    ASSERT_EQ(row.rowCount(), 1u);
    // The full answer has 16 columns. The 14 compared here plus the two picture columns make up
    // all of them.
    EXPECT_EQ(row.columns().size(), 16u);
    const Row& r = row.rows()[0];
    EXPECT_EQ(
        cells(row, r,
              {"ARTICULO_ID", "NOMBRE", "CLAVE_PRINCIPAL", "NOMBRE_ALMACEN", "EXISTENCIA",
               "LOCALIZACION", "NOMBRE_PRECIO", "PRECIO", "SEGUNDOS_ESPERA", "MOSTRAR_IMG_ART",
               "MOSTRAR_IMG_EMP", "MOSTRAR_LST_PRE", "MOSTRAR_LST_EXIST", "MOSTRAR_PROMOCIONES"}),
        c.expected);
    // Only HH-20 turned both picture settings off. The other devices get both pictures as bytes.
    const bool pictures = std::string(c.device) != "HH-20";
    EXPECT_EQ(std::holds_alternative<Bytes>(row.value(r, "IMAGEN_ART")), pictures);
    EXPECT_EQ(std::holds_alternative<Bytes>(row.value(r, "IMAGEN_EMPRESA")), pictures);
    // Each look-up logs the code, the device and a row count of 1, followed by the article's name.
    EXPECT_TRUE(logged(std::string("ConsultadorPrecios\tSKU: 7501000001001\tDispositivo: ") +
                       c.device + "\tReg:1\tCafé de olla 500 g"));
  }
}

TEST_F(Consultador, LookUpOfAnEmptyOrUnknownCodeHasNoRow) {
  // An empty code and a code matching nothing are both answered the same way.
  for (const char* code : {"", "NO-EXISTE"}) {
    SCOPED_TRACE(code);
    clearLines();
    const DataSet rows = lookUp("HH-1", code);
    // No row, but the same 16 columns as a hit. The log shows a count of 0 and an empty name.
    EXPECT_EQ(rows.rowCount(), 0u);
    EXPECT_EQ(rows.columns().size(), 16u);
    EXPECT_EQ(lines(), Lines{std::string("ConsultadorPrecios\tSKU: ") + code +
                             "\tDispositivo: HH-1\tReg:0\t"});
  }
}

TEST_F(ErpFixture, LookUpWithoutTheSchemaAnswersThePlaceholderColumns) {
  // This fixture never installs the schema. The answer has no rows and 12 columns, fewer than the
  // 16 of an installed look-up.
  DataSetList r = TMetodosZB().ConsultadorPrecios("HH-1", "P1001");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.front().rowCount(), 0u);
  std::vector<std::string> names;
  for (const Column& c : r.front().columns()) names.push_back(c.name);
  EXPECT_EQ(names, (Lines{"ARTICULO_ID", "NOMBRE", "NOMBRE_ALMACEN", "EXISTENCIA", "LOCALIZACION",
                          "NOMBRE_PRECIO", "PRECIO", "IMAGEN_ART", "IMAGEN_EMPRESA",
                          "SEGUNDOS_ESPERA", "MOSTRAR_IMG_ART", "MOSTRAR_IMG_EMP"}));
  EXPECT_EQ(lines(),
            Lines{"ConsultadorPrecios\tNo cuenta con el Metadatos, abra el configurador antes."});
}

// The look-ups stay prepared on the pooled attachment from one call to the next: a procedure
// replaced meanwhile by another program (the configuration program) is seen once the pool
// prepares it anew, within its renewal time, though the devices keep the attachment busy.
TEST_F(Consultador, AProcedureReplacedByAnotherProgramIsSeenWithinTheRenewalTime) {
  using Clock = std::chrono::steady_clock;
  // Each call goes through the shared instance, so it reuses whatever the pool has prepared.
  auto listNames = [&] {
    return allCells(m.ConsultadorPreciosPRE("HH-1", "P1001").front(), {"PRECIO_EMPRESA"});
  };
  // Before the replacement, HH-1 sees Default's two price lists.
  ASSERT_EQ(listNames().size(), 2u);
  const auto replaced = Clock::now();
  // The replacement keeps the inputs and outputs and returns a single fixed row. A call that
  // prints "Reemplazada" has therefore prepared the new body.
  execute(
      "CREATE OR ALTER PROCEDURE ZEBRIK_CONS_PRE_APP_PRE (V_CLAVE VARCHAR(20), "
      "V_ID_DISPOSITIVO VARCHAR(30)) RETURNS (PRECIO_EMPRESA VARCHAR(30), PRECIO NUMERIC(18,6), "
      "DESCUENTO NUMERIC(9,6)) AS BEGIN PRECIO_EMPRESA = 'Reemplazada'; PRECIO = 1; "
      "DESCUENTO = 0; SUSPEND; END");
  // Polls every 200 ms. The fatal assertion stops the test if 15 seconds pass without the new
  // answer.
  while (listNames() != Lines{"Reemplazada"}) {
    ASSERT_LT(Clock::now() - replaced, std::chrono::seconds(15));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TEST_F(Consultador, StockByWarehouseOnlyAboveZero) {
  // Three devices: one limited to its own warehouse, one on warehouse 0 also limited, and one on
  // the other branch's warehouse 21.
  registerWith("HH-SOLO", {{"MOSTRAR_ALMACENES", "VALOR_CHR", "'N'"}});
  registerWith("HH-0",
               {{"ALMACEN_ID", "VALOR_INT", "0"}, {"MOSTRAR_ALMACENES", "VALOR_CHR", "'N'"}});
  registerWith("HH-NORTE", {{"ALMACEN_ID", "VALOR_INT", "21"}});
  struct Case {
    const char* device;
    const char* code;
    Lines rows;  // SUCURSAL|ALMACEN|EXISTENCIA|LOCALIZACION
  };
  const Case cases[] = {
      {"Default",
       "P1001",
       {"Matriz|Almacén General|110.00000|A-01-01", "Matriz|Bodega Matriz|10.00000|B-01"}},
      // Warehouse 21 is the other branch's: only the device branch's warehouses.
      {"NO-REGISTRADO", "P1003", {"Matriz|Almacén General|15.00000|"}},
      {"HH-NORTE", "P1003", {"Sucursal Norte|Almacén Norte|5.00000|"}},
      {"HH-SOLO", "P1001", {"Matriz|Almacén General|110.00000|A-01-01"}},
      {"HH-0", "P1002", {"Matriz|Bodega Matriz|3.00000|"}},
      {"HH-1", "P1010", {}},
      {"HH-1", "NO-EXISTE", {}},
  };
  // Every case logs the code on one line, then the number of rows returned. An empty answer logs
  // 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.code);
    clearLines();
    // Each answer is a single data set named fdVarias, even when it has no rows.
    DataSetList r = m.ConsultadorPreciosEXT(c.device, c.code);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.front().name(), "fdVarias");
    EXPECT_EQ(allCells(r.front(), {"SUCURSAL", "ALMACEN", "EXISTENCIA", "LOCALIZACION"}), c.rows);
    EXPECT_EQ(lines(), (Lines{std::string("ConsultadorPreciosEXT, ") + c.code,
                              std::string("ConsultadorPreciosEXT\t") + c.code +
                                  "\tRegistros:" + std::to_string(c.rows.size())}));
  }
}

// Warehouse 0 is the ERP's default warehouse (20, branch Matriz) in the stock and price
// lists as in the look-up: a device on 0 sees what a device on 20 sees.
TEST_F(Consultador, AWarehouseOfZeroIsTheDefaultWarehouseInStockAndPrices) {
  // Four devices, HH-0S, HH-0N, HH-20S and HH-20N, for each pairing of warehouse and the
  // all-warehouses flag.
  for (const char* almacen : {"0", "20"})
    for (const char* todos : {"S", "N"})
      registerWith(std::string("HH-") + almacen + todos,
                   {{"ALMACEN_ID", "VALOR_INT", almacen},
                    {"MOSTRAR_ALMACENES", "VALOR_CHR", std::string("'") + todos + "'"}});
  struct Case {
    const char* code;
    const char* todos;
    Lines rows;  // SUCURSAL|ALMACEN|EXISTENCIA|LOCALIZACION
  };
  const Case cases[] = {
      {"P1001",
       "S",
       {"Matriz|Almacén General|110.00000|A-01-01", "Matriz|Bodega Matriz|10.00000|B-01"}},
      // The other branch's warehouse is not the device's.
      {"P1003", "S", {"Matriz|Almacén General|15.00000|"}},
      {"P1001", "N", {"Matriz|Bodega Matriz|10.00000|B-01"}},
      {"P1003", "N", {}},
  };
  for (const Case& c : cases) {
    // Both warehouse settings are checked against the same expected rows. Warehouse 0 must not
    // differ from 20.
    for (const char* almacen : {"0", "20"}) {
      const std::string device = std::string("HH-") + almacen + c.todos;
      SCOPED_TRACE(device + " " + c.code);
      EXPECT_EQ(allCells(m.ConsultadorPreciosEXT(device, c.code).front(),
                         {"SUCURSAL", "ALMACEN", "EXISTENCIA", "LOCALIZACION"}),
                c.rows);
    }
  }
  // The price lists of the default warehouse's branch.
  for (const char* device : {"HH-0S", "HH-20S"}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(allCells(m.ConsultadorPreciosPRE(device, "P1001").front(),
                       {"PRECIO_EMPRESA", "PRECIO", "DESCUENTO"}),
              (Lines{"Precio de lista|12.180000|5.000000", "Mayoreo|9.860000|0.000000"}));
  }
}

TEST_F(Consultador, PricesByListRoundedWithTheMinimumOnlyWhenShownAndTheDiscountRule) {
  // HH-MIN adds the minimum price to the lists. HH-NORTE moves to the other branch, which has its
  // own lists.
  registerWith("HH-MIN", {{"MOSTRAR_PRECIO_MINIMO", "VALOR_CHR", "'S'"}});
  registerWith("HH-NORTE", {{"ALMACEN_ID", "VALOR_INT", "21"}});
  // 10.555 with tax is 12.2438: the per-device form rounds it to cents.
  execute(
      "UPDATE PRECIOS_ARTICULOS SET PRECIO = 10.555 WHERE ARTICULO_ID = 1001 AND "
      "PRECIO_EMPRESA_ID = 42");
  struct Case {
    const char* device;
    const char* code;
    Lines rows;  // PRECIO_EMPRESA|PRECIO|DESCUENTO
  };
  const Case cases[] = {
      // The walk-in customer's discount of 1001 names list 42: 5 % there only.
      {"HH-1", "P1001", {"Precio de lista|12.240000|5.000000", "Mayoreo|9.860000|0.000000"}},
      {"HH-MIN",
       "P1001",
       {"Precio de lista|12.240000|5.000000", "Precio mínimo|11.020000|0.000000",
        "Mayoreo|9.860000|0.000000"}},
      // The other branch uses lists 42 and 43; 1011 has no price in 44, which shows 0.
      {"HH-NORTE", "P1011", {"Precio de lista|128.180000|0.000000"}},
      {"HH-1", "P1011", {"Precio de lista|128.180000|0.000000", "Mayoreo|0.000000|0.000000"}},
      // 1002's only discount is another customer's.
      {"HH-1", "P1002", {"Precio de lista|23.780000|0.000000", "Mayoreo|21.460000|0.000000"}},
  };
  // Each case logs the code, then the count of lists returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.code);
    clearLines();
    // With tax, 10.555 × 1.16 = 12.2438, which the per-device form rounds to 12.24. The
    // single-store form keeps 12.2438.
    DataSetList r = m.ConsultadorPreciosPRE(c.device, c.code);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(allCells(r.front(), {"PRECIO_EMPRESA", "PRECIO", "DESCUENTO"}), c.rows);
    EXPECT_EQ(lines(), (Lines{std::string("ConsultadorPreciosPRE, ") + c.code,
                              std::string("ConsultadorPreciosPRE\t") + c.code +
                                  "\tRegistros:" + std::to_string(c.rows.size())}));
  }
  // With customer 3002 as the walk-in customer, 1001's discount is his own: 10 % in list 44.
  execute("UPDATE REGISTRY SET VALOR = '3002' WHERE NOMBRE = 'CLIENTE_EVENTUAL_PV_ID'");
  // Only the discounts are compared. The change of walk-in customer moves the discount from list
  // 42 to list 44.
  EXPECT_EQ(
      allCells(m.ConsultadorPreciosPRE("HH-1", "P1001").front(), {"PRECIO_EMPRESA", "DESCUENTO"}),
      (Lines{"Precio de lista|0.000000", "Mayoreo|10.000000"}));
}

TEST_F(Consultador, PromotionsAllOfThemAndTheErpColours) {
  // Three promotions with different statuses and positions. All three must come back, whatever
  // their status.
  execute(
      "INSERT INTO ZEBRIK_CONS_PRE_APP_PROMO (PROMO_ID, DESCRIPCION, DURACION, ESTATUS, "
      "POSICION) VALUES (-1, 'Oferta', 5, 'A', 2)");
  execute(
      "INSERT INTO ZEBRIK_CONS_PRE_APP_PROMO (PROMO_ID, DESCRIPCION, DURACION, ESTATUS, "
      "POSICION) VALUES (-1, 'Suspendida', 5, 'S', 1)");
  execute(
      "INSERT INTO ZEBRIK_CONS_PRE_APP_PROMO (PROMO_ID, DESCRIPCION, ESTATUS, POSICION) "
      "VALUES (-1, 'video.mp4', 'V', 3)");
  // Promotions are asked for by device. Default has the promotions flag off, yet HH-1 still
  // receives every row.
  std::optional<DataSetList> promos = m.ConsultadorPreciosPROMOS("HH-1");
  ASSERT_TRUE(promos.has_value());
  Lines got = allCells(promos->front(), {"DESCRIPCION", "ESTATUS", "POSICION"});
  // Sorted first, so the check doesn't depend on the order the method returns the rows in.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"Oferta|A|2", "Suspendida|S|1", "video.mp4|V|3"}));
  EXPECT_EQ(promos->front().columns().size(), 6u);
  // The inserted -1 ids were replaced by ids of at least 2000000.
  EXPECT_GE(count("SELECT MIN(PROMO_ID) FROM ZEBRIK_CONS_PRE_APP_PROMO"), 2000000);

  std::optional<DataSetList> colours = m.ConsultadorPreciosCOLORES("HH-1");
  ASSERT_TRUE(colours.has_value());
  Lines names = allCells(colours->front(), {"NOMBRE", "VALOR"});
  std::sort(names.begin(), names.end());
  // Three colours, each a name with a numeric value.
  EXPECT_EQ(names, (Lines{"COLOR_FONDO|16777215", "COLOR_PRECIO|255", "COLOR_TEXTO|0"}));
  EXPECT_EQ(lines(), (Lines{"ConsultadorPreciosPROMOS\t3\tHH-1",
                            "ConsultadorPreciosCOLORES\t3\tSe envia lista de colores.\tHH-1"}));
}

TEST_F(Consultador, PromotionsAndColoursAnswerNullWithTheirErrorLines) {
  // Naming a database that doesn't exist makes every connection attempt fail.
  configure({{"BaseDatos", "no_existe"}});
  EXPECT_FALSE(m.ConsultadorPreciosPROMOS("HH-1").has_value());
  EXPECT_FALSE(m.ConsultadorPreciosCOLORES("HH-1").has_value());
  EXPECT_FALSE(m.ConsultadorPreciosCONFIG("HH-1").has_value());
  const Lines l = lines();
  // One run of the same failure: its line and reason once, then each method's error line.
  ASSERT_EQ(l.size(), 6u) << ::testing::PrintToString(l);
  // The connection failure's first line names the database.
  EXPECT_EQ(l[0], "Error de Conexion BD,no_existe");
  // Its second line adds the database's reason, which begins with an I/O error.
  EXPECT_EQ(l[1].rfind("Error de Conexion BD\tno_existe\tI/O error", 0), 0u) << l[1];
  EXPECT_EQ(l[2].rfind("ConsultadorPreciosPROMOS\tError: ", 0), 0u) << l[2];
  EXPECT_NE(l[2].find("\tMensaje: "), std::string::npos);
  // COLORES and CONFIG both log the device, then an error marker. PROMOS logs its error and
  // message without the device.
  EXPECT_EQ(l[3].rfind("ConsultadorPreciosCOLORES\tHH-1\tError.", 0), 0u) << l[3];
  EXPECT_EQ(l[5].rfind("ConsultadorPreciosCONFIG\tHH-1\tError.", 0), 0u) << l[5];
}

// The grants of the family's scripts are all a connection under the ERP role needs.
TEST_F(Consultador, EveryMethodWorksForTheErpUserUnderItsRole) {
  // One promotion, so the promotions call has a row to read under the role.
  execute(
      "INSERT INTO ZEBRIK_CONS_PRE_APP_PROMO (PROMO_ID, DESCRIPCION, ESTATUS, POSICION) "
      "VALUES (-1, 'Oferta', 'A', 1)");
  // From here on, the shared instance's calls run as the ERP user.
  connectAsErpUser();
  // The fixture installed the schema, so under the role the check only validates and answers 100.
  EXPECT_EQ(m.ConsultadorPreciosMETADATOS(), 100);
  std::optional<DataSetList> config = m.ConsultadorPreciosCONFIG("HH-ROL");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->front().rowCount(), 16u);
  EXPECT_EQ(lookUp("HH-ROL", "P1001").rowCount(), 1u);
  EXPECT_EQ(m.ConsultadorPreciosEXT("HH-ROL", "P1001").front().rowCount(), 2u);
  EXPECT_EQ(m.ConsultadorPreciosPRE("HH-ROL", "P1001").front().rowCount(), 2u);
  EXPECT_EQ(m.ConsultadorPreciosPROMOS("HH-ROL")->front().rowCount(), 1u);
  EXPECT_EQ(m.ConsultadorPreciosCOLORES("HH-ROL")->front().rowCount(), 3u);
  const auto l = lines();
  // No line from any of the calls under the role mentions an error.
  EXPECT_EQ(
      std::count_if(l.begin(), l.end(),
                    [](const std::string& s) { return s.find("Error") != std::string::npos; }),
      0);
}

// ---- through REST ----

// A device's first start through HTTP: the schema check (no login role needed), its
// registration, the look-ups, promotions and colours, a failure answered null and one
// answered as an error.
TEST_F(ErpFixture, ThePriceCheckerWorksThroughRest) {
  // A server on the loopback interface. The handheld client sends its requests to that server's
  // port.
  auto server = test::startLoopbackServer();
  Handheld h(server->port());
  // Through HTTP too, the first check installs and answers 101, and the second answers 100.
  EXPECT_EQ(h.get("ConsultadorPreciosMETADATOS").at(0).as_int64(), 101);
  EXPECT_EQ(h.get("ConsultadorPreciosMETADATOS").at(0).as_int64(), 100);

  const DataSet config = Handheld::first(h.get("ConsultadorPreciosCONFIG/HH-REST"));
  EXPECT_EQ(config.name(), "fdVarias");
  ASSERT_EQ(config.rowCount(), 16u);
  // The device registered through HTTP takes id 19, as in the direct calls.
  EXPECT_EQ(valueToText(config.value(config.rows()[0], "DISPOSITIVO_ID")), "19");

  const DataSet row = Handheld::first(h.get("ConsultadorPrecios/HH-REST/P1001"));
  ASSERT_EQ(row.rowCount(), 1u);
  EXPECT_EQ(cells(row, row.rows()[0], {"NOMBRE", "NOMBRE_ALMACEN", "PRECIO", "MOSTRAR_LST_PRE"}),
            "Café de olla 500 g|Almacén General|12.180000|S");
  // "%2F" is an encoded slash. The code "A/1" stays in one path segment, and the look-up finds no
  // row.
  EXPECT_EQ(Handheld::first(h.get("ConsultadorPrecios/HH-REST/A%2F1")).rowCount(), 0u);
  EXPECT_EQ(Handheld::first(h.get("ConsultadorPreciosEXT/HH-REST/P1001")).rowCount(), 2u);
  EXPECT_EQ(allCells(Handheld::first(h.get("ConsultadorPreciosPRE/HH-REST/P1001")),
                     {"PRECIO_EMPRESA", "PRECIO", "DESCUENTO"}),
            (Lines{"Precio de lista|12.180000|5.000000", "Mayoreo|9.860000|0.000000"}));
  // No promotion was entered, so the answer is an empty data set rather than null.
  EXPECT_EQ(Handheld::first(h.get("ConsultadorPreciosPROMOS/HH-REST")).rowCount(), 0u);
  EXPECT_EQ(Handheld::first(h.get("ConsultadorPreciosCOLORES/HH-REST")).rowCount(), 3u);

  // An identifier wider than the device table's column: the registration fails, null.
  EXPECT_TRUE(h.get("ConsultadorPreciosCONFIG/" + std::string(101, 'X')).at(0).is_null());
  // The look-ups take 30 characters at most: the database's error, status 500.
  auto [status, body] = h.call(boost::beast::http::verb::get,
                               "ConsultadorPreciosEXT/" + std::string(31, 'X') + "/P1001");
  EXPECT_EQ(status, 500u);
  EXPECT_TRUE(body.as_object().contains("error"));
}

}  // namespace
}  // namespace zb
