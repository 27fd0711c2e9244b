#pragma once
// The stand-in ERP database a server-method benchmark works on, with the server's settings
// pointing at it: over loopback TCP when the private server of the test script runs
// (ZB_FB_PORT, ZB_FB_PASSWORD), else through the embedded engine.

#include <filesystem>
#include <string>

#include "common/activity_log.h"
#include "devdb/devdb.h"
#include "tests/support/test_database.h"

namespace zb::bench {

struct Base {
  db::ConnectParams params;
  bool tcp = false;
  const char* label() const { return tcp ? "loopback TCP" : "embedded"; }
};

// A fresh database `name`.fdb in a scratch folder of that name, the settings file and the
// activity log beside it.
inline Base prepararBase(const std::string& name) {
  Base base;
  const std::filesystem::path dir = test::scratchDir("bench_" + name);
  base.params.database = (dir / (name + ".fdb")).string();
  base.params.forcedWrites = false;
  if (auto tcp = test::tcpServer()) {
    base.tcp = true;
    base.params.server = tcp->server();
    base.params.password = tcp->password;
  }
  devdb::createDatabase(base.params, devdb::Options{});

  test::configureConnection(dir, base.params);
  ActivityLog::instance().setProgramPath(dir / "srvmovil");
  return base;
}

// Deletes every row of `table` and sweeps the deleted versions now, not inside the next
// measurement.
inline void vaciar(const Base& base, const std::string& table) {
  db::Attachment att = db::Attachment::open(base.params);
  db::Transaction tr = att.begin();
  att.execute(tr, "DELETE FROM " + table);
  tr.commit();
  db::Transaction tr2 = att.begin();
  att.execute(tr2, "SELECT COUNT(*) FROM " + table);
  tr2.commit();
}

}  // namespace zb::bench
