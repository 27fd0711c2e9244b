/*
 * Builds the database connection dialog and links it to the connection settings. Each programmatic
 * show loads the stored keys into the fields. "Guardar" writes every field back to the settings
 * store, reloads the settings and tests the connection with config_. Only a passing test runs the
 * metadata callback and closes the dialog. Any exception along either path is shown to the
 * operator in a message box and leaves the dialog open.
 */
#include "srvmovil/ui/config_bd_window.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <stdexcept>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/text.h"
#include "uishared/message_box.h"
#include "uishared/style.h"

namespace zb::ui {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string s(const QString& q) {
  return q.toStdString();
}

// The stored numbers of Tipo and Protocolo; a text that is not one is the operator's to see.
int aEntero(const std::string& text) {
  // Throwing lets FormShow's catch report a malformed Tipo or Protocolo, such as "abc", instead of
  // silently picking item 0.
  const std::optional<int> value = parseInteger(text);
  if (!value) throw std::runtime_error("'" + text + "' is not a valid integer value");
  return *value;
}

}  // namespace

TfrmConfigBD::TfrmConfigBD(QWidget* parent, CargarMetadatos cargarMetadatos)
    : QDialog(parent), CargarMetadatosServidor_(std::move(cargarMetadatos)) {
  setWindowTitle("Conexion a base de datos");
  setModal(true);
  setObjectName("TfrmConfigBD");

  edCarpetaDatos = new QLineEdit(this);
  edEmpresa = new QLineEdit(this);
  edUsuario = new QLineEdit(this);
  edPass = new QLineEdit(this);
  // The mask character ("*") comes from the style sheet, which must be in place before the
  // field takes its echo mode.
  setStyleSheet(zebrikStyleSheet());
  edPass->ensurePolished();
  edPass->setEchoMode(QLineEdit::Password);

  auto* tipo = new QGroupBox("Tipo de conexion", this);
  rbRemota = new QRadioButton("Remota", tipo);
  rbLocal = new QRadioButton("Local", tipo);
  rg_TipoConexion = new QButtonGroup(this);
  // The button ids are the stored Tipo values: 0 for remote, 1 for local.
  rg_TipoConexion->addButton(rbRemota, 0);
  rg_TipoConexion->addButton(rbLocal, 1);
  auto* columnas = new QHBoxLayout(tipo);
  columnas->addWidget(rbRemota);
  columnas->addWidget(rbLocal);

  cbProtocolo = new QComboBox(this);
  // The item index is the stored Protocolo value, so this order must not change.
  cbProtocolo->addItems({"TCP/IP", "NetBeui", "SPX"});
  edServidor = new QLineEdit(this);
  btnGuardar = new QPushButton("Guardar", this);
  // Keeps Guardar from becoming the dialog's default button, so Enter in a field does not save.
  btnGuardar->setAutoDefault(false);
  edDDNS = new QLineEdit(this);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(14, 12, 14, 12);
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(4);
  // Each label is parented to the dialog, which owns and deletes it.
  auto label = [this](const char* text) { return new QLabel(text, this); };
  grid->addWidget(label("Carpeta de datos."), 0, 0, 1, 2);
  grid->addWidget(edCarpetaDatos, 1, 0, 1, 2);
  grid->addWidget(label("Empresa"), 2, 0);
  grid->addWidget(label("Usuario"), 2, 1);
  grid->addWidget(edEmpresa, 3, 0);
  grid->addWidget(edUsuario, 3, 1);
  grid->addWidget(label("Password"), 4, 0);
  grid->addWidget(edPass, 5, 0);
  grid->addWidget(tipo, 4, 1, 2, 1);
  grid->addWidget(label("Protocolo"), 6, 0);
  grid->addWidget(label("IP/Servidor"), 6, 1);
  grid->addWidget(cbProtocolo, 7, 0);
  grid->addWidget(edServidor, 7, 1);
  grid->addWidget(label("DDNS"), 8, 0);
  grid->addWidget(edDDNS, 9, 0);
  grid->addWidget(btnGuardar, 9, 1);
  auto* nota = label("* Debe previamente abrir el puerto en su modem.");
  // Row 10 is an empty spacer that separates the note from the fields.
  grid->setRowMinimumHeight(10, 8);
  grid->addWidget(nota, 11, 0, 1, 2);
  for (int c = 0; c < 2; ++c) grid->setColumnMinimumWidth(c, 200);

  QWidget* orden[] = {edCarpetaDatos, edEmpresa,   edUsuario,  edPass,     rbRemota,
                      rbLocal,        cbProtocolo, edServidor, btnGuardar, edDDNS};
  // Each setTabOrder call chains one widget to the next in the array. Tab therefore runs down this
  // list, with Guardar before DDNS.
  for (std::size_t i = 1; i < std::size(orden); ++i) setTabOrder(orden[i - 1], orden[i]);

  connect(btnGuardar, &QPushButton::clicked, this, [this] { btnGuardarClick(); });
  setFixedSize(sizeHint());  // a fixed single border
}

void TfrmConfigBD::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only a show made by the program reloads the fields. A spontaneous show from the window system,
  // such as a restore, keeps whatever the operator has typed.
  if (!event->spontaneous()) FormShow();
}

void TfrmConfigBD::FormShow() {
  try {
    const ConnectionSettings c = LeerConexion();
    edCarpetaDatos->setText(q(c.Carpeta));
    edEmpresa->setText(q(c.BaseDatos));
    edUsuario->setText(q(c.Usuario));
    edPass->setText(q(c.Pass));
    // button() returns null for an id outside the group, for example a stored Tipo of 2 or -1.
    QAbstractButton* tipo = rg_TipoConexion->button(aEntero(c.Tipo));
    if (tipo) {
      tipo->setChecked(true);
    } else if (QAbstractButton* marcado = rg_TipoConexion->checkedButton()) {
      // An index outside the group leaves no item chosen.
      rg_TipoConexion->setExclusive(false);
      marcado->setChecked(false);
      rg_TipoConexion->setExclusive(true);
    }
    const int protocolo = aEntero(c.Protocolo);
    // An out-of-range Protocolo, for example 5, sets index -1 and leaves the combo showing
    // nothing.
    cbProtocolo->setCurrentIndex(protocolo >= 0 && protocolo < cbProtocolo->count() ? protocolo
                                                                                    : -1);
    edServidor->setText(q(c.Servidor));
    edDDNS->setText(q(c.DDNS));
  } catch (const std::exception& e) {
    showMessage(this, QMessageBox::Critical, QString::fromUtf8(e.what()));
  }
}

void TfrmConfigBD::btnGuardarClick() {
  // Read outside the try, so the log lines can name the company on every path.
  const std::string empresa = s(edEmpresa->text());
  try {
    SettingsStore& store = settingsStore();
    // The member pointer selects the key: connectionKey maps each settings field to its name in
    // the connection section.
    auto put = [&](std::string ConnectionSettings::*field, const std::string& value) {
      store.ConfigIni_strW(seccionConexion, connectionKey(field).name, value);
    };
    // The REST port has no field in this dialog; its current value is written back along with the
    // others.
    const std::string puerto = currentSettings().PuertoREST;
    // Saved before they are tested, so a failed test keeps what the operator typed.
    put(&ConnectionSettings::Carpeta, s(edCarpetaDatos->text()));
    put(&ConnectionSettings::BaseDatos, empresa);
    put(&ConnectionSettings::Usuario, s(edUsuario->text()));
    put(&ConnectionSettings::Pass, s(edPass->text()));
    // checkedId() is -1 when neither button is checked. It is stored as "-1", which FormShow later
    // maps to no selection. currentIndex() below behaves the same way.
    put(&ConnectionSettings::Tipo, std::to_string(rg_TipoConexion->checkedId()));
    put(&ConnectionSettings::Protocolo, std::to_string(cbProtocolo->currentIndex()));
    put(&ConnectionSettings::Servidor, s(edServidor->text()));
    put(&ConnectionSettings::DDNS, s(edDDNS->text()));
    put(&ConnectionSettings::PuertoREST, puerto);
    log("Cambios en la Conexion BD," + empresa);

    // The reload runs after all the writes, so the test below uses the values just stored.
    LeerConexion();
    if (config_.ProbarConexion()) {
      showMessage(this, QMessageBox::Information, "Conexion guardada");
      log("GUARDO Cambios en la Conexion BD," + empresa);
      // Its outcome is not the operator's concern here: the handhelds' validators report it.
      if (CargarMetadatosServidor_) {
        // A throwing loader is swallowed so that a passing test still closes the dialog.
        try {
          CargarMetadatosServidor_(config_);
        } catch (const std::exception&) {
        }
      }
      // The dialog ends as Accepted only after a passing test. A failed test keeps it open, with
      // the keys already saved.
      accept();
    } else {
      showMessage(this, QMessageBox::Critical, QString::fromUtf8("Existe un error en la conexión"));
      log("ERROR Cambios en la Conexion BD," + empresa);
    }
  } catch (const std::exception& e) {
    // Errors from the store, the reload or the test land here; the dialog stays open.
    showMessage(this, QMessageBox::Critical, QString::fromUtf8(e.what()));
  }
}

}  // namespace zb::ui
