// config show, set and test on real settings files and databases.

#include <sysexits.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/srvmovil/commands/commands_fixture.h"

namespace zb::test {
namespace {

using ConfigCommand = CommandsTest;

// set writes the keys into this test's own config.xml before the child reads it.
TEST_F(ConfigCommand, ShowMasksPasswordsMarksDefaultsAndWritesNothing) {
  set("BaseDatos", "DEMO");
  set("Pass", "secreto-bd");
  set("PassREST", "secreto-rest");
  set("PuertoREST", "211");
  // This snapshot is compared at the end, which shows that show leaves the file untouched.
  const std::string before = text();
  const ProgramRun r = srvmovil({"config", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "# " + file().string())) << r.out;
  EXPECT_TRUE(has(r.out, "BaseDatos=DEMO\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Pass=********\n")) << r.out;
  EXPECT_TRUE(has(r.out, "PassREST=********\n")) << r.out;
  // Secrets must be missing from both streams, not only replaced in the listed lines.
  EXPECT_FALSE(has(r.out + r.err, "secreto")) << r.out;
  EXPECT_TRUE(has(r.out, "PuertoREST=211")) << r.out;
  // PuertoREST=211 is in the file yet marked "# default", so the mark depends on the value
  // matching the default, not on whether the key is absent. " +" allows padding that aligns the
  // comments.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("PuertoREST=211 +# default\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Tipo=1 +# default, not in the file\n")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("LimiteCuerpoMB=256 +# default, not in")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("LimiteLlamadaSeg=60 +# default, not in")));
  EXPECT_EQ(text(), before);

  std::filesystem::remove(file());
  const ProgramRun missing = srvmovil({"config", "show"});
  EXPECT_EQ(missing.status, EX_NOINPUT);
  EXPECT_TRUE(has(missing.err, file().string())) << missing.err;
  // An unclosed element, so the file exists but cannot be parsed: EX_CONFIG rather than the
  // EX_NOINPUT of a missing file.
  std::ofstream(file()) << "<Config><ConexionBD";
  const ProgramRun broken = srvmovil({"config", "show"});
  EXPECT_EQ(broken.status, EX_CONFIG);
  EXPECT_TRUE(has(broken.err, file().string())) << broken.err;
}

// Syntax faults and unknown keys end with EX_USAGE, and bad values end with EX_DATAERR. In every
// case the file must be byte for byte as before.
TEST_F(ConfigCommand, SetRefusesUnknownKeysAndBadValuesAndChangesNothing) {
  set("PuertoREST", "211");
  const std::string before = text();
  struct Case {
    std::vector<std::string> assignments;
    int status;
    std::string named;
  };
  for (const Case& c : std::vector<Case>{
           {{"Clave=1"}, EX_USAGE, "'Clave' is not a key"},
           {{"PuertoREST"}, EX_USAGE, "'PuertoREST' is not KEY=VALUE"},
           {{"Tipo=2"}, EX_DATAERR, "Tipo is 0"},
           {{"Protocolo=3"}, EX_DATAERR, "Protocolo is 0"},
           {{"PuertoREST=0"}, EX_DATAERR, "PuertoREST is a port"},
           {{"PuertoREST=65536"}, EX_DATAERR, "PuertoREST is a port"},
           {{"PuertoREST=+80"}, EX_DATAERR, "PuertoREST is a port"},
           {{"PuertoREST=ochenta"}, EX_DATAERR, "not 'ochenta'"},
           {{"Tipo=0", "PuertoREST=x"}, EX_DATAERR, "PuertoREST"},  // the first is not kept
           {{"LimiteCuerpoMB=0"}, EX_DATAERR, "LimiteCuerpoMB of ServidorREST"},
           {{"LimiteLlamadaSeg=86401"}, EX_DATAERR, "LimiteLlamadaSeg of ServidorREST"},
           {{"UsuarioREST=a:b"}, EX_DATAERR, "UsuarioREST may not hold ':'"},
           {{"BaseDatos="}, EX_DATAERR, "BaseDatos may not be empty"},
           {{"DDNS=tienda@casa"}, EX_DATAERR, "DDNS is a host name"},
       }) {
    // An immediately invoked lambda builds "config set" followed by the case's assignments; the
    // fixture then appends --dir and --log.
    const ProgramRun r = srvmovil([&] {
      std::vector<std::string> args{"config", "set"};
      args.insert(args.end(), c.assignments.begin(), c.assignments.end());
      return args;
    }());
    EXPECT_EQ(r.status, c.status) << c.assignments.front() << ": " << r.err;
    EXPECT_TRUE(has(r.err, c.named)) << r.err;
    EXPECT_TRUE(has(r.err, "nothing was changed")) << r.err;
    // The case with "Tipo=0" before a bad PuertoREST shows that all assignments are checked before
    // any is written: the valid first one must not appear.
    EXPECT_EQ(text(), before) << c.assignments.front();
  }
}

TEST_F(ConfigCommand, SetWritesKeysKeepsOwnerAndModeAndReadsPasswordsFromInput) {
  // A new file is made readable by its owner only.
  ProgramRun r = srvmovil({"config", "set", "PuertoREST=8080", "Tipo=0",
                           "Servidor=db.example.net/3050", "LimiteCuerpoMB=512"});
  // The fixture starts with an empty folder, so this first set creates the file, and the file must
  // come out with mode 0600.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(file()), 0600u);
  // Points the in-process store at the file the child wrote. TearDown points it back to
  // "config.xml".
  setSettingsFile(file());
  EXPECT_EQ(settingsStore().readIfPresent("ConexionBD", "PuertoREST"), "8080");
  EXPECT_EQ(settingsStore().readIfPresent("ConexionBD", "Servidor"), "db.example.net/3050");
  // LimiteCuerpoMB lands in the ServidorREST section while the other keys land in ConexionBD, so
  // set picks the section from the key.
  EXPECT_EQ(settingsStore().readIfPresent("ServidorREST", "LimiteCuerpoMB"), "512");

  // The password from standard input, never printed.
  r = srvmovil({"config", "set", "Pass=-", "PassREST=-"}, "clave secreta\r\notra clave\n");
  // Each "-" takes the next line of standard input in order: "clave secreta" without its CR LF
  // goes to Pass, and "otra clave" to PassREST.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out + r.err, "secreta") || has(r.out + r.err, "otra clave")) << r.out;
  EXPECT_TRUE(has(r.out, "Pass=********")) << r.out;
  EXPECT_EQ(settingsStore().readIfPresent("ConexionBD", "Pass"), "clave secreta");
  EXPECT_EQ(settingsStore().readIfPresent("ConexionBD", "PassREST"), "otra clave");
  // The log file must not hold the password either, as well as stdout and stderr.
  EXPECT_FALSE(has(readFile(dir_ / "srvmovil.log"), "secreta"));
  // With no line left on standard input the command fails with EX_DATAERR and names the key,
  // rather than storing an empty password.
  r = srvmovil({"config", "set", "Pass=-"}, "");
  EXPECT_EQ(r.status, EX_DATAERR);
  EXPECT_TRUE(has(r.err, "Pass: no line on standard input")) << r.err;

  // An existing file keeps its mode and owner, whoever writes it.
  ::chmod(file().c_str(), 0640);
  // Only root can chown. Outside root the test still checks that mode 0640 survives, but it cannot
  // check the owner.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  }
  r = srvmovil({"config", "set", "DDNS=tienda.example.net"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The rewritten file keeps 0640 instead of taking the 0600 given to new files.
  EXPECT_EQ(modeOf(file()), 0640u);
  struct stat st {};
  ::stat(file().c_str(), &st);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }

  // A read-only file stays as it is, for root too.
  ::chmod(file().c_str(), 0400);
  // Root could write a 0400 file anyway, so the refusal with EX_NOPERM and the unchanged text must
  // come from the command itself.
  const std::string before = text();
  r = srvmovil({"config", "set", "PuertoREST=9000"});
  EXPECT_EQ(r.status, EX_NOPERM);
  EXPECT_TRUE(has(r.err, file().string() + ": the file is read-only")) << r.err;
  EXPECT_EQ(text(), before);
}

// config test reports settings, connection, ERP version and server tables in that order. The first
// run creates the tables and the second finds them "present", so the step can be repeated.
TEST_F(ConfigCommand, TestConnectsChecksTheVersionAndInstallsTheServerTables) {
  const TempDatabase db = erpDatabase();
  configureLocal(db);
  ProgramRun r = srvmovil({"config", "test"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "settings: ok")) << r.out;
  EXPECT_TRUE(has(r.out, "connection: ok: " + db.path().string())) << r.out;
  EXPECT_TRUE(has(r.out, "ERP version: ok\n")) << r.out;
  EXPECT_TRUE(has(r.out, "server tables: ok: created\n")) << r.out;
  EXPECT_TRUE(has(r.out, "The service can start.")) << r.out;
  r = srvmovil({"config", "test"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "server tables: ok: present\n")) << r.out;

  // A missing database: the database's own reason.
  set("BaseDatos", "NO_EXISTE");
  // The database file name is built from BaseDatos plus ".fdb", and the failure line carries the
  // database's own reason after the path.
  r = srvmovil({"config", "test"});
  EXPECT_EQ(r.status, EX_UNAVAILABLE);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("connection: failed: .*NO_EXISTE\\.fdb.*: .+")))
      << r.out;
  EXPECT_FALSE(has(r.out, "The service can start.")) << r.out;

  // A port the service could not listen on.
  set("BaseDatos", db.path().stem().string());
  set("PuertoREST", "puerto");
  // BaseDatos is set back to the working file's stem, so the only fault left is the port. It ends
  // with EX_CONFIG, distinct from the EX_UNAVAILABLE of a failed connection.
  r = srvmovil({"config", "test"});
  EXPECT_EQ(r.status, EX_CONFIG);
  EXPECT_TRUE(has(r.out, "PuertoREST")) << r.out;
}

// Run by hand without --log (as root, too), a command leaves no log beside the program and
// says nothing of one; with --log its lines go there.
TEST_F(ConfigCommand, ACommandWritesALogFileOnlyWhereItIsTold) {
  const TempDatabase db = erpDatabase();
  configureLocal(db);
  // A hard link puts the program in an empty bin folder of its own, so any log made beside it
  // would show up as a second entry.
  const std::filesystem::path program = dir_ / "bin" / "srvmovil";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::create_hard_link(ZB_SRVMOVIL_PROGRAM, program);
  ProgramRun r = runProgram(program.string(), {"config", "test", "--dir", dir_.string()}, {},
                            {std::string(localServerPortVariable) + "=1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.err, "activity log")) << r.err;
  // Exactly one entry, the program itself, means no log was created beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.parent_path()), {}), 1);

  r = srvmovil({"config", "test"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Through the fixture, which passes --log, the same command does write its lines to the named
  // file.
  EXPECT_FALSE(readFile(dir_ / "srvmovil.log").empty());
}

TEST_F(ConfigCommand, TestWithAWrongPasswordSaysWhyAndShowsNoPassword) {
  const std::optional<TcpServer> server = tcpServer();
  if (!server) GTEST_SKIP() << "no Firebird server for the tests (ZB_FB_PORT)";
  const TempDatabase db = erpDatabase();
  // The settings name the TCP server and its real password, so the first run succeeds and a later
  // failure can come only from the password set below.
  db::ConnectParams params = db.params();
  params.server = server->server();
  params.password = server->password;
  configureConnection(dir_, params);
  ProgramRun r = srvmovil({"config", "test"});
  EXPECT_EQ(r.status, 0) << r.out;

  set("Pass", "no-es-la-clave");
  r = srvmovil({"config", "test"});
  // A rejected password ends with EX_UNAVAILABLE and the server's own message. The wrong password
  // must appear in no output and not in the log.
  EXPECT_EQ(r.status, EX_UNAVAILABLE);
  EXPECT_TRUE(has(r.out, "connection: failed: ")) << r.out;
  EXPECT_TRUE(has(r.out, "password")) << r.out;  // the server's own reason
  EXPECT_FALSE(has(r.out + r.err, "no-es-la-clave"));
  EXPECT_FALSE(has(readFile(dir_ / "srvmovil.log"), "no-es-la-clave"));
}

}  // namespace
}  // namespace zb::test
