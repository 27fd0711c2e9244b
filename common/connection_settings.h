#pragma once
// The connection keys of "config.xml", held process-wide, and how they become the
// attributes of a database connection.

#include <functional>
#include <span>
#include <string>

#include "common/db/attachment_pool.h"
#include "common/db/firebird.h"
#include "common/settings.h"

namespace zb {

struct ConnectionSettings {
  std::string Carpeta, BaseDatos, Usuario, Pass, Tipo, Protocolo, Servidor, DDNS, PuertoREST,
      UsuarioREST, PassREST, PassSYSDBA;
  // Owned by the control panel.
  std::string direccionLocal, qrLocal, qrInternet;

  // `Carpeta` + `BaseDatos` + ".fdb", plain concatenation.
  std::string databasePath() const { return Carpeta + BaseDatos + ".fdb"; }

  // Connection attributes. `Tipo` "0" reaches `Servidor` over TCP/IP: NetBEUI and SPX have
  // no client on this platform, so protocols 1 and 2 (and unknown numbers, which add no
  // protocol) also go over TCP/IP. Any other `Tipo` asks the Firebird server of this machine
  // (see openDatabase), on the port of the client configuration unless the environment
  // variable named by localServerPortVariable gives another.
  db::ConnectParams connectParams(bool withRole) const;
};

// A key of section "ConexionBD": its name, the field it fills and its default.
struct ConnectionKey {
  const char* name;
  std::string ConnectionSettings::*field;
  const char* defaultValue;
};
// The seven keys that say where the database is and how to reach it, shared by both
// programs; and the server's own keys (REST port and credentials, DDNS, SYSDBA digest),
// which only the server reads and writes.
std::span<const ConnectionKey> databaseKeys();
std::span<const ConnectionKey> serverKeys();
// The key of a field of either table.
const ConnectionKey& connectionKey(std::string ConnectionSettings::*field);
inline constexpr const char* localServerPortVariable = "ZB_FB_LOCAL_PORT";

// Opens the connection `params` describe. A database of this machine goes through the
// Firebird server here; only when no server answers is the file opened in this process, and
// the first time that happens the log says so (no password is checked that way, and no
// other program can open the file while a call holds it).
db::Attachment openDatabase(db::ConnectParams params);
// The process's idle attachments, opened by openDatabase.
db::AttachmentPool& attachmentPool();
inline constexpr const char* lineaSinServidorLocal =
    "Sin servidor Firebird local: la base de datos se abre en este proceso";
// Whether that line is still to be written in this process; tests set it again to see it.
void setLocalFallbackNoticePending(bool pending);

inline constexpr const char* seccionConexion = "ConexionBD";
inline constexpr const char* rolERP = "USUARIO_MICROSIP";

// The settings file all programs of this process use ("config.xml" in the working folder).
SettingsStore& settingsStore();
void setSettingsFile(std::filesystem::path file);  // tests and tools only

// A consistent copy of the process-wide settings, taken under the settings lock.
ConnectionSettings currentSettings();

// Step 1 of loading the settings: every key from the file into the process-wide record,
// with its default when missing. Safe on any thread.
ConnectionSettings leerClavesConexion();

// The seven database keys alone, for a program that keeps no server keys in its file.
ConnectionSettings readDatabaseKeys();

// The whole load: step 1, then (when the user interface has installed it) the hook that
// applies the control panel's port field and recomputes the QR payloads. Only the user
// interface thread calls this.
ConnectionSettings LeerConexion();
void setLeerConexionHook(std::function<void(ConnectionSettings&)> hook);

// From now on every read of the keys connects as `user` with `password` instead of the file's
// `Usuario` and `Pass`, which stay as they are: a one-off tool run with the database owner's
// rights keeps that password out of the file.
void overrideDatabaseUser(std::string user, std::string password);

// Updates the process-wide record under the lock (the control panel's own values).
void updateSettings(const std::function<void(ConnectionSettings&)>& change);

}  // namespace zb
