// schema install: every group a handheld's first call would install, ahead of time.

#include <sysexits.h>

#include <iostream>
#include <mutex>

#include "common/activity_log.h"
#include "common/config_bd.h"
#include "common/connection_settings.h"
#include "common/terminal.h"
#include "srvmovil/commands/commands.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/metodos/metodos_zb.h"

namespace zb::cli {

namespace {

// The lines a validator logs, to show the database's reason of a failure.
class LineCapture {
 public:
  // Captures every line the activity log passes to its subscriber while this object lives. The
  // lock is taken because lines may arrive on whichever thread logs them.
  LineCapture() {
    ActivityLog::instance().setSubscriber([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Clears the subscriber with an empty function, so the log never calls into a destroyed object.
  ~LineCapture() { ActivityLog::instance().setSubscriber({}); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // What the last line says after the method's name ("Mensaje: " of an error line).
  std::string lastMessage() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return {};
    const std::string& line = lines_.back();
    if (const std::size_t m = line.find("Mensaje: "); m != std::string::npos)
      return line.substr(m + 9);
    const std::size_t tab = line.rfind('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Family {
  const char* name;
  std::int32_t (TMetodosZB::*validator)();
};

// The families are validated in this order. A family that fails does not stop the ones after it.
constexpr Family kFamilies[] = {
    {"inventory", &TMetodosZB::IN_ValidarMetadatos},
    {"receiving", &TMetodosZB::RM_ValidaMetadatos},
    {"verification", &TMetodosZB::VDValidarMetadatos},
    {"price checker", &TMetodosZB::ConsultadorPreciosMETADATOS},
};

}  // namespace

// Checks the settings file, applies an optional --user, tests the connection and installs the
// server tables. It then runs each family's validator and reports it.
int schemaInstall(const std::optional<std::string>& user) {
  std::string problem;
  if (const int status = settingsFileProblem(problem)) {
    std::cerr << "srvmovil: " << problem << "\n";
    return status;
  }
  // The password of --user is read from the terminal. If reading fails, the configured user stays
  // and the command ends with EX_USAGE.
  if (user) {
    try {
      overrideDatabaseUser(*user, readSecret("Password of " + *user + ": "));
    } catch (const std::exception& e) {
      std::cerr << "srvmovil: --user " << *user << ": its password: " << e.what() << "\n";
      return EX_USAGE;
    }
  }

  ConfigBD config;
  const ConnectionSettings settings = leerClavesConexion();
  if (!config.ProbarConexion()) {
    std::cout << "connection: failed: " << settings.databasePath() << " as " << settings.Usuario
              << ": " << config.motivoFallo() << "\n";
    return EX_UNAVAILABLE;
  }
  std::cout << "connection: ok: " << settings.databasePath() << " as " << settings.Usuario << "\n";
  bool failed = false;
  const ServerTablesResult server = installServerTables(config);
  // The command's own connection is closed before the validators run.
  config.close();
  switch (server.state) {
    case ServerTablesResult::State::present:
      std::cout << "server tables: already there\n";
      break;
    case ServerTablesResult::State::created:
      std::cout << "server tables: created\n";
      break;
    // A failure here is remembered, but the families are still attempted.
    case ServerTablesResult::State::failed:
      std::cout << "server tables: failed: " << server.reason << "\n";
      failed = true;
  }

  // Declared before metodos, so the capture outlives it and also sees any lines logged while
  // metodos is destroyed.
  LineCapture capture;
  TMetodosZB metodos;
  for (const Family& f : kFamilies) {
    const std::int32_t code = (metodos.*f.validator)();
    metodos.endCall();
    std::cout << f.name << ": ";
    switch (code) {
      case schemaCode::kPresent:
        std::cout << "already there\n";
        break;
      case schemaCode::kInstalled:
        std::cout << "created\n";
        break;
      // A missing precondition is reported with the database's reason but does not count as a
      // failure.
      case schemaCode::kPreconditionMissing:
        std::cout << "skipped: " << capture.lastMessage() << "\n";
        break;
      default:
        std::cout << "failed: " << capture.lastMessage() << "\n";
        failed = true;
    }
  }
  // EX_CANTCREAT when the server tables or any family failed; skipped families still give 0.
  return failed ? EX_CANTCREAT : 0;
}

}  // namespace zb::cli
