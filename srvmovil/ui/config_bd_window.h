#pragma once
// TfrmConfigBD, "Conexion a base de datos": edits the connection keys of config.xml, saves
// them, tests them and, when the test passes, installs the server's own tables.

#include <QDialog>
#include <functional>

#include "common/config_bd.h"

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace zb::ui {

class TfrmConfigBD : public QDialog {
  Q_OBJECT
 public:
  // Installs the server schema on the connection the test left open (true: present or
  // installed). Its result is not shown.
  using CargarMetadatos = std::function<bool(ConfigBD&)>;

  explicit TfrmConfigBD(QWidget* parent = nullptr, CargarMetadatos cargarMetadatos = {});

  // The test behind the start of the service and "Guardar", on the window's own connection.
  ConfigBD& config() { return config_; }

  void FormShow();
  void btnGuardarClick();

  QLineEdit* edCarpetaDatos;
  QLineEdit* edEmpresa;
  QLineEdit* edUsuario;
  QLineEdit* edPass;
  QButtonGroup* rg_TipoConexion;
  QRadioButton* rbRemota;
  QRadioButton* rbLocal;
  QComboBox* cbProtocolo;
  QLineEdit* edServidor;
  QPushButton* btnGuardar;
  QLineEdit* edDDNS;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  ConfigBD config_;
  CargarMetadatos CargarMetadatosServidor_;
};

}  // namespace zb::ui
