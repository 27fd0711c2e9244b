/*
 * Builds the promotion dialog and moves a Promotion's fields into its widgets and back. `editar`
 * fills the widgets, runs the dialog modally and writes the fields back only when the dialog is
 * accepted. The picture is kept twice: as the file's raw bytes in `imagen_`, which is what gets
 * stored, and as a decoded `pixmap_` for display. `cargarImagen` replaces both only when the file
 * decodes, and `mostrarImagen` scales `pixmap_` to the label after each fill, load and resize.
 */
#include "cfgconsulta/promo_window.h"

#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "cfgconsulta/file_chooser.h"
#include "common/text.h"
#include "uishared/style.h"

namespace zb::cfg {

namespace {
// The status list shows words and stores letters, in this order.
constexpr const char* estatusLetras[] = {"A", "S"};
}  // namespace

TfrmPromo::TfrmPromo(QWidget* parent) : QDialog(parent) {
  setObjectName("TfrmPromo");
  setWindowTitle(QString::fromUtf8("Promoción"));
  setStyleSheet(ui::zebrikStyleSheet());

  edDescripcion = new QLineEdit;
  edDescripcion->setMaxLength(50);
  edDuracion = new QLineEdit;
  // Accepts 0 to 99999; the field may also be left empty.
  edDuracion->setValidator(new QIntValidator(0, 99999, edDuracion));
  cbEstatus = new QComboBox;
  cbEstatus->addItems({"Activo", "Suspendido"});
  btnPromo = new QPushButton("...");
  imgPromo = new QLabel;
  imgPromo->setObjectName("imgPromo");
  imgPromo->setAlignment(Qt::AlignCenter);
  imgPromo->setFixedSize(320, 200);
  btnCancelar = new QPushButton("Cancelar");
  btnGuardar = new QPushButton("Guardar");
  btnGuardar->setDefault(true);

  auto* form = new QFormLayout;
  form->addRow(QString::fromUtf8("Descripción"), edDescripcion);
  form->addRow(QString::fromUtf8("Duración"), edDuracion);
  form->addRow("Estatus", cbEstatus);
  auto* promo = new QHBoxLayout;
  promo->addWidget(btnPromo);
  promo->addStretch();
  form->addRow("Promo", promo);
  auto* botones = new QHBoxLayout;
  botones->addStretch();
  botones->addWidget(btnCancelar);
  botones->addWidget(btnGuardar);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(imgPromo, 0, Qt::AlignCenter);
  layout->addLayout(botones);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(btnGuardar, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancelar, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnPromo, &QPushButton::clicked, this, [this] {
    const QString path = chooseFile(this, {}, "JPG (*.jpg);;PNG (*.png);;BMP (*.bmp)");
    if (!path.isEmpty()) cargarImagen(path);
  });
}

bool TfrmPromo::editar(Promotion& p) {
  edDescripcion->setText(QString::fromStdString(p.descripcion));
  edDuracion->setText(p.duracion ? QString::number(*p.duracion) : QString());
  // "A" selects index 0 and "S" index 1; any other status, such as "V" or empty, shows no
  // selection (-1).
  cbEstatus->setCurrentIndex(p.estatus == "A" ? 0 : p.estatus == "S" ? 1 : -1);
  imagen_ = p.imagen;
  pixmap_ = QPixmap();
  // Stored bytes that do not decode leave `pixmap_` null, so the label is cleared.
  pixmap_.loadFromData(reinterpret_cast<const uchar*>(imagen_.data()),
                       static_cast<uint>(imagen_.size()));
  mostrarImagen();
  if (exec() != QDialog::Accepted) return false;
  p.descripcion = edDescripcion->text().toStdString();
  p.duracion = parseInteger(edDuracion->text().toStdString());
  // With no selection the status becomes empty, and `savePromotion` then sets no ESTATUS.
  p.estatus = cbEstatus->currentIndex() >= 0 ? estatusLetras[cbEstatus->currentIndex()] : "";
  // Holds the newly loaded picture if one was chosen, otherwise the bytes the promotion came with.
  p.imagen = imagen_;
  return true;
}

bool TfrmPromo::cargarImagen(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  QPixmap pixmap;
  // A file that does not decode returns false and leaves the previous bytes and picture untouched.
  if (!pixmap.loadFromData(bytes)) return false;
  imagen_.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  pixmap_ = pixmap;
  mostrarImagen();
  return true;
}

void TfrmPromo::mostrarImagen() {
  if (pixmap_.isNull()) {
    imgPromo->clear();
    return;
  }
  imgPromo->setPixmap(
      pixmap_.scaled(imgPromo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TfrmPromo::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  mostrarImagen();
}

}  // namespace zb::cfg
