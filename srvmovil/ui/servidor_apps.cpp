/*
 * Runs the server's main window. A title panel carries the port, start and stop, the connection
 * dialog, the browser button and two lists: service address and application. Starting stores the
 * port, reloads the settings, starts FServer and expands the window to show the QR panel and the
 * log. Changing a list recomputes the payloads in the shared settings and redraws both codes. The
 * PaintBoxes paint the bitmaps through callbacks. Log lines come from ActivityLog and are posted
 * to this window's thread. An idle handler keeps the buttons and the port field in step with
 * whether the server is active.
 */
#include "srvmovil/ui/servidor_apps.h"

#include <QAbstractEventDispatcher>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStringList>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/system.h"
#include "srvmovil/qr/qr_code.h"
#include "srvmovil/ui/config_bd_window.h"
#include "srvmovil/version.h"
#include "uishared/message_box.h"
#include "uishared/style.h"

namespace zb::ui {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// A drawing area whose painting belongs to the window.
class PaintBox : public QWidget {
 public:
  using QWidget::QWidget;
  // Set by the window; an empty callback leaves the box unpainted.
  std::function<void(QWidget&)> onPaint;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (onPaint) onPaint(*this);
  }
};

// The payloads follow the address, DDNS and port held in the settings.
void recalcularPayloads(ConnectionSettings& s) {
  // Both payloads are rebuilt from the same settings object. An empty payload is what the window
  // later treats as "no code to draw".
  s.qrLocal = payloadQR(s.direccionLocal, s.PuertoREST);
  s.qrInternet = payloadQR(s.DDNS, s.PuertoREST);
}

}  // namespace

TfrmServidorApps::TfrmServidorApps(QWidget* parent) : QWidget(parent) {
  setObjectName("TfrmServidorApps");
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(zebrikStyleSheet());
  // Starts with no service address chosen until FormShow or Iniciar records one.
  updateSettings([](ConnectionSettings& s) { s.direccionLocal.clear(); });
  // Kept as a member, so the way a URL is opened can be replaced.
  abrirUrl_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  // Left column: the title panel and, below it, the QR panel.
  pTitulo = new QFrame(this);
  pTitulo->setObjectName("pTitulo");
  pTitulo->setGeometry(0, 0, anchoPrincipal, altoTitulo);

  auto* logo = new QLabel("ZEBRIK", pTitulo);
  logo->setObjectName("logo");
  QFont fuenteLogo = logo->font();
  fuenteLogo.setPointSize(24);
  fuenteLogo.setBold(true);
  fuenteLogo.setLetterSpacing(QFont::PercentageSpacing, 110);
  logo->setFont(fuenteLogo);
  logo->setGeometry(12, 14, 156, 40);
  auto* subtitulo = new QLabel("App's server", pTitulo);
  subtitulo->setObjectName("subtitulo");
  subtitulo->setGeometry(14, 56, 150, 18);

  auto* lblPuerto = new QLabel("Puerto", pTitulo);
  lblPuerto->setGeometry(176, 6, 70, 18);
  // "211" only stands until FormShow loads the stored port.
  EditPort = new QLineEdit("211", pTitulo);
  EditPort->setGeometry(176, 26, 70, 28);
  btnIniciar = new QPushButton("Iniciar", pTitulo);
  btnIniciar->setGeometry(252, 26, 86, 28);
  btnDetener = new QPushButton("Detener", pTitulo);
  btnDetener->setGeometry(344, 26, 86, 28);
  btnConexionBD = new QPushButton("Conexion BD", pTitulo);
  btnConexionBD->setGeometry(176, 62, 124, 28);
  ButtonOpenBrowser = new QPushButton("Abrir Explorer", pTitulo);
  ButtonOpenBrowser->setGeometry(306, 62, 124, 28);

  lblIPLocal = new QLabel("IP del servicio:", pTitulo);
  lblIPLocal->setGeometry(12, 104, 200, 18);
  cboIPLocal = new QComboBox(pTitulo);
  cboIPLocal->setGeometry(12, 124, 200, 28);
  auto* lblAplicacion = new QLabel(QString::fromUtf8("QR para la aplicación"), pTitulo);
  lblAplicacion->setGeometry(224, 104, 206, 18);
  cboAplicacion = new QComboBox(pTitulo);
  for (const char* a : aplicaciones) cboAplicacion->addItem(QString::fromUtf8(a));
  cboAplicacion->setPlaceholderText("General");  // shown while no item is chosen
  cboAplicacion->setCurrentIndex(-1);
  cboAplicacion->setGeometry(224, 124, 206, 28);

  pQR = new QWidget(this);
  pQR->setObjectName("pQR");
  // The QR panel is 1.4 times the height of a paint box; a 200-pixel box gives a 280-pixel panel.
  const int altoQR = altoPaintBox * 14 / 10;
  pQR->setGeometry(0, altoTitulo, anchoPrincipal, altoQR);
  // Splits the spare width into three equal gaps: left, between and right. A 440-pixel width with
  // 200-pixel boxes gives 13.
  const int margen = (anchoPrincipal - 2 * anchoPaintBox) / 3;
  auto caja = [&](int x, const char* titulo, void (TfrmServidorApps::*pintar)(QWidget&)) {
    auto* label = new QLabel(QString::fromUtf8(titulo), pQR);
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(x, 14, anchoPaintBox, 20);
    auto* box = new PaintBox(pQR);
    box->setGeometry(x, 40, anchoPaintBox, altoPaintBox);
    // The member pointer lets one helper build both boxes, each bound to its own paint method.
    box->onPaint = [this, pintar](QWidget& w) { (this->*pintar)(w); };
    return box;
  };
  PaintBox1 = caja(margen, "Conexión Local", &TfrmServidorApps::PaintBox1Paint);
  PaintBox2 =
      caja(2 * margen + anchoPaintBox, "Conexión por internet", &TfrmServidorApps::PaintBox2Paint);

  // Right column: the log.
  pLog = new QWidget(this);
  pLog->setObjectName("pLog");
  auto* columnaLog = new QVBoxLayout(pLog);
  columnaLog->setContentsMargins(8, 8, 12, 12);
  auto* tituloLog = new QHBoxLayout;
  auto* lblLog = new QLabel("Log", pLog);
  QFont fuenteTitulo = lblLog->font();
  fuenteTitulo.setBold(true);
  fuenteTitulo.setPointSize(fuenteTitulo.pointSize() + 2);
  lblLog->setFont(fuenteTitulo);
  auto* versionLog = new QLabel("v2025.1", pLog);
  versionLog->setObjectName("versionLog");
  tituloLog->addWidget(lblLog);
  tituloLog->addStretch();
  tituloLog->addWidget(versionLog);
  columnaLog->addLayout(tituloLog);
  mLog = new QPlainTextEdit(pLog);
  mLog->setReadOnly(true);
  // Paths and messages are long; wrapped, a line reads whole without scrolling sideways.
  mLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mLog->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QFont fuenteLog("Monospace");
  fuenteLog.setStyleHint(QFont::TypeWriter);
  fuenteLog.setPointSize(8);
  mLog->setFont(fuenteLog);
  // A tab stop is two spaces wide in the log's monospace font.
  mLog->setTabStopDistance(QFontMetricsF(fuenteLog).horizontalAdvance(QLatin1Char(' ')) * 2);
  columnaLog->addWidget(mLog, 1);
  auto* pie = new QHBoxLayout;
  pie->addStretch();
  btnLimpiar = new QPushButton("Limpiar", pLog);
  btnLimpiar->setMinimumWidth(90);
  pie->addWidget(btnLimpiar);
  columnaLog->addLayout(pie);
  pLog->setGeometry(anchoPrincipal, 0, anchoLog, altoTitulo * 27 / 10);

  // atender turns an exception from any handler into a message box, so a failed click does not
  // propagate.
  connect(btnIniciar, &QPushButton::clicked, this,
          [this] { atender([this] { btnIniciarClick(); }); });
  connect(btnDetener, &QPushButton::clicked, this,
          [this] { atender([this] { btnDetenerClick(); }); });
  connect(btnConexionBD, &QPushButton::clicked, this,
          [this] { atender([this] { btnConexionBDClick(); }); });
  connect(ButtonOpenBrowser, &QPushButton::clicked, this,
          [this] { atender([this] { ButtonOpenBrowserClick(); }); });
  // Only the operator's choices count as changes, not the filling of the lists.
  connect(cboIPLocal, &QComboBox::activated, this,
          [this] { atender([this] { cboIPLocalChange(); }); });
  connect(cboAplicacion, &QComboBox::activated, this,
          [this] { atender([this] { cboAplicacionChange(); }); });
  connect(btnLimpiar, &QPushButton::clicked, this, [this] { btnLimpiarClick(); });
  // aboutToBlock fires each time this thread's event loop is about to wait, so the idle handler
  // runs after every batch of events.
  connect(QAbstractEventDispatcher::instance(thread()), &QAbstractEventDispatcher::aboutToBlock,
          this, [this] { ApplicationEvents1Idle(); });

  // Step 2 of loading the settings, which only this thread may run: the port field wins
  // over the file, and the payloads follow.
  setLeerConexionHook([this](ConnectionSettings& s) {
    // The hook can run on other threads. There it returns early and leaves the settings as read
    // from the file.
    if (QThread::currentThread() != thread()) return;
    const std::string puerto = EditPort->text().toStdString();
    if (puerto != s.PuertoREST) s.PuertoREST = puerto;
    recalcularPayloads(s);
  });
  // Called under the log's lock in file order: posting keeps that order and never waits.
  ActivityLog::instance().setSubscriber([this](const std::string& line) {
    // Only the text is captured. The queued call runs agregarLineaLog on the window's thread, in
    // posting order.
    QMetaObject::invokeMethod(
        this, [this, l = q(line)] { agregarLineaLog(l); }, Qt::QueuedConnection);
  });
  // The window opens collapsed to the title panel.
  colapsar();
}

TfrmServidorApps::~TfrmServidorApps() {
  // Both are called on other paths; once these return, neither can reach this window.
  ActivityLog::instance().setSubscriber({});
  setLeerConexionHook({});
  // The server is stopped last, once the log and the settings can no longer call into the window.
  FServer.stop();
}

void TfrmServidorApps::atender(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    showMessage(this, QMessageBox::Critical, QString::fromUtf8(e.what()));
  }
}

void TfrmServidorApps::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restores from the window system do not reload the port or the lists.
  if (!event->spontaneous()) atender([this] { FormShow(); });
}

void TfrmServidorApps::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The log panel follows the window's height on each resize.
  pLog->setGeometry(anchoPrincipal, 0, anchoLog, height());
}

void TfrmServidorApps::FormShow() {
  updateSettings([this](ConnectionSettings& s) {
    s.direccionLocal = cboIPLocal->currentText().toStdString();
  });
  const ConnectionKey& puertoREST = connectionKey(&ConnectionSettings::PuertoREST);
  // The port field is filled before LeerConexion because the hook copies that field over the
  // file's PuertoREST.
  EditPort->setText(
      q(settingsStore().ConfigIni_str(seccionConexion, puertoREST.name, puertoREST.defaultValue)));
  LeerConexion();
  colapsar();
  CargarIPs();
  setWindowTitle("Servidor Zebrik App's  v" + VersionPrograma() + " " + "2025");
  // The clear is queued, so lines posted before it are removed too.
  limpiarLog();
}

void TfrmServidorApps::colapsar() {
  pQR->hide();
  pLog->hide();
  // Collapsed, the window is the title's width and 1.3 times its height.
  setFixedSize(pTitulo->width(), pTitulo->height() * 13 / 10);
}

void TfrmServidorApps::CargarIPs() {
  cboIPLocal->clear();
  for (const std::string& a : localIPv4Addresses()) cboIPLocal->addItem(q(a));
  // The first address is chosen, or none when the machine reports no address.
  cboIPLocal->setCurrentIndex(cboIPLocal->count() > 0 ? 0 : -1);
}

QString TfrmServidorApps::VersionPrograma() {
  return q(programVersion());
}

void TfrmServidorApps::btnIniciarClick() {
  pQR->show();
  pLog->show();
  // Expanded, the window is 2.7 times the title's height, the same as the log panel's initial
  // height.
  setFixedSize(width(), pTitulo->height() * 27 / 10);

  const std::string puerto = EditPort->text().toStdString();
  // The port is put both in memory and in the file before the reload, so LeerConexion and the hook
  // agree on it.
  updateSettings([&](ConnectionSettings& s) { s.PuertoREST = puerto; });
  settingsStore().ConfigIni_strW(seccionConexion,
                                 connectionKey(&ConnectionSettings::PuertoREST).name, puerto);
  updateSettings([this](ConnectionSettings& s) {
    s.direccionLocal = cboIPLocal->currentText().toStdString();
  });
  LeerConexion();
  IniciarServicio();

  // The panel is resized relative to the paint box, keeping the 1.4 ratio used at construction.
  pQR->setFixedHeight(PaintBox1->height() * 14 / 10);
  const ConnectionSettings s = currentSettings();
  if (!s.qrLocal.empty() || !s.qrInternet.empty()) {
    // Without the application's suffix until the operator changes a list.
    GenerarQRLocal(s.qrLocal);
    // The internet code is drawn only when a DDNS name is set.
    if (!s.DDNS.empty()) GenerarQRInternet(s.qrInternet);
  }
  // The width covers both columns: the QR panel and the log.
  setFixedSize(pQR->width() + pLog->width(), height());
}

void TfrmServidorApps::IniciarServicio() {
  // The refusals of the database are the operator's to read; the window stays as it is.
  // Anything else (the port taken) ends the click where it happened.
  try {
    FServer.start(EditPort->text().toStdString(), currentSettings().direccionLocal);
  } catch (const rest::ServiceError& e) {
    showMessage(this, QMessageBox::Critical, QString::fromUtf8(e.what()));
  }
}

void TfrmServidorApps::btnDetenerClick() {
  pQR->hide();
  pLog->hide();
  FServer.stop();  // ends every REST session first
  colapsar();
}

void TfrmServidorApps::btnConexionBDClick() {
  // With no dialog set, the button does nothing.
  if (configBD_) configBD_->exec();
}

void TfrmServidorApps::ButtonOpenBrowserClick() {
  // Starts the service first if it is not running, so the browser has something to reach.
  IniciarServicio();
  // Only a running service has a port that is surely a number, so the URL is what it seems.
  if (FServer.active() && abrirUrl_)
    abrirUrl_(QUrl(QString("http://localhost:%1").arg(FServer.port())));
}

void TfrmServidorApps::cboIPLocalChange() {
  cambioDeLista();
}
void TfrmServidorApps::cboAplicacionChange() {
  cambioDeLista();
}

void TfrmServidorApps::cambioDeLista() {
  const std::string direccion = cboIPLocal->currentText().toStdString();
  ConnectionSettings s;
  // The settings are changed and copied in one call, so the drawing below uses a consistent
  // snapshot.
  updateSettings([&](ConnectionSettings& c) {
    c.direccionLocal = direccion;
    recalcularPayloads(c);
    s = c;
  });
  // With no payload at all, the earlier bitmaps stay as they were.
  if (s.qrLocal.empty() && s.qrInternet.empty()) return;
  // The index is -1 while the placeholder "General" is shown.
  const int aplicacion = cboAplicacion->currentIndex();
  GenerarQRLocal(payloadAplicacion(s.qrLocal, aplicacion));
  if (!s.DDNS.empty()) GenerarQRInternet(payloadAplicacion(s.qrInternet, aplicacion));
}

QImage TfrmServidorApps::qrBitmap(const std::string& payload) {
  const QrMatrix m = encodeQr(payload);
  // An empty or unencodable payload gives a null image. pintarQR then paints only the white box.
  if (m.size == 0) return {};
  QImage bitmap(m.size, m.size, QImage::Format_RGB32);
  for (int y = 0; y < m.size; ++y) {
    auto* row = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
    // Each module becomes one pixel; pintarQR scales the image to the box.
    for (int x = 0; x < m.size; ++x) row[x] = m.at(x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
  }
  return bitmap;
}

void TfrmServidorApps::GenerarQRLocal(const std::string& payload) {
  QRCodeBitmap = qrBitmap(payload);
  // update() only schedules a repaint; PaintBox1Paint draws the new bitmap.
  PaintBox1->update();
}

void TfrmServidorApps::GenerarQRInternet(const std::string& payload) {
  QRCodeBitmapP = qrBitmap(payload);
  PaintBox2->update();
}

namespace {

// White box, then the bitmap stretched by the scale of the box's narrower side, from the
// top left corner; modules stay sharp (no smoothing).
void pintarQR(QWidget& box, const std::string& payload, const QImage& bitmap) {
  // With no payload, nothing is painted, not even the white box.
  if (payload.empty()) return;
  QPainter painter(&box);
  painter.fillRect(box.rect(), Qt::white);
  if (bitmap.isNull() || bitmap.width() == 0 || bitmap.height() == 0) return;
  // The scale comes from the narrower side. A 200x240 box with a 29-module bitmap gives about 6.9,
  // so the code is drawn at 200x200.
  const double escala = box.width() < box.height()
                            ? static_cast<double>(box.width()) / bitmap.width()
                            : static_cast<double>(box.height()) / bitmap.height();
  painter.drawImage(QRect(0, 0, static_cast<int>(bitmap.width() * escala),
                          static_cast<int>(bitmap.height() * escala)),
                    bitmap);
}

}  // namespace

void TfrmServidorApps::PaintBox1Paint(QWidget& box) {
  // The current payload is read at paint time, so a cleared address hides the code even if a
  // bitmap is still held.
  pintarQR(box, currentSettings().qrLocal, QRCodeBitmap);
}

void TfrmServidorApps::PaintBox2Paint(QWidget& box) {
  pintarQR(box, currentSettings().qrInternet, QRCodeBitmapP);
}

void TfrmServidorApps::ApplicationEvents1Idle() {
  const bool activo = FServer.active();
  btnIniciar->setEnabled(!activo);
  btnDetener->setEnabled(activo);
  // The field is re-polished only when its state flips, because this handler runs on every idle.
  if (EditPort->isReadOnly() != activo) {
    EditPort->setReadOnly(activo);
    EditPort->style()->polish(EditPort);  // the style sheet greys a read-only field
  }
}

void TfrmServidorApps::btnLimpiarClick() {
  log("El usuario limpio el log.");
  limpiarLog();
}

void TfrmServidorApps::limpiarLog() {
  // Behind the lines already handed over, so they go too and later ones stay.
  QMetaObject::invokeMethod(
      this, [this] { mLog->clear(); }, Qt::QueuedConnection);
}

void TfrmServidorApps::agregarLineaLog(const QString& line) {
  mLog->appendPlainText(line);
}

}  // namespace zb::ui
