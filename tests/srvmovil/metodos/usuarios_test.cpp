#include "srvmovil/metodos/metodos_zb.h"
#include "tests/support/erp_fixture.h"

namespace zb {
namespace {

// Every method as the ERP's non-SYSDBA user under its role: the grants must be enough.
class Usuarios : public test::ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    installServerTables();
    connectAsErpUser();
  }
  TMetodosZB m;
  const std::string digest = std::string(64, 'c');
  const std::string otro = std::string(64, 'd');
};

TEST_F(Usuarios, LoginNeedsTheGeneralPermissionAndTheExactTexts) {
  const std::int32_t id = m.CrearModificaUsuario("ANA", digest, 0);
  ASSERT_GT(id, 1000);
  EXPECT_EQ(m.CrearPermisos(id, 1100), 0);
  EXPECT_FALSE(m.GetUsuario("ANA", digest));
  EXPECT_EQ(m.CrearPermisos(id, 807915), 0);
  clearLines();
  struct Case {
    const char* user;
    std::string pass;
    bool ok;
  };
  const Case cases[] = {
      {"ANA", digest, true},
      {"ana", digest, false},   // names compare with case
      {"ANA ", digest, false},  // and exactly, trailing blanks included
      {"ANA", digest + " ", false},
      {"ANA", otro, false},
      {"ANA", "", false},
      {"' OR ''='", "' OR ''='", false},  // values are bound, never spliced
  };
  for (const Case& c : cases) EXPECT_EQ(m.GetUsuario(c.user, c.pass), c.ok) << c.user;
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(m.fdConexion.isOpen());
}

TEST_F(Usuarios, CreateChangeAndLookUp) {
  const std::int32_t id = m.CrearModificaUsuario("LUIS", digest, 0);
  ASSERT_GT(id, 1000);
  struct Case {
    const char* user;
    std::string pass;
    std::int32_t idUsuario;
    std::int32_t result;
  };
  const Case cases[] = {
      {"LUIS", digest, 0, id},     // same call again: the same user
      {"LUIS", otro, 0, 502},      // name taken, other password
      {"LUIS", "", 0, 501},        // name taken, no password
      {"LUIS", "", id, id},        // own id, no password: unchanged
      {"PEDRO", digest, id, 102},  // id of another name
      {"LUIS", digest, id + 1, 102},
  };
  for (const Case& c : cases)
    EXPECT_EQ(m.CrearModificaUsuario(c.user, c.pass, c.idUsuario), c.result)
        << c.user << " " << c.idUsuario;
  EXPECT_EQ(std::get<std::string>(
                scalar("SELECT PASS FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO = 'LUIS'")),
            digest);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO = 'PEDRO'"), 0);

  // A password change is committed and takes effect.
  EXPECT_EQ(m.CrearModificaUsuario("LUIS", otro, id), id);
  EXPECT_EQ(m.CrearModificaUsuario("LUIS", otro, 0), id);
  EXPECT_EQ(m.CrearModificaUsuario("LUIS", digest, 0), 502);

  const auto l = lines();
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l.front(), "CrearModificaUsuario\t" + std::to_string(id));
  EXPECT_EQ(l[2], "CrearModificaUsuario\t502");
}

TEST_F(Usuarios, PermissionsMayBeHeldTwiceAndAreListed) {
  const std::int32_t id = m.CrearModificaUsuario("EVA", digest, 0);
  EXPECT_EQ(m.CrearPermisos(id, 1000), 0);
  EXPECT_EQ(m.CrearPermisos(id, 1000), 0);
  EXPECT_EQ(m.CrearPermisos(999999, 1000), 0);  // no such user: kept all the same
  clearLines();

  DataSetList list = m.ListaPermisos(id);
  ASSERT_EQ(list.size(), 1u);
  const DataSet& ds = list.front();
  EXPECT_EQ(ds.name(), "fdVarias");
  ASSERT_EQ(ds.columns().size(), 3u);
  EXPECT_EQ(ds.columns()[0].name, "USER_PERMISO_ID");
  ASSERT_EQ(ds.rowCount(), 2u);
  for (const Row& r : ds.rows()) {
    EXPECT_EQ(std::get<std::int64_t>(ds.value(r, "USUARIO_ID")), id);
    EXPECT_EQ(std::get<std::int64_t>(ds.value(r, "PERMISO_ID")), 1000);
  }
  EXPECT_EQ(m.ListaPermisos(999999).front().rowCount(), 0u);  // the user must exist
  EXPECT_EQ(lines(), (std::vector<std::string>{"ListaPermisos\t" + std::to_string(id),
                                               "ListaPermisos\t999999"}));
  EXPECT_FALSE(m.fdConexion.isOpen());
}

TEST_F(Usuarios, DatabaseErrorsReachTheCallerWithoutALogLine) {
  // A name longer than the column.
  EXPECT_THROW(m.CrearModificaUsuario(std::string(36, 'X'), digest, 0), db::Error);
  m.endCall();
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS"), 1);  // the administrator
}

}  // namespace
}  // namespace zb
