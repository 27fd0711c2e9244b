// srvmovil: the application server. On a machine without a display it runs as a service
// ("--headless"): it starts the REST interface as the control panel's "Iniciar" does and
// serves until SIGTERM or SIGINT. "--admin ADDRESS:PORT" adds the listener of /live, /ready
// and /metrics.

#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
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

int runHeadless(const char* argv0, const std::optional<zb::rest::AdminEndpoint>& admin) {
  zb::ActivityLog::instance().setProgramPath(programFile(argv0));
  zb::ActivityLog::instance().setMirrorToStderr(true);

  // Every thread the service starts inherits this mask, so the signals reach sigwait only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  zb::rest::RestService service;
  service.setAdminEndpoint(admin);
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
  if (admin) std::cerr << "srvmovil: admin listener on " << zb::rest::toString(*admin) << "\n";

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::cerr << "srvmovil: " << strsignal(signal) << ", stopping\n";
  service.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Day and month names of the log's time stamps come from the machine's locale.
  std::setlocale(LC_ALL, "");
  std::optional<zb::rest::AdminEndpoint> admin;
  try {
    admin = zb::rest::adminEndpointOption(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "srvmovil: " << e.what() << "\n";
    return 2;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") return runHeadless(argv[0], admin);
#ifdef ZB_WITH_UI
  if (zb::ui::displayAvailable()) return zb::ui::runWindow(argc, argv, programFile(argv[0]));
  std::cerr << "srvmovil: there is no display to show the control panel. Run \"srvmovil "
               "--headless\" in the folder that holds config.xml to serve the REST interface.\n";
#else
  // The control panel window is built only with the user interface; this build has none.
  std::cerr << "srvmovil: this build has no window. Run \"srvmovil --headless\" in the folder "
               "that holds config.xml to serve the REST interface.\n";
#endif
  return 2;
}
