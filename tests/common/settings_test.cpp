/*
 * Tests the XML settings file. A scratch path is set with setSettingsFile before each test and
 * restored to config.xml after it. The tests cover the connection keys: which are written with
 * defaults, and in what order. They cover the attributes derived for a database connection, and
 * SettingsStore's typed reads and writes, file modes and reads that write nothing. They also check
 * re-parsing only on change, batches that read one version, and two processes saving at once.
 */
#include "common/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <pugixml.hpp>
#include <thread>

#include "common/connection_settings.h"
#include "tests/support/read_file.h"
#include "tests/support/test_database.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::readFile;

// Writes the bytes in place, through an ordinary stream, so the tests can change the file the way
// an outside program would.
void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    file = dir / "config.xml";
    setSettingsFile(file);
  }
  // Resets the global settings path so that later tests do not keep this test's scratch file.
  void TearDown() override { setSettingsFile("config.xml"); }
  fs::path dir, file;
};

// With no file, reading the connection keys creates the file with all twelve attributes, in a
// fixed order, each with its default.
TEST_F(SettingsTest, NoFileCreatesEveryKeyWithItsDefault) {
  const ConnectionSettings s = leerClavesConexion();
  EXPECT_EQ(s.Carpeta, "C:\\Microsip datos\\");
  EXPECT_EQ(s.BaseDatos, "AD2000");
  EXPECT_EQ(s.Usuario, "SYSDBA");
  EXPECT_EQ(s.Tipo, "1");
  EXPECT_EQ(s.PuertoREST, "211");
  EXPECT_EQ(s.UsuarioREST, "ZEBRIK");
  EXPECT_EQ(s.DDNS, "");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file.c_str()));
  pugi::xml_node section = doc.child("Config").child("ConexionBD");
  ASSERT_TRUE(section);
  std::vector<std::string> names;
  for (auto a : section.attributes()) names.push_back(a.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Carpeta", "BaseDatos", "Usuario", "Pass", "Tipo",
                                             "Protocolo", "Servidor", "DDNS", "PuertoREST",
                                             "UsuarioREST", "PassREST", "PassSYSDBA"}));
}

// The configuration program shares the file's database keys and never adds the server's.
TEST_F(SettingsTest, DatabaseKeysAloneWriteOnlyTheSevenSharedKeys) {
  // Only the seven database keys are written. The server's keys, such as PuertoREST, stay empty
  // and absent from the file.
  const ConnectionSettings s = readDatabaseKeys();
  EXPECT_EQ(s.Servidor, "localhost");
  EXPECT_EQ(s.PuertoREST, "");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file.c_str()));
  std::vector<std::string> names;
  for (auto a : doc.child("Config").child("ConexionBD").attributes()) names.push_back(a.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Carpeta", "BaseDatos", "Usuario", "Pass", "Tipo",
                                             "Protocolo", "Servidor"}));
  // Each server key found by its field must carry the same name as in serverKeys().
  for (const ConnectionKey& k : serverKeys()) EXPECT_EQ(connectionKey(k.field).name, k.name);
}

// DDNS is absent from the written file, so it is appended as the last attribute. The present
// attributes keep their values and their order.
TEST_F(SettingsTest, MissingKeyIsAddedAndOthersKeepValueAndOrder) {
  writeFile(file,
            "<Config><ConexionBD Carpeta=\"/d/\" BaseDatos=\"EMPRESA\" Usuario=\"U\" Pass=\"\" "
            "Tipo=\"0\" Protocolo=\"0\" Servidor=\"srv\" PuertoREST=\"8080\" UsuarioREST=\"R\" "
            "PassREST=\"P\" PassSYSDBA=\"x\"/></Config>");
  const ConnectionSettings s = leerClavesConexion();
  EXPECT_EQ(s.Pass, "");  // present but empty is a value
  EXPECT_EQ(s.DDNS, "");
  EXPECT_EQ(s.PuertoREST, "8080");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file.c_str()));
  auto section = doc.child("Config").child("ConexionBD");
  EXPECT_STREQ(section.last_attribute().name(), "DDNS");
  EXPECT_STREQ(section.first_attribute().value(), "/d/");
}

// The database path joins Carpeta, BaseDatos and ".fdb" with no separator added, so "D:\datos" and
// "EMPRESA" give "D:\datosEMPRESA.fdb". The server is empty when Tipo is "1" and is Servidor
// otherwise. In these rows the role is left empty for SYSDBA and given for sysdba and CAJERO.
TEST_F(SettingsTest, DerivedConnectionAttributes) {
  struct Case {
    std::string carpeta, base, usuario, tipo, protocolo, servidor;
    std::string database, server, role;
  };
  const Case cases[] = {
      {"D:\\datos", "EMPRESA", "SYSDBA", "1", "0", "remoto", "D:\\datosEMPRESA.fdb", "", ""},
      {"/srv/", "AD2000", "SYSDBA", "0", "0", "db.local", "/srv/AD2000.fdb", "db.local", ""},
      {"/srv/", "AD2000", "sysdba", "0", "7", "db.local", "/srv/AD2000.fdb", "db.local",
       "USUARIO_MICROSIP"},
      {"/srv/", "AD2000", "CAJERO", "0", "1", "h/3051", "/srv/AD2000.fdb", "h/3051",
       "USUARIO_MICROSIP"},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    s.Carpeta = c.carpeta;
    s.BaseDatos = c.base;
    s.Usuario = c.usuario;
    s.Tipo = c.tipo;
    s.Protocolo = c.protocolo;
    s.Servidor = c.servidor;
    const db::ConnectParams p = s.connectParams(true);
    EXPECT_EQ(p.database, c.database);
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.role, c.role) << c.usuario;
    EXPECT_EQ(s.connectParams(false).role, "");  // a role only when asked for
    // A database of this machine is asked of the server here first.
    EXPECT_EQ(p.local,
              c.tipo == "0" ? db::ConnectParams::Local::Any : db::ConnectParams::Local::Server);
  }
}

// A parse failure throws, and the broken text is left as it was rather than replaced with
// defaults.
TEST_F(SettingsTest, UnreadableFileIsAnErrorAndStaysAsItWas) {
  writeFile(file, "<Config><ConexionBD Carpeta=");
  EXPECT_THROW(leerClavesConexion(), std::runtime_error);
  EXPECT_EQ(readFile(file), "<Config><ConexionBD Carpeta=");
}

// A file the store creates gets mode 0600, and a later save keeps whatever mode the file has by
// then (0640 here).
TEST_F(SettingsTest, NewFileIsPrivateAndExistingModeIsKept) {
  SettingsStore store(file);
  store.ConfigIni_strW("ConexionBD", "Pass", "secreto");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(file.c_str(), 0640);
  store.ConfigIni_strW("ConexionBD", "Pass", "otro");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Pass", "x"), "otro");
}

// A missing int or bool key gives the default, and written values read back. A value that is not
// an integer throws rather than falling back to the default.
TEST_F(SettingsTest, IntAndBoolForms) {
  SettingsStore store(file);
  EXPECT_EQ(store.ConfigIni_int("S", "N", 42), 42);
  store.ConfigIni_intW("S", "N", -7);
  EXPECT_EQ(store.ConfigIni_int("S", "N", 0), -7);
  EXPECT_TRUE(store.ConfigIni_bool("S", "B", true));
  store.ConfigIni_boolW("S", "B", false);
  EXPECT_FALSE(store.ConfigIni_bool("S", "B", true));
  store.ConfigIni_strW("S", "N", "abc");
  EXPECT_THROW(store.ConfigIni_int("S", "N", 0), std::runtime_error);
}

// An optional setting is read, never written: absent, it stays absent.
TEST_F(SettingsTest, OptionalSettingIsReadWithoutWriting) {
  // A missing file gives nullopt, and the read does not create the file.
  SettingsStore store(file);
  EXPECT_EQ(store.readIfPresent("ServidorREST", "LimiteCuerpoMB"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string text = "<Config><ConexionBD Tipo=\"1\"/><ServidorREST Otro=\"\"/></Config>";
  writeFile(file, text);
  // A missing section or attribute gives nullopt, while a present empty attribute gives "" and not
  // nullopt.
  EXPECT_EQ(store.readIfPresent("ServidorREST", "LimiteCuerpoMB"), std::nullopt);
  EXPECT_EQ(store.readIfPresent("Otra", "LimiteCuerpoMB"), std::nullopt);
  EXPECT_EQ(store.readIfPresent("ServidorREST", "Otro"), "");
  EXPECT_EQ(store.readIfPresent("ConexionBD", "Tipo"), "1");
  EXPECT_EQ(readFile(file), text);
}

// The file is parsed again only when it changed, yet every change is seen at the next read
// (two saves of the same size in one instant too); keys read in one batch come from one version.
TEST_F(SettingsTest, EveryChangeIsSeenAtTheNextReadAndABatchReadsOneVersion) {
  // Each text has the same length for any pair of digits, so rewrites keep the size and may keep
  // the timestamp.
  SettingsStore store(file);
  auto text = [](char tipo, char puerto) {
    return std::string("<Config><ConexionBD Tipo=\"") + tipo + "\" Puerto=\"" + puerto +
           "\"/></Config>";
  };
  writeFile(file, text('1', '1'));
  EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Tipo", "x"), "1");
  writeFile(file, text('2', '1'));  // in place, same size, same instant
  EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Tipo", "x"), "2");
  {
    // While the batch lives, reads come from the version read first. The outside write of '3','3'
    // is not seen, so Puerto still reads 1.
    SettingsStore::Batch batch(store);
    EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Tipo", "x"), "2");
    writeFile(file, text('3', '3'));
    EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Puerto", "x"), "1");
    // A key written in the batch is read back as written.
    EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Nuevo", "n"), "n");
    EXPECT_EQ(store.readIfPresent("ConexionBD", "Nuevo"), "n");
  }
  // After the batch ends, the outside write is read, so the batch's own write of Nuevo did not
  // replace those values.
  EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Puerto", "x"), "3");
  EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Tipo", "x"), "3");
  // An old file, untouched for a while, is parsed once and used again.
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Tipo", "x"), "3");
  EXPECT_EQ(store.ConfigIni_str("ConexionBD", "Tipo", "x"), "3");
  // Once the file is removed, the key reads as absent rather than as a cached value.
  fs::remove(file);
  EXPECT_EQ(store.readIfPresent("ConexionBD", "Tipo"), std::nullopt);
}

// Two programs saving at the same moment must never leave a file neither can read.
TEST_F(SettingsTest, ConcurrentWritersNeverTearTheFile) {
  SettingsStore(file).ConfigIni_strW("ConexionBD", "Carpeta", "inicio");
  // The child rewrites DDNS with 500-character values while the parent rewrites Servidor and
  // parses the file after every save.
  const pid_t child = ::fork();
  if (child == 0) {
    SettingsStore store(file);
    for (int i = 0; i < 200; ++i)
      store.ConfigIni_strW("ConexionBD", "DDNS", std::string(500, 'a' + i % 26));
    ::_exit(0);
  }
  SettingsStore store(file);
  int readable = 0;
  for (int i = 0; i < 200; ++i) {
    store.ConfigIni_strW("ConexionBD", "Servidor", std::to_string(i));
    pugi::xml_document doc;
    readable += doc.load_file(file.c_str()) ? 1 : 0;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // All 200 parses in the parent must succeed, so no save ever left a partial file on disk.
  EXPECT_EQ(readable, 200);
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(file.c_str()));
}

}  // namespace
}  // namespace zb
