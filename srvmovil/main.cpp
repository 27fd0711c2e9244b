// srvmovil: the application server. On a machine without a display it runs as a service
// ("--headless"): it starts the REST interface as the control panel's "Iniciar" does and
// serves until SIGTERM or SIGINT; SIGHUP opens the log file anew. "--log PATH" puts the
// activity log at PATH instead of beside the program.

#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/rest/rest_service.h"
#ifdef ZB_WITH_UI
#include "srvmovil/ui/window_main.h"
#endif

namespace {

std::filesystem::path programFile(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::absolute(argv0) : self;
}

// The log file: PATH of "--log PATH" (or "--log=PATH"), else beside the program. Empty when
// the option lacks its path.
std::optional<std::filesystem::path> logFileOption(int argc, char** argv) {
  const std::string_view option = "--log";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    std::string_view value;
    if (arg == option && i + 1 < argc)
      value = argv[i + 1];
    else if (arg.starts_with("--log="))
      value = arg.substr(option.size() + 1);
    else if (arg == option)
      return std::nullopt;
    else
      continue;
    if (value.empty()) return std::nullopt;
    return std::filesystem::absolute(value);
  }
  return std::filesystem::path(programFile(argv[0])).replace_extension(".log");
}

int runHeadless() {
  zb::ActivityLog::instance().setMirrorToStderr(true);

  // Every thread the service starts inherits this mask, so the signals reach sigwait only.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  zb::rest::RestService service;
  // No window offers "Guardar" here, so the start installs the server's own tables (a no-op
  // on a database that has them).
  service.setAfterConnectionTest([](zb::ConfigBD& config) { zb::CargarMetadatosServidor(config); });
  try {
    const zb::ConnectionSettings settings = zb::leerClavesConexion();
    const auto addresses = zb::rest::localIPv4Addresses();
    service.start(settings.PuertoREST, addresses.empty() ? "" : addresses.front());
  } catch (const std::exception& e) {
    std::cerr << "srvmovil: the service did not start: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "srvmovil: serving on port " << service.port() << "\n";

  for (;;) {
    int signal = 0;
    sigwait(&handled, &signal);
    if (signal == SIGHUP) {
      // An administrator who moved the log away sees a new file from the next line on.
      zb::ActivityLog::instance().reopen();
      std::cerr << "srvmovil: " << strsignal(signal) << ", the log file is opened anew\n";
      continue;
    }
    std::cerr << "srvmovil: " << strsignal(signal) << ", stopping\n";
    break;
  }
  service.stop();
  zb::ActivityLog::instance().flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Day and month names of the log's time stamps come from the machine's locale.
  std::setlocale(LC_ALL, "");
  const std::optional<std::filesystem::path> logFile = logFileOption(argc, argv);
  if (!logFile) {
    std::cerr << "srvmovil: --log needs the path of the log file (--log PATH).\n";
    return 2;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") {
      zb::ActivityLog::instance().setLogFile(*logFile);
      return runHeadless();
    }
#ifdef ZB_WITH_UI
  if (zb::ui::displayAvailable()) {
    const int status = zb::ui::runWindow(argc, argv, *logFile);
    zb::ActivityLog::instance().flush();
    return status;
  }
  std::cerr << "srvmovil: there is no display to show the control panel. Run \"srvmovil "
               "--headless\" in the folder that holds config.xml to serve the REST interface.\n";
#else
  // The control panel window is built only with the user interface; this build has none.
  std::cerr << "srvmovil: this build has no window. Run \"srvmovil --headless\" in the folder "
               "that holds config.xml to serve the REST interface.\n";
#endif
  return 2;
}
