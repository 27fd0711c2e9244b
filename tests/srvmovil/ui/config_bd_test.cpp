/*
 * Exercises the database-connection dialog TfrmConfigBD against the ERP fixture's database and
 * settings file. The fixture records each activity-log line, reduced to its message, and each call
 * of the dialog's install callback. Message boxes reach avisos_ through UiTest. Each test fills or
 * edits the fields, clicks Guardar, then checks the messages, log lines, install calls, window
 * state and the values read back from the file. A good connection logs three lines, runs the
 * install callback once on the open connection and accepts the dialog. A failed one shows a
 * critical message, logs an error line and leaves the window open, with the entered values still
 * written to the file.
 */
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "common/db/script.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/ui/config_bd_window.h"
#include "srvmovil/ui/window_main.h"
#include "tests/srvmovil/ui/ui_fixture.h"

namespace zb::ui {
namespace {

using test::Aviso;

// Holds the dialog in an optional so it is built after the base SetUp and destroyed at a chosen
// point in TearDown.
class ConfigWindow : public test::UiTest {
 protected:
  // The log subscriber goes in before the dialog is built, and messageOf strips each line so tests
  // compare messages only. The install callback notes whether the connection it receives is open
  // and always returns true, so every save that connects counts as installed.
  void SetUp() override {
    UiTest::SetUp();
    ActivityLog::instance().setSubscriber(
        [this](const std::string& l) { lineas_.push_back(test::messageOf(l)); });
    ventana_.emplace(nullptr, [this](ConfigBD& config) {
      instalaciones_.push_back(config.fdConexion().isOpen());
      return true;
    });
  }
  // The dialog is reset before the base TearDown so it goes away while the fixture state it was
  // built on still exists.
  void TearDown() override {
    ventana_.reset();
    UiTest::TearDown();
  }

  std::vector<std::string> lineas_;
  // The success test expects one entry, true, after one save.
  std::vector<bool> instalaciones_;  // whether the test's connection was open at each call
  std::optional<TfrmConfigBD> ventana_;
};

// Tipo "0" checks button id 0, the Remota button, and Protocolo "2" selects the third combo entry,
// shown as "SPX". The seven-letter password "secreta" echoes as seven asterisks.
TEST_F(ConfigWindow, ShowsTheSettingsInTheirFieldsInTabOrder) {
  configure({{"Tipo", "0"},
             {"Protocolo", "2"},
             {"Servidor", "srv-datos"},
             {"DDNS", "tienda.example.net"},
             {"Pass", "secreta"}});
  ventana_->show();
  TfrmConfigBD& v = *ventana_;
  EXPECT_EQ(v.windowTitle(), "Conexion a base de datos");
  // The folder field shows the database file's parent with a trailing slash, and the company field
  // shows the file name without its extension.
  EXPECT_EQ(v.edCarpetaDatos->text().toStdString(), db_->path().parent_path().string() + "/");
  EXPECT_EQ(v.edEmpresa->text().toStdString(), db_->path().stem().string());
  EXPECT_EQ(v.edUsuario->text(), "SYSDBA");
  EXPECT_EQ(v.edPass->text(), "secreta");
  EXPECT_EQ(v.edPass->echoMode(), QLineEdit::Password);
  EXPECT_EQ(v.edPass->displayText(), "*******");
  EXPECT_EQ(v.rg_TipoConexion->checkedId(), 0);
  EXPECT_EQ(v.rbRemota->text(), "Remota");
  EXPECT_EQ(v.cbProtocolo->currentText(), "SPX");
  EXPECT_EQ(v.edServidor->text(), "srv-datos");
  EXPECT_EQ(v.edDDNS->text(), "tienda.example.net");

  // Walks the focus chain once around from the first field, keeping only widgets that take Tab
  // focus. The expected order places btnGuardar before edDDNS.
  std::vector<QWidget*> orden;
  QWidget* w = v.edCarpetaDatos;
  do {
    if (w->focusPolicy() & Qt::TabFocus) orden.push_back(w);
    w = w->nextInFocusChain();
  } while (w != v.edCarpetaDatos);
  EXPECT_EQ(orden, (std::vector<QWidget*>{v.edCarpetaDatos, v.edEmpresa, v.edUsuario, v.edPass,
                                          v.rbRemota, v.rbLocal, v.cbProtocolo, v.edServidor,
                                          v.btnGuardar, v.edDDNS}));
  EXPECT_EQ(avisos_, std::vector<Aviso>{});

  // A stored type that is not a number stops the filling where it stands.
  v.hide();
  // The window is hidden and shown again so the fields are filled anew from the file. With a
  // non-numeric Tipo there is one critical message. edServidor keeps "srv-datos" instead of
  // "otro", so the filling stopped before it reached the server field.
  configure({{"Tipo", "x"}, {"Servidor", "otro"}});
  v.show();
  ASSERT_EQ(avisos_.size(), 1u);
  EXPECT_EQ(avisos_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(v.edPass->text(), "secreta");
  EXPECT_EQ(v.edServidor->text(), "srv-datos");
}

// PuertoREST is set both in the file and in the settings so that the last check shows a save
// leaves the REST port as it was.
TEST_F(ConfigWindow, GuardarSavesTestsInstallsAndCloses) {
  configure({{"PuertoREST", "8080"}});
  updateSettings([](ConnectionSettings& s) { s.PuertoREST = "8080"; });
  ventana_->show();
  const std::string empresa = db_->path().stem().string();
  ventana_->edDDNS->setText("tienda.example.net");
  ventana_->btnGuardar->click();
  // A save that connects gives exactly one information box, and the three log lines carry the
  // company name and the database path.
  EXPECT_EQ(avisos_, (std::vector<Aviso>{{QMessageBox::Information, "Conexion guardada"}}));
  EXPECT_EQ(lineas_, (std::vector<std::string>{"Cambios en la Conexion BD," + empresa,
                                               "ConexionBD\t" + db_->path().string(),
                                               "GUARDO Cambios en la Conexion BD," + empresa}));
  // One install call, made while the tested connection was open.
  EXPECT_EQ(instalaciones_, std::vector<bool>{true});
  EXPECT_FALSE(ventana_->isVisible());
  EXPECT_EQ(ventana_->result(), QDialog::Accepted);
  EXPECT_EQ(enArchivo("DDNS"), "tienda.example.net");
  // The defaults save Tipo "1", the button that is not Remota, and Protocolo "0".
  EXPECT_EQ(enArchivo("Tipo"), "1");
  EXPECT_EQ(enArchivo("Protocolo"), "0");
  EXPECT_EQ(enArchivo("PuertoREST"), "8080");
}

// The program's window installs the server's own tables on the connection it tested (the
// scripts use the ERP's generators).
TEST_F(ConfigWindow, GuardarInstallsTheServerTablesOfTheProgram) {
  const zb::test::TempDatabase& erp = *db_;
  // With the program's metadata loader as the install callback, the log gets a fourth line. The
  // check then opens its own attachment and looks for every table in tablasServidor.
  TfrmConfigBD v(nullptr, cargarMetadatosDelPrograma());
  v.show();
  v.btnGuardar->click();
  const std::string empresa = erp.path().stem().string();
  EXPECT_EQ(lineas_, (std::vector<std::string>{"Cambios en la Conexion BD," + empresa,
                                               "ConexionBD\t" + erp.path().string(),
                                               "GUARDO Cambios en la Conexion BD," + empresa,
                                               "Se cargo Metadatos del servidor."}));
  v.config().close();
  db::Attachment att = erp.open();
  db::Transaction tr = att.begin();
  for (std::string_view tabla : tablasServidor)
    EXPECT_TRUE(db::tablePresent(att, tr, tabla)) << tabla;
}

// The ERP's own user is tested under the ERP's role, as the server methods connect.
TEST_F(ConfigWindow, GuardarAcceptsTheErpUserUnderItsRole) {
  std::vector<std::string> roles;
  // The callback reads the session's user and role from the open connection and returns
  // ValidarVersion's result, so the save succeeds only if the version check passes under that
  // login.
  TfrmConfigBD v(nullptr, [&](ConfigBD& config) {
    db::Statement s = config.fdConexion().prepare(
        config.fdTrans(), "SELECT CURRENT_USER || '/' || CURRENT_ROLE FROM RDB$DATABASE");
    s.execute(config.fdTrans());
    roles.push_back(valueToText(s.returned().at(0)));
    return config.ValidarVersion();
  });
  v.show();
  v.edUsuario->setText(QString::fromStdString(std::string(devdb::testUser)));
  v.btnGuardar->click();
  EXPECT_EQ(avisos_, (std::vector<Aviso>{{QMessageBox::Information, "Conexion guardada"}}));
  // A single entry, "user/role", shows the test connection ran once under the ERP role.
  EXPECT_EQ(roles, std::vector<std::string>{std::string(devdb::testUser) + "/" +
                                            std::string(devdb::erpRole)});
  // The dialog keeps its connection after saving, so the version check can run on it again.
  EXPECT_TRUE(v.config().ValidarVersion());
  v.config().close();
}

// A failed test keeps what was saved and the window open.
void esperaFallo(TfrmConfigBD& v, const std::vector<Aviso>& avisos,
                 const std::vector<std::string>& lineas, const std::string& empresa,
                 const std::string& ruta) {
  // The middle log line names the database path that was tried, and the dialog stays visible.
  EXPECT_EQ(avisos,
            (std::vector<Aviso>{{QMessageBox::Critical, "Existe un error en la conexión"}}));
  EXPECT_EQ(lineas, (std::vector<std::string>{"Cambios en la Conexion BD," + empresa,
                                              "Error al conectar\t" + ruta,
                                              "ERROR Cambios en la Conexion BD," + empresa}));
  EXPECT_TRUE(v.isVisible());
}

// Company "NO_EXISTE" makes the path NO_EXISTE.fdb in the data folder. Nothing connects, so the
// install callback never runs, but the file still holds the new name.
TEST_F(ConfigWindow, GuardarWithAnUnreachableDatabaseKeepsTheFile) {
  ventana_->show();
  ventana_->edEmpresa->setText("NO_EXISTE");
  ventana_->btnGuardar->click();
  esperaFallo(*ventana_, avisos_, lineas_, "NO_EXISTE",
              db_->path().parent_path().string() + "/NO_EXISTE.fdb");
  EXPECT_EQ(enArchivo("BaseDatos"), "NO_EXISTE");
  EXPECT_TRUE(instalaciones_.empty());
}

// A wrong password is refused only over TCP: the private server of the test script.
TEST_F(ConfigWindow, GuardarWithAWrongPasswordKeepsTheFile) {
  // Without the private TCP server the test is skipped.
  const auto server = zb::test::tcpServer();
  if (!server) GTEST_SKIP() << "no private Firebird server (run through scripts/test)";
  ventana_->show();
  TfrmConfigBD& v = *ventana_;
  v.rbRemota->setChecked(true);
  v.edServidor->setText(QString::fromStdString(server->server()));
  v.edPass->setText(QString::fromStdString(server->password));
  // The first save, with the server's real password, has to succeed. On failure the last log line
  // explains why.
  v.btnGuardar->click();
  ASSERT_EQ(avisos_, (std::vector<Aviso>{{QMessageBox::Information, "Conexion guardada"}}))
      << (lineas_.empty() ? "" : lineas_.back());

  // Recorded state is cleared, and the window is shown again because the successful save closed
  // it.
  avisos_.clear();
  lineas_.clear();
  v.show();
  v.edPass->setText("equivocada");
  v.btnGuardar->click();
  esperaFallo(v, avisos_, lineas_, db_->path().stem().string(), db_->path().string());
  // The wrong password is saved all the same. Tipo "0" is the Remota choice, and only the first
  // save reached the install callback.
  EXPECT_EQ(enArchivo("Pass"), "equivocada");
  EXPECT_EQ(enArchivo("Tipo"), "0");
  EXPECT_EQ(instalaciones_.size(), 1u);
}

}  // namespace
}  // namespace zb::ui
