#pragma once
// TfrmConfiguracion, "Configuración": the price checker's store-wide settings and its
// promotions, on one connection and one open transaction for the whole run.

#include <QMainWindow>
#include <QPixmap>
#include <functional>
#include <memory>
#include <vector>

#include "cfgconsulta/configurator.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTabWidget;
class QVideoWidget;

namespace zb::cfg {

class TfrmPromo;

class TfrmConfiguracion : public QMainWindow {
  Q_OBJECT
 public:
  explicit TfrmConfiguracion(QWidget* parent = nullptr);
  ~TfrmConfiguracion() override;

  // The start-up: settings file, connection, schema, lists and settings rows. On failure
  // the operator is told and the program ends. Runs once, when the window is first shown.
  bool FormShow();
  void btnGuardarClick();

  // Promotions tab.
  void abrirPromociones();
  void btnArribaClick();
  void btnAbajoClick();
  void btnEliminarClick();
  void btnAbrirClick();
  void btnNuevoVideoClick();
  void btnNuevaImagenClick();
  void seleccionar(int promoId);
  const std::vector<Promotion>& promociones() const { return promos_; }
  const Promotion* seleccionada() const;

  Configurator* configurator() { return configurator_.get(); }
  // How a failed start ends the program; tests replace it.
  std::function<void()> terminar;

  QTabWidget* pcPaginas;
  QGroupBox* gbMostrar;
  QCheckBox* chkListaPrecios;
  QCheckBox* chkExistencias;
  QCheckBox* chkImagenArticulo;
  QCheckBox* chkImagenEmpresa;
  QCheckBox* chkPromociones;
  QSpinBox* edSegundos;
  QComboBox* cbRolImagen;
  QComboBox* cbPrecioEmpresa;
  QPushButton* btnGuardar;
  QLabel* lblBaseDatos;

  QTableWidget* grdPromos;
  QPushButton* btnArriba;
  QPushButton* btnAbajo;
  QPushButton* btnEliminar;
  QGroupBox* gbVistaPrevia;
  QLabel* imgPromo;
  QVideoWidget* vidPromo;
  QMediaPlayer* mpPromo;
  QPushButton* btnAbrir;
  QPushButton* btnNuevoVideo;
  QPushButton* btnNuevaImagen;
  TfrmPromo* frmPromo;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* paginaConfiguracion();
  QWidget* paginaPromociones();
  void llenarLista(QComboBox* combo, const std::vector<Choice>& choices, int id);
  int idDeLista(QComboBox* combo) const;
  void recargar(int seleccionarId);
  void vistaPrevia();
  void mostrarImagen();
  // The video the operator picks, copied into the videos folder: its name there, "" when none
  // was picked or the copy failed (shown).
  std::string chooseAndCopyVideo();
  // Edits a picture promotion in TfrmPromo and saves it on "Guardar"; a save the database
  // refuses shows its error and opens the dialog again with the edits. False on "Cancelar".
  bool editarYGuardar(Promotion& p);
  // Runs a database action; a failure is shown to the operator.
  template <typename F>
  void accion(F&& f);

  std::unique_ptr<Configurator> configurator_;
  std::vector<Promotion> promos_;
  bool iniciado_ = false;
  bool listaAbierta_ = false;
  QPixmap imagen_;
};

}  // namespace zb::cfg
