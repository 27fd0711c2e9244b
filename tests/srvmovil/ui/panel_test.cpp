/*
 * Drives the server panel TfrmServidorApps. It covers starting and stopping the REST listener from
 * the buttons, the window's resizing, the QR codes it draws, refused starts, the browser button
 * and the log memo. The Panel fixture holds the panel in an optional: abrir builds and shows it,
 * and iniciar enters a port and clicks start. Both then run esperar so queued log lines and
 * repaints arrive before the checks. memo reads the panel's text box and archivoLog reads the log
 * file, each reduced to messages, so the two can be compared line for line. Live checks send
 * requests to the ConexionBD method with handheld Basic credentials.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "common/system.h"
#include "srvmovil/ui/config_bd_window.h"
#include "srvmovil/ui/servidor_apps.h"
#include "tests/srvmovil/ui/qr_decode.h"
#include "tests/srvmovil/ui/ui_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/http_client.h"

namespace zb::ui {
namespace {

using test::Aviso;
using test::messageOf;
using zb::test::flushLog;

const zb::test::HttpHeaders basic = {{"Authorization", zb::test::handheldAuthorization()}};
const std::string conexionBD = "/zebrik/rest/TMetodosZB/ConexionBD";

// A GET through the test HTTP client, returning status, headers and body.
zb::test::HttpReply get(unsigned short port, const std::string& target,
                        const zb::test::HttpHeaders& headers) {
  return zb::test::httpRequest(port, boost::beast::http::verb::get, target, headers);
}

class Panel : public test::UiTest {
 protected:
  // Empty parts are skipped so the trailing newline adds no empty line.
  std::vector<std::string> memo() {
    std::vector<std::string> lines;
    for (const QString& l : panel_->mLog->toPlainText().split('\n', Qt::SkipEmptyParts))
      lines.push_back(messageOf(l.toStdString()));
    return lines;
  }
  // flushLog first so lines still buffered reach the file. A trailing carriage return is dropped
  // so CRLF lines match the memo's lines.
  std::vector<std::string> archivoLog() {
    flushLog();
    std::ifstream in(dir_ / "srvmovil.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(messageOf(l));
    }
    return lines;
  }
  // Grabs the widget as painted and decodes it the way a scanner would, giving empty text when no
  // code is found.
  std::string qrDe(QWidget* box) { return test::leerQR(box->grab().toImage()).text; }
  void abrir() {
    panel_.emplace();
    panel_->show();
    esperar();
  }
  // The port goes into the field before the click because start reads it from there.
  void iniciar(const std::string& puerto) {
    panel_->EditPort->setText(QString::fromStdString(puerto));
    panel_->btnIniciar->click();
    esperar();
  }

  std::optional<TfrmServidorApps> panel_;
};

// The panel opens collapsed with the QR area hidden and port "211". The application combo has no
// selection and shows "General" as placeholder. The address combo lists each local IPv4 address,
// with the first one selected.
TEST_F(Panel, StartsServesDrawsItsCodesAndStops) {
  configure({{"DDNS", "tienda.example.net"}});
  abrir();
  TfrmServidorApps& p = *panel_;
  EXPECT_EQ(p.windowTitle().toStdString(), "Servidor Zebrik App's  v2025.1.0 2025");
  EXPECT_EQ(p.size(), QSize(440, 226));  // 174 × 1.3, truncated
  EXPECT_FALSE(p.pQR->isVisible());
  EXPECT_EQ(p.EditPort->text(), "211");
  EXPECT_EQ(p.cboAplicacion->currentIndex(), -1);
  EXPECT_EQ(p.cboAplicacion->placeholderText(), "General");
  const auto addresses = localIPv4Addresses();
  ASSERT_FALSE(addresses.empty());
  ASSERT_EQ(p.cboIPLocal->count(), static_cast<int>(addresses.size()));
  EXPECT_EQ(p.cboIPLocal->currentText().toStdString(), addresses.front());
  EXPECT_TRUE(p.btnIniciar->isEnabled());
  EXPECT_FALSE(p.btnDetener->isEnabled());

  // A free port, so the start cannot collide with another listener.
  const std::string puerto = std::to_string(zb::test::freePort());
  iniciar(puerto);
  EXPECT_EQ(avisos_, std::vector<Aviso>{});
  ASSERT_TRUE(p.servicio().active());
  EXPECT_EQ(std::to_string(p.servicio().port()), puerto);
  // Starting widens the window by 380 and shows the QR area. The port field becomes read-only, and
  // the port entered is written to the file.
  EXPECT_EQ(p.size(), QSize(440 + 380, 469));  // 174 × 2.7, truncated
  EXPECT_EQ(p.pQR->height(), 289);             // 207 × 1.4, truncated
  EXPECT_FALSE(p.btnIniciar->isEnabled());
  EXPECT_TRUE(p.btnDetener->isEnabled());
  EXPECT_TRUE(p.EditPort->isReadOnly());
  EXPECT_EQ(enArchivo("PuertoREST"), puerto);
  const std::string direccion = addresses.front();
  EXPECT_EQ(memo(),
            (std::vector<std::string>{"ConexionBD\t" + db_->path().string(),
                                      "InicioServicio\t" + direccion + "\tPuerto:" + puerto}));

  // The codes as a handheld reads them off the screen; no suffix until a list changes.
  EXPECT_EQ(qrDe(p.PaintBox1), direccion + "@" + puerto);
  EXPECT_EQ(qrDe(p.PaintBox2), "tienda.example.net@" + puerto);
  p.cboAplicacion->setCurrentIndex(1);
  emit p.cboAplicacion->activated(1);
  esperar();
  EXPECT_EQ(qrDe(p.PaintBox1), direccion + "@" + puerto + "@19");
  EXPECT_EQ(qrDe(p.PaintBox2), "tienda.example.net@" + puerto + "@19");
  p.cboAplicacion->setCurrentIndex(2);
  emit p.cboAplicacion->activated(2);
  esperar();
  EXPECT_EQ(qrDe(p.PaintBox1), direccion + "@" + puerto);

  // The listener answers and opens a session.
  const unsigned short port = p.servicio().port();
  const zb::test::HttpReply r = get(port, conexionBD, basic);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"result":[true]})");
  const std::string pragma = r.header("Pragma");
  ASSERT_NE(pragma.find("dssession="), std::string::npos) << pragma;
  const std::string session = pragma.substr(0, pragma.find(','));
  EXPECT_EQ(p.servicio().server()->sessionCount(), 1u);

  // Stopping closes the port, shrinks the window back and unlocks the port field.
  p.btnDetener->click();
  esperar();
  EXPECT_FALSE(p.servicio().active());
  EXPECT_FALSE(zb::test::accepts(port));
  EXPECT_EQ(p.size(), QSize(440, 226));
  EXPECT_FALSE(p.pQR->isVisible());
  EXPECT_TRUE(p.btnIniciar->isEnabled());
  EXPECT_FALSE(p.EditPort->isReadOnly());

  // The session ended with the service: after a new start it is unknown.
  iniciar(puerto);
  ASSERT_TRUE(p.servicio().active());
  EXPECT_NE(get(port, conexionBD, {{"Pragma", session}}).status, 200u);
  EXPECT_EQ(get(port, conexionBD, basic).status, 200u);
  p.btnDetener->click();
  EXPECT_EQ(enArchivo("PuertoREST"), puerto);
}

// The operator reads in the log that no Firebird server of this machine answered, so the
// database is opened by the service itself.
TEST_F(Panel, TheLogTellsWhenTheDatabaseOpensWithoutALocalServer) {
  // With the notice pending and the local-server port variable pointing at port 1, the start logs
  // lineaSinServidorLocal before the ConexionBD line, three memo lines in all. The variable is
  // removed after iniciar because the database is opened during the start.
  setLocalFallbackNoticePending(true);
  ::setenv(localServerPortVariable, "1", 1);  // nobody listens there
  abrir();
  const std::string puerto = std::to_string(zb::test::freePort());
  iniciar(puerto);
  ::unsetenv(localServerPortVariable);
  ASSERT_TRUE(panel_->servicio().active());
  const std::vector<std::string> lineas = memo();
  ASSERT_EQ(lineas.size(), 3u);
  EXPECT_EQ(lineas[0], lineaSinServidorLocal);
  EXPECT_EQ(lineas[1], "ConexionBD\t" + db_->path().string());
  panel_->btnDetener->click();
}

// With no DDNS the internet image stays null, and its box shows the panel's background with
// nothing decodable, while the local code is still drawn.
TEST_F(Panel, EmptyDdnsLeavesTheInternetBoxUndrawn) {
  abrir();
  iniciar(std::to_string(zb::test::freePort()));
  ASSERT_TRUE(panel_->servicio().active());
  EXPECT_TRUE(panel_->qrInternet().isNull());
  const QImage caja = panel_->PaintBox2->grab().toImage();
  EXPECT_NE(caja.pixel(100, 100), qRgb(255, 255, 255));  // the panel's black shows through
  EXPECT_FALSE(test::leerQR(caja).valid);
  EXPECT_FALSE(panel_->qrLocal().isNull());
}

// One refused start: settings keys to apply, the version written to the ERP table, whether the
// port is taken, the port to try and the expected message.
struct Rechazo {
  const char* caso;
  std::vector<std::pair<std::string, std::string>> claves;
  int version;  // of the ERP's table
  bool puertoOcupado;
  std::string puerto;   // empty: a free one
  const char* mensaje;  // empty: any text
};

// Versions 1243 and 1234 sit on either side of the 1240 used by the cases that fail for other
// reasons.
TEST_F(Panel, RefusedStartsTellTheOperatorAndLeaveTheServiceStopped) {
  const Rechazo casos[] = {
      {"database unreachable",
       {{"BaseDatos", "NO_EXISTE"}},
       1240,
       false,
       "",
       "No se pudo conectar a la base de datos, verifique la conexion"},
      {"version too new", {}, 1243, false, "", "Version de BD no compatible"},
      {"version too old", {}, 1234, false, "", "Version de BD no compatible"},
      {"port not a number", {}, 1240, false, "21a", ""},
      {"port in use", {}, 1240, true, "", ""},
  };
  const std::string baseDatos = enArchivo("BaseDatos");
  // Each case restores BaseDatos before applying its own keys, so an earlier case's bad name does
  // not carry over. It then commits its version to VERSIONES_DB.
  for (const Rechazo& c : casos) {
    SCOPED_TRACE(c.caso);
    configure({{"BaseDatos", baseDatos}});
    configure(c.claves);
    {
      db::Attachment att = db_->open();
      db::Transaction tr = att.begin();
      att.execute(tr, "UPDATE VERSIONES_DB SET VERSION_DB = " + std::to_string(c.version));
      tr.commit();
    }
    // For the port-in-use case, an acceptor bound to port 0 on every IPv4 address gets a free port
    // from the system and holds it while the panel tries it.
    boost::asio::io_context ioc;
    std::optional<boost::asio::ip::tcp::acceptor> ocupado;  // listening on every address
    std::string puerto = c.puerto;
    if (puerto.empty()) puerto = std::to_string(zb::test::freePort());
    if (c.puertoOcupado) {
      ocupado.emplace(ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
      puerto = std::to_string(ocupado->local_endpoint().port());
    }
    avisos_.clear();
    abrir();
    iniciar(puerto);
    // A refused start leaves the service stopped and shows exactly one critical message with some
    // text. An empty expected message is tested through its first character. The window stays
    // expanded, start stays enabled, and the port is still written to the file. The panel is reset
    // so the next case opens a fresh one.
    EXPECT_FALSE(panel_->servicio().active());
    ASSERT_EQ(avisos_.size(), 1u);
    EXPECT_EQ(avisos_[0].icon, QMessageBox::Critical);
    if (*c.mensaje) {
      EXPECT_EQ(avisos_[0].text, c.mensaje);
    }
    EXPECT_FALSE(avisos_[0].text.empty());
    EXPECT_EQ(panel_->height(), 469);  // stays expanded
    EXPECT_TRUE(panel_->btnIniciar->isEnabled());
    EXPECT_EQ(enArchivo("PuertoREST"), puerto);
    panel_.reset();
  }
}

// A non-numeric LimiteCuerpoMB in the ServidorREST section refuses the start. The message names
// the key and section and quotes the value.
TEST_F(Panel, AListenerSettingThatIsNotANumberIsShownByName) {
  settingsStore().ConfigIni_strW("ServidorREST", "LimiteCuerpoMB", "mucho");
  abrir();
  iniciar(std::to_string(zb::test::freePort()));
  EXPECT_FALSE(panel_->servicio().active());
  ASSERT_EQ(avisos_.size(), 1u);
  EXPECT_EQ(avisos_[0].icon, QMessageBox::Critical);
  EXPECT_NE(avisos_[0].text.find("LimiteCuerpoMB of ServidorREST"), std::string::npos)
      << avisos_[0].text;
  EXPECT_NE(avisos_[0].text.find("'mucho'"), std::string::npos) << avisos_[0].text;
}

TEST_F(Panel, OpenBrowserStartsTheServiceAndOpensItsAddress) {
  abrir();
  std::vector<QUrl> abiertas;
  panel_->setUrlOpener([&](const QUrl& u) { abiertas.push_back(u); });
  const std::string puerto = std::to_string(zb::test::freePort());
  panel_->EditPort->setText(QString::fromStdString(puerto));
  panel_->ButtonOpenBrowser->click();
  esperar();
  EXPECT_TRUE(panel_->servicio().active());
  ASSERT_EQ(abiertas.size(), 1u);
  EXPECT_EQ(abiertas[0].toString().toStdString(), "http://localhost:" + puerto);

  // Without a running service there is nothing to open.
  panel_->btnDetener->click();
  ASSERT_FALSE(panel_->servicio().active());
  // With the service stopped and a non-numeric port, the click opens nothing and shows one message
  // box.
  panel_->EditPort->setText("puerto");
  panel_->ButtonOpenBrowser->click();
  EXPECT_EQ(abiertas.size(), 1u);
  EXPECT_EQ(avisos_.size(), 1u);
}

// Four threads log 100 lines each at once. The memo must hold all 400 lines, in the same order as
// the file.
TEST_F(Panel, MemoKeepsTheFileOrderOfParallelWritersAndLimpiarClearsIt) {
  abrir();
  EXPECT_TRUE(panel_->mLog->toPlainText().isEmpty());
  std::vector<std::thread> hilos;
  for (int t = 0; t < 4; ++t)
    hilos.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        log("Hilo" + std::to_string(t) + "\tlinea " + std::to_string(i));
    });
  for (auto& h : hilos) h.join();
  esperar();
  const std::vector<std::string> enMemo = memo();
  ASSERT_EQ(enMemo.size(), 400u);
  EXPECT_EQ(enMemo, archivoLog());
  // Each line whole, with its tab, and each writer's own lines in order.
  std::vector<int> siguiente(4, 0);
  // l[4] is the digit after "Hilo" (0 to 3). siguiente holds the next index each thread should
  // show, so a torn or reordered line fails.
  for (const std::string& l : enMemo) {
    const int t = l[4] - '0';
    EXPECT_EQ(l, "Hilo" + std::to_string(t) + "\tlinea " + std::to_string(siguiente[t]++));
  }

  // Limpiar empties the memo and writes its notice to the file only. A later line appears alone in
  // the memo.
  panel_->btnLimpiar->click();
  esperar();
  EXPECT_TRUE(panel_->mLog->toPlainText().isEmpty());
  EXPECT_EQ(archivoLog().back(), "El usuario limpio el log.");
  log("Despues");
  esperar();
  EXPECT_EQ(memo(), std::vector<std::string>{"Despues"});
}

// scripts/test asks for a picture of the running panel (ZB_SCREENSHOT names the file).
TEST_F(Panel, Screenshot) {
  const char* archivo = std::getenv("ZB_SCREENSHOT");
  if (!archivo || !*archivo) GTEST_SKIP() << "ZB_SCREENSHOT not set";
  configure({{"DDNS", "tienda.example.net"}});
  abrir();
  iniciar(std::to_string(zb::test::freePort()));
  ASSERT_TRUE(panel_->servicio().active());
  get(panel_->servicio().port(), conexionBD, basic);
  log("ConexionBD\tDemostracion del registro");
  panel_->cboAplicacion->setCurrentIndex(1);
  emit panel_->cboAplicacion->activated(1);
  esperar();
  EXPECT_TRUE(panel_->grab().save(archivo, "PNG"));

  // The connection window beside it, as "Conexion BD" shows it.
  TfrmConfigBD ventana(panel_ ? &*panel_ : nullptr);
  ventana.show();
  esperar();
  const std::filesystem::path otro =
      std::filesystem::path(archivo).replace_filename("conexion_bd.png");
  EXPECT_TRUE(ventana.grab().save(QString::fromStdString(otro.string()), "PNG"));
}

}  // namespace
}  // namespace zb::ui
