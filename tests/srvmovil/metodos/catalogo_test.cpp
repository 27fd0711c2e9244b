// Catalogue downloads, search, code maintenance, pictures and label requests against the
// stand-in ERP database (expected values from devdb/SEED.md).

#include "srvmovil/metodos/catalogo.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <boost/json.hpp>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "common/activity_log.h"
#include "common/config_bd.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/binding.h"
#include "srvmovil/wire/dataset_stream.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/columns.h"
#include "tests/support/erp_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_file.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::readFile;

// Seconds are always zero and the time defaults to midnight, so `at(2030, 1, 1)` logs as "[01 Jan
// 2030, 00:00]".
Timestamp at(int y, unsigned m, unsigned d, unsigned hh = 0, unsigned mm = 0) {
  return Timestamp{Date::fromYmd(y, m, d), Time::fromHms(hh, mm, 0)};
}

using test::column;

// `std::get` throws `bad_variant_access` when the value is not an `int64`, so a column of another
// type fails the test by exception rather than by a wrong number.
std::int64_t asInt(const Value& v) {
  return std::get<std::int64_t>(v);
}
// Nulls print as "<null>", so they cannot be mistaken for empty text in comparisons.
std::string asText(const Value& v) {
  return isNull(v) ? "<null>" : valueToText(v);
}

// The downloads as the handheld receives them.
std::string wireJson(const EncodedDataSet& dataSet) {
  // The JSON is the same text the handheld receives, so these tests parse the download exactly as
  // it travels.
  JsonWriter out;
  writeEncodedDataSet(out, dataSet);
  return out.take();
}
std::string wireJson(const EncodedDataSetList& list) {
  JsonWriter out;
  writeEncodedDataSetList(out, list);
  return out.take();
}

using test::columnNames;

// A small valid JPEG picture whose grey level makes each one different.
std::string makeJpeg(unsigned char grey) {
  // Compresses a 16×16 grey image at quality 90 with grey subsampling. With `out` null, TurboJPEG
  // allocates the buffer, which must be released with `tjFree`. A different grey gives different
  // bytes, which lets a replaced picture be told apart from the first.
  std::vector<unsigned char> pixels(16 * 16, grey);
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, pixels.data(), 16, 0, 16, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 90, 0),
            0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

// The extra "otro" key shows that fields beside "archivo" do not disturb an upload.
boost::json::object pictureMessage(const std::string& bytes) {
  // Line breaks inside the Base64 text are part of what handhelds send.
  return boost::json::object{{"archivo", base64Encode(bytes, true)}, {"otro", 1}};
}

// Names come back sorted for exact comparison. The list is empty when the folder does not exist,
// so tests can assert that nothing was created.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own seeded database and its own scratch folder named after the test, so
// pictures, settings and rows do not carry over between tests.
class Catalogo : public ::testing::Test {
 protected:
  void SetUp() override { start(devdb::Options()); }
  // Order matters: the database must exist before its path fills "Carpeta" (folder with trailing
  // slash) and "BaseDatos" (file stem). The settings file must be redirected before any key is
  // written to it.
  void start(const devdb::Options& options) {
    db_.emplace(test::erpDatabase(options));
    dir_ = test::scratchDir(std::string("catalogo_") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setSettingsFile(dir_ / "config.xml");
    const fs::path p = db_->path();
    configure("Carpeta", p.parent_path().string() + "/");
    configure("BaseDatos", p.stem().string());
    configure("Tipo", "1");
    setArticlePicturesFolder(dir_ / "imgArticulo");
    ActivityLog::instance().setProgramPath(dir_ / "srvmovil");
    // Only the message part of each activity-log line is kept, so expected lines carry no stamps.
    ActivityLog::instance().setSubscriber(
        [this](const std::string& l) { lines_.push_back(test::messageOf(l)); });
    // Lines logged during setup are discarded, so each test sees only its own calls.
    lines_.clear();
  }
  // The settings file, pictures folder and log subscriber are process-wide, so they are put back
  // for the tests that follow.
  void TearDown() override {
    ActivityLog::instance().setSubscriber({});
    setArticlePicturesFolder({});
    setSettingsFile("config.xml");
  }
  void configure(const std::string& key, const std::string& value) {
    settingsStore().ConfigIni_strW("ConexionBD", key, value);
  }
  // Rows of a query on a connection of its own.
  DataSet select(const std::string& sql) {
    // A separate attachment reads what `m_` committed without touching `m_`'s own connection,
    // which tests require to be closed after each call.
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    return att.prepare(tr, sql).query(tr);
  }
  void execute(const std::string& sql) {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    att.execute(tr, sql);
    // The commit makes fixture rows visible to the connection `m_` opens afterwards.
    tr.commit();
  }
  // `from` may carry a WHERE clause, as in `count("ARTICULOS WHERE ARTICULO_ID = 1001")`.
  std::int64_t count(const std::string& from) {
    return asInt(select("SELECT COUNT(*) FROM " + from).rows().at(0).values.at(0));
  }

  std::optional<test::TempDatabase> db_;
  fs::path dir_;
  std::vector<std::string> lines_;
  // The object under test. Its `fdConexion` is checked closed after calls to show that each method
  // releases its connection.
  TMetodosZB m_;
};

// ---- Streamed encoding ----

TEST(DataSetStreamEncoder, GivesTheBytesOfTheWholeDataSetEncoder) {
  // Many rows (several pieces), nulls, text beyond ASCII, decimals and bytes.
  DataSet ds("fdVarias");
  ds.addColumn(column("ID", FieldType::Int32));
  ds.addColumn(column("NOMBRE", FieldType::AnsiString, 60));
  // Precision 18, scale 5: `Decimal{i * 125, 5}` for i = 3 is 375 at scale 5, that is 0.00375.
  ds.addColumn(column("CANTIDAD", FieldType::FmtBCD, 0, 18, 5));
  ds.addColumn(column("IMAGEN", FieldType::Blob));
  // Every 7th name is null and every 1000th row has a 300-byte blob, so nulls and bytes fall at
  // different points across the pieces.
  for (int i = 0; i < 20000; ++i) {
    Row& r = ds.appendRow();
    r.values = {std::int64_t{i}, i % 7 == 0 ? Value{} : Value{"Piñata número " + std::to_string(i)},
                Decimal{i * 125, 5}, i % 1000 == 0 ? Value{Bytes{std::string(300, 'x')}} : Value{}};
  }
  // Zero rows, one row and all 20000 rows. The streamed output, once Base64 and zlib are undone,
  // must equal `encodeStorage` byte for byte and must decode back to the same rows.
  for (std::size_t rows : {std::size_t{0}, std::size_t{1}, ds.rowCount()}) {
    // Copying and then resizing keeps the columns while cutting the rows.
    DataSet part = ds;
    part.rows().resize(rows);
    DataSetStreamEncoder encoder(part);
    for (const Row& r : part.rows()) encoder.addRow(r.values);
    const std::string encoded = encoder.finish();
    EXPECT_EQ(zlibDecompress(base64Decode(encoded)), encodeStorage(part)) << rows << " rows";
    const DataSet back = decodeDataSet(encoded);
    ASSERT_EQ(back.rowCount(), rows);
    if (rows > 0) {
      EXPECT_EQ(back.rows().back().values, part.rows().back().values);
    }
  }
}

TEST(DataSetStreamEncoder, RefusesARowOfTheWrongWidth) {
  DataSet ds("t");
  ds.addColumn(column("ID", FieldType::Int32));
  DataSetStreamEncoder encoder(ds);
  // A row with two values for a one-column data set is refused with `invalid_argument`.
  EXPECT_THROW(encoder.addRow({std::int64_t{1}, std::int64_t{2}}), std::invalid_argument);
}

// ---- Downloads ----

TEST_F(Catalogo, ListaArticulosAfterEveryChangeIsAnEmptyDataSetWithItsColumns) {
  // A date after every seed change yields no rows, yet the single "fdArticulos" entry still
  // carries the full column list for the handheld.
  const std::string json = wireJson(m_.ListaArticulosJSON(at(2030, 1, 1)));
  const boost::json::object obj = boost::json::parse(json).as_object();
  ASSERT_EQ(obj.size(), 1u);
  const DataSet ds = decodeDataSet(std::string(obj.at("fdArticulos").as_string()));
  EXPECT_EQ(ds.rowCount(), 0u);
  EXPECT_EQ(columnNames(ds),
            (std::vector<std::string>{"ARTICULO_ID", "NOMBRE", "CLAVE", "UNI_VENTA", "UNI_COMPRA",
                                      "CONTENIDO", "SEGUIMIENTO"}));
  // The log shows the requested date in brackets, then a tab and the row count.
  EXPECT_EQ(lines_, (std::vector<std::string>{"ListaArticulosObjeto\t[01 Jan 2030, 00:00] "
                                              "\tRegistros:0"}));
  // The connection is closed even when nothing was found.
  EXPECT_FALSE(m_.fdConexion.isOpen());
}

// 30 articles since 2000 and 10 since 12:00 on 1 June 2024, but none a minute later. The seed's
// latest changes therefore fall between 12:00 and 12:01.
TEST_F(Catalogo, ListaArticulosIsIncrementalAndListsAnArticleWithoutPrincipalCodeOnce) {
  struct Case {
    Timestamp since;
    std::size_t rows;
  };
  for (const Case& c : {Case{at(2000, 1, 1), 30}, Case{at(2024, 6, 1, 12, 0), 10},
                        Case{at(2024, 6, 1, 12, 1), 0}}) {
    const auto obj = boost::json::parse(wireJson(m_.ListaArticulosJSON(c.since))).as_object();
    const DataSet ds = decodeDataSet(std::string(obj.at("fdArticulos").as_string()));
    EXPECT_EQ(ds.rowCount(), c.rows);
  }
  const auto obj = boost::json::parse(wireJson(m_.ListaArticulosJSON(at(2000, 1, 1)))).as_object();
  const DataSet ds = decodeDataSet(std::string(obj.at("fdArticulos").as_string()));
  std::map<std::int64_t, std::string> clave;
  for (const Row& r : ds.rows()) {
    // Each article appears once, even when it has several codes.
    ASSERT_FALSE(clave.contains(asInt(r.values[0])));
    clave[asInt(r.values[0])] = asText(r.values[2]);
  }
  // Article 1025 has no principal code, yet it is still listed, with a null CLAVE.
  EXPECT_EQ(clave.at(1025), "<null>");
  EXPECT_EQ(clave.at(1001), "P1001");
  const Row& first = *std::find_if(ds.rows().begin(), ds.rows().end(),
                                   [](const Row& r) { return asInt(r.values[0]) == 1001; });
  EXPECT_EQ(asText(first.values[1]), "Café de olla 500 g");
  EXPECT_EQ(asText(first.values[4]), "CAJA");
  // CONTENIDO comes back with five decimals: 12 prints as "12.00000".
  EXPECT_EQ(asText(first.values[5]), "12.00000");
}

// Code 90001 points to role 99, which has no role row, and 90002 has no package content. Both
// still appear in the listing.
TEST_F(Catalogo, ListaClavesListsCodesWithoutPrincipalOnesAndFillsMissingValues) {
  // A code whose role row is missing and one without package content.
  execute("INSERT INTO CLAVES_ARTICULOS VALUES (90001, 'SINROL', 1021, 99, 3)");
  execute("INSERT INTO CLAVES_ARTICULOS VALUES (90002, 'SINCONT', 1021, 18, NULL)");
  const DataSetList list = parseDataSetList(wireJson(m_.ListaClaves(at(2000, 1, 1))));
  ASSERT_EQ(list.size(), 1u);
  const DataSet& ds = list.front();
  EXPECT_EQ(ds.name(), "fdVarias");
  EXPECT_EQ(columnNames(ds),
            (std::vector<std::string>{"CLAVE_ARTICULO_ID", "ARTICULO_ID", "CLAVE_ARTICULO",
                                      "ROL_CLAVE", "CONTENIDO_EMPAQUE"}));
  // 21 barcodes and 5 package codes of the seed, plus the two above.
  EXPECT_EQ(ds.rowCount(), 28u);
  std::map<std::string, const Row*> byCode;
  for (const Row& r : ds.rows()) byCode[asText(r.values[2])] = &r;
  // Seed principal codes begin with 'P', as "P1001" does, and none may appear here.
  for (const auto& [code, row] : byCode) EXPECT_NE(code.front(), 'P') << code;
  // A missing role row gives a null role name rather than dropping the code.
  EXPECT_EQ(asText(byCode.at("SINROL")->values[3]), "<null>");
  // A null package content is sent as 1.
  EXPECT_EQ(asText(byCode.at("SINCONT")->values[4]), "1.00000");
  // The role column holds the role's name, not its id.
  EXPECT_EQ(asText(byCode.at("7501000001025")->values[3]), "Código de barras");
  EXPECT_EQ(asInt(byCode.at("7501000001025")->values[1]), 1025);
  EXPECT_EQ(lines_.back(), "ListaClaves\t[01 Jan 2000, 00:00] \tRegistros:28");
}

// ---- Search and roles ----

TEST_F(Catalogo, LocalizaClaveNombreArticuloSearchesNamesThenCodes) {
  // Names are searched first, and the log says which search produced the rows. When no name
  // matches, the codes are searched instead. The log then says "Busqueda por clave" even when that
  // search finds nothing too, as "pinata" and the 300-character text show. "cj100" shows that
  // codes also match regardless of case.
  struct Case {
    std::string dato;
    std::set<std::int64_t> articles;
    std::size_t rows;
    std::string how;
  };
  const std::vector<Case> cases = {
      // 1001 has three codes, 1016 two: one row per code.
      {"cafe", {1001, 1016}, 5, "Busqueda por nombre"},
      {"CAFÉ DE", {1001}, 3, "Busqueda por nombre"},
      {"PIÑATA", {1026}, 1, "Busqueda por nombre"},
      // Spanish order: ñ is a letter of its own, not an accented n.
      {"pinata", {}, 0, "Busqueda por clave"},
      {"cj100", {1001, 1002, 1003, 1004, 1005}, 5, "Busqueda por clave"},
      {"7501000001025", {1025}, 1, "Busqueda por clave"},
      {"no existe en nada", {}, 0, "Busqueda por clave"},
      {std::string(300, 'x'), {}, 0, "Busqueda por clave"},
  };
  for (const Case& c : cases) {
    // Lines are cleared per case, so each case must log exactly one line of its own.
    lines_.clear();
    const DataSetList r = m_.LocalizaClaveNombreArticulo(c.dato);
    ASSERT_EQ(r.size(), 1u);
    const DataSet& ds = r.front();
    EXPECT_EQ(ds.name(), "fdVarias");
    std::set<std::int64_t> found;
    for (const Row& row : ds.rows()) found.insert(asInt(row.values[0]));
    // Articles and rows are checked apart, because an article with several codes fills several
    // rows.
    EXPECT_EQ(found, c.articles) << c.dato;
    EXPECT_EQ(ds.rowCount(), c.rows) << c.dato;
    EXPECT_EQ(lines_, (std::vector<std::string>{"LocalizaClaveNombreArticulo\t" + c.how + "\t" +
                                                c.dato + "\tRegistros:" + std::to_string(c.rows)}));
  }
}

// A customer database whose article names compare case and accents: the search ignores
// both all the same.
class CatalogoSinCotejo : public Catalogo {
 protected:
  // Builds the seed with NOMBRE compared by case and accents, so the database alone would not
  // match "cafe".
  void SetUp() override {
    devdb::Options options;
    options.nameCollation = false;
    start(options);
  }
};

TEST_F(CatalogoSinCotejo, LocalizaClaveNombreArticuloIgnoresCaseAndAccentsItself) {
  EXPECT_EQ(count("ARTICULOS WHERE NOMBRE CONTAINING 'cafe'"), 0);  // the column's own rule
  const DataSet ds = m_.LocalizaClaveNombreArticulo("cafe").front();
  std::set<std::int64_t> found;
  for (const Row& row : ds.rows()) found.insert(asInt(row.values[0]));
  EXPECT_EQ(found, (std::set<std::int64_t>{1001, 1016}));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "LocalizaClaveNombreArticulo\tBusqueda por nombre\tcafe\tRegistros:5"}));
}

// Each row describes one code: role name and id, package content, package flag "S", the article's
// picture bytes and status "A".
TEST_F(Catalogo, LocalizaClaveNombreArticuloRowsCarryRolesAndThePicture) {
  const DataSet ds = m_.LocalizaClaveNombreArticulo("Café de olla").front();
  EXPECT_EQ(columnNames(ds),
            (std::vector<std::string>{"ARTICULO_ID", "NOMBRE", "CLAVE_ARTICULO", "ROL",
                                      "ROL_CLAVE_ART_ID", "CONTENIDO_EMPAQUE", "ES_CLAVE_EMPAQUE",
                                      "IMAGEN", "ESTATUS"}));
  std::map<std::string, const Row*> byCode;
  for (const Row& r : ds.rows()) byCode[asText(r.values[2])] = &r;
  ASSERT_EQ(byCode.size(), 3u);
  const Row& pack = *byCode.at("CJ1001");
  EXPECT_EQ(asText(pack.values[3]), "Clave de empaque");
  EXPECT_EQ(asInt(pack.values[4]), 19);
  EXPECT_EQ(asText(pack.values[5]), "12.00000");
  EXPECT_EQ(asText(pack.values[6]), "S");
  EXPECT_EQ(std::get<Bytes>(pack.values[7]).data.size(), 9u);  // the role-64 picture
  EXPECT_EQ(asText(pack.values[8]), "A");
}

// Empty text matches every name, so the search stays by name: 30 articles in 55 rows.
TEST_F(Catalogo, LocalizaClaveNombreArticuloWithEmptyTextMatchesEveryArticleByName) {
  const DataSet ds = m_.LocalizaClaveNombreArticulo("").front();
  std::set<std::int64_t> articles;
  for (const Row& r : ds.rows()) articles.insert(asInt(r.values[0]));
  EXPECT_EQ(articles.size(), 30u);
  EXPECT_EQ(ds.rowCount(), 55u);  // one row per code; every seed article has one
  EXPECT_EQ(lines_.back(), "LocalizaClaveNombreArticulo\tBusqueda por nombre\t\tRegistros:55");
}

// Role 17 is refused elsewhere as "Rol clave principal" and never appears here. Rows come sorted
// by name, which gives ids 19, 20, 18.
TEST_F(Catalogo, RolesClaveArticuloNeverListsThePrincipalRole) {
  const DataSet ds = m_.RolesClaveArticulo().front();
  EXPECT_EQ(columnNames(ds),
            (std::vector<std::string>{"ROL_CLAVE_ART_ID", "NOMBRE", "ES_CLAVE_EMPAQUE"}));
  std::vector<std::int64_t> ids;
  for (const Row& r : ds.rows()) ids.push_back(asInt(r.values[0]));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{19, 20, 18}));  // by name
  EXPECT_EQ(lines_, (std::vector<std::string>{"RolesClaveArticulo\tRegistros:3"}));
}

// ---- New codes ----

TEST_F(Catalogo, AddClaveArticuloRefusals) {
  // Returns 400 for the principal role, 500 when the original code is missing, and 501 when the
  // new code already exists. 500 wins over 501, as NOEXISTE with the existing P1002 shows. A new
  // code equal to the original is also 501. Only the 500 lines carry the role.
  struct Case {
    std::string clave, nueva;
    std::int32_t rol;
    std::int32_t result;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"P1001", "NUEVA", 17, 400,
       "addClaveArticulo\tP1001\tNUEVA\tRol clave principal, no habilitado para la función"},
      {"NOEXISTE", "NUEVA", 18, 500,
       "addClaveArticulo\tNOEXISTE\tNUEVA\t18\tClave original no existe"},
      {"NOEXISTE", "P1002", 18, 500,
       "addClaveArticulo\tNOEXISTE\tP1002\t18\tClave original no existe"},
      {"P1001", "7501000001002", 18, 501,
       "addClaveArticulo\tP1001\t7501000001002\tClave nueva YA EXISTE"},
      {"P1001", "P1001", 18, 501, "addClaveArticulo\tP1001\tP1001\tClave nueva YA EXISTE"},
  };
  const std::int64_t before = count("CLAVES_ARTICULOS");
  for (const Case& c : cases) {
    lines_.clear();
    EXPECT_EQ(m_.addClaveArticulo(c.clave, c.nueva, 1, c.rol), c.result) << c.clave << c.nueva;
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
  }
  // No refusal inserts a code or marks any article as changed by 'APP ZEBRIK'.
  EXPECT_EQ(count("CLAVES_ARTICULOS"), before);
  EXPECT_EQ(count("ARTICULOS WHERE USUARIO_AUT_MODIF = 'APP ZEBRIK'"), 0);
}

// The principal-role refusal comes before any connection: with a database that does not exist,
// only the refusal line is logged.
TEST_F(Catalogo, AddClaveArticuloWithThePrincipalRoleDoesNotConnect) {
  configure("BaseDatos", "NO_EXISTE");
  EXPECT_EQ(m_.addClaveArticulo("P1001", "NUEVA", 1, 17), 400);
  ASSERT_EQ(lines_.size(), 1u);  // no connection error line
  EXPECT_FALSE(m_.fdConexion.isOpen());
}

// Adds the code with content 6 and role 18, and marks article 1001 as changed now by 'APP ZEBRIK'.
// That mark is what puts its codes into downloads since 2025.
TEST_F(Catalogo, AddClaveArticuloAddsTheCodeAndMovesTheArticleIntoTheNextDownload) {
  EXPECT_EQ(m_.addClaveArticulo("P1001", "NUEVA-1001", 6, 18), 0);
  EXPECT_EQ(lines_.back(),
            "addClaveArticulo\tP1001\t1001\t18\tNUEVA-1001\tAgregada correctamente.");
  const DataSet row = select(
      "SELECT ARTICULO_ID, ROL_CLAVE_ART_ID, CONTENIDO_EMPAQUE, CLAVE_ARTICULO_ID "
      "FROM CLAVES_ARTICULOS WHERE CLAVE_ARTICULO = 'NUEVA-1001'");
  ASSERT_EQ(row.rowCount(), 1u);
  EXPECT_EQ(asInt(row.rows()[0].values[0]), 1001);
  EXPECT_EQ(asInt(row.rows()[0].values[1]), 18);
  EXPECT_EQ(asText(row.rows()[0].values[2]), "6.00000");
  EXPECT_GE(asInt(row.rows()[0].values[3]), 2000000);  // drawn by the ERP's trigger
  EXPECT_EQ(count("ARTICULOS WHERE ARTICULO_ID = 1001 AND USUARIO_AUT_MODIF = 'APP ZEBRIK' "
                  "AND FECHA_HORA_ULT_MODIF > TIMESTAMP '2025-01-01'"),
            1);
  // Only the changed article's codes come with a download from after the seed.
  const DataSet codes = parseDataSetList(wireJson(m_.ListaClaves(at(2025, 1, 1)))).front();
  std::set<std::string> got;
  for (const Row& r : codes.rows()) got.insert(asText(r.values[2]));
  // P1001 is absent because principal codes are never listed.
  EXPECT_EQ(got, (std::set<std::string>{"7501000001001", "CJ1001", "NUEVA-1001"}));
  EXPECT_FALSE(m_.fdConexion.isOpen());
}

// Two rows share "COMPARTIDA": 90001 for article 1003 and then 90002 for 1002. The new code goes
// to 1003.
TEST_F(Catalogo, AddClaveArticuloTakesTheArticleOfTheFirstRowOfASharedCode) {
  execute("INSERT INTO CLAVES_ARTICULOS VALUES (90001, 'COMPARTIDA', 1003, 20, 1)");
  execute("INSERT INTO CLAVES_ARTICULOS VALUES (90002, 'COMPARTIDA', 1002, 20, 1)");
  EXPECT_EQ(m_.addClaveArticulo("COMPARTIDA", "NUEVA-C", 1, 20), 0);
  EXPECT_EQ(asInt(select("SELECT ARTICULO_ID FROM CLAVES_ARTICULOS WHERE CLAVE_ARTICULO = "
                         "'NUEVA-C'")
                      .rows()
                      .at(0)
                      .values[0]),
            1003);
}

TEST_F(Catalogo, AddClaveArticuloDatabaseErrorLeavesNothing) {
  // The code does not fit its column: the insert fails after the checks.
  const std::string larga(40, 'L');
  // 40 characters overflow the column. The `db::Error` escapes the method, and `endCall` is called
  // before checking the database from a separate connection.
  EXPECT_THROW(m_.addClaveArticulo("P1001", larga, 1, 18), db::Error);
  m_.endCall();
  // Neither the article's mark nor a fourth code for 1001 persisted.
  EXPECT_EQ(count("ARTICULOS WHERE USUARIO_AUT_MODIF = 'APP ZEBRIK'"), 0);
  EXPECT_EQ(count("CLAVES_ARTICULOS WHERE ARTICULO_ID = 1001"), 3);
}

// Returns 500 when the code exists, 501 for an unknown article, 502 when the article already has a
// principal code, and otherwise the new code's id. Every outcome logs the same line.
TEST_F(Catalogo, SetClaveArticuloRefusalsAndNewCodes) {
  struct Case {
    std::int32_t articulo, rol;
    std::string clave;
    std::int32_t result;  // 0: a new id
  };
  const std::vector<Case> cases = {
      {1001, 18, "P1002", 500},      // the code exists
      {9999, 18, "NUEVA-X", 501},    // no such article
      {1001, 17, "NUEVA-P", 502},    // it has a principal code already
      {1025, 17, "NUEVA-P1025", 0},  // it has none
      {1001, 18, "NUEVA-B1001", 0},
  };
  for (const Case& c : cases) {
    lines_.clear();
    const std::int32_t r = m_.SetClaveArticulo(c.articulo, c.rol, c.clave, 4);
    EXPECT_EQ(lines_, (std::vector<std::string>{"SetClaveArticulo\t" + c.clave + "\t" +
                                                std::to_string(c.articulo)}));
    if (c.result != 0) {
      EXPECT_EQ(r, c.result) << c.clave;
      continue;
    }
    // The code is spliced into the SQL; these tests pass only fixed values without quotes.
    const DataSet row = select(
        "SELECT CLAVE_ARTICULO_ID, ARTICULO_ID, ROL_CLAVE_ART_ID, "
        "CONTENIDO_EMPAQUE FROM CLAVES_ARTICULOS WHERE CLAVE_ARTICULO = '" +
        c.clave + "'");
    ASSERT_EQ(row.rowCount(), 1u) << c.clave;
    EXPECT_EQ(asInt(row.rows()[0].values[0]), r);
    EXPECT_EQ(asInt(row.rows()[0].values[1]), c.articulo);
    EXPECT_EQ(asInt(row.rows()[0].values[2]), c.rol);
    // The content passed as 4 is stored as 4.00000.
    EXPECT_EQ(asText(row.rows()[0].values[3]), "4.00000");
  }
  // Refused codes leave no row behind.
  EXPECT_EQ(count("CLAVES_ARTICULOS WHERE CLAVE_ARTICULO IN ('NUEVA-X', 'NUEVA-P')"), 0);
  // These codes do not move the article's time.
  EXPECT_EQ(count("ARTICULOS WHERE FECHA_HORA_ULT_MODIF > TIMESTAMP '2025-01-01'"), 0);
}

// ---- Pictures ----

TEST_F(Catalogo, UploadIMGArtStoresTheFileAndTheRole64Picture) {
  // The picture goes byte for byte to "<name>.jpg" in the pictures folder and into the article's
  // role-64 row. Article 1004's seed role-65 row is left alone.
  const std::string jpeg = makeJpeg(40);
  EXPECT_TRUE(m_.uploadIMGArt(1004, "art1004", pictureMessage(jpeg)));
  const fs::path file = dir_ / "imgArticulo" / "art1004.jpg";
  EXPECT_EQ(readFile(file), jpeg);
  EXPECT_EQ(lines_, (std::vector<std::string>{"uploadIMG\tImagenGuardada\t" + file.string()}));
  const DataSet rows = select(
      "SELECT IMAGEN, IMAGEN_ARTICULO_ID FROM IMAGENES_ARTICULOS "
      "WHERE ARTICULO_ID = 1004 AND ROL_IMAGEN_ART_ID = 64");
  ASSERT_EQ(rows.rowCount(), 1u);
  EXPECT_EQ(std::get<Bytes>(rows.rows()[0].values[0]).data, jpeg);
  EXPECT_GE(asInt(rows.rows()[0].values[1]), 2000000);
  EXPECT_EQ(count("IMAGENES_ARTICULOS WHERE ARTICULO_ID = 1004"), 2);  // role 65 stays
  EXPECT_FALSE(m_.fdConexion.isOpen());
}

// Article 1004 starts without a role-64 picture and 1001 with one. Two uploads under the same name
// leave one row and one file, both holding the second picture.
TEST_F(Catalogo, UploadIMGArtASecondPictureReplacesTheFirst) {
  for (int article : {1004, 1001}) {  // without and with a seed picture
    const std::string second = makeJpeg(200);
    EXPECT_TRUE(m_.uploadIMGArt(article, "foto", pictureMessage(makeJpeg(10))));
    EXPECT_TRUE(m_.uploadIMGArt(article, "foto", pictureMessage(second)));
    const DataSet rows = select("SELECT IMAGEN FROM IMAGENES_ARTICULOS WHERE ARTICULO_ID = " +
                                std::to_string(article) + " AND ROL_IMAGEN_ART_ID = 64");
    ASSERT_EQ(rows.rowCount(), 1u) << article;
    EXPECT_EQ(std::get<Bytes>(rows.rows()[0].values[0]).data, second);
    EXPECT_EQ(readFile(dir_ / "imgArticulo" / "foto.jpg"), second);
  }
  // No temporary file is left beside the picture.
  EXPECT_EQ(filesIn(dir_ / "imgArticulo"), std::vector<std::string>{"foto.jpg"});
  // The seed row keeps its id 5001, so the second picture updates the existing row rather than
  // replacing it with a new one.
  EXPECT_EQ(asInt(select("SELECT IMAGEN_ARTICULO_ID FROM IMAGENES_ARTICULOS WHERE ARTICULO_ID = "
                         "1001 AND ROL_IMAGEN_ART_ID = 64")
                      .rows()
                      .at(0)
                      .values[0]),
            5001);
}

TEST_F(Catalogo, UploadIMGArtRefusesNamesOutsideThePicturesFolderWritingNothing) {
  // Refused names: parent references, either kind of separator, a drive prefix, dot names, device
  // names in any case, control characters, and 252 characters.
  const std::vector<std::string> names = {"..\\fuera",
                                          "../fuera",
                                          "sub/foto",
                                          "c:foto",
                                          ".",
                                          "..",
                                          "a\\b",
                                          "CON",
                                          "nul",
                                          "com1",
                                          "foto\x01",
                                          "foto\n",
                                          std::string(252, 'a')};
  const auto message = pictureMessage(makeJpeg(90));
  for (const std::string& name : names) {
    EXPECT_THROW(m_.uploadIMGArt(1004, name, message), std::invalid_argument) << name;
  }
  // Every refusal comes before the folder is created, before any row changes and before anything
  // is logged.
  EXPECT_FALSE(fs::exists(dir_ / "imgArticulo"));
  EXPECT_EQ(filesIn(dir_), (std::vector<std::string>{"config.xml"}));
  // The three role-64 pictures of the seed are untouched.
  EXPECT_EQ(count("IMAGENES_ARTICULOS WHERE ROL_IMAGEN_ART_ID = 64"), 3);
  EXPECT_TRUE(lines_.empty());
  // The longest name that still fits is accepted.
  EXPECT_TRUE(m_.uploadIMGArt(1004, std::string(251, 'a'), message));
}

TEST_F(Catalogo, UploadIMGArtRefusesWhatIsNotAJpegPicture) {
  const std::string jpeg = makeJpeg(90);
  struct Case {
    boost::json::object message;
    std::string prefix;
  };
  // Undecodable, truncated and empty data fail with the JPEG prefix followed by the decoder's
  // message. Bad Base64, a missing "archivo" and a number in place of text fail with some other
  // message: the empty prefix accepts any.
  const std::vector<Case> cases = {
      {boost::json::object{{"archivo", base64Encode("no es una imagen")}},
       "Error al cargar la imagen JPEG: "},
      {boost::json::object{{"archivo", base64Encode(jpeg.substr(0, 20))}},
       "Error al cargar la imagen JPEG: "},
      {boost::json::object{{"archivo", ""}}, "Error al cargar la imagen JPEG: "},
      {boost::json::object{{"archivo", "QUJD=x"}}, ""},  // malformed Base64
      {boost::json::object{{"otro", base64Encode(jpeg)}}, ""},
      {boost::json::object{{"archivo", 12}}, ""},
  };
  for (const Case& c : cases) {
    // The exception types differ from case to case, so any `std::exception` is caught and only its
    // message is checked.
    try {
      m_.uploadIMGArt(1004, "foto", c.message);
      ADD_FAILURE() << "accepted " << boost::json::serialize(c.message);
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
      if (!c.prefix.empty()) {
        EXPECT_GT(std::string(e.what()).size(), c.prefix.size());  // the decoder's message
      }
    }
  }
  // Checked only after every case: no folder, no new picture row, no log line.
  EXPECT_FALSE(fs::exists(dir_ / "imgArticulo"));
  EXPECT_EQ(count("IMAGENES_ARTICULOS WHERE ARTICULO_ID = 1004"), 1);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Catalogo, UploadIMGArtWithoutANameUsesTheMoment) {
  // Rebuilds the expected name from local time. `%b` is a three-letter month in the C locale,
  // which the regex assumes.
  auto nameAt = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "Foto_%d_%b_%Y_%H_%M_%S.jpg", &local);
    return std::string(buf);
  };
  const std::time_t before = std::time(nullptr);
  EXPECT_TRUE(m_.uploadIMGArt(1004, "", pictureMessage(makeJpeg(1))));
  const std::time_t after = std::time(nullptr);
  const std::vector<std::string> files = filesIn(dir_ / "imgArticulo");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(files[0], std::regex(R"(Foto_\d\d_[A-Za-z]{3}_\d{4}_\d\d_\d\d_\d\d\.jpg)")))
      << files[0];
  std::set<std::string> expected;
  // The second may tick during the call, so any name from `before` to `after` is accepted.
  for (std::time_t t = before; t <= after; ++t) expected.insert(nameAt(t));
  EXPECT_TRUE(expected.contains(files[0])) << files[0];
}

TEST_F(Catalogo, UploadIMGArtDatabaseFailureKeepsTheFileAndLogs) {
  configure("BaseDatos", "NO_EXISTE");
  // The file is written before the database is reached, so it stays on disk when the connection
  // fails.
  EXPECT_THROW(m_.uploadIMGArt(1004, "foto", pictureMessage(makeJpeg(5))), std::exception);
  EXPECT_TRUE(fs::exists(dir_ / "imgArticulo" / "foto.jpg"));
  ASSERT_EQ(lines_.size(), 3u);
  // The connection failure is logged twice in two shapes, then the upload's own error line
  // follows.
  EXPECT_EQ(lines_[0], "Error de Conexion BD,NO_EXISTE");
  EXPECT_TRUE(lines_[1].starts_with("Error de Conexion BD\tNO_EXISTE\t")) << lines_[1];
  EXPECT_TRUE(lines_[2].starts_with("Error uploadIMG\t")) << lines_[2];
  EXPECT_FALSE(m_.fdConexion.isOpen());
}

// ---- Label requests ----

DataSet labelRecords(bool withNote, int rows) {
  // Row i has article 1001 + i, label count 2 + i, code "P100" + (i + 1), and barcode
  // "75010000010" + (i + 1). For row 0 the barcode is "750100000101". Rows are marked Inserted.
  DataSet ds("Registros");
  for (const char* name : {"ID_TRANSACCION", "ARTICULO_ID", "NUM_ETIQUTA"})
    ds.addColumn(column(name, FieldType::Int32));
  std::vector<const char*> texts = {"CLAVE_TEXTO", "CLAVE_BARRAS", "NOMBRE_ARTICULO",
                                    "UNIDAD_VENTA"};
  if (withNote) texts.push_back("NOTA_MANUAL");
  for (const char* name : texts) ds.addColumn(column(name, FieldType::WideString, 200));
  for (int i = 0; i < rows; ++i) {
    Row& r = ds.appendRow(RowState::Inserted);
    r.values = {std::int64_t{77},
                std::int64_t{1001 + i},
                std::int64_t{2 + i},
                "P100" + std::to_string(1 + i),
                "75010000010" + std::to_string(1 + i),
                i == 0 ? "Café de olla 500 g" : "Azúcar estándar 1 kg",
                "PZA"};
    // Only row 0 carries a note; row 1's is null.
    if (withNote) r.values.push_back(i == 0 ? Value{"urgente"} : Value{});
  }
  return ds;
}

TEST_F(Catalogo, SolicitaEtiquetaStoresEachRecordWithItsOwnId) {
  const DataSetList input{labelRecords(true, 2)};
  // The answer echoes the records as "fdMemEtiqueta".
  const std::optional<DataSetList> r = m_.SolicitaEtiqueta(input);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().name(), "fdMemEtiqueta");
  EXPECT_EQ(r->front().rows().size(), 2u);
  EXPECT_EQ(r->front().rows()[1].values, input.front().rows()[1].values);
  const DataSet rows = select(
      "SELECT ZEBRIK_ETIQ_DET_ID, ID_TRANSACCION, ARTICULO_ID, NUM_ETIQUTA, CLAVE_TEXTO, "
      "CLAVE_BARRAS, NOMBRE_ARTICULO, UNIDAD_VENTA, NOTA_MANUAL, SERIE_LOTE, CADUCIDAD, TIPO, "
      "GEN_ID(ZEBRIK_ETIQUETADO_ID, 0) FROM ZEBRIK_ETIQUETADO_DET ORDER BY ZEBRIK_ETIQ_DET_ID");
  ASSERT_EQ(rows.rowCount(), 2u);
  const auto& a = rows.rows()[0].values;
  const auto& b = rows.rows()[1].values;
  // Consecutive ids: each record draws its own value from the generator.
  EXPECT_EQ(asInt(b[0]), asInt(a[0]) + 1);
  EXPECT_EQ(asInt(b[0]), asInt(b[12]));  // the generator's last value
  EXPECT_EQ(asInt(a[1]), 77);
  EXPECT_EQ(asInt(a[2]), 1001);
  EXPECT_EQ(asInt(b[3]), 3);
  EXPECT_EQ(asText(a[4]), "P1001");
  EXPECT_EQ(asText(a[5]), "750100000101");
  EXPECT_EQ(asText(a[6]), "Café de olla 500 g");
  EXPECT_EQ(asText(a[7]), "PZA");
  EXPECT_EQ(asText(a[8]), "urgente");
  EXPECT_EQ(asText(b[8]), "<null>");
  // SERIE_LOTE, CADUCIDAD and TIPO are not in the input and stay null.
  for (const auto* row : {&a, &b}) {
    for (int i : {9, 10, 11}) {
      EXPECT_TRUE(isNull((*row)[i]));
    }
  }
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "InsertaEtiqueta, IDTrans:77 Clave:P1001, NOMBRE_ARTICULO:Café de olla 500 g",
                "InsertaEtiqueta, IDTrans:77 Clave:P1002, NOMBRE_ARTICULO:Azúcar estándar "
                "1 kg"}));
  EXPECT_FALSE(m_.fdConexion.isOpen());
}

TEST_F(Catalogo, SolicitaEtiquetaWithoutOneFieldStoresNothing) {
  // Without NOTA_MANUAL nothing is stored. The result is empty, and one error line names the
  // missing field.
  const std::optional<DataSetList> r = m_.SolicitaEtiqueta({labelRecords(false, 2)});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(count("ZEBRIK_ETIQUETADO_DET"), 0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("InsertaEtiqueta\tError: ")) << lines_[0];
  EXPECT_NE(lines_[0].find("\tMensaje: "), std::string::npos);
  EXPECT_NE(lines_[0].find("NOTA_MANUAL"), std::string::npos);
  EXPECT_FALSE(m_.fdConexion.isOpen());

  lines_.clear();
  // An empty list fails the same way.
  EXPECT_FALSE(m_.SolicitaEtiqueta({}).has_value());  // no data set at all
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("InsertaEtiqueta\tError: ")) << lines_[0];
}

TEST_F(Catalogo, SolicitaEtiquetaAFailingLineUndoesTheEarlierOnes) {
  DataSet input = labelRecords(true, 2);
  // Row 1's UNIDAD_VENTA is too long for its column, so its insert fails after row 0's has run.
  input.rows()[1].values[6] = std::string(50, 'U');  // UNIDAD_VENTA holds 20
  EXPECT_FALSE(m_.SolicitaEtiqueta({input}).has_value());
  // Row 0's insert is undone too: all rows stand or fall together.
  EXPECT_EQ(count("ZEBRIK_ETIQUETADO_DET"), 0);
  // Each line's log line comes before it is written: the failing line's own, then the error.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "InsertaEtiqueta, IDTrans:77 Clave:P1001, NOMBRE_ARTICULO:Café de olla 500 g");
  EXPECT_EQ(lines_[1],
            "InsertaEtiqueta, IDTrans:77 Clave:P1002, NOMBRE_ARTICULO:Azúcar estándar 1 kg");
  EXPECT_TRUE(lines_[2].starts_with("InsertaEtiqueta\tError: ")) << lines_[2];
}

class CatalogoSinEtiquetado : public Catalogo {
 protected:
  void SetUp() override {
    devdb::Options options;
    // Builds the seed without the labeling tables.
    options.withLabels = false;
    start(options);
  }
};

TEST_F(CatalogoSinEtiquetado, SolicitaEtiquetaEchoesTheRecordsAndStoresNothing) {
  const DataSetList input{labelRecords(true, 2)};
  // Without the tables, the records come back unchanged and one line explains why.
  const std::optional<DataSetList> r = m_.SolicitaEtiqueta(input);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->front().name(), "fdMemEtiqueta");
  EXPECT_EQ(columnNames(r->front()), columnNames(input.front()));
  ASSERT_EQ(r->front().rowCount(), 2u);
  EXPECT_EQ(r->front().rows()[0].values, input.front().rows()[0].values);
  EXPECT_EQ(
      lines_,
      (std::vector<std::string>{"InsertaEtiqueta\tNo cuenta con el Metadatos de etiquetado."}));
  // No labeling table is created along the way.
  EXPECT_EQ(count("RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING WITH 'ZEBRIK_ETIQUETADO'"), 0);
}

// ---- Published names ----

TEST(CatalogoHandlers, EveryMethodIsPublished) {
  // Every method this file tests must be reachable through a REST binding under its own name.
  for (const char* name :
       {"ListaArticulosJSON", "ListaClaves", "LocalizaClaveNombreArticulo", "RolesClaveArticulo",
        "addClaveArticulo", "SetClaveArticulo", "uploadIMGArt", "SolicitaEtiqueta"})
    EXPECT_NE(rest::findBinding(name), nullptr) << name;
}

}  // namespace
}  // namespace zb
