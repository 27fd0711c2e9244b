#pragma once
// TfrmPromo, "Promoción": edits a picture promotion (description, duration, status and the
// picture). "Guardar" accepts, "Cancelar" and Escape discard.

#include <QDialog>
#include <QPixmap>

#include "cfgconsulta/configurator.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zb::cfg {

class TfrmPromo : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmPromo(QWidget* parent = nullptr);

  // Shows the promotion modally; on "Guardar" the fields are written back into it.
  bool editar(Promotion& promotion);
  // Loads the picture file into the dialog (the picture button, after its dialog).
  bool cargarImagen(const QString& path);

  QLineEdit* edDescripcion;
  QLineEdit* edDuracion;
  QComboBox* cbEstatus;
  QPushButton* btnPromo;
  QLabel* imgPromo;
  QPushButton* btnCancelar;
  QPushButton* btnGuardar;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void mostrarImagen();

  std::string imagen_;  // bytes of the picture file
  QPixmap pixmap_;
};

}  // namespace zb::cfg
