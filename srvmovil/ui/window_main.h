#pragma once
// The program's window path: the control panel and its connection window.

#include <filesystem>
#include <optional>

#include "srvmovil/rest/admin_server.h"
#include "srvmovil/ui/config_bd_window.h"

namespace zb::ui {

// Whether a window system is there to show the panel (an X11 or Wayland display, or a
// platform chosen explicitly through QT_QPA_PLATFORM).
bool displayAvailable();

// What "Guardar" installs after a good test: the server's own tables.
TfrmConfigBD::CargarMetadatos cargarMetadatosDelPrograma();

// Creates the application, the panel and the hidden connection window with the activity
// log at `logFile` and the admin listener at `admin` (none when empty), and runs the event
// loop until the panel closes; returns the program's exit code.
int runWindow(const char* program, const std::filesystem::path& logFile,
              const std::optional<rest::AdminEndpoint>& admin);

}  // namespace zb::ui
