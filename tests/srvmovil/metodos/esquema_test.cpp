#include <chrono>
#include <thread>

#include "common/db/script.h"
#include "common/text.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/sql/scripts.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/wait_until.h"

namespace zb {
namespace {

using test::ErpFixture;

// A small group in the shape of a family's: a table with its key, trigger and grant, a
// generator, a seed row with a fixed key, then a second script.
constexpr std::string_view primerScript = R"(
SET SQL DIALECT 3;
CREATE TABLE ZEBRIK_PRUEBA_CONFIG (ID INTEGER NOT NULL, CONFIGURACION VARCHAR(50), VALOR_INT INTEGER);
ALTER TABLE ZEBRIK_PRUEBA_CONFIG ADD CONSTRAINT PK_ZEBRIK_PRUEBA_CONFIG PRIMARY KEY (ID);
CREATE SEQUENCE ZEBRIK_PRUEBA_GEN;
SET TERM ^ ;
CREATE TRIGGER ZEBRIK_PRUEBA_CONFIG_BI FOR ZEBRIK_PRUEBA_CONFIG BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID = -1) THEN NEW.ID = GEN_ID(ZEBRIK_PRUEBA_GEN, 1);
END^
SET TERM ; ^
GRANT ALL ON ZEBRIK_PRUEBA_CONFIG TO USUARIO_MICROSIP;
INSERT INTO ZEBRIK_PRUEBA_CONFIG (ID, CONFIGURACION, VALOR_INT) VALUES (1, 'VERSION', 2);
)";
constexpr std::string_view segundoScript = R"(
CREATE TABLE ZEBRIK_PRUEBA_DET (ID INTEGER NOT NULL PRIMARY KEY);
GRANT ALL ON ZEBRIK_PRUEBA_DET TO USUARIO_MICROSIP;
)";

SchemaGroup grupoPrueba() {
  return SchemaGroup{.method = "PruebaMetadatos",
                     .marker = "ZEBRIK_PRUEBA_CONFIG",
                     .scripts = {primerScript, segundoScript}};
}

class Esquema : public ErpFixture {
 protected:
  // Waits until `n` statements that begin with `head` are running (blocked on a lock).
  void waitForStatements(const std::string& head, std::int64_t n) {
    const std::string sql =
        "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$SQL_TEXT STARTING WITH '" +
        head + "'";
    test::waitUntil([&] { return count(sql) >= n; }, std::chrono::seconds(30));
    ASSERT_EQ(count(sql), n);
  }
  std::int64_t objects(std::string_view name) {
    const std::string n(name);
    return count("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = '" + n + "'") +
           count("SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = '" + n + "'") +
           count("SELECT COUNT(*) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = '" + n + "'") +
           count("SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_NAME = '" + n +
                 "'");
  }
};

TEST_F(Esquema, PresenceIsByPrefixWithoutRegardToCase) {
  execute("CREATE TABLE ZEBRIK_RM_DOCTO_DET (ID INTEGER)");
  execute("CREATE TABLE \"zebrik_minusculas\" (ID INTEGER)");
  struct Case {
    const char* prefix;
    bool present;
  };
  const Case cases[] = {
      {"ZEBRIK_RM_DOCTO", true},          {"zebrik_rm_docto", true},
      {"ZEBRIK_RM_DOCTO_DET", true},      {"ZEBRIK_MINUSCULAS", true},
      {"ZEBRIK_RM_DOCTO_DETALLE", false}, {"ZEBRIK_VD_DOCTO", false},
      {"RDB$RELATIONS", false},  // system tables are not the program's
  };
  db::Attachment att = db_->open();
  db::Transaction tr = att.begin();
  for (const Case& c : cases) EXPECT_EQ(db::tablePresent(att, tr, c.prefix), c.present) << c.prefix;
}

TEST_F(Esquema, FirstCallInstallsSecondFindsItAsTheErpUser) {
  // Installing takes the right to create objects (SYSDBA here); finding them and using them
  // takes only the role.
  TMetodosZB m;
  EXPECT_EQ(m.validateSchema(grupoPrueba()), 101);
  connectAsErpUser();
  EXPECT_EQ(m.validateSchema(grupoPrueba()), 100);
  EXPECT_EQ(lines(), (std::vector<std::string>{"PruebaMetadatos\tMetadatos cargados",
                                               "PruebaMetadatos\tValidado."}));
  for (auto name : {"ZEBRIK_PRUEBA_CONFIG", "ZEBRIK_PRUEBA_DET", "ZEBRIK_PRUEBA_GEN",
                    "ZEBRIK_PRUEBA_CONFIG_BI", "PK_ZEBRIK_PRUEBA_CONFIG"})
    EXPECT_EQ(objects(name), 1) << name;
  // The grant is enough for the role's users.
  ASSERT_TRUE(m.Conectar());
  m.fdConexion.execute(m.trans(), "INSERT INTO ZEBRIK_PRUEBA_DET (ID) VALUES (1)");
  m.Desconectar();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_PRUEBA_DET"), 1);
}

TEST_F(Esquema, AFailingStatementIsSkippedAndTheRestStillRuns) {
  SchemaGroup g = grupoPrueba();
  const std::string roto =
      "CREATE TABLE ZEBRIK_PRUEBA_CONFIG (ID INTEGER);\n"
      "INSERT INTO NO_EXISTE VALUES (1);\n"  // fails mid-script
      "CREATE TABLE ZEBRIK_PRUEBA_DESPUES (ID INTEGER);\n";
  g.scripts = {roto};
  TMetodosZB m;
  EXPECT_EQ(m.validateSchema(g), 101);
  EXPECT_EQ(objects("ZEBRIK_PRUEBA_DESPUES"), 1);
  EXPECT_EQ(m.validateSchema(g), 100);
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(
      l[0].starts_with("PruebaMetadatos\tSentencia omitida: INSERT INTO NO_EXISTE VALUES\t"))
      << l[0];
  EXPECT_NE(l[0].find("NO_EXISTE"), l[0].rfind("NO_EXISTE")) << "the database's reason follows";
}

TEST_F(Esquema, ScriptsThatLeaveTheMarkerMissingAnswer400WithTheReason) {
  // The role's user may not create tables: every statement fails, nothing is installed, and
  // the handheld is told so instead of being told the group was installed.
  connectAsErpUser();
  TMetodosZB m;
  EXPECT_EQ(m.validateSchema(grupoPrueba()), 400);
  // One line for each skipped statement, naming it with the database's reason, then the
  // error.
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_TRUE(
      l[0].starts_with("PruebaMetadatos\tSentencia omitida: CREATE TABLE ZEBRIK_PRUEBA_CONFIG\t"))
      << l[0];
  for (std::size_t i = 0; i + 1 < l.size(); ++i)
    EXPECT_TRUE(l[i].starts_with("PruebaMetadatos\tSentencia omitida: ")) << l[i];
  const std::string head =
      "PruebaMetadatos\tError: std::runtime_error\tMensaje: No se creó la tabla "
      "ZEBRIK_PRUEBA_CONFIG. ";
  EXPECT_TRUE(l.back().starts_with(head)) << l.back();
  EXPECT_GT(l.back().size(), head.size()) << "the database's reason follows";
  EXPECT_EQ(objects("ZEBRIK_PRUEBA_CONFIG"), 0);

  // A group whose scripts never make the marker, every statement succeeding.
  configure({{"Usuario", "SYSDBA"}});
  clearLines();
  SchemaGroup g = grupoPrueba();
  g.marker = "ZEBRIK_PRUEBA_OLVIDADA";
  EXPECT_EQ(m.validateSchema(g), 400);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"PruebaMetadatos\tError: std::runtime_error\tMensaje: "
                                     "No se creó la tabla ZEBRIK_PRUEBA_OLVIDADA."});
}

TEST_F(Esquema, MissingPreconditionInstallsNothing) {
  SchemaGroup g = grupoPrueba();
  g.method = "RM_ValidaMetadatos";
  g.precondition = "ZEBRIK_PRUEBA_BASE";
  g.preconditionMissing = "Requiere Metadatos de Zebrik Recepción.";
  TMetodosZB m;
  EXPECT_EQ(m.validateSchema(g), 200);
  EXPECT_EQ(objects("ZEBRIK_PRUEBA_CONFIG"), 0);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{"RM_ValidaMetadatos\tRequiere Metadatos de Zebrik Recepción."}));
  execute("CREATE TABLE ZEBRIK_PRUEBA_BASE_X (ID INTEGER)");
  EXPECT_EQ(m.validateSchema(g), 101);
  EXPECT_EQ(objects("ZEBRIK_PRUEBA_CONFIG"), 1);
}

TEST_F(Esquema, VersionOfAPresentGroup) {
  SchemaGroup g = grupoPrueba();
  g.installedText = "Metadatos cargado";
  g.version =
      RequiredVersion{.query = "SELECT * FROM ZEBRIK_PRUEBA_CONFIG WHERE CONFIGURACION = 'VERSION'",
                      .column = "VALOR_INT",
                      .value = 2,
                      .message = "Error en la version del metadatos, consulte a soporte."};
  TMetodosZB m;
  ASSERT_EQ(m.validateSchema(g), 101);
  struct Case {
    const char* change;
    std::int32_t code;
  };
  const Case cases[] = {
      {"UPDATE ZEBRIK_PRUEBA_CONFIG SET VALOR_INT = 2", 100},
      {"UPDATE ZEBRIK_PRUEBA_CONFIG SET VALOR_INT = 3", 401},
      {"UPDATE ZEBRIK_PRUEBA_CONFIG SET VALOR_INT = NULL", 401},
      {"DELETE FROM ZEBRIK_PRUEBA_CONFIG", 401},  // no row reads as 0
  };
  for (const Case& c : cases) {
    execute(c.change);
    clearLines();
    EXPECT_EQ(m.validateSchema(g), c.code) << c.change;
    const std::string expected =
        c.code == 100 ? "PruebaMetadatos\tValidado."
                      : "PruebaMetadatos\tError en la version del metadatos, consulte a soporte.";
    EXPECT_EQ(lines(), std::vector<std::string>{expected}) << c.change;
  }
  EXPECT_EQ(objects("ZEBRIK_PRUEBA_CONFIG"), 1);
}

TEST_F(Esquema, ConnectionFailureAnswers400WithTheErrorLine) {
  configure({{"BaseDatos", "NO_EXISTE"}});
  TMetodosZB m;
  EXPECT_EQ(m.validateSchema(grupoPrueba()), 400);
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "Error de Conexion BD,NO_EXISTE");
  EXPECT_TRUE(l[1].starts_with("Error de Conexion BD\tNO_EXISTE\tI/O error")) << l[1];
  // The database's own reason follows, not only "not connected".
  EXPECT_TRUE(
      l[2].starts_with("PruebaMetadatos\tError: zb::db::Error\tMensaje: database not "
                       "connected: I/O error during \"open\" operation for file"))
      << l[2];
  EXPECT_NE(l[2].find("NO_EXISTE.fdb"), std::string::npos) << l[2];
}

TEST_F(Esquema, TwoFirstInstallsAtTheSameMomentBothAnswer101) {
  // Both calls must find the marker missing before either creates it: the group's first
  // statement waits on a row this test holds until both calls wait there.
  execute("CREATE TABLE PRUEBA_CANDADO (N INTEGER)");
  execute("INSERT INTO PRUEBA_CANDADO VALUES (0)");
  const std::string primero = "UPDATE PRUEBA_CANDADO SET N = N + 1;\n" + std::string(primerScript);
  SchemaGroup g = grupoPrueba();
  g.scripts = {primero, segundoScript};
  db::Attachment holder = db_->open();
  db::Transaction hold = holder.begin();
  holder.execute(hold, "UPDATE PRUEBA_CANDADO SET N = N + 1");

  std::int32_t codes[2] = {0, 0};
  auto install = [&](int i) {
    TMetodosZB m;
    codes[i] = m.validateSchema(g);
  };
  std::thread a(install, 0), b(install, 1);
  waitForStatements("UPDATE PRUEBA_CANDADO", 2);
  hold.rollback();
  a.join();
  b.join();
  EXPECT_EQ(codes[0], 101);
  EXPECT_EQ(codes[1], 101);
  for (auto name : {"ZEBRIK_PRUEBA_CONFIG", "ZEBRIK_PRUEBA_DET", "ZEBRIK_PRUEBA_GEN",
                    "ZEBRIK_PRUEBA_CONFIG_BI", "PK_ZEBRIK_PRUEBA_CONFIG"})
    EXPECT_EQ(objects(name), 1) << name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_PRUEBA_CONFIG"), 1);
}

// A database installed before a procedure body changed gets the new body from the family's
// validator, where the connected user may alter it; the others are told why not.
TEST_F(Esquema, ValidatorsBringAnInstalledProcedureToTheCarriedBody) {
  struct Case {
    std::int32_t (TMetodosZB::*validar)();
    const char* metodo;
    const char* script;
    const char* procedimiento;
  };
  const Case cases[] = {
      {&TMetodosZB::RM_ValidaMetadatos, "RM_ValidaMetadatos", "recepcion.sql",
       "ZEBRIK_RM_APLICAR_DOCTO"},
      {&TMetodosZB::VDValidarMetadatos, "VDValidarMetadatos", "verificacion.sql",
       "ZEBRIK_VD_GETDOCTO_DET"},
      {&TMetodosZB::IN_ValidarMetadatos, "IN_ValidarMetadatos", "inventario_metadatos.sql",
       "ZEBRIK_RAPICONT_LISTADO"},
      {&TMetodosZB::ConsultadorPreciosMETADATOS, "ConsultadorPreciosMETADATOS",
       "consultador_metadatos.sql", "ZEBRIK_CONS_PRE_APP_EXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metodo);
    configure({{"Usuario", "SYSDBA"}});
    TMetodosZB m;
    ASSERT_EQ((m.*c.validar)(), 101);
    // The carried statement, and the same procedure with the body of an older installation.
    std::string carried;
    for (const std::string& stmt : db::splitScript(sql::script(c.script)))
      if (db::statementObject(stmt) == std::string("CREATE OR ALTER PROCEDURE ") + c.procedimiento)
        carried = stmt;
    const std::size_t as = carried.find("\nAS\n");
    ASSERT_NE(as, std::string::npos);
    execute(carried.substr(0, as) + "\nAS\nBEGIN\n  EXIT;\nEND");
    const std::string source =
        std::string(
            "SELECT RDB$PROCEDURE_SOURCE FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = '") +
        c.procedimiento + "'";

    connectAsErpUser();
    clearLines();
    EXPECT_EQ((m.*c.validar)(), 100);
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    const std::string skipped = std::string(c.metodo) +
                                "\tSentencia omitida: CREATE OR ALTER PROCEDURE " +
                                c.procedimiento + "\t";
    EXPECT_TRUE(l[0].starts_with(skipped) && l[0].size() > skipped.size()) << l[0];
    EXPECT_EQ(l[1], std::string(c.metodo) + "\tValidado.");
    EXPECT_EQ(trim(valueToText(scalar(source))), "BEGIN\n  EXIT;\nEND");

    configure({{"Usuario", "SYSDBA"}});
    clearLines();
    EXPECT_EQ((m.*c.validar)(), 100);
    EXPECT_EQ((m.*c.validar)(), 100);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  std::string(c.metodo) + "\tProcedimiento actualizado: " + c.procedimiento,
                  std::string(c.metodo) + "\tValidado.", std::string(c.metodo) + "\tValidado."}));
    EXPECT_EQ(trim(valueToText(scalar(source))), trim(carried.substr(as + 4)));
  }
}

// ---- The server's own tables

class ServerTables : public Esquema {
 protected:
  bool cargar() {
    ConfigBD config;
    if (!config.ProbarConexion()) return false;
    const bool ok = CargarMetadatosServidor(config);
    config.close();
    return ok;
  }
  std::int64_t versiones() {
    return count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_CONFIG WHERE CONFIGURACION = 'VERSIONES'");
  }
  std::int64_t sysdbas() {
    return count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO = 'SYSDBA'");
  }
  void expectAllServerObjectsOnce() {
    for (auto name :
         {"ZEBRIK_SRVAPP_CONFIG", "ZEBRIK_SRVAPP_PERMISOS", "ZEBRIK_SRVAPP_USUARIOS",
          "PK_ZEBRIK_SRVAPP_CONFIG", "PK_ZEBRIK_SRVAPP_PERMISOS", "PK_ZEBRIK_SRVAPP_USUARIOS",
          "ZEBRIK_SRVAPP_CONFIG_BI0", "ZEBRIK_SRVAPP_PERMISOS_BI", "ZEBRIK_SRVAPP_USUARIOS_BI"})
      EXPECT_EQ(objects(name), 1) << name;
  }
};

TEST_F(ServerTables, FreshDatabaseGetsTablesVersionRowAndAdministrator) {
  const std::string digest(64, 'a');
  configure({{"PassSYSDBA", digest}});
  ASSERT_TRUE(cargar());
  expectAllServerObjectsOnce();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_CONFIG WHERE CONFIG_ID = 9709374 AND "
                  "CONFIGURACION = 'VERSIONES' AND VALOR_INT = 2 AND VALOR_CHR IS NULL AND "
                  "VALOR_VCH IS NULL"),
            1);
  EXPECT_EQ(std::get<std::string>(scalar("SELECT PASS FROM ZEBRIK_SRVAPP_USUARIOS")), digest);
  EXPECT_GT(std::get<std::int64_t>(scalar("SELECT USUARIO_ID FROM ZEBRIK_SRVAPP_USUARIOS")), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ConexionBD\t" + db_->path().string(),
                                               "Se cargo Metadatos del servidor."}));
  // Installed: nothing more happens.
  clearLines();
  ASSERT_TRUE(cargar());
  EXPECT_EQ(lines(), std::vector<std::string>{"ConexionBD\t" + db_->path().string()});
  EXPECT_EQ(sysdbas(), 1);
  EXPECT_EQ(versiones(), 1);
}

TEST_F(ServerTables, ConfigurationTableMadeFirstStillGetsTheUserTables) {
  // What the price checker's configuration program leaves: the settings table alone, its
  // "VERSIONES" row numbered by the trigger.
  TMetodosZB m;
  ASSERT_TRUE(m.Conectar());
  db::runScript(m.fdConexion, m.fdTransMeta, R"(
CREATE TABLE ZEBRIK_SRVAPP_CONFIG (CONFIG_ID INTEGER NOT NULL, CONFIGURACION VARCHAR(50),
  VALOR_INT INTEGER, VALOR_CHR CHAR(1), VALOR_VCH VARCHAR(100), VALOR_BOO BOOLEAN, VALOR_BLOB IMAGEN);
ALTER TABLE ZEBRIK_SRVAPP_CONFIG ADD CONSTRAINT PK_ZEBRIK_SRVAPP_CONFIG PRIMARY KEY (CONFIG_ID);
SET TERM ^ ;
CREATE TRIGGER ZEBRIK_SRVAPP_CONFIG_BI0 FOR ZEBRIK_SRVAPP_CONFIG BEFORE INSERT POSITION 0 AS
BEGIN IF (NEW.CONFIG_ID = -1) THEN NEW.CONFIG_ID = GEN_ID(ID_CATALOGOS, 1); END^
SET TERM ; ^
GRANT ALL ON ZEBRIK_SRVAPP_CONFIG TO USUARIO_MICROSIP;
INSERT INTO ZEBRIK_SRVAPP_CONFIG (CONFIG_ID, CONFIGURACION, VALOR_INT) VALUES (-1, 'VERSIONES', 2);
)");
  m.Desconectar();
  // The fault: operators cannot log in, the user tables are missing.
  connectAsErpUser();
  EXPECT_THROW(m.GetUsuario("SYSDBA", "x"), db::Error);
  m.endCall();

  configure({{"Usuario", "SYSDBA"}});
  ASSERT_TRUE(cargar());
  expectAllServerObjectsOnce();
  EXPECT_EQ(versiones(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_CONFIG WHERE CONFIG_ID = 9709374"), 0);
  EXPECT_EQ(sysdbas(), 1);
  // The administrator logs in once given the general permission.
  const auto id = static_cast<std::int32_t>(
      std::get<std::int64_t>(scalar("SELECT USUARIO_ID FROM ZEBRIK_SRVAPP_USUARIOS")));
  const std::string digest = currentSettings().PassSYSDBA;
  ASSERT_EQ(digest.size(), 64u);
  connectAsErpUser();
  EXPECT_EQ(m.CrearPermisos(id, 807915), 0);
  EXPECT_TRUE(m.GetUsuario("SYSDBA", digest));
}

TEST_F(ServerTables, ExistingUserTableIsNotSeededAgain) {
  ASSERT_TRUE(cargar());
  execute("DELETE FROM ZEBRIK_SRVAPP_USUARIOS");
  execute("DROP TABLE ZEBRIK_SRVAPP_CONFIG");
  ASSERT_TRUE(cargar());
  expectAllServerObjectsOnce();
  EXPECT_EQ(versiones(), 1);
  EXPECT_EQ(sysdbas(), 0);  // removed on purpose, stays removed
}

TEST_F(ServerTables, TwoInstallsAtTheSameMoment) {
  // Both find the tables missing before either creates one: the commit of each one's first
  // CREATE TABLE waits behind this test's own, uncommitted one. A waiting commit shows in no
  // monitoring table, so the test gives both a second to get there; should one arrive later,
  // it finds the tables and the expectations hold all the same.
  db::Attachment holder = db_->open();
  db::Transaction hold = holder.begin();
  holder.execute(hold, "CREATE TABLE ZEBRIK_SRVAPP_CONFIG (X INTEGER)");
  bool ok[2] = {false, false};
  auto install = [&](int i) {
    ConfigBD config;
    if (!config.ProbarConexion()) return;
    ok[i] = CargarMetadatosServidor(config);
    config.close();
  };
  std::thread a(install, 0), b(install, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  hold.rollback();
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  expectAllServerObjectsOnce();
  EXPECT_EQ(versiones(), 1);
  EXPECT_EQ(sysdbas(), 1);
}

TEST_F(ServerTables, WithoutTheTestedConnectionItAnswersFalseSilently) {
  ConfigBD config;  // never tested: no connection
  EXPECT_FALSE(CargarMetadatosServidor(config));
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace zb
