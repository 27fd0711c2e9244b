#pragma once
// A fresh development ERP database for a test: the stand-in objects and the shared seed
// (devdb/SEED.md), copied from a template built once per run for each set of options.

#include "devdb/devdb.h"
#include "tests/support/test_database.h"

namespace zb::test {

TempDatabase erpDatabase(const devdb::Options& options = {});

// Embedded connection as the ERP's test user under the ERP role (the path every non-SYSDBA
// user takes).
db::ConnectParams erpUserParams(const TempDatabase& database);

}  // namespace zb::test
