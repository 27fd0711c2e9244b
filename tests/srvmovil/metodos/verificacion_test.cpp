// Document verification against the stand-in ERP database: the family's script and
// procedures, the verification flow by ZBFolio, incidents, and the family's users (expected
// values from devdb/SEED.md). The methods run as the ERP's role user unless a test says
// otherwise, so the script's grants are tested with them.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/db/script.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/sql/scripts.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/columns.h"
#include "tests/support/erp_fixture.h"

namespace zb {
namespace {

using test::ErpFixture;

class Verificacion : public ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    // The install runs on a fresh TMetodosZB before connectAsErpUser, so the family is loaded with
    // administrator rights, and the assertion stops the test at once unless this call loaded it
    // (101) rather than finding it already present.
    ASSERT_EQ(TMetodosZB().VDValidarMetadatos(), 101);
    connectAsErpUser();
    // The install's own log line is dropped, so every test that compares lines() sees only the
    // lines of its own calls.
    clearLines();
  }
  // Whether any log line equals the given text exactly; lines() is read once so the search runs
  // over a single snapshot.
  bool logged(const std::string& line) {
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // The single value of a query in the same text form that cell gives, e.g. a date as
  // "2024-05-20".
  std::string text(const std::string& sql) { return valueToText(scalar(sql)); }
  // The lines of a document as the handheld receives them.
  DataSet detalle(const std::string& zbFolio, const std::string& device = "HH-1",
                  const std::string& soloLectura = "N") {
    // With soloLectura "N" this call also opens the verification record for the device; with "S"
    // it only reads, which is what keeps documents free in the lookup tests.
    std::optional<EncodedDataSetList> list = m.VDGetDetalleDocto(zbFolio, device, soloLectura);
    EXPECT_TRUE(list.has_value());
    // Without a list a failure is already recorded and an empty set is returned, so callers go on
    // with zero rows instead of crashing.
    if (!list) return {};
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().name, "fdVarias");
    // The envelope carries one encoded set named fdVarias plus a separate row count; comparing
    // that count with the decoded rows catches a header that disagrees with its body.
    DataSet ds = decodeDataSet(list->front().text);
    EXPECT_EQ(ds.rowCount(), list->front().rowCount);
    return ds;
  }
  static std::string cell(const DataSet& ds, std::size_t row, std::string_view column) {
    // rows().at throws std::out_of_range for a row that is not there, so a short result fails the
    // test instead of reading past the end.
    return valueToText(ds.value(ds.rows().at(row), column));
  }
  std::int64_t records(const std::string& tipo, const std::string& folio) {
    // Takes the kind letter and the formatted nine-character folio, e.g. ("V", "A00000100") for
    // the ZBFolio VA100, not the ZBFolio itself.
    return count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO WHERE TIPO_DOCTO = '" + tipo +
                 "' AND FOLIO = '" + folio + "'");
  }
  // One methods object per test; a test that needs a second device creates another TMetodosZB
  // beside it.
  TMetodosZB m;
};

// An incident upload as the handheld sends it.
DataSetList incidencias(const std::vector<std::pair<std::int64_t, std::string>>& typeAndZBFolio) {
  // The column names, types and widths are those of the handheld's upload, so the method reads the
  // set as it would from the wire.
  DataSet ds("fdmIncidencias");
  ds.addColumn(test::column("TIPO_INCIDENCIA", FieldType::Int32));
  ds.addColumn(test::column("ZBFOLIO", FieldType::WideString, 10));
  ds.addColumn(test::column("IDDISPOSITIVO", FieldType::WideString, 100));
  ds.addColumn(test::column("CLAVE_ARTICULO", FieldType::WideString, 20));
  ds.addColumn(test::column("REFERENCIA", FieldType::WideString, 200));
  ds.addColumn(test::column("FECHA_HORA_CREACION", FieldType::DateTimeStamp));
  ds.addColumn(test::column("USUARIO", FieldType::WideString, 35));
  // Rows are numbered from 1: row i gets article P100i and creation time 10:0i, so the first row
  // is P1001 at 10:01 and rows sort by time in upload order.
  int i = 0;
  for (const auto& [type, zbFolio] : typeAndZBFolio) {
    ++i;
    ds.appendRow(RowState::Inserted).values = {
        type,
        zbFolio,
        std::string("HH-1"),
        "P100" + std::to_string(i),
        std::string("Faltante ñ"),
        Timestamp{Date::fromYmd(2024, 6, 1), Time::fromHms(10, static_cast<unsigned>(i), 0)},
        std::string("ALMACENISTA")};
  }
  // A one-element list even for no pairs: incidencias({}) is one set with zero rows, which the
  // method treats differently from a list with no set at all.
  return {std::move(ds)};
}

// ---- script and procedures ----

TEST_F(ErpFixture, VerificationScriptRunsWholeAndInstallsOnce) {
  {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    // Runs the whole script directly, without the validator; every statement that fails is
    // reported with its first 80 characters and its message, so one bad statement does not hide
    // the others.
    const db::ScriptResult run = db::runScript(att, tr, sql::script("verificacion.sql"));
    for (const db::ScriptFailure& f : run.failures)
      ADD_FAILURE() << f.statement.substr(0, 80) << ": " << f.message;
  }
  // Present now: the validator only reports it.
  EXPECT_EQ(TMetodosZB().VDValidarMetadatos(), 100);
  // With the objects already present the validator returns 100 and logs "Validado." instead of
  // loading them again.
  EXPECT_EQ(lines().back(), "VDValidarMetadatos\tValidado.");
  // STARTING is Firebird's prefix match on the system tables: the script must create exactly four
  // ZEBRIK_VD_ procedures and two such triggers.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME STARTING "
                  "'ZEBRIK_VD_'"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING "
                  "'ZEBRIK_VD_'"),
            2);
}

TEST_F(ErpFixture, VerificationValidatorInstallsOnFirstCallAndLogs) {
  // Each call uses a new TMetodosZB, so whether the metadata is loaded is read from the database,
  // not kept in the object: 101 with "Metadatos cargados" first, then 100 with "Validado.".
  EXPECT_EQ(TMetodosZB().VDValidarMetadatos(), 101);
  EXPECT_EQ(lines().back(), "VDValidarMetadatos\tMetadatos cargados");
  EXPECT_EQ(TMetodosZB().VDValidarMetadatos(), 100);
  EXPECT_EQ(lines().back(), "VDValidarMetadatos\tValidado.");
}

TEST_F(Verificacion, KeysComeFromTheGeneratorFromTwo) {
  // Both keys are inserted as -1; the tables' triggers replace them, so -1 never reaches the rows.
  execute("INSERT INTO ZEBRIK_VD_DOCTO (VALIDADOCTO_ID, TIPO_DOCTO, FOLIO) VALUES (-1, 'V', 'X')");
  execute("INSERT INTO ZEBRIK_VD_DOCTO_DET (VALIDADOCTO_DET_ID) VALUES (-1)");
  // count here returns the query's single value, not a row count: the header got 2 and the detail
  // 3, one after the other from the same sequence.
  EXPECT_EQ(count("SELECT VALIDADOCTO_ID FROM ZEBRIK_VD_DOCTO"), 2);
  EXPECT_EQ(count("SELECT VALIDADOCTO_DET_ID FROM ZEBRIK_VD_DOCTO_DET"), 3);
  // The creation time is filled in on insert although the statement gives none.
  EXPECT_FALSE(isNull(scalar("SELECT FECHA_HORA_CREACION FROM ZEBRIK_VD_DOCTO")));
}

// Every kind letter finds its document by ZBFolio, folio typed short or in full.
TEST_F(Verificacion, EveryKindIsFoundByItsZBFolio) {
  // One row per kind: a ZBFolio typed short or in full, and the fields expected on the first line
  // of its detail.
  const struct {
    const char* zbFolio;
    const char* folio;
    const char* docto;
    const char* kindName;
    const char* nombre;
    const char* total;
    const char* units;
    std::size_t lines;
    const char* firstArticle;
    const char* importeUni;
    const char* hora;
  } cases[] = {
      {"VA100", "A00000100", "7101", "Venta de mostrador", "PÚBLICO EN GENERAL", "24.36", "2.00000",
       1, "1001", "12.180000", "09:30:00.000"},
      {"OB5", "B00000005", "7102", "Orden de venta", "José Pérez Núñez", "23.78", "1.00000", 1,
       "1002", "23.780000", "16:45:00.000"},
      {"FF00000001", "F00000001", "7001", "Factura", "José Pérez Núñez", "116.00", "5.00000", 2,
       "1001", "10.500000", "10:00:00.000"},
      {"RR1", "R00000001", "7003", "Remisión", "Tienda La Esperanza", "35.38", "1.00000", 1, "1003",
       "30.500000", "12:00:00.000"},
      {"PP1", "P00000001", "7004", "Pedido", "Abarrotes Don Beto", "23.78", "1.00000", 1, "1002",
       "20.500000", "13:00:00.000"},
      {"TTR1", "TR0000001", "9007", "Traspaso entre sucursal.", "Almacén General", "0.00",
       "5.00000", 1, "1003", "0.000000", "11:30:00.000"},
      {"TTR2", "TR0000002", "9008", "Traspaso.", "Almacén General", "48.00", "6.00000", 1, "1002",
       "8.000000", "09:15:00.000"},
      {"ECO1", "CO0000001", "9002", "Entrada por compra", "Almacén General", "240.00", "40.00000",
       1, "1001", "6.000000", nullptr},
      {"SST1", "ST0000001", "1", "Solicitud a Almacén Norte", "Almacén Norte", "0.00", "6.00000", 2,
       "1001", "0.000000", "08:00:00.000"},
      {"CCP1", "CP0000001", "8002", "Compra", "Distribuidora del Bajío SA", "139.20", "10.00000", 1,
       "1003", "12.000000", "09:45:00.000"},
      {"DOC1", "OC0000001", "8001", "Orden de compra", "Distribuidora del Bajío SA", "278.40",
       "3.00000", 2, "1001", "72.000000", "10:00:00.000"},
  };
  // A ZBFolio is the kind letter followed by the folio with its number padded to nine characters:
  // VA100 is kind V, folio A00000100; TTR1 is kind T, folio TR0000001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zbFolio);
    EXPECT_EQ(m.VDGetEstatusDocto(c.zbFolio, "HH-1"), 0);
    const DataSet d = detalle(c.zbFolio, "HH-1", "S");
    ASSERT_EQ(d.rowCount(), c.lines);
    EXPECT_EQ(cell(d, 0, "DOCTO_ID"), c.docto);
    // The kind returned is the ZBFolio's first character, e.g. 'F' for FF00000001.
    EXPECT_EQ(cell(d, 0, "TIPO_DOCTO_ID"), std::string(1, c.zbFolio[0]));
    EXPECT_EQ(cell(d, 0, "FOLIO"), c.folio);
    EXPECT_EQ(cell(d, 0, "TIPO_DOCTO_NOMBRE"), c.kindName);
    EXPECT_EQ(cell(d, 0, "NOMBRE"), c.nombre);
    EXPECT_EQ(cell(d, 0, "TOTAL_DOCTO"), c.total);
    EXPECT_EQ(cell(d, 0, "NUM_ARTICULO"), c.units);
    EXPECT_EQ(cell(d, 0, "ARTICULO_ID"), c.firstArticle);
    EXPECT_EQ(cell(d, 0, "IMPORTE_UNI"), c.importeUni);
    EXPECT_EQ(cell(d, 0, "UNIDAD_VERIFICADA"), "0.00000");
    // ECO1 gives no time, so HORA_DOCTO is checked for every kind but that one.
    if (c.hora) {
      EXPECT_EQ(cell(d, 0, "HORA_DOCTO"), c.hora);
    }
    // FECHA_HORA_SERVER must be set on every line the handheld receives.
    EXPECT_FALSE(isNull(d.value(d.rows()[0], "FECHA_HORA_SERVER")));
    // Read-only: nothing opened, so the document is still free.
    EXPECT_EQ(records(std::string(1, c.zbFolio[0]), c.folio), 0);
  }
}

TEST_F(Verificacion, DetailCarriesArticleDataPicturesAndPurchaseUnits) {
  const DataSet sale = detalle("VA100", "HH-1", "S");
  EXPECT_EQ(cell(sale, 0, "CLAVE_PRINCIPAL"), "P1001");
  EXPECT_EQ(cell(sale, 0, "ARTICULO"), "Café de olla 500 g");
  EXPECT_EQ(cell(sale, 0, "CANTIDAD"), "2.00000");
  EXPECT_EQ(cell(sale, 0, "TOTAL_UNITARIO"), "21.00");
  EXPECT_EQ(cell(sale, 0, "UNI_VENTA"), "PZA");
  EXPECT_EQ(cell(sale, 0, "UNI_COMPRA"), "CAJA");
  EXPECT_EQ(cell(sale, 0, "ES_JUEGO"), "N");
  // The picture's bytes come back whole; the seeded picture of this article is nine bytes long.
  EXPECT_EQ(std::get<Bytes>(sale.value(sale.rows()[0], "IMAGEN_ART")).data.size(), 9u);
  // A purchase shows the line's own unit; an article with two pictures repeats its line.
  execute(
      "INSERT INTO IMAGENES_ARTICULOS (IMAGEN_ARTICULO_ID, ARTICULO_ID, ROL_IMAGEN_ART_ID, IMAGEN) "
      "VALUES (-1, 1003, 64, x'FFD8')");
  const DataSet purchase = detalle("CCP1", "HH-1", "S");
  // CCP1 has one line, but article 1003 now has two pictures, so the detail returns two rows, the
  // second for the same article.
  ASSERT_EQ(purchase.rowCount(), 2u);
  EXPECT_EQ(cell(purchase, 0, "UNI_COMPRA"), "PZA");
  EXPECT_EQ(cell(purchase, 1, "ARTICULO_ID"), "1003");
  // A request to a warehouse with a long name gets its kind name cut, not an error.
  execute(
      "UPDATE ALMACENES SET NOMBRE = 'Almacén de distribución regional norte' "
      "WHERE ALMACEN_ID = 21");
  // The kind name "Solicitud a " (12 characters) plus the warehouse's name is cut to 30
  // characters: 12 + "Almacén de distrib" (18) = 30.
  EXPECT_EQ(cell(detalle("SST1", "HH-1", "S"), 0, "TIPO_DOCTO_NOMBRE"),
            "Solicitud a Almacén de distrib");
}

TEST_F(Verificacion, MissingCancelledAndUnknownDocuments) {
  // Cancelled invoice, unknown folio: 502 with the ZBFolio as sent, no connection kept.
  EXPECT_EQ(m.VDGetEstatusDocto("FF2", "HH-1"), 502);
  // The line carries the status text, the ZBFolio as sent and the kind letter, tab-separated.
  EXPECT_EQ(lines().back(), "VDGetEstatusDocto\tDOCUMENTO NO EXISTE O CANCELADO\tFF2\tF");
  EXPECT_EQ(m.VDGetEstatusDocto("VZ999", "HH-1"), 502);
  // No lines, but the record is opened anyway (without a date).
  EXPECT_EQ(detalle("FF2").rowCount(), 0u);
  // Reading FF2's lines with soloLectura "N" creates its record even though the document is
  // cancelled and has no lines.
  EXPECT_EQ(records("F", "F00000002"), 1);
  EXPECT_TRUE(isNull(scalar("SELECT FECHA FROM ZEBRIK_VD_DOCTO WHERE FOLIO = 'F00000002'")));

  // A letter outside the kinds: one row with zeros from the procedure itself.
  db::Attachment att = db_->open();
  db::Transaction tr = att.begin();
  // Calling the procedure for a kind letter it does not know still yields one row with DOCTO_ID 0,
  // an empty name and a null article.
  const DataSet x =
      att.prepare(tr, "SELECT * FROM ZEBRIK_VD_GETDOCTO_DET('X', 'A00000100', 'HH', TRUE)")
          .query(tr);
  ASSERT_EQ(x.rowCount(), 1u);
  EXPECT_EQ(cell(x, 0, "DOCTO_ID"), "0");
  EXPECT_EQ(cell(x, 0, "NOMBRE"), "");
  EXPECT_TRUE(isNull(x.value(x.rows()[0], "ARTICULO_ID")));
  // An unknown folio gives one row with a null DOCTO_ID rather than no row at all.
  const DataSet h = att.prepare(tr, "SELECT * FROM ZEBRIK_VD_GETDOCTO('V', 'Z00000999')").query(tr);
  ASSERT_EQ(h.rowCount(), 1u);
  EXPECT_TRUE(isNull(h.value(h.rows()[0], "DOCTO_ID")));
}

TEST_F(Verificacion, TwoDocumentsWithOneFolioFailWithTheSingletonError) {
  // A second sales document with the folio of FF1 makes the folio lookup match two rows.
  execute(
      "INSERT INTO DOCTOS_VE (DOCTO_VE_ID, TIPO_DOCTO, FOLIO, CLIENTE_ID, ESTATUS) "
      "VALUES (7999, 'F', 'F00000001', 3002, 'N')");
  // The singleton error reaches the caller as db::Error, and afterwards the method's transaction
  // is no longer active.
  EXPECT_THROW(m.VDGetEstatusDocto("FF1", "HH-1"), db::Error);
  EXPECT_FALSE(m.fdTrans.active());  // rolled back at once
}

TEST_F(Verificacion, MalformedZBFolios) {
  // Each of these ZBFolios is rejected before any database work: every method answers 500 or no
  // list, and no record is created.
  for (const char* bad : {"vX12", "", "X1", "7A100"}) {
    SCOPED_TRACE(bad);
    clearLines();
    EXPECT_EQ(m.VDGetEstatusDocto(bad, "HH-1"), 500);
    // The status check logs exactly one line, with the ZBFolio as sent (empty for "").
    EXPECT_EQ(lines(), std::vector<std::string>{
                           std::string("VDGetEstatusDocto\tFOLIO MAL FORMADO\t") + bad});
    EXPECT_FALSE(m.VDGetDetalleDocto(bad, "HH-1", "N").has_value());
    EXPECT_FALSE(m.VDGetDetalleClave(bad, "HH-1").has_value());
    EXPECT_EQ(m.VDSetEstatusDocto(bad, "HH-1", "V", "x"), 500);
    EXPECT_EQ(m.VDCancelarVerificacion(bad, "HH-1"), 500);
    EXPECT_EQ(m.VDEliminaValidacion(bad, "HH-1", "U"), 500);
    // Deleting a verification logs the same error text under its own method name.
    EXPECT_EQ(lines().back(), std::string("VDEliminaValidacion\tFOLIO MAL FORMADO\t") + bad);
  }
  // None of the malformed calls left a record behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO"), 0);
}

// The codes of VDGetEstatusDocto through a verification's life, with its log lines.
TEST_F(Verificacion, StatusCodesFollowTheRecord) {
  // The steps run in order over one document, each starting from the state the previous step left.
  const struct {
    const char* step;
    std::int32_t code;
    const char* line;  // nullptr: none
  } table[] = {
      {"free", 0, nullptr},
      {"open", 503, "VDGetEstatusDocto\tVERIFICANDO EN OTRO DISPOSITIVO\tX00000012\tV"},
      {"verified", 501, "VDGetEstatusDocto\tPREVIAMENTE VERIFICADO\tVX12\tV"},
      {"cancelled", 0, nullptr},
  };
  // A point-of-sale document with folio X00000012, so the short VX12 and the full VX00000012 both
  // name it.
  execute(
      "INSERT INTO DOCTOS_PV (DOCTO_PV_ID, CAJA_ID, TIPO_DOCTO, FOLIO, FECHA, CLIENTE_ID, ESTATUS) "
      "VALUES (7150, 1, 'V', 'X00000012', '2024-06-01', 3001, 'N')");
  for (const auto& t : table) {
    SCOPED_TRACE(t.step);
    if (std::string(t.step) == "open") {
      // HH-1 opens the record; the status check below then answers 503 for HH-1 too, and its line
      // shows the formatted folio X00000012.
      detalle("VX00000012", "HH-1", "N");  // the same document typed in full
    } else if (std::string(t.step) == "verified") {
      // HH-2 sets the result of a record opened by HH-1; the status becomes 501 and its line shows
      // the ZBFolio as sent, VX12.
      EXPECT_EQ(m.VDSetEstatusDocto("VX12", "HH-2", "V", "Verificación completa"), 0);
    } else if (std::string(t.step) == "cancelled") {
      // Cancelling from HH-2 removes the record, so the document is free again and the check logs
      // nothing.
      EXPECT_EQ(m.VDCancelarVerificacion("VX12", "HH-2"), 0);
    }
    clearLines();
    // The device that opened the record is told the same as any other.
    EXPECT_EQ(m.VDGetEstatusDocto("VX12", "HH-1"), t.code);
    if (t.line)
      EXPECT_EQ(lines(), std::vector<std::string>{t.line});
    else
      EXPECT_TRUE(lines().empty());
  }
}

TEST_F(Verificacion, HolderAndSecondDevice) {
  // Both see the document free; the first to open it keeps the record.
  EXPECT_EQ(m.VDGetEstatusDocto("DOC1", "HH-1"), 0);
  // A second methods object acts as a second handheld; it also sees the document free until a
  // record exists.
  TMetodosZB second;
  EXPECT_EQ(second.VDGetEstatusDocto("DOC1", "HH-2"), 0);
  EXPECT_EQ(detalle("DOC1", "HH-1", "N").rowCount(), 2u);
  // HH-2 still gets the lines, but no second record is created and the record keeps HH-1 as its
  // device.
  const EncodedDataSetList again = *second.VDGetDetalleDocto("DOC1", "HH-2", "N");
  EXPECT_EQ(again.front().rowCount, 2u);
  EXPECT_EQ(records("D", "OC0000001"), 1);
  EXPECT_EQ(text("SELECT IDDISPOSITIVO FROM ZEBRIK_VD_DOCTO"), "HH-1");
  EXPECT_EQ(text("SELECT ESTATUS FROM ZEBRIK_VD_DOCTO"), "P");
  // The record's date is the document's own date; FF2, a cancelled document, got a null date
  // instead.
  EXPECT_EQ(text("SELECT FECHA FROM ZEBRIK_VD_DOCTO"), "2024-05-20");
  // Once HH-1 holds the record, HH-2 is told 503.
  EXPECT_EQ(second.VDGetEstatusDocto("DOC1", "HH-2"), 503);
  // The result does not change the device.
  EXPECT_EQ(second.VDSetEstatusDocto("DOC1", "HH-2", "I", "Faltan piezas"), 0);
  EXPECT_EQ(text("SELECT IDDISPOSITIVO || '|' || ESTATUS || '|' || REFERENCIA FROM "
                 "ZEBRIK_VD_DOCTO"),
            "HH-1|I|Faltan piezas");
  // A result for a document without record answers 0 too.
  EXPECT_EQ(m.VDSetEstatusDocto("FF1", "HH-1", "V", ""), 0);
  // Setting a result where there is no record answers 0 without creating one.
  EXPECT_EQ(records("F", "F00000001"), 0);
}

TEST_F(Verificacion, ADeviceIdTooLongFailsTheOpeningAndLeavesNothing) {
  // A device id of 51 characters fails the insert of the record with db::Error; the transaction is
  // rolled back and no record remains.
  EXPECT_THROW(m.VDGetDetalleDocto("VA100", std::string(51, 'H'), "N"), db::Error);
  EXPECT_FALSE(m.fdTrans.active());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO"), 0);
  // 50 characters are accepted, so 50 is the limit for the device id.
  EXPECT_EQ(detalle("VA100", std::string(50, 'H'), "N").rowCount(), 1u);
  EXPECT_EQ(records("V", "A00000100"), 1);
}

TEST_F(Verificacion, CodesListEachCodeOnceForEveryKind) {
  const struct {
    const char* zbFolio;
    std::vector<std::string> codes;
  } cases[] = {
      {"VA100", {"7501000001001", "CJ1001", "P1001"}},
      {"FF1", {"7501000001001", "7501000001005", "CJ1001", "CJ1005", "P1001", "P1005"}},
      {"TTR1", {"7501000001003", "CJ1003", "P1003"}},
      {"TTR2", {"7501000001002", "CJ1002", "P1002"}},
      {"ECO1", {"7501000001001", "CJ1001", "P1001"}},
      {"SST1", {"7501000001001", "7501000001002", "CJ1001", "CJ1002", "P1001", "P1002"}},
      {"CCP1", {"7501000001003", "CJ1003", "P1003"}},
      {"DOC1", {"7501000001001", "7501000001002", "CJ1001", "CJ1002", "P1001", "P1002"}},
      {"FF2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zbFolio);
    // Each code of every article in the document is listed once; the order is not fixed, so the
    // test sorts them before comparing.
    const std::optional<DataSetList> list = m.VDGetDetalleClave(c.zbFolio, "HH-1");
    ASSERT_TRUE(list.has_value());
    // FF2, a cancelled invoice, still gets a list, with an empty set in it.
    const DataSet& ds = list->front();
    EXPECT_EQ(ds.name(), "fdVarias");
    std::vector<std::string> got;
    for (std::size_t i = 0; i < ds.rowCount(); ++i) got.push_back(cell(ds, i, "CLAVE_ARTICULO"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.codes);
  }
  const DataSet ds = m.VDGetDetalleClave("VA100", "HH-1")->front();
  // Each code row has five columns, including the code's role, its content and its article.
  ASSERT_EQ(ds.columns().size(), 5u);
  for (std::size_t i = 0; i < ds.rowCount(); ++i)
    if (cell(ds, i, "CLAVE_ARTICULO") == "CJ1001") {
      EXPECT_EQ(cell(ds, i, "ROL_CLAVE"), "Clave de empaque");
      // The packing code CJ1001 stands for 12 units of article 1001.
      EXPECT_EQ(cell(ds, i, "CONTENIDO"), "12.00000");
      EXPECT_EQ(cell(ds, i, "ARTICULO_ID"), "1001");
    }
}

// ---- incidents ----

TEST_F(Verificacion, IncidentsNeedTheFirstRowsRecord) {
  // Nothing is stored when the first row's document has no record: the 500 applies to the whole
  // upload, rows of type 100 included.
  EXPECT_EQ(m.VDSetIncidenciaDocto(incidencias({{3, "VA100"}, {100, "VA100"}})), 500);
  // The line names the device, the first row's type and the formatted kind and folio of the first
  // row.
  EXPECT_EQ(lines().back(),
            "VDSetIncidenciaDocto\tRegistro inicial no encontrado\tHH-1\tTIPO_INCIDENCIA:3\tTipo: "
            "V\tFolio: A00000100");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET"), 0);

  // Opening the record with the default device HH-1 lets the same upload succeed.
  detalle("VA100");
  // count returns the single value here, so this is the record's id.
  const std::int64_t record = count("SELECT VALIDADOCTO_ID FROM ZEBRIK_VD_DOCTO");
  clearLines();
  EXPECT_EQ(m.VDSetIncidenciaDocto(incidencias({{3, "VA100"}, {100, "VA100"}, {4, "OB5"}})), 0);
  // One line per stored row, with its article code and type.
  EXPECT_EQ(lines(), (std::vector<std::string>{"SetIncidencia, Clave:P1001, TIPO_INCIDENCIA:3",
                                               "SetIncidencia, Clave:P1002, TIPO_INCIDENCIA:100",
                                               "SetIncidencia, Clave:P1003, TIPO_INCIDENCIA:4"}));
  // Every row takes the first row's record, whatever its own type or document.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET WHERE VALIDADOCTO_ID = " +
                  std::to_string(record)),
            3);
  // The row keeps the reference, user and creation time it was sent with; P1001 is the first row,
  // timed 10:01.
  EXPECT_EQ(text("SELECT REFERENCIA || '|' || USUARIO || '|' || FECHA_HORA_CREACION FROM "
                 "ZEBRIK_VD_DOCTO_DET WHERE CLAVE_ARTICULO = 'P1001'"),
            "Faltante ñ|ALMACENISTA|2024-06-01 10:01:00.0000");
}

TEST_F(Verificacion, IncidentsOfType100BelongToNoRecord) {
  // When the first row is of type 100 no record is looked for: every row is stored with record 0,
  // the type-7 row too.
  EXPECT_EQ(m.VDSetIncidenciaDocto(incidencias({{100, "FF1"}, {7, "FF1"}})), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET WHERE VALIDADOCTO_ID = 0"), 2);
  // An empty upload has no first row of type 100: its empty fields name no record.
  DataSetList empty = incidencias({});
  clearLines();
  // The empty set still goes through the record lookup with empty fields: device empty, type 0,
  // kind empty and the folio padded to nine zeros.
  EXPECT_EQ(m.VDSetIncidenciaDocto(empty), 500);
  EXPECT_EQ(lines(), std::vector<std::string>{"VDSetIncidenciaDocto\tRegistro inicial no "
                                              "encontrado\t\tTIPO_INCIDENCIA:0\tTipo: \tFolio: "
                                              "000000000"});
  // The two rows stored before are still the only ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET"), 2);
  // A list with no set at all is not answered with a code: reading its first set throws
  // std::out_of_range.
  EXPECT_THROW(m.VDSetIncidenciaDocto({}), std::out_of_range);
}

TEST_F(Verificacion, IncidentsAreListedByTheZBFolioExactlyAsSent) {
  detalle("VA100");
  // Sent with the full ZBFolio, these two rows are linked to the record opened by detalle.
  ASSERT_EQ(m.VDSetIncidenciaDocto(incidencias({{3, "VA00000100"}, {5, "VA00000100"}})), 0);
  ASSERT_EQ(m.VDSetIncidenciaDocto(incidencias({{100, "VA100"}})), 0);
  // Listing matches the ZBFolio text exactly: "VA00000100" finds its two rows and "VA100" only the
  // type-100 row, though both name one document.
  const DataSet sent = m.VDGetDetalleIncide("VA00000100")->front();
  ASSERT_EQ(sent.rowCount(), 2u);
  EXPECT_EQ(cell(sent, 0, "CLAVE_ARTICULO"), "P1001");  // by time
  // ESTATUS comes from the linked record; the type-100 row has no record, so its ESTATUS is null.
  EXPECT_EQ(cell(sent, 0, "ESTATUS"), "P");
  EXPECT_TRUE(isNull(sent.value(sent.rows()[0], "IMAGEN")));
  EXPECT_EQ(sent.columns().size(), 11u);
  const DataSet loose = m.VDGetDetalleIncide("VA100")->front();
  ASSERT_EQ(loose.rowCount(), 1u);
  EXPECT_TRUE(isNull(loose.value(loose.rows()[0], "ESTATUS")));
  // "VA0100" is the same document too, yet matches nothing, as no row was sent with that text.
  EXPECT_EQ(m.VDGetDetalleIncide("VA0100")->front().rowCount(), 0u);
  // An empty ZBFolio gives no list.
  EXPECT_FALSE(m.VDGetDetalleIncide("").has_value());

  // Errors are answered with no list and a line naming the error.
  clearLines();
  // A ZBFolio too long for the query fails in the database; the error becomes no list plus a log
  // line.
  EXPECT_FALSE(m.VDGetDetalleIncide("VA00000100000").has_value());
  ASSERT_FALSE(lines().empty());
  // rfind with position 0 tests only for the prefix, since the message text after it comes from
  // the database.
  EXPECT_EQ(lines().back().rfind("VDGetDetalleIncide\tError: zb::db::Error\tMensaje: ", 0), 0u)
      << lines().back();
}

TEST_F(Verificacion, CancelKeepsIncidentsAndDeleteRemovesLinkedOnes) {
  detalle("RR1");
  ASSERT_EQ(m.VDSetIncidenciaDocto(incidencias({{3, "RR1"}})), 0);
  ASSERT_EQ(m.VDSetIncidenciaDocto(incidencias({{100, "RR1"}})), 0);
  // Cancelling works from another device and with the full ZBFolio; the record is removed but its
  // incidents stay.
  EXPECT_EQ(m.VDCancelarVerificacion("RR00000001", "HH-9"), 0);
  EXPECT_EQ(records("R", "R00000001"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET"), 2);

  // Without a record: 501 with the formatted folio.
  clearLines();
  // With no record, deleting answers 501 and logs the formatted folio.
  EXPECT_EQ(m.VDEliminaValidacion("RR1", "HH-1", "U"), 501);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "VDEliminaValidacion\tNo se encontro el documento\tR00000001\tR"});

  // A new record is opened and given an incident of type 4 before the delete.
  detalle("RR1");
  ASSERT_EQ(m.VDSetIncidenciaDocto(incidencias({{4, "RR1"}})), 0);
  clearLines();
  EXPECT_EQ(m.VDEliminaValidacion("RR1", "HH-1", "U"), 0);
  // On success the line shows the ZBFolio as sent, not the formatted folio.
  EXPECT_EQ(lines(), std::vector<std::string>{"VDEliminaValidacion\tDocumento eliminado\tRR1\tR"});
  EXPECT_EQ(records("R", "R00000001"), 0);
  // The incident of the deleted record is gone; the one left by the cancel (its record no
  // longer exists) and the one of type 100 stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET"), 2);
  // Only the incident linked to the deleted record is removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_VD_DOCTO_DET WHERE TIPO_INCIDENCIA = 4"), 0);
  // With the record gone the document is free again.
  EXPECT_EQ(m.VDGetEstatusDocto("RR1", "HH-1"), 0);
}

// ---- counts for other readers ----

TEST_F(Verificacion, CountsOfVerifiedDocumentsByKind) {
  detalle("FF1");
  // FF1 ends with a record of status V; RR1 below only has an opened record.
  ASSERT_EQ(m.VDSetEstatusDocto("FF1", "HH-1", "V", "Verificación completa"), 0);
  detalle("RR1");
  const struct {
    const char* tipo;
    // Each expected value joins the four counts with "|"; a null count shows as empty text.
    const char* expected;  // DOCUMENTOS|COMPLETO|INCOMPLETO|SIN_VERIFICAR
  } cases[] = {
      {"F", "1|1|0|0"}, {"R", "1|0|1|0"}, {"P", "1|0|0|1"}, {"V", "1|0|0|1"},
      {"O", "1|0|0|1"}, {"T", "2|||"},    {"E", "4|||"},    {"S", "1|||"},
      {"C", "1|||"},    {"D", "1|||"},    {"X", "0|||"},
  };
  // One statement is prepared and run once per kind, with only TIPO changed between runs.
  db::Attachment att = db_->open();
  db::Transaction tr = att.begin();
  db::Statement q =
      att.prepare(tr, "SELECT * FROM ZEBRIK_VD_GETDB01(:TIPO, '2024-01-01', '2024-12-31')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipo);
    q.set("TIPO", std::string(c.tipo));
    const DataSet r = q.query(tr);
    ASSERT_EQ(r.rowCount(), 1u);
    // F counts as complete, R's open record as incomplete, and P, V and O, with no record, as not
    // verified; for T, E, S, C and D only the count of documents is filled, and X has none.
    EXPECT_EQ(cell(r, 0, "DOCUMENTOS") + "|" + cell(r, 0, "VERIFIC_COMPLETO") + "|" +
                  cell(r, 0, "VERIFIC_INCOMPLETO") + "|" + cell(r, 0, "SIN_VERIFICAR"),
              c.expected);
  }
}

// ---- users ----

class VerificacionUsuarios : public Verificacion {
 protected:
  // The server's tables are installed while the settings name SYSDBA, then the ERP's role user is
  // connected again for the inserts and the calls.
  void SetUp() override {
    Verificacion::SetUp();
    configure({{"Usuario", "SYSDBA"}});
    installServerTables();
    connectAsErpUser();
    // 501 holds 1000 and 1001; 502 only 1010; 503 only receiving's 1100; 504 1000 twice
    // and receiving's 1101.
    execute(
        "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (501, 'ANA', 'a1')");
    execute(
        "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (502, 'BETO', "
        "'b2')");
    execute(
        "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (503, 'CARLA', "
        "'c3')");
    execute(
        "INSERT INTO ZEBRIK_SRVAPP_USUARIOS (USUARIO_ID, USUARIO, PASS) VALUES (504, 'DORA', "
        "'d4')");
    // The -1 keys are replaced on insert, so 504's two rows for 1000 are stored as separate rows.
    for (auto [user, permiso] : {std::pair{501, 1000},
                                 {501, 1001},
                                 {502, 1010},
                                 {503, 1100},
                                 {504, 1000},
                                 {504, 1000},
                                 {504, 1101},
                                 {501, 1051}})
      execute(
          "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) "
          "VALUES (-1, " +
          std::to_string(user) + ", " + std::to_string(permiso) + ")");
    // The inserts' log lines are dropped, so each test sees only lines from its own calls.
    clearLines();
  }
  // Sorted, so comparisons do not depend on the order the query returns.
  std::vector<std::string> column(const DataSet& ds, std::string_view name) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ds.rowCount(); ++i) out.push_back(cell(ds, i, name));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(VerificacionUsuarios, LoginListsTheVerificationPermissions) {
  const struct {
    const char* user;
    const char* pass;
    std::vector<std::string> permisos;
  } cases[] = {
      {"ANA", "a1", {"1000", "1001"}},  // 1051 is outside the range
      {"BETO", "b2", {"1010"}},         // can log in without 1000
      {"CARLA", "c3", {}},              // receiving only
      {"ANA", "wrong", {}},
      {"ANA", "a1 ", {}},  // the password compares exactly
      {"NADIE", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    clearLines();
    // A failed login still gets one set with a single column, just with no rows, and is logged
    // with 0 permissions.
    const DataSetList r = m.VDAutenticacion(c.user, c.pass);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.front().columns().size(), 1u);
    // Only permissions from 1000 up to 1050 are listed: ANA's 1051 and CARLA's 1100 are left out.
    EXPECT_EQ(column(r.front(), "PERMISO_ID"), c.permisos);
    EXPECT_EQ(lines(),
              std::vector<std::string>{std::string("VDAutenticacion\tUsuario: ") + c.user +
                                       "\tPermisos: " + std::to_string(c.permisos.size())});
  }
}

TEST_F(VerificacionUsuarios, UsersAreThoseHolding1000OncePerRow) {
  // Only holders of 1000 are listed, one row per permission row: DORA appears twice and BETO,
  // holding only 1010, not at all.
  const DataSet users = m.VDUsuarios().front();
  EXPECT_EQ(column(users, "USUARIO"), (std::vector<std::string>{"ANA", "DORA", "DORA"}));
  // The password column is not sent; the picture column is.
  EXPECT_EQ(users.findColumn("PASS"), -1);
  EXPECT_GE(users.findColumn("IMAGEN"), 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(VerificacionUsuarios, RemovingPermissionsAndUsers) {
  // Only the verification permissions go; 501 keeps 1051.
  EXPECT_EQ(m.VDEliminaPermisos(501), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = 501"), 1);
  const struct {
    std::int32_t user;
    std::int32_t code;
  } cases[] = {
      {502, 100},  // only verification permissions: the user goes
      {504, 101},  // keeps receiving's 1101
      {501, 101},  // keeps 1051
      {999, 100},  // no such user: nothing left to keep
  };
  // VDEliminaUsuario removes the verification permissions, then the user only if no other
  // permission is left (100); otherwise the user is kept (101).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(m.VDEliminaUsuario(c.user), c.code);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO_ID = " +
                    std::to_string(c.user)),
              c.code == 100 ? 0 : 1);
  }
  // After these calls no permission from 1000 to 1050 remains for any user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE PERMISO_ID BETWEEN 1000 AND "
                  "1050"),
            0);
  EXPECT_TRUE(lines().empty());
  // A failure is answered 500 without a line, and the permissions it had deleted are back.
  execute(
      "INSERT INTO ZEBRIK_SRVAPP_PERMISOS (USER_PERMISO_ID, USUARIO_ID, PERMISO_ID) "
      "VALUES (-1, 505, 1000)");
  // With the users table dropped the delete of the user fails after the permissions were deleted
  // in the same transaction.
  execute("DROP TABLE ZEBRIK_SRVAPP_USUARIOS");
  EXPECT_EQ(m.VDEliminaUsuario(505), 500);
  EXPECT_FALSE(m.fdTrans.active());
  // The failure rolls back the whole call, so 505's permission is back and the transaction is no
  // longer active.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_PERMISOS WHERE USUARIO_ID = 505"), 1);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace zb
