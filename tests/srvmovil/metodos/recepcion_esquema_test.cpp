// The goods-receiving family's schema against the stand-in ERP database: its script, and the
// validator that installs it only where the applications' tables are and only as the
// administrator.

#include <gtest/gtest.h>

#include "common/db/script.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/sql/scripts.h"
#include "tests/support/erp_fixture.h"

namespace zb {
namespace {

using test::ErpFixture;

TEST_F(ErpFixture, ReceivingScriptRunsEveryStatement) {
  db::Attachment att = db_->open();
  db::Transaction tr = att.begin();
  const db::ScriptResult run = db::runScript(att, tr, sql::script("recepcion.sql"));
  for (const auto& f : run.failures) ADD_FAILURE() << f.statement << "\n" << f.message;
  EXPECT_EQ(run.failed, 0);
}

TEST_F(ErpFixture, ReceivingValidatorInstallsOnlyWithTheApplicationsTablesAndOnlyAsAdministrator) {
  // As the role user the tables cannot be created: the validator says so, it does not
  // report an installation that did not happen.
  connectAsErpUser();
  EXPECT_EQ(TMetodosZB().RM_ValidaMetadatos(), 400);
  // Each statement it could not run is logged with the database's reason, then the error.
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  for (std::size_t i = 0; i + 1 < l.size(); ++i)
    EXPECT_TRUE(l[i].starts_with("RM_ValidaMetadatos\tSentencia omitida: ")) << l[i];
  EXPECT_TRUE(
      l.back().starts_with("RM_ValidaMetadatos\tError: std::runtime_error\tMensaje: No se "
                           "creó la tabla ZEBRIK_RM_DOCTO."))
      << l.back();
  EXPECT_EQ(TMetodosZB().IN_ValidarMetadatos(), 400);

  configure({{"Usuario", "SYSDBA"}});
  clearLines();
  EXPECT_EQ(TMetodosZB().RM_ValidaMetadatos(), 101);
  connectAsErpUser();
  EXPECT_EQ(TMetodosZB().RM_ValidaMetadatos(), 100);
  EXPECT_EQ(lines(), (std::vector<std::string>{"RM_ValidaMetadatos\tMetadatos cargados",
                                               "RM_ValidaMetadatos\tValidado."}));
  // The generator hands out 2 first.
  EXPECT_EQ(count("SELECT GEN_ID(ZEBRIK_RM_DOCTO_ID, 1) FROM RDB$DATABASE"), 2);
}

TEST_F(ErpFixture, ReceivingValidatorWithoutTheApplicationsTablesInstallsNothing) {
  execute("DROP TABLE ZEBRIK_RECEPCION_CONFIG");
  EXPECT_EQ(TMetodosZB().RM_ValidaMetadatos(), 200);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "RM_ValidaMetadatos\tRequiere Metadatos de Zebrik Recepción."});
  EXPECT_EQ(count("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING "
                  "'ZEBRIK_RM_'"),
            0);
}

}  // namespace
}  // namespace zb
