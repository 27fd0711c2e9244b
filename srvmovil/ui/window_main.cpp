/*
 * Runs the program as a window: it checks for a display, supplies the metadata loader for the
 * connection window, and starts the panel with its log, admin endpoint and connection window
 * before the event loop.
 */
#include "srvmovil/ui/window_main.h"

#include <QApplication>
#include <cstdlib>

#include "common/activity_log.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/rest/admin_server.h"
#include "srvmovil/ui/config_bd_window.h"
#include "srvmovil/ui/servidor_apps.h"

namespace zb::ui {

namespace {
// An unset variable and one set to empty text both count as absent.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

bool displayAvailable() {
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

TfrmConfigBD::CargarMetadatos cargarMetadatosDelPrograma() {
  return [](ConfigBD& config) { return CargarMetadatosServidor(config); };
}

int runWindow(const char* program, const std::filesystem::path& logFile,
              const std::optional<rest::AdminEndpoint>& admin) {
  ActivityLog::instance().setLogFile(logFile);
  // The command line is the program's own: Qt sees the program's name only.
  int argc = 1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName("srvmovil");

  TfrmServidorApps panel;
  panel.servicio().setAdminEndpoint(admin);
  // Declared after the panel, so it is destroyed first and leaves the panel's child list; in the
  // other order the panel would delete a stack object.
  TfrmConfigBD configBD(&panel, cargarMetadatosDelPrograma());
  panel.setConfigBD(&configBD);
  panel.show();
  return app.exec();
}

}  // namespace zb::ui
