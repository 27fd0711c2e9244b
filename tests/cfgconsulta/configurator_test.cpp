// The configuration program's database work against the stand-in ERP: the single-store
// installation, the settings rows, the promotions' positions and the copy of videos.

#include "cfgconsulta/configurator.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <pugixml.hpp>

#include "common/settings.h"
#include "common/text.h"
#include "tests/cfgconsulta/cfg_fixture.h"
#include "tests/support/erp_rest_fixture.h"

namespace zb::cfg::test {
namespace {

class ConfiguratorTest : public CfgTest {
 protected:
  std::unique_ptr<Configurator> open() {
    auto c = std::make_unique<Configurator>(readDatabaseKeys());
    c->installSchema();
    return c;
  }
};

// Description and position of every promotion, in display order ("B2").
std::vector<std::string> order(Configurator& c) {
  std::vector<std::string> out;
  for (const Promotion& p : c.promotions())
    out.push_back(p.descripcion + std::to_string(p.posicion));
  return out;
}

TEST_F(ConfiguratorTest, FirstStartInstallsTheSingleStoreSchemaAndDefaultRows) {
  {
    auto c = open();
    EXPECT_EQ(c->loadSettings(), StoreSettings{});
    // Uncommitted defaults become permanent when the program closes its connection.
  }
  const DataSet rows = query(
      "SELECT CONFIG_ID, CONFIGURACION, VALOR_INT, VALOR_CHR FROM ZEBRIK_SRVAPP_CONFIG "
      "ORDER BY CONFIG_ID");
  std::vector<std::string> got;
  for (const Row& r : rows.rows()) {
    std::string line;
    for (const char* col : {"CONFIG_ID", "CONFIGURACION", "VALOR_INT", "VALOR_CHR"})
      line += std::string(trim(valueToText(rows.value(r, col)))) + "|";
    got.push_back(line);
  }
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], "2|VERIFICIADOR_MUESTRA_PREC||S|");
  EXPECT_EQ(got[2], "4|VERIFICIADOR_SEG_ESPERA|6||");
  EXPECT_EQ(got[5], "7|VERIFICADOR_ROL_IMG_ID|64||");
  EXPECT_EQ(got[6], "8|VERIFICADOR_PRECIO_EMP_ID|42||");
  EXPECT_EQ(got[7], "9|VERIFICIADOR_MUESTRA_PROMO||S|");
  EXPECT_NE(got[8].find("|VERSIONES|2||"), std::string::npos) << got[8];
  EXPECT_EQ(query("SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME STARTING "
                  "'ZEBRIK_CONS_PRE_APP'")
                .rows()
                .size(),
            1u);
  EXPECT_EQ(query("SELECT * FROM ZEBRIK_CONS_PRE_APP_PROMO").rowCount(), 0u);
  // A second start finds everything and adds nothing.
  { open()->loadSettings(); }
  EXPECT_EQ(query("SELECT * FROM ZEBRIK_SRVAPP_CONFIG").rowCount(), 9u);
}

TEST_F(ConfiguratorTest, SavedSettingsAreWhatTheNextStartShows) {
  StoreSettings changed;
  changed.muestraPrec = false;
  changed.muestraImgEmp = false;
  changed.segEspera = 15;
  changed.rolImgId = 65;
  changed.precioEmpId = 44;
  {
    auto c = open();
    c->loadSettings();
    c->saveSettings(changed);
  }
  EXPECT_EQ(trim(valueToText(query("SELECT VALOR_CHR FROM ZEBRIK_SRVAPP_CONFIG WHERE "
                                   "CONFIGURACION = 'VERIFICIADOR_MUESTRA_PREC'")
                                 .rows()
                                 .front()
                                 .values.at(0))),
            "N");
  // An empty flag shows unchecked.
  execute(
      "UPDATE ZEBRIK_SRVAPP_CONFIG SET VALOR_CHR = NULL WHERE CONFIGURACION = "
      "'VERIFICIADOR_MUESTRA_EXIST'");
  changed.muestraExist = false;
  EXPECT_EQ(open()->loadSettings(), changed);
  // The picture roles and price lists come sorted by name, each with its id.
  auto c = open();
  ASSERT_EQ(c->pictureRoles().size(), 2u);
  EXPECT_EQ(c->pictureRoles().front().id, 65);  // "Catálogo" before "Imagen de colectora"
  EXPECT_EQ(c->priceLists().front().nombre, "Mayoreo");
}

// The position rules: every action on a list of n promotions A, B, C, ...
TEST_F(ConfiguratorTest, PositionsStayOneToNWithoutGaps) {
  struct Case {
    int size;
    const char* action;  // "add", "up", "down", "delete"
    int at;              // position acted on
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {3, "add", 0, {"A1", "B2", "C3", "N4"}},      {0, "video", 0, {"clip.mp41"}},
      {5, "up", 3, {"A1", "C2", "B3", "D4", "E5"}}, {5, "down", 3, {"A1", "B2", "D3", "C4", "E5"}},
      {4, "delete", 2, {"A1", "C2", "D3"}},         {3, "up", 1, {"A1", "B2", "C3"}},
      {3, "down", 3, {"A1", "B2", "C3"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.action) + " at " + std::to_string(k.at) + " of " +
                 std::to_string(k.size));
    auto c = open();
    execute("DELETE FROM ZEBRIK_CONS_PRE_APP_PROMO");
    for (int i = 0; i < k.size; ++i) {
      Promotion p = c->newPicturePromotion();
      p.descripcion = std::string(1, static_cast<char>('A' + i));
      p.estatus = "A";
      c->savePromotion(p);
    }
    const std::vector<Promotion> list = c->promotions();
    const std::string action = k.action;
    if (action == "add") {
      Promotion p = c->newPicturePromotion();
      p.descripcion = "N";
      c->savePromotion(p);
    } else if (action == "video") {
      c->addVideo("clip.mp4");
    } else {
      const int id = list.at(static_cast<std::size_t>(k.at - 1)).id;
      if (action == "up") c->moveUp(id);
      if (action == "down") c->moveDown(id);
      if (action == "delete") c->remove(id);
    }
    EXPECT_EQ(order(*c), k.expected);
  }
}

// The ERP's users other than SYSDBA work under the ERP role, which the scripts grant.
TEST_F(ConfiguratorTest, AnErpUserWorksUnderTheErpRole) {
  { open()->loadSettings(); }
  settingsStore().ConfigIni_strW("ConexionBD", "Usuario", std::string(devdb::testUser));
  settingsStore().ConfigIni_strW("ConexionBD", "Pass", std::string(devdb::testPassword));
  ASSERT_EQ(readDatabaseKeys().connectParams(true).role, "USUARIO_MICROSIP");
  auto c = open();
  StoreSettings s = c->loadSettings();
  s.segEspera = 9;
  c->saveSettings(s);
  c->addVideo("clip.mp4");
  Promotion p = c->newPicturePromotion();
  p.descripcion = "Promo";
  c->savePromotion(p);
  c->moveUp(p.id);
  EXPECT_EQ(order(*c), (std::vector<std::string>{"Promo1", "clip.mp42"}));
  EXPECT_EQ(c->loadSettings().segEspera, 9);
}

TEST_F(ConfiguratorTest, APromotionSavedHereIsTheRowThePriceCheckerReads) {
  const std::string picture("\x89PNG\r\n\x1a\n\0\xff\xe9 bytes", 17);
  int id = 0;
  {
    auto c = open();
    Promotion p = c->newPicturePromotion();
    p.descripcion = "Café 2x1";
    p.duracion = 8;
    p.estatus = "A";
    p.imagen = picture;
    c->savePromotion(p);
    id = p.id;
    c->addVideo("clip.mp4");
  }
  // What the server's promotions look-up selects, on a connection of its own.
  const DataSet ds = query("SELECT * FROM ZEBRIK_CONS_PRE_APP_PROMO");
  ASSERT_EQ(ds.rowCount(), 2u);
  const Row& r =
      ds.rows().front().values.at(0) == Value{std::int64_t{id}} ? ds.rows()[0] : ds.rows()[1];
  EXPECT_EQ(valueToText(ds.value(r, "DESCRIPCION")), "Café 2x1");
  EXPECT_EQ(valueToText(ds.value(r, "DURACION")), "8");
  EXPECT_EQ(trim(valueToText(ds.value(r, "ESTATUS"))), "A");
  EXPECT_EQ(utf8ToLatin1(valueToText(ds.value(r, "IMAGEN"))), picture);
  EXPECT_GE(id, 2000000);  // from the ERP's ID_CATALOGOS

  // And what the server answers a price checker for it, over HTTP: the two programs meet in
  // the database only.
  const auto server = zb::test::startLoopbackServer();
  zb::test::Handheld h(server->port());
  const DataSet promos = zb::test::Handheld::first(h.get("ConsultadorPreciosPROMOS/HH-1"));
  ASSERT_EQ(promos.rowCount(), 2u);
  std::vector<std::string> descriptions;
  for (const Row& row : promos.rows())
    descriptions.push_back(valueToText(promos.value(row, "DESCRIPCION")));
  std::sort(descriptions.begin(), descriptions.end());
  EXPECT_EQ(descriptions, (std::vector<std::string>{"Café 2x1", "clip.mp4"}));
  server->stop();
}

// A picture of every byte value, NUL and the upper half included, saved here, reaches a device
// through the server's promotions over HTTP as the file's own bytes.
TEST_F(ConfiguratorTest, APictureSavedHereReachesADeviceByteForByte) {
  std::string picture;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) picture += static_cast<char>(b);
  {
    auto c = open();
    Promotion p = c->newPicturePromotion();
    p.descripcion = "Todos los bytes";
    p.estatus = "A";
    p.imagen = picture;
    c->savePromotion(p);
  }
  const auto server = zb::test::startLoopbackServer();
  zb::test::Handheld h(server->port());
  const DataSet promos = zb::test::Handheld::first(h.get("ConsultadorPreciosPROMOS/HH-1"));
  ASSERT_EQ(promos.rowCount(), 1u);
  const Value& imagen = promos.value(promos.rows().front(), "IMAGEN");
  const std::string got = std::holds_alternative<Bytes>(imagen) ? std::get<Bytes>(imagen).data
                                                                : utf8ToLatin1(valueToText(imagen));
  EXPECT_EQ(got.size(), picture.size());
  EXPECT_TRUE(got == picture);
  server->stop();
}

// The configuration program's first start on a database where the server installed the
// per-device generation leaves it in place: the devices keep their look-ups.
TEST_F(ConfiguratorTest, FirstStartAfterTheServerKeepsThePerDeviceLookUps) {
  const auto server = zb::test::startLoopbackServer();
  zb::test::Handheld h(server->port());
  ASSERT_EQ(h.get("ConsultadorPreciosMETADATOS").at(0).as_int64(), 101);
  ASSERT_EQ(zb::test::Handheld::first(h.get("ConsultadorPreciosCONFIG/HH-1")).rowCount(), 16u);
  {
    auto c = open();
    c->loadSettings();
  }
  const DataSet params = query(
      "SELECT RDB$PROCEDURE_NAME, COUNT(*) FROM RDB$PROCEDURE_PARAMETERS WHERE "
      "RDB$PROCEDURE_NAME STARTING 'ZEBRIK_CONS_PRE_APP' AND RDB$PARAMETER_TYPE = 0 "
      "GROUP BY 1 ORDER BY 1");
  std::vector<std::string> inputs;
  for (const Row& r : params.rows())
    inputs.push_back(std::string(trim(valueToText(r.values[0]))) + "=" + valueToText(r.values[1]));
  EXPECT_EQ(inputs, (std::vector<std::string>{"ZEBRIK_CONS_PRE_APP=2", "ZEBRIK_CONS_PRE_APP_EXT=2",
                                              "ZEBRIK_CONS_PRE_APP_PRE=2"}));
  EXPECT_EQ(h.get("ConsultadorPreciosMETADATOS").at(0).as_int64(), 100);
  const DataSet row = zb::test::Handheld::first(h.get("ConsultadorPrecios/HH-1/P1001"));
  ASSERT_EQ(row.rowCount(), 1u);
  EXPECT_EQ(valueToText(row.value(row.rows().front(), "NOMBRE")), "Café de olla 500 g");
  EXPECT_EQ(zb::test::Handheld::first(h.get("ConsultadorPreciosEXT/HH-1/P1001")).rowCount(), 2u);
  EXPECT_EQ(zb::test::Handheld::first(h.get("ConsultadorPreciosPRE/HH-1/P1001")).rowCount(), 2u);
  EXPECT_EQ(zb::test::Handheld::first(h.get("ConsultadorPreciosCONFIG/HH-1")).rowCount(), 16u);
  server->stop();
}

TEST_F(ConfiguratorTest, VideosAreCopiedOnceIntoAFolderMadeWhenMissing) {
  const std::filesystem::path source = dir_ / "clip.mp4";
  std::ofstream(source) << "video";
  const std::filesystem::path videos = dir_ / "Videos";
  ASSERT_FALSE(std::filesystem::exists(videos));
  VideoCopy first = copyVideo(source, videos);
  EXPECT_EQ(first.fileName, "clip.mp4");
  EXPECT_EQ(first.error, "");
  // The same video again names the one file, which stays as it was.
  std::ofstream(source) << "other";
  VideoCopy second = copyVideo(source, videos);
  EXPECT_EQ(second.fileName, "clip.mp4");
  std::ifstream in(videos / "clip.mp4");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "video");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(videos), {}), 1);

  // A missing source gives nothing; a copy that fails gives its message and no name.
  EXPECT_EQ(copyVideo(dir_ / "missing.mp4", videos).fileName, "");
  std::ofstream(dir_ / "notAFolder") << "x";
  VideoCopy failed = copyVideo(source, dir_ / "notAFolder" / "Videos");
  EXPECT_EQ(failed.fileName, "");
  EXPECT_NE(failed.error, "");
}

// Both programs save "config.xml" at the same moments: the server its port and the
// configuration program the keys it finds missing. Every reading finds a whole file.
TEST_F(ConfiguratorTest, TwoProgramsSavingTheSettingsNeverLeaveATornFile) {
  const std::filesystem::path file = dir_ / "shared.xml";
  auto writer = [&](bool server) {
    for (int i = 0; i < 150; ++i) {
      if (server) {
        SettingsStore(file).ConfigIni_strW("ConexionBD", "PuertoREST", std::to_string(i));
      } else {
        setSettingsFile(file);
        // A missing key is written back with its default by the reading program.
        readDatabaseKeys();
      }
    }
  };
  std::vector<pid_t> children;
  for (bool server : {true, false}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writer(server);
      _exit(0);
    }
    children.push_back(pid);
  }
  int torn = 0, reads = 0;
  bool running = true;
  while (running) {
    running = false;
    for (pid_t pid : children)
      if (waitpid(pid, nullptr, WNOHANG) == 0) running = true;
    if (!std::filesystem::exists(file)) continue;
    pugi::xml_document doc;
    ++reads;
    if (!doc.load_file(file.c_str()) || !doc.child("Config").child("ConexionBD")) ++torn;
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " readings";
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace zb::cfg::test
