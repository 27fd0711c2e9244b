/*
 * Tests the configured database connection, keeping the attachment and an open transaction on
 * success, and checks that the highest recorded ERP version lies in the accepted range.
 */
#include "common/config_bd.h"

#include "common/activity_log.h"

namespace zb {

void ConfigBD::close() {
  fdTrans_.rollbackQuietly();
  try {
    fdConexion_.close();
  } catch (const db::Error&) {
    // The failed attachment is swapped for an empty one, so close itself never lets a database
    // error out.
    fdConexion_ = db::Attachment();
  }
}

bool ConfigBD::ProbarConexion() {
  const ConnectionSettings s = LeerConexion();
  const std::string path = s.databasePath();
  motivoFallo_.clear();
  try {
    close();
    fdConexion_ = openDatabase(s.connectParams(true));
    fdTrans_ = fdConexion_.begin();
    log("ConexionBD\t" + path);
    return true;
  } catch (const std::exception& e) {
    motivoFallo_ = e.what();
    log("Error al conectar\t" + path);
    return false;
  }
}

bool ConfigBD::ValidarVersion() {
  if (!fdTrans_.active()) fdTrans_ = fdConexion_.begin();
  db::Statement q = fdConexion_.prepare(fdTrans_,
                                        "Select max(VERSION_DB) verBD\n"
                                        "From VERSIONES_DB");
  q.execute(fdTrans_);
  const Value& v = q.returned().at(0);
  // An empty table gives a null maximum, which counts as an unsupported version.
  if (isNull(v)) return false;
  const std::int64_t version = std::get<std::int64_t>(v);
  return version >= versionMinima && version <= versionMaxima;
}

}  // namespace zb
