#pragma once
// TfrmServidorApps, the operator's control panel: the port, start and stop of the REST
// service, the connection window, the machine's addresses, the two QR codes a handheld
// scans to find the server, and the activity log.

#include <QImage>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <string>

#include "srvmovil/rest/rest_service.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zb::ui {

class TfrmConfigBD;

class TfrmServidorApps : public QWidget {
  Q_OBJECT
 public:
  // Sizes the window states derive from.
  static constexpr int anchoPrincipal = 440;
  static constexpr int altoTitulo = 174;
  static constexpr int anchoLog = 380;
  static constexpr int anchoPaintBox = 206;
  static constexpr int altoPaintBox = 207;

  explicit TfrmServidorApps(QWidget* parent = nullptr);  // FormCreate
  ~TfrmServidorApps() override;                          // FormDestroy

  // The connection window that "Conexion BD" shows; created after this one, hidden.
  void setConfigBD(TfrmConfigBD* window) { configBD_ = window; }
  // How "Abrir Explorer" hands the URL to the desktop (tests observe it).
  void setUrlOpener(std::function<void(const QUrl&)> opener) { abrirUrl_ = std::move(opener); }

  rest::RestService& servicio() { return FServer; }
  const QImage& qrLocal() const { return QRCodeBitmap; }
  const QImage& qrInternet() const { return QRCodeBitmapP; }

  void FormShow();
  void btnIniciarClick();
  void btnDetenerClick();
  void btnConexionBDClick();
  void ButtonOpenBrowserClick();
  void cboIPLocalChange();
  void cboAplicacionChange();
  void ApplicationEvents1Idle();
  void btnLimpiarClick();

  // One pixel per module, quiet zone included; null for an empty or unencodable text.
  static QImage qrBitmap(const std::string& payload);

  QFrame* pTitulo;
  QLineEdit* EditPort;
  QPushButton* btnIniciar;
  QPushButton* btnDetener;
  QPushButton* btnConexionBD;
  QPushButton* ButtonOpenBrowser;
  QLabel* lblIPLocal;
  QComboBox* cboIPLocal;
  QComboBox* cboAplicacion;
  QWidget* pQR;
  QWidget* PaintBox1;
  QWidget* PaintBox2;
  QWidget* pLog;
  QPlainTextEdit* mLog;
  QPushButton* btnLimpiar;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CargarIPs();
  void IniciarServicio();
  void GenerarQRLocal(const std::string& payload);
  void GenerarQRInternet(const std::string& payload);
  void PaintBox1Paint(QWidget& box);
  void PaintBox2Paint(QWidget& box);
  static QString VersionPrograma();

  void colapsar();
  void cambioDeLista();
  void agregarLineaLog(const QString& line);
  void limpiarLog();
  // Runs an event handler; what escapes it reaches the operator as an error box.
  void atender(const std::function<void()>& handler);

  rest::RestService FServer;
  QImage QRCodeBitmap;
  QImage QRCodeBitmapP;
  TfrmConfigBD* configBD_ = nullptr;
  std::function<void(const QUrl&)> abrirUrl_;
};

}  // namespace zb::ui
