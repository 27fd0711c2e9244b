#pragma once
// The connection test behind the settings window and the start of the service: its own
// connection, left open after a successful test so the version check and the schema
// installation run on it.

#include "common/connection_settings.h"
#include "common/db/firebird.h"

namespace zb {

class ConfigBD {
 public:
  // Loads the settings, reopens the connection (with the role every server method takes, so
  // the version check reads what the ERP grants that role) and starts a transaction; logs
  // "ConexionBD\t" or "Error al conectar\t" + the database path.
  bool ProbarConexion();
  // Why the last test failed: the database's own message.
  const std::string& motivoFallo() const { return motivoFallo_; }
  // On the connection the test left open: true when the ERP version is 1235 to 1242.
  // Errors (missing table, no connection) reach the caller.
  bool ValidarVersion();

  static constexpr int versionMinima = 1235;
  static constexpr int versionMaxima = 1242;

  db::Attachment& fdConexion() { return fdConexion_; }
  db::Transaction& fdTrans() { return fdTrans_; }
  void close();

 private:
  db::Attachment fdConexion_;
  db::Transaction fdTrans_;
  std::string motivoFallo_;
};

}  // namespace zb
