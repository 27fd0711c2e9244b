// config show, config set and config test.

#include <sysexits.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <pugixml.hpp>
#include <system_error>

#include "common/config_bd.h"
#include "common/connection_settings.h"
#include "common/files.h"
#include "common/terminal.h"
#include "common/text.h"
#include "srvmovil/commands/commands.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/rest/rest_service.h"

namespace zb::cli {

namespace {

// Shown in place of any secret's value by `config show` and by the echo of `config set`, so a
// password never reaches the terminal.
constexpr const char* kMask = "********";

// These three password keys are masked on output, and only they let `config set` take the value
// "-" to read it from the terminal.
bool isSecret(std::string_view key) {
  return key == "Pass" || key == "PassREST" || key == "PassSYSDBA";
}

// A key `config show` and `config set` know: the connection keys and the listener's limits.
struct KnownKey {
  std::string section;
  std::string name;
  std::string defaultValue;
  // Set only for listener keys. `valueProblem` then hands the check to the listener's own rule,
  // and the connection-key rules below it are not applied.
  const rest::ListenerKey* listener = nullptr;
};

// Builds the list in display order: the database and server connection keys under seccionConexion,
// then the listener keys. `config show` prints a section header wherever consecutive entries
// change section, so the keys of one section must stay together here.
std::vector<KnownKey> knownKeys() {
  std::vector<KnownKey> keys;
  for (auto table : {databaseKeys(), serverKeys()})
    for (const ConnectionKey& k : table) keys.push_back({seccionConexion, k.name, k.defaultValue});
  // A default-constructed ServerOptions supplies the listener defaults, so the default shown is
  // the one the server itself starts with.
  const rest::ServerOptions defaults;
  for (const rest::ListenerKey& k : rest::listenerKeys) {
    const std::string name = k.name;
    // LimiteCuerpoMB is shown in mebibytes: a right shift by 20 divides by 1048576, so an
    // 8388608-byte limit shows as 8. Every other listener key gets the call deadline in whole
    // seconds, truncated by duration_cast.
    const std::string value =
        name == "LimiteCuerpoMB"
            ? std::to_string(defaults.bodyLimit >> 20)
            : std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(defaults.callDeadline).count());
    keys.push_back({rest::seccionListener, name, value, &k});
  }
  return keys;
}

// Besides parsing, the first character must be a digit, so a leading sign or blank is refused
// whatever parseInteger accepts. "0" and "65536" fail the range.
bool isPort(std::string_view text) {
  const std::optional<int> n = parseInteger(text);
  return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) && n && *n >= 1 &&
         *n <= 65535;
}

// Why `value` is refused for `key`; empty when it is accepted.
std::string valueProblem(const KnownKey& key, const std::string& value) {
  // Applies to every key, listener keys included. Each byte is compared as unsigned char, so UTF-8
  // bytes above 0x7f pass and a value such as "Recepción" is accepted.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return key.name + " may not hold control characters";
  if (key.listener) return rest::listenerValueProblem(*key.listener, value);
  const std::string& k = key.name;
  if (k == "Tipo" && value != "0" && value != "1")
    return "Tipo is 0 (remote, through Servidor) or 1 (this machine), not '" + value + "'";
  if (k == "Protocolo" && value != "0" && value != "1" && value != "2")
    return "Protocolo is 0 (TCP/IP), 1 (NetBEUI) or 2 (SPX), not '" + value + "'";
  if (k == "PuertoREST" && !isPort(value))
    return "PuertoREST is a port, a whole number from 1 to 65535, not '" + value + "'";
  // Only these five keys must be non-empty. DDNS may be empty, and an empty DDNS is what makes
  // `qr` produce the local code alone.
  if ((k == "Carpeta" || k == "BaseDatos" || k == "Usuario" || k == "Servidor" ||
       k == "UsuarioREST") &&
      value.empty())
    return k + " may not be empty";
  if (k == "UsuarioREST" && value.find(':') != std::string::npos)
    return "UsuarioREST may not hold ':' (HTTP Basic credentials end the user there)";
  if (k == "DDNS" && value.find_first_of(" @") != std::string::npos)
    return "DDNS is a host name, without blanks or '@' (the QR code separates with '@'), not '" +
           value + "'";
  return {};
}

}  // namespace

// Absolute, so messages name the file in full even after main has changed the working directory
// for --dir.
std::string settingsFileName() {
  return std::filesystem::absolute(settingsStore().file()).string();
}

// Checks existence, then read access, then that the file is XML with a root element. The first
// failure fills message and picks the status: a missing file gives EX_NOINPUT, another stat error
// EX_CONFIG, no read access EX_NOPERM, and a parse error EX_CONFIG with the parser's description
// and byte offset. 0 means the file is usable.
int settingsFileProblem(std::string& message) {
  const std::string file = settingsFileName();
  if (const FileStamp stamp = FileStamp::of(file); !stamp.exists) {
    message = file + ": " + std::strerror(stamp.error);
    return stamp.error == ENOENT ? EX_NOINPUT : EX_CONFIG;
  }
  if (const std::error_code denied = accessProblem(file, FileAccess::read)) {
    message = file + ": " + std::strerror(denied.value());
    return EX_NOPERM;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_file(file.c_str());
  if (!r || !doc.document_element()) {
    message = file + ": " + (r ? "no root element" : r.description()) +
              (r ? "" : " at offset " + std::to_string(r.offset));
    return EX_CONFIG;
  }
  return 0;
}

// The file check comes first, so defaults are never printed as if they were the settings of a file
// that is absent or broken.
int configShow() {
  std::string problem;
  if (const int status = settingsFileProblem(problem)) {
    std::cerr << "srvmovil: " << problem << "\n";
    return status;
  }
  std::cout << "# " << settingsFileName() << "\n";
  std::string section;
  for (const KnownKey& k : knownKeys()) {
    if (k.section != section) {
      section = k.section;
      std::cout << "# section " << section << "\n";
    }
    // readIfPresent leaves the file as it is: showing adds no keys.
    const std::optional<std::string> value = settingsStore().readIfPresent(k.section, k.name);
    std::string shown = value ? *value : k.defaultValue;
    if (isSecret(k.name)) shown = kMask;
    const std::string text = k.name + "=" + shown;
    std::cout << text;
    // The note starts at column 40, and a line of 40 characters or more gets a single blank. For
    // example "Servidor=localhost" (18 characters) gets 22 blanks. The comparison uses the stored
    // value, not the mask, so a secret equal to its default is still marked as default.
    if (!value || *value == k.defaultValue)
      std::cout << std::string(text.size() < 40 ? 40 - text.size() : 1, ' ') << "# default"
                << (value ? "" : ", not in the file");
    std::cout << "\n";
  }
  return 0;
}

int configSet(const std::vector<std::string>& assignments) {
  const std::vector<KnownKey> keys = knownKeys();
  std::vector<SettingsStore::Setting> settings;
  for (const std::string& a : assignments) {
    const std::size_t eq = a.find('=');
    // eq == 0 refuses "=x". "Key=" with an empty value passes this check and is judged by
    // valueProblem.
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "srvmovil: config set: '" << a << "' is not KEY=VALUE; nothing was changed\n";
      return EX_USAGE;
    }
    const std::string name = a.substr(0, eq);
    // Keys are matched by name alone, across both sections. The first known key with that name
    // decides the section the value is written to.
    const auto key =
        std::find_if(keys.begin(), keys.end(), [&](const KnownKey& k) { return k.name == name; });
    if (key == keys.end()) {
      std::cerr << "srvmovil: config set: '" << name << "' is not a key of " << settingsFileName()
                << " (see srvmovil config show); nothing was changed\n";
      return EX_USAGE;
    }
    std::string value = a.substr(eq + 1);
    // With "-" the secret is read from the terminal, so it need not appear on the command line.
    // Any other key keeps "-" as its literal value.
    if (value == "-" && isSecret(name)) {
      try {
        value = readSecret(name + ": ");
      } catch (const std::exception& e) {
        std::cerr << "srvmovil: config set: " << name << ": " << e.what()
                  << "; nothing was changed\n";
        return EX_DATAERR;
      }
    }
    if (const std::string problem = valueProblem(*key, value); !problem.empty()) {
      std::cerr << "srvmovil: config set: " << problem << "; nothing was changed in "
                << settingsFileName() << "\n";
      return EX_DATAERR;
    }
    settings.push_back({key->section, name, value});
  }

  // A missing file is allowed, and the write creates it. An existing file must first pass the same
  // checks as `config show` and be writable.
  const std::string file = settingsFileName();
  std::error_code ec;
  const std::filesystem::file_status found = std::filesystem::status(file, ec);
  if (!ec) {
    std::string problem;
    if (const int status = settingsFileProblem(problem)) {
      std::cerr << "srvmovil: " << problem << "; nothing was changed\n";
      return status;
    }
    // A file its owner may not write was made read-only on purpose; root is no exception.
    if ((found.permissions() & std::filesystem::perms::owner_write) ==
            std::filesystem::perms::none ||
        accessProblem(file, FileAccess::write)) {
      std::cerr << "srvmovil: " << file << ": the file is read-only; nothing was changed\n";
      return EX_NOPERM;
    }
  } else if (ec != std::errc::no_such_file_or_directory) {
    std::cerr << "srvmovil: " << file << ": " << std::strerror(ec.value()) << "\n";
    return EX_NOINPUT;
  }
  try {
    settingsStore().write(settings);
  } catch (const std::exception& e) {
    std::cerr << "srvmovil: " << e.what() << "; nothing was changed\n";
    return EX_IOERR;
  }
  for (const SettingsStore::Setting& s : settings)
    std::cout << s.key << "=" << (isSecret(s.key) ? kMask : s.value) << "\n";
  // This runs after the write and is only a warning: the value is stored as given.
  for (const SettingsStore::Setting& s : settings)
    if (s.key == "Carpeta" && !s.value.ends_with('/') && !s.value.ends_with('\\'))
      std::cerr << "srvmovil: note: Carpeta does not end with '/': the database's name is "
                   "appended to it as it is\n";
  return 0;
}

// Stops at the first failing stage, each with its own status: settings give EX_CONFIG, connection
// and ERP version give EX_UNAVAILABLE, server tables give EX_CANTCREAT. Each stage prints one
// "stage: ok" or "stage: failed" line.
int configTest() {
  std::string problem;
  if (const int status = settingsFileProblem(problem)) {
    std::cerr << "srvmovil: " << problem << "\n";
    return status;
  }
  try {
    // Only the exception matters here; the options it returns are discarded.
    rest::listenerOptionsFromSettings();
  } catch (const std::exception& e) {
    std::cout << "settings: failed: " << e.what() << "\n";
    return EX_CONFIG;
  }
  ConnectionSettings settings;
  try {
    settings = LeerConexion();
  } catch (const std::exception& e) {
    std::cout << "settings: failed: " << e.what() << "\n";
    return EX_CONFIG;
  }
  // A value that reached the file without `config set` never went through valueProblem, so the
  // port is checked again with the same isPort rule.
  if (!isPort(settings.PuertoREST)) {
    std::cout << "settings: failed: PuertoREST is not a port from 1 to 65535: '"
              << settings.PuertoREST << "'\n";
    return EX_CONFIG;
  }
  std::cout << "settings: ok: " << settingsFileName() << ", REST port " << settings.PuertoREST
            << "\n";

  ConfigBD config;
  // The server is named only for Tipo "0", the remote case in valueProblem's message.
  const std::string where = settings.databasePath() +
                            (settings.Tipo == "0" ? " on " + settings.Servidor : "") + " as " +
                            settings.Usuario;
  if (!config.ProbarConexion()) {
    std::cout << "connection: failed: " << where << ": " << config.motivoFallo() << "\n";
    return EX_UNAVAILABLE;
  }
  std::cout << "connection: ok: " << where << "\n";
  try {
    if (!config.ValidarVersion()) {
      std::cout << "ERP version: failed: not from " << ConfigBD::versionMinima << " to "
                << ConfigBD::versionMaxima << " (Version de BD no compatible)\n";
      return EX_UNAVAILABLE;
    }
  } catch (const std::exception& e) {
    std::cout << "ERP version: failed: " << e.what() << "\n";
    return EX_UNAVAILABLE;
  }
  std::cout << "ERP version: ok\n";
  // A test can change the database: tables that are missing are created here. The connection is
  // closed before the result is reported.
  const ServerTablesResult r = installServerTables(config);
  config.close();
  switch (r.state) {
    case ServerTablesResult::State::present:
      std::cout << "server tables: ok: present\n";
      break;
    case ServerTablesResult::State::created:
      std::cout << "server tables: ok: created\n";
      break;
    case ServerTablesResult::State::failed:
      std::cout << "server tables: failed: " << r.reason << "\n";
      return EX_CANTCREAT;
  }
  std::cout << "The service can start.\n";
  return 0;
}

}  // namespace zb::cli
