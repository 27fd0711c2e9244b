// Query results of every column type Firebird gives us survive the storage stream and the
// envelope unchanged: types, sizes, flags and values.
#include <gtest/gtest.h>

#include "common/db/firebird.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/test_database.h"

namespace zb {
namespace {

// One column per Firebird type the server maps, including CHAR, short and long VARCHAR, and both
// text and binary blobs; ID alone is NOT NULL.
constexpr const char* kTable = R"(
  CREATE TABLE TIPOS (
    ID INTEGER NOT NULL,
    CHICO SMALLINT,
    GRANDE BIGINT,
    PRECIO NUMERIC(18,5),
    IMPORTE NUMERIC(15,2),
    CANTIDAD NUMERIC(9,2),
    FACTOR DOUBLE PRECISION,
    FECHA DATE,
    HORA TIME,
    MOMENTO TIMESTAMP,
    ACTIVO BOOLEAN,
    CLAVE CHAR(10),
    NOMBRE VARCHAR(40),
    LARGO VARCHAR(2000),
    NOTAS BLOB SUB_TYPE TEXT,
    FOTO BLOB SUB_TYPE 0
  ))";

void fill(db::Attachment& att) {
  // The table is created and committed in its own transaction before a new one inserts into it.
  db::Transaction tr = att.begin();
  att.execute(tr, kTable);
  tr.commit();
  tr = att.begin();
  auto ins = att.prepare(tr,
                         "INSERT INTO TIPOS VALUES (:ID, :CHICO, :GRANDE, :PRECIO, :IMPORTE, "
                         ":CANTIDAD, :FACTOR, :FECHA, :HORA, :MOMENTO, :ACTIVO, :CLAVE, "
                         ":NOMBRE, :LARGO, :NOTAS, :FOTO)");
  // Row 1 fills every column, with extremes where they exist: the lowest SMALLINT, the highest
  // BIGINT, and a 13-digit NUMERIC(18,5).
  ins.set("ID", std::int64_t{1})
      .set("CHICO", std::int64_t{-32768})
      .set("GRANDE", std::int64_t{9223372036854775807LL})
      .set("PRECIO", Decimal{-1234567890123, 5})
      .set("IMPORTE", Decimal{-5, 2})
      .set("CANTIDAD", Decimal{1250, 2})
      .set("FACTOR", 0.1)
      .set("FECHA", Date::fromYmd(1899, 12, 30))
      .set("HORA", Time::fromHms(23, 59, 59, 9990))
      .set("MOMENTO", Timestamp{Date::fromYmd(2024, 2, 29), Time::fromHms(7, 8, 9, 120)})
      .set("ACTIVO", true)
      .set("CLAVE", std::string("ÑU"))
      .set("NOMBRE", std::string("Café con leche, año 2024 ±½"))
      .set("LARGO", std::string(1500, 'x'))
      .set("NOTAS", std::string("línea 1\r\nlínea 2 — fin"))
      .set("FOTO", Bytes{std::string("\x89PNG\0\xFF", 6)});
  ins.execute(tr);
  // Clearing the parameters makes every column except ID null in row 2.
  ins.clearParameters();
  ins.set("ID", std::int64_t{2});  // everything else null
  ins.execute(tr);
  // Row 3 puts empty strings, an empty blob and false where row 2 had nulls; the columns not set
  // here stay null.
  ins.set("ID", std::int64_t{3})
      .set("CLAVE", std::string())
      .set("NOMBRE", std::string())
      .set("NOTAS", std::string())
      .set("FOTO", Bytes{})
      .set("ACTIVO", false);
  ins.execute(tr);
  tr.commit();
}

DataSet queryAll(const char* where) {
  // The database is built by fill under this key, and each call opens its own attachment.
  test::TempDatabase db = test::freshDatabase("envelope-types-v1", fill);
  db::Attachment att = db.open();
  db::Transaction tr = att.begin();
  // ORDER BY ID fixes the row order that the comparisons rely on.
  auto st = att.prepare(tr, std::string("SELECT * FROM TIPOS ") + where + " ORDER BY ID");
  // The query result is named fdVarias, as the server names its result sets.
  DataSet ds = st.query(tr, "fdVarias");
  tr.commit();
  return ds;
}

// Compares all column metadata that the handhelds read, then row states and values column by
// column, printing both values as text when they differ.
void expectSame(const DataSet& a, const DataSet& b) {
  ASSERT_EQ(a.columns().size(), b.columns().size());
  for (std::size_t i = 0; i < a.columns().size(); ++i) {
    const Column& x = a.columns()[i];
    const Column& y = b.columns()[i];
    SCOPED_TRACE(x.name);
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.type, y.type) << fieldTypeName(x.type) << " / " << fieldTypeName(y.type);
    EXPECT_EQ(x.size, y.size);
    EXPECT_EQ(x.precision, y.precision);
    EXPECT_EQ(x.scale, y.scale);
    EXPECT_EQ(x.nullable, y.nullable);
    EXPECT_EQ(x.fixedLen, y.fixedLen);
    EXPECT_EQ(x.readOnly, y.readOnly);
    EXPECT_EQ(x.originTable, y.originTable);
    EXPECT_EQ(x.originColumn, y.originColumn);
  }
  ASSERT_EQ(a.rowCount(), b.rowCount());
  for (std::size_t r = 0; r < a.rowCount(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(a.rows()[r].state, b.rows()[r].state);
    for (std::size_t c = 0; c < a.columns().size(); ++c)
      EXPECT_EQ(a.rows()[r].values[c], b.rows()[r].values[c])
          << a.columns()[c].name << ": " << valueToText(a.rows()[r].values[c]) << " / "
          << valueToText(b.rows()[r].values[c]);
  }
}

TEST(FirebirdEnvelope, EveryColumnTypeRoundTrips) {
  const DataSet ds = queryAll("");
  ASSERT_EQ(ds.rowCount(), 3u);
  // The full path: storage stream, zlib, Base64 and back.
  const DataSet back = decodeDataSet(encodeDataSet(ds));
  expectSame(ds, back);
  // What the handhelds rely on: CHAR is fixed-length, blobs and long strings out of line.
  EXPECT_TRUE(back.columns()[ds.columnIndex("CLAVE")].fixedLen);
  for (const char* name : {"LARGO", "NOTAS", "FOTO"})
    EXPECT_TRUE(back.columns()[ds.columnIndex(name)].blobData) << name;
  EXPECT_FALSE(back.columns()[ds.columnIndex("ID")].nullable);
}

TEST(FirebirdEnvelope, TextTravelsAsTheLatin1BytesOfTheDatabase) {
  const DataSet ds = queryAll("WHERE ID = 1");
  const std::string stream = encodeStorage(ds);
  // The stream holds the Latin-1 bytes of the database text, such as E9 for é and B1 BD for ±½;
  // the second search stops before the dash that follows.
  EXPECT_NE(stream.find("Caf\xE9 con leche, a\xF1o 2024 \xB1\xBD"), std::string::npos);
  EXPECT_NE(stream.find("l\xEDnea 1\r\nl\xEDnea 2"), std::string::npos);
}

TEST(FirebirdEnvelope, EmptyResultKeepsItsColumns) {
  const DataSet ds = queryAll("WHERE ID < 0");
  // The empty result goes through the whole JSON list form, and its columns must match the
  // original.
  const DataSetList back = parseDataSetList(dataSetListJson({ds}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].rowCount(), 0u);
  expectSame(ds, back[0]);
}

}  // namespace
}  // namespace zb
