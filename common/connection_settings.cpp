/*
 * Holds one process-wide settings record and settings store, fills the record from the store's
 * connection keys under the settings lock, and turns a record into database connection attributes.
 * Both key readers go through readKeys, which applies the table defaults and then any user
 * override; LeerConexion adds the interface hook on top. openDatabase also opens the shared
 * attachment pool's connections. It falls back to an in-process database when the local server
 * gives a network error, logging that once per process.
 */
#include "common/connection_settings.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/activity_log.h"

namespace zb {

namespace {

// Read in this order; each missing key is written with its default.
constexpr ConnectionKey databaseKeyTable[] = {
    {"Carpeta", &ConnectionSettings::Carpeta, "C:\\Microsip datos\\"},
    {"BaseDatos", &ConnectionSettings::BaseDatos, "AD2000"},
    {"Usuario", &ConnectionSettings::Usuario, "SYSDBA"},
    {"Pass", &ConnectionSettings::Pass, "quillbarn"},
    {"Tipo", &ConnectionSettings::Tipo, "1"},
    {"Protocolo", &ConnectionSettings::Protocolo, "0"},
    {"Servidor", &ConnectionSettings::Servidor, "localhost"},
};
// Only the server reads these; readDatabaseKeys skips them.
constexpr ConnectionKey serverKeyTable[] = {
    {"DDNS", &ConnectionSettings::DDNS, ""},
    {"PuertoREST", &ConnectionSettings::PuertoREST, "211"},
    {"UsuarioREST", &ConnectionSettings::UsuarioREST, "ZEBRIK"},
    {"PassREST", &ConnectionSettings::PassREST, "807915"},
    {"PassSYSDBA", &ConnectionSettings::PassSYSDBA,
     "3f9c0b7e21d84a65c0e1f7b2d39a4c58e6b107f2a9d3c4e85f60b1a7c2d9e430"},
};

// Built on first use by global(), so a default store exists before any caller replaces it.
struct Global {
  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>();
  ConnectionSettings settings;
  std::function<void(ConnectionSettings&)> hook;
  std::optional<std::pair<std::string, std::string>> userOverride;
};

Global& global() {
  static Global g;
  return g;
}

void readKeys(ConnectionSettings& into, std::span<const ConnectionKey> keys) {
  for (const ConnectionKey& k : keys)
    into.*k.field = global().store->ConfigIni_str(seccionConexion, k.name, k.defaultValue);
  // The override replaces whatever the file gave, after each table is read, so the file's own user
  // and password never reach the returned record while it is set.
  if (const auto& user = global().userOverride) {
    into.Usuario = user->first;
    into.Pass = user->second;
  }
}

}  // namespace

std::span<const ConnectionKey> databaseKeys() {
  return databaseKeyTable;
}
std::span<const ConnectionKey> serverKeys() {
  return serverKeyTable;
}

// Matches by member pointer across both tables; a field with no key, such as direccionLocal,
// throws logic_error.
const ConnectionKey& connectionKey(std::string ConnectionSettings::*field) {
  for (auto keys : {databaseKeys(), serverKeys()})
    for (const ConnectionKey& k : keys)
      if (k.field == field) return k;
  throw std::logic_error("not a connection key");
}

db::ConnectParams ConnectionSettings::connectParams(bool withRole) const {
  db::ConnectParams p;
  p.database = databasePath();
  p.user = Usuario;
  p.password = Pass;
  p.charset = "ISO8859_1";
  p.dialect = 3;
  if (Tipo == "0") {
    p.server = Servidor;
  } else {
    p.local = db::ConnectParams::Local::Server;
    if (const char* port = std::getenv(localServerPortVariable)) p.localPort = std::atoi(port);
  }
  // SYSDBA connects without the role; any other user asking withRole gets rolERP.
  if (withRole && Usuario != "SYSDBA") p.role = rolERP;
  return p;
}

namespace {
std::atomic<bool> localFallbackNoticePending{true};
}

db::Attachment openDatabase(db::ConnectParams params) {
  // A remote or in-process target, or one with an explicit server, gets a single attempt with no
  // fallback.
  if (params.local != db::ConnectParams::Local::Server || !params.server.empty())
    return db::Attachment::open(params);
  try {
    return db::Attachment::open(params);
  } catch (const db::Error& e) {
    // Any answer of a server (a wrong password, a missing file) is that server's verdict.
    if (!e.hasCode(db::codes::networkError)) throw;
  }
  // exchange lets only the first fallback of the process log, even when several threads fall back
  // at once.
  if (localFallbackNoticePending.exchange(false)) log(lineaSinServidorLocal);
  params.local = db::ConnectParams::Local::InProcess;
  return db::Attachment::open(params);
}

db::AttachmentPool& attachmentPool() {
  // Built on the first call; from then on every pooled attachment is opened through openDatabase
  // and so shares its fallback.
  static db::AttachmentPool pool(openDatabase);
  return pool;
}

void setLocalFallbackNoticePending(bool pending) {
  localFallbackNoticePending = pending;
}

SettingsStore& settingsStore() {
  return *global().store;
}

void setSettingsFile(std::filesystem::path file) {
  std::lock_guard guard(SettingsStore::lock());
  global().store = std::make_unique<SettingsStore>(std::move(file));
}

ConnectionSettings currentSettings() {
  std::lock_guard guard(SettingsStore::lock());
  return global().settings;
}

ConnectionSettings leerClavesConexion() {
  std::lock_guard guard(SettingsStore::lock());
  SettingsStore::Batch batch(*global().store);
  // Starting from the current record keeps the fields no key fills, such as the control panel's QR
  // payloads.
  ConnectionSettings read = global().settings;
  readKeys(read, databaseKeys());
  readKeys(read, serverKeys());
  global().settings = read;
  return read;
}

ConnectionSettings readDatabaseKeys() {
  std::lock_guard guard(SettingsStore::lock());
  SettingsStore::Batch batch(*global().store);
  // A fresh record: the process-wide one is neither read nor changed.
  ConnectionSettings read;
  readKeys(read, databaseKeys());
  return read;
}

ConnectionSettings LeerConexion() {
  std::lock_guard guard(SettingsStore::lock());
  // This nested call takes the settings lock again on the same thread, so that lock must allow
  // reentry; the hook then edits the process-wide record before the copy is returned.
  leerClavesConexion();
  if (global().hook) global().hook(global().settings);
  return global().settings;
}

void setLeerConexionHook(std::function<void(ConnectionSettings&)> hook) {
  std::lock_guard guard(SettingsStore::lock());
  global().hook = std::move(hook);
}

void overrideDatabaseUser(std::string user, std::string password) {
  std::lock_guard guard(SettingsStore::lock());
  global().userOverride.emplace(std::move(user), std::move(password));
}

void updateSettings(const std::function<void(ConnectionSettings&)>& change) {
  std::lock_guard guard(SettingsStore::lock());
  change(global().settings);
}

}  // namespace zb
