// The sales route against the stand-in ERP database and the route product's stand-in objects
// (expected values from devdb/SEED.md), as the ERP's role user.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/rest_server.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/columns.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/erp_rest_fixture.h"

namespace zb {
namespace {

using test::ErpFixture;

// Builds a Timestamp from a calendar date and an optional hour and minute, with seconds always
// zero, so at(2024, 2, 1, 8, 30) is 1 Feb 2024 08:30:00 and at(2024, 3, 1) is midnight.
Timestamp at(int y, unsigned m, unsigned d, unsigned hh = 0, unsigned mm = 0) {
  return Timestamp{Date::fromYmd(y, m, d), Time::fromHms(hh, mm, 0)};
}
// What a handheld sends for "no date": the zero date-time.
const Timestamp kSinFecha = at(1899, 12, 30);

// Records a failure unless the list holds exactly one data set with the expected name. On an empty
// list it returns an empty DataSet, so the caller's later checks fail instead of reading past the
// end. With two or more it still returns the first one.
DataSet unico(const DataSetList& list, const std::string& name = "fdVarias") {
  EXPECT_EQ(list.size(), 1u);
  if (list.empty()) return DataSet();
  EXPECT_EQ(list.front().name(), name);
  return list.front();
}
// Same check for the encoded form: it decodes the text of the single entry. It also requires the
// row count carried beside the text to match the rows actually decoded.
DataSet unico(const EncodedDataSetList& list) {
  EXPECT_EQ(list.size(), 1u);
  if (list.empty()) return DataSet();
  EXPECT_EQ(list.front().name, "fdVarias");
  DataSet ds = decodeDataSet(list.front().text);
  EXPECT_EQ(ds.rowCount(), list.front().rowCount);
  return ds;
}

// Renders null as "<null>" so that it stays distinct from an empty string in comparisons, as in
// the GetProveedores case, whose supplier without codes shows "<null>".
std::string texto(const Value& v) {
  return isNull(v) ? "<null>" : valueToText(v);
}

// The values of one column, as text, row by row.
std::vector<std::string> columna(const DataSet& ds, std::string_view name) {
  // Values come out in the data set's row order, so the expected vectors also check the ordering
  // each method applies.
  std::vector<std::string> out;
  for (const Row& r : ds.rows()) out.push_back(texto(ds.value(r, name)));
  return out;
}

using Textos = std::vector<std::string>;

// Each test connects as the ERP's role user before it runs. Google Test builds a new fixture per
// test, so m_ starts fresh in every test but is shared by all cases within one test.
class Ruta : public ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    // The grants of the route product and the ERP must be enough for the role user.
    connectAsErpUser();
  }

  // Returns an empty string when nothing was logged, so an expected line then fails as a plain
  // mismatch.
  std::string lastLine() {
    const auto l = lines();
    return l.empty() ? std::string() : l.back();
  }

  // The object whose methods are under test. Checking fdConexion after each call shows whether a
  // method closed the connection it opened.
  TMetodosZB m_;
};

// Each catalogue takes no date and logs its row count. GetAlmacenes logs "GetAlmacenes:3" with a
// colon where the others use a tab, so every expected line is spelled out in full.
TEST_F(Ruta, CataloguesWithoutDateReturnTheirRowsAndLogTheirCount) {
  struct Case {
    const char* method;
    std::function<DataSetList(TMetodosZB&)> call;
    const char* column;
    Textos values;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"MotivosInefecJSON",
       [](TMetodosZB& m) { return m.MotivosInefecJSON(); },
       "DESCRIPCION",
       {"Negocio cerrado", "Sin dinero"},
       "MotivosInefectividad\tRegistros:2"},
      {"ZonasJSON",
       [](TMetodosZB& m) { return m.ZonasJSON(); },
       "NOMBRE",
       {"Centro", "Norte"},
       "ZonasJSON\tRegistros:2"},
      {"TiposClientesJSON",
       [](TMetodosZB& m) { return m.TiposClientesJSON(); },
       "NOMBRE",
       {"Mayorista", "Mostrador"},
       "TiposClientesJSON\tRegistros:2"},
      {"PreciosEmpresaJSON",
       [](TMetodosZB& m) { return m.PreciosEmpresaJSON(); },
       "PRECIO_EMPRESA_ID",
       {"42", "43", "44"},
       "PreciosEmpresaJSON\tRegistros:3"},
      // One row per supplier and code; a supplier without codes once, with an empty code.
      {"GetProveedores",
       [](TMetodosZB& m) { return m.GetProveedores(); },
       "CLAVE_PROV",
       {"PROV01", "<null>"},
       "Proveedores\tRegistros:2"},
      {"GetCondicionesPagoCP",
       [](TMetodosZB& m) { return m.GetCondicionesPagoCP(); },
       "NOMBRE",
       {"Contado", "Crédito 30 días"},
       "CondicionesPagoCP\tRegistros:2"},
      // The special warehouse 22 is left out.
      {"GetAlmacenes",
       [](TMetodosZB& m) { return m.GetAlmacenes(); },
       "ALMACEN_ID",
       {"19", "21", "20"},
       "GetAlmacenes:3"},
  };
  // clearLines before each call makes lastLine belong to this method alone and not to the previous
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    clearLines();
    const DataSet ds = unico(c.call(m_));
    EXPECT_EQ(columna(ds, c.column), c.values);
    EXPECT_EQ(lastLine(), c.line);
    // Every catalogue method must leave the connection closed, whether or not it returned rows.
    EXPECT_FALSE(m_.fdConexion.isOpen());
  }
}

// Each download returns only rows changed after the given moment, and the zero date returns
// everything. The moment is logged as "[dd Mon yyyy, hh:mm] " with a trailing blank before the
// tab, e.g. at(2024, 2, 1, 8, 30) logs "[01 Feb 2024, 08:30] ".
TEST_F(Ruta, IncrementalDownloadsFollowTheirDateRules) {
  struct Case {
    const char* method;
    std::function<DataSet(TMetodosZB&, const Timestamp&)> call;
    const char* column;
    Timestamp since;
    std::size_t rows;
    std::string first;  // first value of the column ("" when no row)
    std::string line;   // the method's log line
  };
  // The wrappers fix every argument except the moment and reduce each result to its single data
  // set, so one Case type covers methods with different signatures.
  auto ciudades = [](TMetodosZB& m, const Timestamp& t) { return unico(m.CiudadesJSON(t)); };
  auto articulos = [](TMetodosZB& m, const Timestamp& t) {
    return unico(m.GetArticulos(1, 19, t));
  };
  auto precios = [](TMetodosZB& m, const Timestamp& t) { return unico(m.GetPreciosArt(1, t)); };
  auto saldos = [](TMetodosZB& m, const Timestamp& t) {
    return unico(m.getSaldos(1, false, "", t));
  };
  auto cancelados = [](TMetodosZB& m, const Timestamp& t) {
    return unico(m.getSaldosCancel(1, false, "", t));
  };
  auto borrados = [](TMetodosZB& m, const Timestamp& t) { return unico(m.getSaldosDelete(t)); };
  auto clientes = [](TMetodosZB& m, const Timestamp& t) {
    return unico(m.RT_ClientesRutaJSON(1, false, "", t));
  };
  auto direcciones = [](TMetodosZB& m, const Timestamp& t) {
    return unico(m.RT_DirsClientesRutaJSON(1, false, "", t));
  };
  // The log form of kSinFecha, the zero date-time sent as "no date".
  const std::string cero = "[30 Dec 1899, 00:00] ";
  const std::vector<Case> cases = {
      {"CiudadesJSON", ciudades, "CIUDAD_ID", kSinFecha, 3, "1",
       "CiudadesJSON\t" + cero + "\tRegistros:3"},
      {"CiudadesJSON", ciudades, "CIUDAD_ID", at(2024, 3, 1), 2, "2",
       "CiudadesJSON\t[01 Mar 2024, 00:00] \tRegistros:2"},
      {"CiudadesJSON", ciudades, "CIUDAD_ID", at(2099, 1, 1), 0, "",
       "CiudadesJSON\t[01 Jan 2099, 00:00] \tRegistros:0"},
      {"GetArticulos", articulos, "ARTICULO_ID", kSinFecha, 30, "1001",
       "GetArticulos\t" + cero + "\tRegistros:30"},
      {"GetArticulos", articulos, "ARTICULO_ID", at(2024, 2, 1, 8, 30), 10, "1021",
       "GetArticulos\t[01 Feb 2024, 08:30] \tRegistros:10"},
      {"GetPreciosArt", precios, "ARTICULO_ID", kSinFecha, 70, "1001",
       "GetPreciosArt:\t" + cero + "\tRegistros:70"},
      {"GetPreciosArt", precios, "ARTICULO_ID", at(2024, 2, 1), 20, "1021",
       "GetPreciosArt:\t[01 Feb 2024, 00:00] \tRegistros:20"},
      {"getSaldos", saldos, "DOCTO_VE_ID", kSinFecha, 1, "7001",
       "getSaldos\t" + cero + "\tRegistros:1"},
      {"getSaldos", saldos, "DOCTO_VE_ID", at(2024, 5, 2), 0, "",
       "getSaldos\t[02 May 2024, 00:00] \tRegistros:0"},
      {"getSaldosCancel", cancelados, "DOCTO_VE_ID", kSinFecha, 1, "7002",
       "getSaldosCancel\t" + cero + "\tRegistros:1"},
      {"getSaldosCancel", cancelados, "DOCTO_VE_ID", at(2024, 5, 3), 0, "",
       "getSaldosCancel\t[03 May 2024, 00:00] \tRegistros:0"},
      {"getSaldosDelete", borrados, "DOCTO_VE_ID", kSinFecha, 1, "7002",
       "getSaldosDelete\t" + cero + "\tRegistros:1"},
      {"getSaldosDelete", borrados, "DOCTO_VE_ID", at(2024, 5, 2, 12, 1), 0, "",
       "getSaldosDelete\t[02 May 2024, 12:01] \tRegistros:0"},
      {"RT_ClientesRutaJSON", clientes, "CLIENTE_ID", kSinFecha, 2, "3002",
       "RT_ClientesRutaJSON\tUltímaSync:" + cero + "\tSupervisor:0\tClient_asig:\t" +
           "UltimaModificacion:" + cero + "\tRegistros:2"},
      {"RT_ClientesRutaJSON", clientes, "CLIENTE_ID", at(2024, 3, 1), 1, "3003",
       "RT_ClientesRutaJSON\tUltímaSync:[01 Mar 2024, 00:00] \tSupervisor:0\tClient_asig:\t"
       "UltimaModificacion:[01 Mar 2024, 00:00] \tRegistros:1"},
      {"RT_DirsClientesRutaJSON", direcciones, "DIR_CLI_ID", kSinFecha, 2, "3502",
       "RT_DirsClientesRutaJSON\tUltímaSync:" + cero + "\tRegistros:2"},
      {"RT_DirsClientesRutaJSON", direcciones, "DIR_CLI_ID", at(2024, 3, 1), 1, "3503",
       "RT_DirsClientesRutaJSON\tUltímaSync:[01 Mar 2024, 00:00] \tRegistros:1"},
  };
  // The trace uses the expected log line, because several cases share a method name and differ
  // only in their moment.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLines();
    const DataSet ds = c.call(m_, c.since);
    EXPECT_EQ(ds.rowCount(), c.rows);
    const Textos values = columna(ds, c.column);
    // A case with no rows expects "" as its first value, which columna can never produce for a
    // null (that would be "<null>").
    EXPECT_EQ(values.empty() ? std::string() : values.front(), c.first);
    EXPECT_EQ(lastLine(), c.line);
    EXPECT_FALSE(m_.fdConexion.isOpen());
  }
}

// Adds a state with a null country and a city in it, modified a minute ago, so the full download
// includes it. It sorts first because the null country orders before the rest. Its CIUDADEP is
// null because SQL concatenation with a null part yields null.
TEST_F(Ruta, CiudadesJSONNamesCityStateAndCountryAndNothingWhenAPartIsMissing) {
  execute(
      "INSERT INTO ESTADOS (ESTADO_ID, NOMBRE, NOMBRE_ABREV, PAIS_ID) "
      "VALUES (9, 'Sin país', 'SP', NULL)");
  execute(
      "INSERT INTO CIUDADES (CIUDAD_ID, NOMBRE, ESTADO_ID, FECHA_HORA_ULT_MODIF) "
      "VALUES (9, 'Huérfana', 9, DATEADD(-1 MINUTE TO CURRENT_TIMESTAMP))");
  const DataSet ds = unico(m_.CiudadesJSON(kSinFecha));
  // Ordered by country, state and name: the null country first.
  EXPECT_EQ(columna(ds, "CIUDAD_ID"), (Textos{"9", "1", "2", "3"}));
  EXPECT_EQ(columna(ds, "CIUDADEP"),
            (Textos{"<null>", "Guadalajara,JAL,MEX", "Zapopan,JAL,MEX", "Monterrey,NL,MEX"}));
}

// The identifier is matched as a case-insensitive prefix ("hh-ruta" finds HH-RUTA-01), and the
// empty string matches every device. The characters % and _ are taken literally. A longer
// identifier than any stored one, including one of 5000 characters, finds nothing and does not
// fail.
TEST_F(Ruta, ConfigDispositivosMatchesTheIdentifierAsAPrefixTakenLiterally) {
  struct Case {
    std::string id;
    Textos devices;
  };
  const std::vector<Case> cases = {
      {"", {"HH-RUTA-01", "HH-SUP-01"}},
      {"hh-ruta", {"HH-RUTA-01"}},
      {"HH-SUP-01", {"HH-SUP-01"}},
      // Wildcards typed into an identifier do not widen the match to other devices.
      {"%", {}},
      {"HH_RUTA", {}},
      {"HH-%-01", {}},
      {"HH-RUTA-01-EXTRA", {}},
      {std::string(5000, 'H'), {}},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters so that the 5000-character case stays readable.
    SCOPED_TRACE(c.id.substr(0, 20));
    clearLines();
    const std::optional<DataSetList> r = m_.RT_ConfigDispositivosJSON(c.id);
    ASSERT_TRUE(r.has_value());
    const DataSet ds = unico(*r);
    Textos devices = columna(ds, "DISPOSITIVO");
    // Sorted before comparing because these cases do not assert the order of the rows.
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, c.devices);
    // The log echoes the identifier exactly as sent, followed by the number of devices found.
    EXPECT_EQ(lastLine(), "RT_ConfigDispositivosJSON\t" + c.id +
                              "\tRegistros:" + std::to_string(c.devices.size()));
  }
  // These device settings (condition 2, limit 5000.00) reappear on customers that HH-RUTA-01
  // creates through SetClientesRuta in the tests below.
  const DataSet ruta = unico(*m_.RT_ConfigDispositivosJSON("HH-RUTA"));
  ASSERT_EQ(ruta.rowCount(), 1u);
  EXPECT_EQ(texto(ruta.value(ruta.rows()[0], "COND_PAGO_ID")), "2");
  EXPECT_EQ(texto(ruta.value(ruta.rows()[0], "LIMITE_CREDITO")), "5000.00");
}

// Pointing the configuration at a database that does not exist makes the connection fail. The
// method then answers an empty optional instead of throwing, and logs the database name after a
// comma.
TEST_F(Ruta, ConfigDispositivosFailureLogsTheConnectionErrorAndAnswersNull) {
  configure({{"BaseDatos", "no_existe"}});
  clearLines();
  EXPECT_FALSE(m_.RT_ConfigDispositivosJSON("HH").has_value());
  EXPECT_EQ(lastLine(), "Error de Conexion BD,no_existe");
}

// For seller 9 the supervisor flag is what decides whether any rows come back, for balances,
// cancellations and addresses alike.
TEST_F(Ruta, SupervisorFlagAndAssignmentTextReachTheProcedures) {
  // Seller 9 has no customers of his own: only the supervisor flag shows him any.
  EXPECT_EQ(columna(unico(m_.getSaldos(9, true, "", kSinFecha)), "DOCTO_VE_ID"), Textos{"7001"});
  EXPECT_EQ(unico(m_.getSaldos(9, false, "", kSinFecha)).rowCount(), 0u);
  EXPECT_EQ(columna(unico(m_.getSaldosCancel(9, true, "", kSinFecha)), "DOCTO_VE_ID"),
            Textos{"7002"});
  EXPECT_EQ(unico(m_.getSaldosCancel(9, false, "", kSinFecha)).rowCount(), 0u);
  EXPECT_EQ(columna(unico(m_.RT_DirsClientesRutaJSON(9, true, "", kSinFecha)), "DIR_CLI_ID"),
            (Textos{"3502", "3503"}));
  EXPECT_EQ(unico(m_.RT_DirsClientesRutaJSON(9, false, "", kSinFecha)).rowCount(), 0u);

  clearLines();
  EXPECT_EQ(columna(unico(m_.RT_ClientesRutaJSON(9, true, "", kSinFecha)), "CLIENTE_ID"),
            (Textos{"3001", "3002", "3003", "3004"}));
  // The log writes the true supervisor flag as -1 and false as 0, and the assignment text as given
  // (empty here).
  EXPECT_NE(lastLine().find("\tSupervisor:-1\tClient_asig:\t"), std::string::npos) << lastLine();
  // The assignment text adds customers 3001 and 3004 to seller 1's own 3002 and 3003. The result
  // is still ordered by id, whatever the order inside the text.
  EXPECT_EQ(columna(unico(m_.RT_ClientesRutaJSON(1, false, "3004, 3001", kSinFecha)), "CLIENTE_ID"),
            (Textos{"3001", "3002", "3003", "3004"}));
  EXPECT_NE(lastLine().find("\tSupervisor:0\tClient_asig:3004, 3001\t"), std::string::npos)
      << lastLine();
}

// Dropping the procedure makes the download throw db::Error to the caller. RT_ClientesRutaJSON
// logs exactly one line beginning with its name and the error type, and still closes its
// connection.
TEST_F(Ruta, DownloadErrorsReachTheCallerAndClientesRutaClosesItsConnection) {
  execute("DROP PROCEDURE ZEBRIK_RUTA_CLI");
  clearLines();
  EXPECT_THROW(m_.RT_ClientesRutaJSON(1, false, "", kSinFecha), db::Error);
  EXPECT_FALSE(m_.fdConexion.isOpen());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lastLine().rfind("RT_ClientesRutaJSON\tzb::db::Error\t", 0), 0u) << lastLine();

  // The others are not guarded: no line of theirs.
  execute("DROP PROCEDURE ZEBRIK_RUTA_ART_PRECIOS");
  clearLines();
  // GetPreciosArt lets the same error through without logging anything. The test asserts nothing
  // about its connection afterwards.
  EXPECT_THROW(m_.GetPreciosArt(1, kSinFecha), db::Error);
  EXPECT_TRUE(lines().empty());
}

// ---- Customer registration ----

// One row of the handheld's customer upload.
struct Fila {
  // The tests use dirCliId 0 with a small clienteId for a new customer, and an existing customer
  // and DIR_CLI_ID pair to change that address.
  std::int64_t cliIntId = 0;
  std::int64_t clienteId = 0;
  std::int64_t dirCliId = 0;
  std::string nombre{};
  std::int64_t zona = 0;
  std::int64_t tipo = 0;
  std::string clave{};
  // The defaults form a complete address in city 1 with coordinates. The stored CALLE joins them
  // as "calle exterior interior\rcolonia, poblacion\rreferencia", as the checks below show.
  std::string calle = "Juárez";
  std::string exterior = "12";
  std::string interior{};
  std::string colonia = "Centro";
  std::string poblacion = "Guadalajara";
  std::string referencia = "Junto al parque";
  std::int64_t ciudad = 1;
  std::string latitud = "20.1";
  std::string longitud = "-103.2";
};

// Builds the upload table "fdmClientes" with the columns the handheld sends and appends each Fila
// as an Inserted row. Seller 1, status "A" and the contact and tax fields are fixed for every row,
// and NOMBRE_CONSIG repeats the name. The result is a one-element list, the shape SetClientesRuta
// takes.
DataSetList subida(const std::vector<Fila>& filas, const std::string& dispositivo = "HH-RUTA-01") {
  DataSet ds("fdmClientes");
  auto add = [&](const char* name, FieldType type, std::int32_t size = 0) {
    ds.addColumn(test::column(name, type, size));
  };
  for (const char* name : {"DISPOSITIVO"}) add(name, FieldType::AnsiString, 50);
  for (const char* name : {"VENDEDOR_ID", "CLI_INT_ID", "CLIENTE_ID", "DIR_CLI_ID"})
    add(name, FieldType::Int32);
  add("NOMBRE", FieldType::AnsiString, 200);
  add("ESTATUS", FieldType::AnsiString, 1);
  add("ZONA_CLIENTE_ID", FieldType::Int32);
  add("TIPO_CLIENTE_ID", FieldType::Int32);
  for (const char* name :
       {"CLAVE_CLIENTE", "NOMBRE_CONSIG", "NOMBRE_CALLE", "NUM_EXTERIOR", "NUM_INTERIOR", "COLONIA",
        "POBLACION", "REFERENCIA", "CODIGO_POSTAL", "TELEFONO1", "EMAIL", "RFC_CURP",
        "TIPO_PERSONA", "CLAVE_REGIMEN_FISCAL", "USAR_PARA_ENVIOS", "USAR_PARA_FACTURAR"})
    add(name, FieldType::AnsiString, 100);
  add("CIUDAD_ID", FieldType::Int32);
  add("LATITUD", FieldType::AnsiString, 30);
  add("LONGITUD", FieldType::AnsiString, 30);
  for (const Fila& f : filas) {
    Row& r = ds.appendRow(RowState::Inserted);
    // Values are placed by column name, so the order of the put calls does not matter. Integers go
    // in as int64.
    auto put = [&](const char* name, Value v) { r.values[ds.columnIndex(name)] = std::move(v); };
    put("DISPOSITIVO", dispositivo);
    put("VENDEDOR_ID", std::int64_t{1});
    put("CLI_INT_ID", f.cliIntId);
    put("CLIENTE_ID", f.clienteId);
    put("DIR_CLI_ID", f.dirCliId);
    put("NOMBRE", f.nombre);
    put("ESTATUS", std::string("A"));
    put("ZONA_CLIENTE_ID", f.zona);
    put("TIPO_CLIENTE_ID", f.tipo);
    put("CLAVE_CLIENTE", f.clave);
    put("NOMBRE_CONSIG", f.nombre);
    put("NOMBRE_CALLE", f.calle);
    put("NUM_EXTERIOR", f.exterior);
    put("NUM_INTERIOR", f.interior);
    put("COLONIA", f.colonia);
    put("POBLACION", f.poblacion);
    put("REFERENCIA", f.referencia);
    put("CODIGO_POSTAL", std::string("44100"));
    put("TELEFONO1", std::string("3300000000"));
    put("EMAIL", std::string("cliente@example.com"));
    put("RFC_CURP", std::string("XAXX010101000"));
    put("TIPO_PERSONA", std::string("F"));
    put("CLAVE_REGIMEN_FISCAL", std::string("616"));
    put("USAR_PARA_ENVIOS", std::string("S"));
    put("USAR_PARA_FACTURAR", std::string("N"));
    put("CIUDAD_ID", f.ciudad);
    put("LATITUD", f.latitud);
    put("LONGITUD", f.longitud);
  }
  return {std::move(ds)};
}

// The upload comes back under the name of the table that received it.
DataSet subido(const DataSetList& list) {
  return unico(list, "fdmClientes");
}

// std::get throws if the value holds another type, such as a null, and rows().at throws on a
// missing row. A malformed answer therefore ends the test with an exception.
std::int64_t entero(const DataSet& ds, std::size_t row, std::string_view column) {
  return std::get<std::int64_t>(ds.value(ds.rows().at(row), column));
}

// The first row is a complete new customer with its own code. The second reuses the code C3002
// held by another customer and has zone 0 and the default type 0, so it is stored with neither a
// code row nor a zone or type.
TEST_F(Ruta, SetClientesRutaCreatesCustomersWithAddressCodeAndCoordinates) {
  Fila nueva{.cliIntId = 1,
             .clienteId = 1,
             .nombre = "Miscelánea Lupita",
             .zona = 1,
             .tipo = 2,
             .clave = "RUTA-001"};
  // A code another customer holds already; no zone: stored without either.
  Fila sinClave{.cliIntId = 2,
                .clienteId = 2,
                .nombre = "Cremería Sin Clave",
                .zona = 0,
                .clave = "C3002",
                .interior = "B",
                .referencia = ""};
  // The answer echoes the upload rows, with CLIENTE_ID replaced by the new customer id and
  // TIPO_CLIENTE_ID by the new address id. The later queries by DIR_CLI_ID rely on that.
  const DataSet out = subido(m_.SetClientesRuta(subida({nueva, sinClave})));
  ASSERT_EQ(out.rowCount(), 2u);
  const std::int64_t cliente = entero(out, 0, "CLIENTE_ID");
  const std::int64_t direccion = entero(out, 0, "TIPO_CLIENTE_ID");
  // New customer ids start at 2,000,000 or above, and the address id is drawn after the customer
  // id, so it is greater.
  EXPECT_GE(cliente, 2'000'000);
  EXPECT_GT(direccion, cliente);
  EXPECT_FALSE(m_.fdConexion.isOpen());

  const std::string id = std::to_string(cliente);
  // The customer gets fixed flags, and its limit 5000.00 and condition 2 come from the settings of
  // device HH-RUTA-01. The creator recorded is ZBRUTA.
  EXPECT_EQ(
      texto(scalar("SELECT NOMBRE || '|' || ESTATUS || '|' || COBRAR_IMPUESTOS || "
                   "RETIENE_IMPUESTOS || SUJETO_IEPS || GENERAR_INTERESES || EMITIR_EDOCTA || "
                   "'|' || IIF(DIFERIR_CFDI_COBROS, 'T', 'F') || '|' || LIMITE_CREDITO || "
                   "'|' || ZONA_CLIENTE_ID || '|' || TIPO_CLIENTE_ID || '|' || MONEDA_ID || "
                   "'|' || COND_PAGO_ID || '|' || COBRADOR_ID || '|' || VENDEDOR_ID || '|' || "
                   "USUARIO_CREADOR FROM CLIENTES WHERE CLIENTE_ID = " +
                   id)),
      "Miscelánea Lupita|A|SNNSS|F|5000.00|1|2|1|2|1|1|ZBRUTA");
  // The creation moment must lie within the last hour, which shows it was set when the row was
  // inserted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES WHERE CLIENTE_ID = " + id +
                  " AND FECHA_HORA_CREACION > DATEADD(-1 HOUR TO CURRENT_TIMESTAMP)"),
            1);
  // An address without interior number: the first line ends with the exterior number and a
  // blank.
  EXPECT_EQ(texto(scalar("SELECT CALLE FROM DIRS_CLIENTES WHERE DIR_CLI_ID = " +
                         std::to_string(direccion))),
            "Juárez 12 \rCentro, Guadalajara\rJunto al parque");
  EXPECT_EQ(
      texto(scalar("SELECT CLIENTE_ID || '|' || ES_DIR_PPAL || '|' || NOMBRE_CONSIG || '|' || "
                   "EMAIL || '|' || CLAVE_REGIMEN_FISCAL || '|' || USAR_PARA_FACTURAR || "
                   "'|' || CIUDAD_ID FROM DIRS_CLIENTES WHERE DIR_CLI_ID = " +
                   std::to_string(direccion))),
      id + "|S|Miscelánea Lupita|cliente@example.com|616|N|1");
  // The new code is stored with role 2. The checks further down show the rejected duplicate code
  // C3002 produced no row.
  EXPECT_EQ(texto(scalar("SELECT CLAVE_CLIENTE || '|' || ROL_CLAVE_CLI_ID FROM CLAVES_CLIENTES "
                         "WHERE CLIENTE_ID = " +
                         id)),
            "RUTA-001|2");
  // Coordinates are kept in their own table, keyed by the address id.
  EXPECT_EQ(texto(scalar("SELECT LATITUD || '|' || LONGITUD FROM ZEBRIK_RUTA_GEOLOCALIZACION "
                         "WHERE DIR_CLI_ID = " +
                         std::to_string(direccion))),
            "20.1|-103.2");

  const std::string otro = std::to_string(entero(out, 1, "CLIENTE_ID"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLAVES_CLIENTES WHERE CLIENTE_ID = " + otro), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES WHERE ZONA_CLIENTE_ID IS NULL AND "
                  "TIPO_CLIENTE_ID IS NULL AND CLIENTE_ID = " +
                  otro),
            1);
  // With interior "B" the first line ends in "12 B". The empty reference leaves the third line
  // empty after the last \r.
  EXPECT_EQ(texto(scalar("SELECT CALLE FROM DIRS_CLIENTES WHERE CLIENTE_ID = " + otro)),
            "Juárez 12 B\rCentro, Guadalajara\r");

  // One log line per inserted row, in upload order, then a closing "Termina" line.
  EXPECT_EQ(lines(), (Textos{"UpdInsertClientes, inserto id cliente:" + id,
                             "UpdInsertClientes, inserto id cliente:" + otro,
                             "UpdInsertClientes\tTermina"}));
  // The new customer is in the seller's next download.
  const DataSet descarga = unico(m_.RT_ClientesRutaJSON(1, false, "", at(2025, 1, 1)));
  EXPECT_EQ(columna(descarga, "CLIENTE_ID"), (Textos{id, otro}));
}

// The first "Cliente Repetido" is stored. The second is refused even though the duplicate arrived
// in the same upload, and the third collides with a seeded customer's name. Each refused row
// answers 0 in both id columns and logs its refusal followed by "inserto id cliente:0". Only code
// REP-1 is stored.
TEST_F(Ruta, SetClientesRutaRejectsADuplicateNameEvenWithinTheSameUpload) {
  Fila a{.cliIntId = 1, .clienteId = 1, .nombre = "Cliente Repetido", .clave = "REP-1"};
  Fila b{.cliIntId = 2, .clienteId = 2, .nombre = "Cliente Repetido", .clave = "REP-2"};
  Fila seed{.cliIntId = 3, .clienteId = 3, .nombre = "Abarrotes Don Beto", .clave = "REP-3"};
  const DataSet out = subido(m_.SetClientesRuta(subida({a, b, seed})));
  const std::int64_t primero = entero(out, 0, "CLIENTE_ID");
  EXPECT_GT(primero, 0);
  EXPECT_EQ(entero(out, 1, "CLIENTE_ID"), 0);
  EXPECT_EQ(entero(out, 2, "CLIENTE_ID"), 0);
  EXPECT_EQ(entero(out, 1, "TIPO_CLIENTE_ID"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES WHERE NOMBRE = 'Cliente Repetido'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLAVES_CLIENTES WHERE CLAVE_CLIENTE STARTING WITH 'REP-'"),
            1);
  const Textos l = lines();
  // Six lines: the insert, two pairs of refusal plus zero-id lines, and "Termina".
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[1],
            "UpdInsertClientes, Insert:Cliente Repetido, CLIENTE DUPLICADO SE CANCELA EL INSERT");
  EXPECT_EQ(l[2], "UpdInsertClientes, inserto id cliente:0");
  EXPECT_EQ(l[3],
            "UpdInsertClientes, Insert:Abarrotes Don Beto, CLIENTE DUPLICADO SE CANCELA EL INSERT");
}

// Rows that carry an existing address change it. The name sent is ignored: the customer's name and
// the address's NOMBRE_CONSIG keep their stored values. Address 3502 already had coordinates and
// gets them overwritten, while 3503 gets a new coordinate row.
TEST_F(Ruta, SetClientesRutaChangesAddressesAndTheirCoordinates) {
  // 3502 has coordinates (updated), 3503 none (created).
  Fila conGeo{.cliIntId = 7,
              .clienteId = 3002,
              .dirCliId = 3502,
              .nombre = "ignorado",
              .calle = "Reforma",
              .exterior = "100",
              .interior = "4",
              .colonia = "Americana",
              .latitud = "20.5",
              .longitud = "-103.5"};
  Fila sinGeo{.cliIntId = 8,
              .clienteId = 3003,
              .dirCliId = 3503,
              .calle = "Constitución",
              .ciudad = 3,
              .latitud = "25.6",
              .longitud = "-100.3"};
  const DataSet out = subido(m_.SetClientesRuta(subida({conGeo, sinGeo})));
  // For a changed address the answer carries the existing customer and address ids unchanged.
  EXPECT_EQ(entero(out, 0, "CLIENTE_ID"), 3002);
  EXPECT_EQ(entero(out, 0, "TIPO_CLIENTE_ID"), 3502);
  EXPECT_EQ(entero(out, 1, "CLIENTE_ID"), 3003);
  EXPECT_EQ(entero(out, 1, "TIPO_CLIENTE_ID"), 3503);

  EXPECT_EQ(
      texto(scalar("SELECT CALLE || '|' || NOMBRE_CALLE || '|' || NUM_INTERIOR || '|' || "
                   "NOMBRE_CONSIG || '|' || CLIENTE_ID || '|' || ES_DIR_PPAL "
                   "FROM DIRS_CLIENTES WHERE DIR_CLI_ID = 3502")),
      "Reforma 100 4\rAmericana, Guadalajara\rJunto al parque|Reforma|4|José Pérez Núñez|3002|S");
  EXPECT_EQ(texto(scalar("SELECT CIUDAD_ID FROM DIRS_CLIENTES WHERE DIR_CLI_ID = 3503")), "3");
  EXPECT_EQ(texto(scalar("SELECT NOMBRE FROM CLIENTES WHERE CLIENTE_ID = 3002")),
            "José Pérez Núñez");
  EXPECT_EQ(texto(scalar("SELECT LIST(DIR_CLI_ID || ':' || LATITUD || ',' || LONGITUD, ' ') "
                         "FROM (SELECT * FROM ZEBRIK_RUTA_GEOLOCALIZACION ORDER BY DIR_CLI_ID)")),
            "3502:20.5,-103.5 3503:25.6,-100.3");
  // Still the four seeded customers: changing addresses inserts no customer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES"), 4);
}

// A zone or city that does not exist makes the write fail and the call throw. After endCall
// nothing of the call remains, not even the valid first row or its code OK-1.
TEST_F(Ruta, SetClientesRutaRefusedWritesEndTheCallAndNothingStays) {
  struct Case {
    const char* what;
    std::vector<Fila> filas;
  };
  Fila buena{.cliIntId = 1, .clienteId = 1, .nombre = "Primero Bueno", .clave = "OK-1"};
  Fila zona{.cliIntId = 2, .clienteId = 2, .nombre = "Zona Inexistente", .zona = 99};
  Fila ciudad{.cliIntId = 3, .clienteId = 3, .nombre = "Ciudad Inexistente", .ciudad = 99};
  const std::vector<Case> cases = {{"zone", {buena, zona}}, {"city", {buena, ciudad}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ANY_THROW(m_.SetClientesRuta(subida(c.filas)));
    m_.endCall();  // as the REST layer ends every call
    EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM CLAVES_CLIENTES WHERE CLAVE_CLIENTE = 'OK-1'"), 0);
  }
}

// An address removed in the ERP since the device downloaded it would refuse the same upload
// for good: its row is skipped and answered like a rejected duplicate, the rest is stored.
// Rows the device deleted are not looked at and come back as they were sent.
TEST_F(Ruta, SetClientesRutaSkipsAStaleAddressAndDeletedRowsAndStoresTheRest) {
  // Address 999999 does not exist. The row's type 5 is replaced by 0 in the answer, like a refused
  // duplicate.
  Fila nueva{.cliIntId = 1, .clienteId = 1, .nombre = "Nuevo Tras Borrada", .clave = "NB-1"};
  Fila borrada{.cliIntId = 4, .clienteId = 3002, .dirCliId = 999999, .tipo = 5};
  Fila cambio{.cliIntId = 8, .clienteId = 3003, .dirCliId = 3503, .calle = "Constitución"};
  Fila quitada{.cliIntId = 9, .clienteId = 9, .nombre = "Quitado En La Colectora", .tipo = 7};
  DataSetList upload = subida({nueva, borrada, cambio, quitada});
  // The fourth row is marked Deleted only after building, because subida appends every row as
  // Inserted.
  upload.front().rows()[3].state = RowState::Deleted;
  const DataSet out = subido(m_.SetClientesRuta(upload));
  ASSERT_EQ(out.rowCount(), 4u);
  EXPECT_GT(entero(out, 0, "CLIENTE_ID"), 0);
  EXPECT_EQ(entero(out, 1, "CLIENTE_ID"), 0);
  EXPECT_EQ(entero(out, 1, "TIPO_CLIENTE_ID"), 0);
  EXPECT_EQ(entero(out, 2, "CLIENTE_ID"), 3003);
  EXPECT_EQ(entero(out, 2, "TIPO_CLIENTE_ID"), 3503);
  // The deleted row comes back untouched, with its state and its ids 9 and 7, and no customer is
  // created for it.
  EXPECT_EQ(out.rows()[3].state, RowState::Deleted);
  EXPECT_EQ(entero(out, 3, "CLIENTE_ID"), 9);
  EXPECT_EQ(entero(out, 3, "TIPO_CLIENTE_ID"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES WHERE NOMBRE = 'Nuevo Tras Borrada'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES WHERE NOMBRE = 'Quitado En La Colectora'"), 0);
  // Five customers: the four seeded plus "Nuevo Tras Borrada".
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES"), 5);
  EXPECT_EQ(texto(scalar("SELECT NOMBRE_CALLE FROM DIRS_CLIENTES WHERE DIR_CLI_ID = 3503")),
            "Constitución");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_RUTA_GEOLOCALIZACION WHERE DIR_CLI_ID = 999999"), 0);
  const Textos l = lines();
  // Five lines: the insert, the stale-address refusal and its zero-id line, the change to 3003,
  // and "Termina". The deleted row adds none.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[1], "UpdInsertClientes, Update:999999, DIRECCION INEXISTENTE SE CANCELA EL UPDATE");
  EXPECT_EQ(l[2], "UpdInsertClientes, inserto id cliente:0");
  EXPECT_EQ(l[3], "UpdInsertClientes, inserto id cliente:3003");
  EXPECT_EQ(l[4], "UpdInsertClientes\tTermina");
}

// An unknown device has no settings row, so the new customer gets zero for currency, payment
// condition, collector and credit limit.
TEST_F(Ruta, SetClientesRutaWithoutDeviceSettingsUsesZeros) {
  Fila f{.cliIntId = 1, .clienteId = 1, .nombre = "Sin Dispositivo"};
  const DataSet out = subido(m_.SetClientesRuta(subida({f}, "DESCONOCIDO")));
  EXPECT_EQ(texto(scalar("SELECT MONEDA_ID || '|' || COND_PAGO_ID || '|' || COBRADOR_ID || '|' || "
                         "LIMITE_CREDITO FROM CLIENTES WHERE CLIENTE_ID = " +
                         std::to_string(entero(out, 0, "CLIENTE_ID")))),
            "0|0|0|0.00");
}

// Each case uses a new object, as the first call of a session would. The method must open its own
// connection, close it, leave no transaction active, and log nothing.
TEST_F(Ruta, ExisteClienteAndExisteClaveOnTheirOwnConnectAndDisconnect) {
  struct Case {
    std::function<bool(TMetodosZB&)> call;
    bool expected;
  };
  const std::vector<Case> cases = {
      {[](TMetodosZB& m) { return m.ExisteCliente("José Pérez Núñez"); }, true},
      {[](TMetodosZB& m) { return m.ExisteCliente("Nadie Así"); }, false},
      {[](TMetodosZB& m) { return m.ExisteClave("C3002"); }, true},
      {[](TMetodosZB& m) { return m.ExisteClave("NO-EXISTE"); }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TMetodosZB fresh;  // the first call of a session
    EXPECT_EQ(cases[i].call(fresh), cases[i].expected);
    EXPECT_FALSE(fresh.fdConexion.isOpen());
    EXPECT_FALSE(fresh.fdTrans.active());
  }
  EXPECT_TRUE(lines().empty());
}

// ---- Through the REST layer ----

class RutaRest : public Ruta {
 protected:
  // The loopback server starts only after the database fixture is ready, and TearDown stops it
  // before the fixture is torn down.
  void SetUp() override {
    Ruta::SetUp();
    server_ = test::startLoopbackServer();
  }
  void TearDown() override {
    server_->stop();
    Ruta::TearDown();
  }
  std::unique_ptr<rest::RestServer> server_;
};

// Drives the same methods through HTTP as a handheld would: a first full synchronisation, an
// upload, then an incremental synchronisation.
TEST_F(RutaRest, TheRouteHandheldSynchronisesRegistersACustomerAndSynchronisesAgain) {
  test::Handheld h(server_->port());
  // The zero moment as a URL path segment, with the space percent-encoded as %20.
  const std::string cero = "1899-12-30%2000:00:00";
  auto filas = [&](const std::string& path) {
    return test::Handheld::first(h.get(path)).rowCount();
  };

  // Existence tests as the first calls of a session: they connect on their own.
  EXPECT_EQ(h.get("ExisteCliente/Miscel%C3%A1nea%20Lupita").at(0), false);
  EXPECT_EQ(h.get("ExisteClave/C3002").at(0), true);

  // First synchronisation: every catalogue from the zero moment.
  const DataSet conf = test::Handheld::first(h.get("RT_ConfigDispositivosJSON/HH-RUTA-01"));
  ASSERT_EQ(conf.rowCount(), 1u);
  EXPECT_EQ(texto(conf.value(conf.rows()[0], "VENDEDOR_ID")), "1");
  // "%25" decodes to "%", which is taken literally and matches no device, as in the direct call.
  EXPECT_EQ(filas("RT_ConfigDispositivosJSON/%25"), 0u);
  EXPECT_EQ(filas("MotivosInefecJSON"), 2u);
  EXPECT_EQ(filas("CiudadesJSON/" + cero), 3u);
  EXPECT_EQ(filas("ZonasJSON"), 2u);
  EXPECT_EQ(filas("TiposClientesJSON"), 2u);
  EXPECT_EQ(filas("PreciosEmpresaJSON"), 3u);
  EXPECT_EQ(filas("GetProveedores"), 2u);
  EXPECT_EQ(filas("GetCondicionesPagoCP"), 2u);
  EXPECT_EQ(filas("GetAlmacenes"), 3u);
  EXPECT_EQ(filas("GetArticulos/1/21/" + cero), 30u);
  EXPECT_EQ(filas("GetPreciosArt/1/" + cero), 70u);
  // Assignment text "3004" in the path adds that customer, so the customer download below counts 3
  // rows: seller 1's own two plus 3004.
  EXPECT_EQ(filas("getSaldos/1/false/3004/" + cero), 1u);
  EXPECT_EQ(filas("getSaldosCancel/1/false/3004/" + cero), 1u);
  EXPECT_EQ(filas("getSaldosDelete/" + cero), 1u);
  EXPECT_EQ(filas("RT_ClientesRutaJSON/1/false/3004/" + cero), 3u);
  EXPECT_EQ(filas("RT_DirsClientesRutaJSON/1/false/3004/" + cero), 2u);

  // A customer captured in the field and a corrected address.
  Fila nueva{.cliIntId = 1,
             .clienteId = 1,
             .nombre = "Miscelánea Lupita",
             .zona = 1,
             .tipo = 2,
             .clave = "RUTA-001"};
  Fila cambio{.cliIntId = 7,
              .clienteId = 3002,
              .dirCliId = 3502,
              .calle = "Reforma",
              .latitud = "20.5",
              .longitud = "-103.5"};
  // The upload is posted as the single data set, not as the list.
  const DataSet subidaDs = subida({nueva, cambio}).front();
  const DataSet out = test::Handheld::first(h.post("SetClientesRuta", subidaDs));
  ASSERT_EQ(out.rowCount(), 2u);
  EXPECT_EQ(out.name(), "fdmClientes");
  const std::string cliente = texto(out.value(out.rows()[0], "CLIENTE_ID"));
  const std::string direccion = texto(out.value(out.rows()[0], "TIPO_CLIENTE_ID"));
  EXPECT_EQ(texto(out.value(out.rows()[1], "CLIENTE_ID")), "3002");
  EXPECT_EQ(texto(out.value(out.rows()[1], "TIPO_CLIENTE_ID")), "3502");
  EXPECT_EQ(h.get("ExisteCliente/Miscel%C3%A1nea%20Lupita").at(0), true);
  EXPECT_EQ(h.get("ExisteClave/RUTA-001").at(0), true);

  // The next synchronisation brings only what changed: the new customer and his address.
  const DataSet clientes =
      test::Handheld::first(h.get("RT_ClientesRutaJSON/1/false//2025-01-01%2000:00:00"));
  EXPECT_EQ(columna(clientes, "CLIENTE_ID"), Textos{cliente});
  EXPECT_EQ(columna(clientes, "CLAVE_CLIENTE"), Textos{"RUTA-001"});
  const DataSet dirs =
      test::Handheld::first(h.get("RT_DirsClientesRutaJSON/1/false//2025-01-01%2000:00:00"));
  EXPECT_EQ(columna(dirs, "DIR_CLI_ID"), Textos{direccion});
  // The new address comes back with the default latitude 20.1 that the upload carried.
  EXPECT_EQ(columna(dirs, "LATITUD"), Textos{"20.1"});

  // A refused upload is an error reply and leaves nothing.
  Fila mala{.cliIntId = 2, .clienteId = 2, .nombre = "Zona Inexistente", .zona = 99};
  // A raw call shows the error reply. The method name in the path is wrapped in percent-encoded
  // double quotes, and the body is the upload list serialised as JSON.
  const auto [status, error] = h.call(boost::beast::http::verb::post, "%22SetClientesRuta%22",
                                      dataSetListJson(subida({mala})));
  EXPECT_EQ(status, 500u);
  // The reply is HTTP 500, and its body names the violated constraint FK_CLIENTES_ZONA.
  EXPECT_NE(boost::json::serialize(error).find("FK_CLIENTES_ZONA"), std::string::npos)
      << boost::json::serialize(error);
  // The refused upload left no customer behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM CLIENTES WHERE NOMBRE = 'Zona Inexistente'"), 0);
}

}  // namespace
}  // namespace zb
