/*
 * Builds a fresh ERP database for the given options, adding generated rows for the large size, and
 * gives connection parameters for the ERP test user under its role.
 */
#include "tests/support/erp_database.h"

namespace zb::test {

TempDatabase erpDatabase(const devdb::Options& options) {
  return freshDatabase(devdb::optionsKey(options), [&](db::Attachment& att) {
    devdb::build(att, options);
    if (options.size == devdb::Size::Large) devdb::generateLarge(att, options.counts);
  });
}

db::ConnectParams erpUserParams(const TempDatabase& database) {
  return database.params(std::string(devdb::testUser), std::string(devdb::erpRole));
}

}  // namespace zb::test
