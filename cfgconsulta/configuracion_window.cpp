/*
 * Builds the store's configuration window, with one tab for display settings and one for
 * promotions. The first time the window is shown, FormShow reads the database keys, creates the
 * Configurator, installs its schema and fills the widgets; if any step fails, the window shows a
 * message, closes and calls `terminar`. While `configurator_` is null, every button returns
 * without acting. The promotions list is first loaded when the operator switches to that tab.
 * After that, each action reloads the list through `recargar` and selects a row by id, and each
 * change of row shows a preview: a picture in the label, or a video played from the videos folder.
 * Errors from the configurator are caught by `accion` and shown in a message box.
 */
#include "cfgconsulta/configuracion_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <filesystem>

#include "cfgconsulta/file_chooser.h"
#include "cfgconsulta/promo_window.h"
#include "common/connection_settings.h"
#include "common/files.h"
#include "common/text.h"
#include "uishared/message_box.h"
#include "uishared/style.h"

namespace zb::cfg {

namespace {

constexpr const char* errorConexion =
    "Error al realizar la conexión, revise desde el servidor de apps.";
const QColor colorVideo(255, 152, 35);
const QColor colorPromo(0, 0, 0);

// Column indexes of `grdPromos`, in the order of its header labels.
enum Columna { colDescripcion, colDuracion, colEstatus, colOrden };

// Seconds from 0 to 100 by the arrows, at most two digits typed.
class SecondsBox : public QSpinBox {
 public:
  SecondsBox() { setRange(0, 100); }

 protected:
  // Text longer than two characters is rejected unless it is the current value's own text. With
  // the value at 5, typing "100" is Invalid, while a value of 100 reached with the arrows still
  // shows as "100". Anything else goes on to the spin box's range check of 0 to 100.
  QValidator::State validate(QString& text, int& pos) const override {
    if (text.size() > 2 && text != textFromValue(value())) return QValidator::Invalid;
    return QSpinBox::validate(text, pos);
  }
};

}  // namespace

// Runs `f` and turns any std::exception into a critical message box; exceptions of other types
// pass through.
template <typename F>
void TfrmConfiguracion::accion(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ui::showMessage(this, QMessageBox::Critical, QString::fromStdString(e.what()));
  }
}

TfrmConfiguracion::TfrmConfiguracion(QWidget* parent) : QMainWindow(parent) {
  // This Qt's GStreamer back end now and then starts a file with the demuxer's stream not
  // yet linked ("Internal data stream error") and the preview stays blank; its FFmpeg back
  // end plays the same file every time. Read once, by the first multimedia object made.
  if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  setObjectName("TfrmConfiguracion");
  setWindowTitle(QString::fromUtf8("Configuración"));
  setStyleSheet(ui::zebrikStyleSheet());
  // `terminar` is a member, so FormShow's failure path calls whatever is stored there; this
  // default ends the event loop with exit code 1.
  terminar = [] { QCoreApplication::exit(1); };

  pcPaginas = new QTabWidget;
  pcPaginas->addTab(paginaConfiguracion(), QString::fromUtf8("Configuración"));
  pcPaginas->addTab(paginaPromociones(), "Promociones");
  setCentralWidget(pcPaginas);
  lblBaseDatos = new QLabel;
  statusBar()->addWidget(lblBaseDatos, 1);
  frmPromo = new TfrmPromo(this);

  // Index 1 is the promotions tab. `listaAbierta_` is only set once a configurator exists, so
  // until then each switch to the tab tries again.
  connect(pcPaginas, &QTabWidget::currentChanged, this, [this](int index) {
    if (index == 1 && !listaAbierta_) abrirPromociones();
  });
  resize(900, 560);
}

TfrmConfiguracion::~TfrmConfiguracion() = default;

QWidget* TfrmConfiguracion::paginaConfiguracion() {
  auto* page = new QWidget;
  page->setObjectName("tsConfiguracion");
  gbMostrar = new QGroupBox("Mostrar en pantalla");
  chkListaPrecios = new QCheckBox("Lista de precios.");
  chkExistencias = new QCheckBox("Existencia de todos los almacenes.");
  chkImagenArticulo = new QCheckBox(QString::fromUtf8("Imagen del artículo."));
  chkImagenEmpresa = new QCheckBox("Imagen de la empresa.");
  chkPromociones = new QCheckBox("Manejar promociones");
  auto* checks = new QVBoxLayout(gbMostrar);
  for (QCheckBox* c :
       {chkListaPrecios, chkExistencias, chkImagenArticulo, chkImagenEmpresa, chkPromociones})
    checks->addWidget(c);

  // SecondsBox limits the value to 0 to 100 and to two typed digits.
  edSegundos = new SecondsBox;
  edSegundos->setSingleStep(1);
  cbRolImagen = new QComboBox;
  cbPrecioEmpresa = new QComboBox;
  btnGuardar = new QPushButton("Guardar");

  auto* campos = new QVBoxLayout;
  campos->addWidget(new QLabel("Segundos de espera, antes de limpiar pantalla."));
  campos->addWidget(edSegundos);
  campos->addWidget(new QLabel(QString::fromUtf8("Rol de la imagen a mostrar del artículo.")));
  campos->addWidget(cbRolImagen);
  campos->addWidget(new QLabel("Precios empresa predeterminado."));
  campos->addWidget(cbPrecioEmpresa);
  campos->addStretch();

  auto* logo = new QLabel("ZEBRIK");
  logo->setObjectName("logoConsulta");
  logo->setAlignment(Qt::AlignCenter);

  auto* fila = new QHBoxLayout;
  fila->addWidget(gbMostrar, 1);
  fila->addLayout(campos, 1);
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(fila);
  layout->addWidget(logo, 1);
  auto* abajo = new QHBoxLayout;
  abajo->addStretch();
  abajo->addWidget(btnGuardar);
  layout->addLayout(abajo);

  connect(btnGuardar, &QPushButton::clicked, this, &TfrmConfiguracion::btnGuardarClick);
  return page;
}

QWidget* TfrmConfiguracion::paginaPromociones() {
  auto* page = new QWidget;
  page->setObjectName("tsPromociones");
  grdPromos = new QTableWidget(0, 4);
  grdPromos->setObjectName("grdPromos");
  grdPromos->setHorizontalHeaderLabels(
      {QString::fromUtf8("Descripción"), QString::fromUtf8("Duración"), "Estatus", "Orden"});
  grdPromos->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grdPromos->setSelectionBehavior(QAbstractItemView::SelectRows);
  grdPromos->setSelectionMode(QAbstractItemView::SingleSelection);
  grdPromos->verticalHeader()->hide();
  const int ch = grdPromos->fontMetrics().averageCharWidth();
  grdPromos->setColumnWidth(colDescripcion, 25 * ch + 8);
  grdPromos->setColumnWidth(colDuracion, 10 * ch + 8);
  grdPromos->setColumnWidth(colEstatus, 8 * ch + 8);
  grdPromos->setColumnWidth(colOrden, 7 * ch + 8);  // room for the caption

  btnArriba = new QPushButton(QString::fromUtf8("▲"));
  btnAbajo = new QPushButton(QString::fromUtf8("▼"));
  btnEliminar = new QPushButton(QString::fromUtf8("✖"));
  for (QPushButton* b : {btnArriba, btnAbajo, btnEliminar}) b->setObjectName("btnLista");
  auto* botones = new QVBoxLayout;
  botones->addWidget(btnArriba);
  botones->addWidget(btnAbajo);
  botones->addStretch();
  botones->addWidget(btnEliminar);

  gbVistaPrevia = new QGroupBox(QString::fromUtf8("Vista prevía"));
  imgPromo = new QLabel;
  imgPromo->setObjectName("imgPromo");
  imgPromo->setAlignment(Qt::AlignCenter);
  imgPromo->setMinimumSize(240, 180);
  vidPromo = new QVideoWidget;
  vidPromo->setObjectName("vidPromo");
  vidPromo->setMinimumSize(240, 180);
  // The video fills the whole area, as the preview shows it on the device.
  vidPromo->setAspectRatioMode(Qt::IgnoreAspectRatio);
  vidPromo->hide();
  mpPromo = new QMediaPlayer(this);
  mpPromo->setVideoOutput(vidPromo);
  btnAbrir = new QPushButton("Abrir");
  btnNuevoVideo = new QPushButton("Nuevo video");
  btnNuevaImagen = new QPushButton("Nueva imagen");
  auto* previa = new QVBoxLayout(gbVistaPrevia);
  previa->addWidget(imgPromo, 1);
  previa->addWidget(vidPromo, 1);
  auto* acciones = new QHBoxLayout;
  acciones->addWidget(btnAbrir);
  acciones->addWidget(btnNuevoVideo);
  acciones->addWidget(btnNuevaImagen);
  previa->addLayout(acciones);

  auto* layout = new QHBoxLayout(page);
  layout->addWidget(grdPromos, 3);
  layout->addLayout(botones);
  layout->addWidget(gbVistaPrevia, 2);

  // `recargar` blocks this signal while it rebuilds the grid, so the whole reload gives one
  // preview rather than one per row.
  connect(grdPromos, &QTableWidget::currentCellChanged, this, [this] { vistaPrevia(); });
  connect(btnArriba, &QPushButton::clicked, this, &TfrmConfiguracion::btnArribaClick);
  connect(btnAbajo, &QPushButton::clicked, this, &TfrmConfiguracion::btnAbajoClick);
  connect(btnEliminar, &QPushButton::clicked, this, &TfrmConfiguracion::btnEliminarClick);
  connect(btnAbrir, &QPushButton::clicked, this, &TfrmConfiguracion::btnAbrirClick);
  connect(btnNuevoVideo, &QPushButton::clicked, this, &TfrmConfiguracion::btnNuevoVideoClick);
  connect(btnNuevaImagen, &QPushButton::clicked, this, &TfrmConfiguracion::btnNuevaImagenClick);
  return page;
}

void TfrmConfiguracion::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // `iniciado_` makes the start run once, even if the window is hidden and shown again.
  if (iniciado_) return;
  iniciado_ = true;
  // After the window is on screen, so the failure box has a window to stand on.
  QTimer::singleShot(0, this, [this] { FormShow(); });
}

// Returns true only when every step succeeded. The combos are filled first with id 0 and filled
// again after `loadSettings` with the saved ids, which selects the stored entries.
bool TfrmConfiguracion::FormShow() {
  try {
    const ConnectionSettings settings = readDatabaseKeys();
    lblBaseDatos->setText(QString::fromStdString(settings.databasePath()));
    configurator_ = std::make_unique<Configurator>(settings);
    configurator_->installSchema();
    llenarLista(cbRolImagen, configurator_->pictureRoles(), 0);
    llenarLista(cbPrecioEmpresa, configurator_->priceLists(), 0);
    const StoreSettings s = configurator_->loadSettings();
    chkPromociones->setChecked(s.muestraPromo);
    chkListaPrecios->setChecked(s.muestraPrec);
    chkExistencias->setChecked(s.muestraExist);
    chkImagenArticulo->setChecked(s.muestraImgArt);
    chkImagenEmpresa->setChecked(s.muestraImgEmp);
    edSegundos->setValue(s.segEspera);
    llenarLista(cbRolImagen, configurator_->pictureRoles(), s.rolImgId);
    llenarLista(cbPrecioEmpresa, configurator_->priceLists(), s.precioEmpId);
    return true;
  } catch (const std::exception&) {
    // Nothing of the start stays: the open transaction is rolled back with the connection.
    if (configurator_) configurator_->transaction().rollbackQuietly();
    configurator_.reset();
    ui::showMessage(this, QMessageBox::Critical, QString::fromUtf8(errorConexion));
    // The window is closed before `terminar` runs, so the message box is the last thing the
    // operator sees.
    close();
    if (terminar) terminar();
    return false;
  }
}

// `findData` gives -1 for an id that is not in `choices`, and index -1 leaves the combo with no
// entry selected. The id is also kept in the "idGuardado" property, so `idDeLista` can still
// return it. For example, a saved role 40 that is missing from the list shows blank and is saved
// back as 40.
void TfrmConfiguracion::llenarLista(QComboBox* combo, const std::vector<Choice>& choices, int id) {
  combo->clear();
  for (const Choice& c : choices) combo->addItem(QString::fromStdString(c.nombre), c.id);
  // An id the ERP no longer has shows no entry, and saving keeps it.
  combo->setCurrentIndex(combo->findData(id));
  combo->setProperty("idGuardado", id);
}

// The id of the selected entry; with no entry selected, the id that `llenarLista` stored.
int TfrmConfiguracion::idDeLista(QComboBox* combo) const {
  if (combo->currentIndex() >= 0) return combo->currentData().toInt();
  return combo->property("idGuardado").toInt();
}

void TfrmConfiguracion::btnGuardarClick() {
  if (!configurator_) return;
  accion([this] {
    // Every field is read back from the widgets into a new StoreSettings, so the saved row
    // reflects only what is on screen.
    StoreSettings s;
    s.muestraPromo = chkPromociones->isChecked();
    s.muestraPrec = chkListaPrecios->isChecked();
    s.muestraExist = chkExistencias->isChecked();
    s.muestraImgArt = chkImagenArticulo->isChecked();
    s.muestraImgEmp = chkImagenEmpresa->isChecked();
    s.segEspera = edSegundos->value();
    s.rolImgId = idDeLista(cbRolImagen);
    s.precioEmpId = idDeLista(cbPrecioEmpresa);
    configurator_->saveSettings(s);
    ui::showMessage(this, QMessageBox::Information, "Cambios guardados correctamente.");
  });
}

// ---- promotions ----

void TfrmConfiguracion::abrirPromociones() {
  if (!configurator_) return;
  listaAbierta_ = true;
  // Keeps the current row's promotion selected if there is one; otherwise -1, which makes
  // `recargar` fall back to the first row.
  recargar(seleccionada() ? seleccionada()->id : -1);
}

void TfrmConfiguracion::recargar(int seleccionarId) {
  // If `promotions()` throws, `accion` shows the error and `promos_` keeps its previous contents,
  // so the grid is rebuilt from the old list.
  accion([&] { promos_ = configurator_->promotions(); });
  QSignalBlocker block(grdPromos);
  grdPromos->setRowCount(static_cast<int>(promos_.size()));
  for (int r = 0; r < static_cast<int>(promos_.size()); ++r) {
    const Promotion& p = promos_[static_cast<std::size_t>(r)];
    auto celda = [&](int col, const QString& text) {
      auto* item = new QTableWidgetItem(text);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      // Video rows are orange with black text, and picture rows are black with white text.
      item->setBackground(p.isVideo() ? colorVideo : colorPromo);
      item->setForeground(p.isVideo() ? QColor(0, 0, 0) : QColor(255, 255, 255));
      grdPromos->setItem(r, col, item);
      return item;
    };
    celda(colDescripcion, QString::fromStdString(p.descripcion));
    celda(colDuracion, p.duracion ? QString::number(*p.duracion) : QString());
    // Only an `estatus` of "A" shows as checked.
    celda(colEstatus, {})->setCheckState(p.estatus == "A" ? Qt::Checked : Qt::Unchecked);
    celda(colOrden, QString::number(p.posicion));
  }
  // The row whose id matches `seleccionarId`, else the first row; with no promotions, -1 leaves no
  // current cell. For example, with ids 4, 9 and 12 and `seleccionarId` 9, row 1 is selected; with
  // -1, row 0 is selected.
  int fila = promos_.empty() ? -1 : 0;
  for (std::size_t i = 0; i < promos_.size(); ++i)
    if (promos_[i].id == seleccionarId) fila = static_cast<int>(i);
  grdPromos->setCurrentCell(fila, 0);
  // Signals are turned back on before the single explicit preview, so later row changes reach
  // `vistaPrevia` again.
  block.unblock();
  vistaPrevia();
}

void TfrmConfiguracion::seleccionar(int promoId) {
  for (std::size_t i = 0; i < promos_.size(); ++i)
    if (promos_[i].id == promoId) grdPromos->setCurrentCell(static_cast<int>(i), 0);
}

// The pointer goes into `promos_`, and `recargar` replaces that vector, so callers copy what they
// need before reloading.
const Promotion* TfrmConfiguracion::seleccionada() const {
  const int r = grdPromos->currentRow();
  if (r < 0 || r >= static_cast<int>(promos_.size())) return nullptr;
  return &promos_[static_cast<std::size_t>(r)];
}

void TfrmConfiguracion::vistaPrevia() {
  const Promotion* p = seleccionada();
  // No selection, or a picture promotion: the picture is decoded from its bytes. With no
  // selection, or bytes that do not decode, `imagen_` stays null and `mostrarImagen` clears the
  // label.
  if (!p || !p->isVideo()) {
    vidPromo->hide();
    imagen_ = QPixmap();
    if (p)
      imagen_.loadFromData(reinterpret_cast<const uchar*>(p->imagen.data()),
                           static_cast<uint>(p->imagen.size()));
    imgPromo->show();
    mostrarImagen();
    return;
  }
  imgPromo->hide();
  // The name comes from the database: only a plain name inside "Videos" is opened.
  const std::filesystem::path file = videosFolder() / p->descripcion;
  std::error_code ec;
  // The error_code overload keeps a failed file check from throwing. A name that is not plain, or
  // a missing file, leaves the preview empty.
  if (!isPlainFileName(p->descripcion) || !std::filesystem::is_regular_file(file, ec)) {
    vidPromo->hide();
    return;
  }
  vidPromo->show();
  mpPromo->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  mpPromo->play();
}

// The scaled copy is made from `imagen_` at its own size, so repeated resizes do not lose quality.
// `resizeEvent` calls this again to fit the label's new size.
void TfrmConfiguracion::mostrarImagen() {
  if (imagen_.isNull()) {
    imgPromo->clear();
    return;
  }
  imgPromo->setPixmap(
      imagen_.scaled(imgPromo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TfrmConfiguracion::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  mostrarImagen();
}

// Returns an empty string when the operator cancels the chooser; callers treat an empty name as
// nothing to do. A copy error is reported here, and `copy.fileName` is still returned.
std::string TfrmConfiguracion::chooseAndCopyVideo() {
  const QString path =
      chooseFile(this, QString::fromUtf8("Seleccione video para la promoción"), "MP4 (*.mp4)");
  if (path.isEmpty()) return {};
  const VideoCopy copy = copyVideo(path.toStdString(), videosFolder());
  if (!copy.error.empty())
    ui::showMessage(this, QMessageBox::Critical,
                    "Error al copiar el archivo: " + QString::fromStdString(copy.error));
  return copy.fileName;
}

// Loops until the dialog is cancelled, which returns false, or a save succeeds, which returns
// true. A failed save shows the error and reopens the dialog with the same `p`.
bool TfrmConfiguracion::editarYGuardar(Promotion& p) {
  while (frmPromo->editar(p)) {
    try {
      configurator_->savePromotion(p);
      return true;
    } catch (const std::exception& e) {
      // The operator's edits are in `p`: the dialog comes back with them after the error.
      ui::showMessage(this, QMessageBox::Critical, QString::fromStdString(e.what()));
    }
  }
  return false;
}

void TfrmConfiguracion::btnNuevaImagenClick() {
  if (!configurator_) return;
  accion([this] {
    Promotion p = configurator_->newPicturePromotion();
    // "Cancelar" leaves nothing: the row is written only by "Guardar".
    if (!editarYGuardar(p)) return;
    recargar(p.id);
  });
}

void TfrmConfiguracion::btnAbrirClick() {
  const Promotion* sel = seleccionada();
  if (!configurator_ || !sel) return;
  // A copy, because `editarYGuardar` edits it, and `recargar` replaces the vector that `sel`
  // points into.
  Promotion p = *sel;
  accion([&] {
    if (!p.isVideo()) {
      if (!editarYGuardar(p)) return;
    } else {
      const std::string name = chooseAndCopyVideo();
      if (name.empty()) return;
      // A video promotion is not edited in the dialog; opening it replaces its file with a newly
      // chosen and copied one.
      configurator_->replaceVideo(p.id, name);
    }
    recargar(p.id);
  });
}

void TfrmConfiguracion::btnNuevoVideoClick() {
  if (!configurator_) return;
  accion([this] {
    const std::string name = chooseAndCopyVideo();
    if (name.empty()) return;
    const Promotion p = configurator_->addVideo(name);
    recargar(p.id);
  });
}

void TfrmConfiguracion::btnArribaClick() {
  const Promotion* sel = seleccionada();
  if (!configurator_ || !sel) return;
  // The id is copied before the move because `sel` points into `promos_`. The list is reloaded
  // even if the move fails, so the grid shows the database's actual order.
  const int id = sel->id;
  accion([&] { configurator_->moveUp(id); });
  recargar(id);
}

void TfrmConfiguracion::btnAbajoClick() {
  const Promotion* sel = seleccionada();
  if (!configurator_ || !sel) return;
  const int id = sel->id;
  accion([&] { configurator_->moveDown(id); });
  recargar(id);
}

void TfrmConfiguracion::btnEliminarClick() {
  const Promotion* sel = seleccionada();
  if (!configurator_ || !sel) return;
  if (!ui::askYesNo(this, QString::fromUtf8("¿Confirma eliminar el registro?"))) return;
  const int id = sel->id;
  // `recargar(-1)` then selects the first row, since the removed promotion's id is no longer in
  // the list.
  accion([&] { configurator_->remove(id); });
  recargar(-1);
}

}  // namespace zb::cfg
