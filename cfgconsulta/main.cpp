// cfgconsulta: the price checker's configuration program. It reads the database keys of
// "config.xml" in its working folder and needs a display.

#include <QApplication>

#include "cfgconsulta/configuracion_window.h"
#include "common/connection_settings.h"
#include "common/db/firebird.h"

int main(int argc, char** argv) {
  int rc = 0;
  // This program keeps no activity log, so the notice of a database opened in this process
  // (no local server answered) is not written.
  zb::setLocalFallbackNoticePending(false);
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName("cfgconsulta");
    zb::cfg::TfrmConfiguracion ventana;
    ventana.show();
    rc = app.exec();
  }
  zb::db::shutdownClient();
  return rc;
}
