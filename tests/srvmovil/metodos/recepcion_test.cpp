// Goods receiving against the stand-in ERP database: the family's schema and its
// document-application procedure, receipts, verification, incidents, closing, users and
// stations (expected values from devdb/SEED.md).

#include <gtest/gtest.h>

#include <algorithm>

#include "common/db/script.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/sql/scripts.h"
#include "tests/srvmovil/metodos/erp_fixture.h"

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

}  // namespace
}  // namespace zb
