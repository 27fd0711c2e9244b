// schema install: every family's tables ahead of the handhelds, as the settings' user or as
// the database's owner.

#include <sysexits.h>

#include <regex>

#include "tests/srvmovil/commands/commands_fixture.h"

namespace zb::test {
namespace {

using SchemaCommand = CommandsTest;

TEST_F(SchemaCommand, AUserWhoMayNotCreateTablesIsToldWhyAndTheOwnerInstalls) {
  const TempDatabase db = erpDatabase();
  configureLocal(db);
  set("Usuario", std::string(devdb::testUser));
  leerClavesConexion();  // every key in the file, as the service's first start leaves it
  const std::string before = text();

  ProgramRun r = srvmovil({"schema", "install"});
  EXPECT_EQ(r.status, EX_CANTCREAT) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "connection: ok")) << r.out;
  for (const char* family : {"server tables", "inventory", "verification", "price checker"})
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(std::string(family) + ": failed: No se creó la tabla ZEBRIK_\\w+\\. .+")))
        << family << "\n"
        << r.out;

  // The owner's password comes from standard input and goes nowhere else.
  r = srvmovil({"schema", "install", "--user", "SYSDBA"}, "clave-del-dueno\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "connection: ok: " + db.path().string() + " as SYSDBA")) << r.out;
  for (const char* family : {"server tables", "inventory", "verification", "price checker"})
    EXPECT_TRUE(has(r.out, std::string(family) + ": created\n")) << family << "\n" << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("receiving: (created|skipped: .+)\n"))) << r.out;
  EXPECT_FALSE(has(r.out + r.err + readFile(dir_ / "srvmovil.log"), "clave-del-dueno"));
  EXPECT_EQ(text(), before) << "the owner is never written to the settings";

  // Now the settings' user finds everything in place.
  r = srvmovil({"schema", "install"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* family : {"server tables", "inventory", "verification", "price checker"})
    EXPECT_TRUE(has(r.out, std::string(family) + ": already there\n")) << family << "\n" << r.out;
}

TEST_F(SchemaCommand, AMissingDatabaseIsNamedWithTheDatabasesReason) {
  set("Carpeta", dir_.string() + "/");
  set("BaseDatos", "NO_EXISTE");
  const ProgramRun r = srvmovil({"schema", "install"});
  EXPECT_EQ(r.status, EX_UNAVAILABLE);
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("connection: failed: .*NO_EXISTE\\.fdb as SYSDBA: .+")))
      << r.out;
}

}  // namespace
}  // namespace zb::test
