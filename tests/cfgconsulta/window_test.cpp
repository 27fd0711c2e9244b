// TfrmConfiguracion and TfrmPromo driven as the administrator would, against the stand-in
// ERP, with message boxes and file dialogs answered by the test.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVideoWidget>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>

#include "cfgconsulta/configuracion_window.h"
#include "cfgconsulta/file_chooser.h"
#include "cfgconsulta/promo_window.h"
#include "common/text.h"
#include "tests/cfgconsulta/cfg_fixture.h"
#include "uishared/message_box.h"

namespace zb::cfg::test {
namespace {

// Records one message box the window showed, its icon and text; compared whole, so a test can
// assert the exact list of messages in order.
struct Aviso {
  QMessageBox::Icon icon;
  std::string text;
  bool operator==(const Aviso&) const = default;
};
// Gives gtest a readable form of an Aviso for failure messages, with the icon printed as its
// integer value.
void PrintTo(const Aviso& a, std::ostream* os) {
  *os << "{" << static_cast<int>(a.icon) << ", \"" << a.text << "\"}";
}

// Runs a nested event loop for `ms` milliseconds so that timers, dialogs and the media player keep
// working; a plain sleep would stop them all.
void esperar(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}
// Runs the event loop until `done` holds or `ms` pass.
bool esperarHasta(const std::function<bool()>& done, int ms = 8000) {
  // Checks `done` before each 20 ms wait, so with the default 8000 ms there are at most about 400
  // rounds; it returns false only when the deadline passes with `done` still false.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    esperar(20);
  }
  return true;
}

// Each test drives a real window; the hooks installed in SetUp stand in for the administrator,
// recording what was shown or asked and supplying the answers.
class Ventana : public CfgTest {
 protected:
  void SetUp() override {
    CfgTest::SetUp();
    // Every message box only appends its icon and text to avisos_; nothing is shown and nothing
    // waits.
    ui::setMessageBoxFn([this](QWidget*, QMessageBox::Icon icon, const QString& text) {
      avisos_.push_back({icon, text.toStdString()});
    });
    // Each question is recorded and answered with respuesta_, which is true (yes) unless a test
    // changes it.
    ui::setQuestionFn([this](QWidget*, const QString& text) {
      preguntas_.push_back(text.toStdString());
      return respuesta_;
    });
    // Records "title|filter" for each file dialog and hands out the queued paths front first; an
    // empty queue gives an empty string.
    setFileChooser([this](QWidget*, const QString& title, const QString& filter) {
      dialogos_.push_back(title.toStdString() + "|" + filter.toStdString());
      if (archivos_.empty()) return QString();
      const QString next = QString::fromStdString(archivos_.front().string());
      archivos_.pop_front();
      return next;
    });
  }
  void TearDown() override {
    // The window goes first, then the hooks are reset to empty, because all three lambdas capture
    // this fixture and would otherwise outlive it into the next test.
    ventana_.reset();
    ui::setMessageBoxFn({});
    ui::setQuestionFn({});
    setFileChooser({});
    CfgTest::TearDown();
  }

  // Shows the window and waits for its start-up.
  void abrir() {
    // The terminar callback only sets terminado_, so a start that gives up ends the wait below
    // early instead of running into the 8-second limit.
    ventana_ = std::make_unique<TfrmConfiguracion>();
    ventana_->terminar = [this] { terminado_ = true; };
    // A fixed position keeps the screenshots' grabbed area on the screen.
    ventana_->move(0, 0);
    ventana_->show();
    ASSERT_TRUE(esperarHasta([&] { return ventana_->configurator() || terminado_; }));
  }
  void promociones() {
    // Index 1 is the promotions tab; the short wait lets the tab change be handled before the test
    // acts on it.
    ventana_->pcPaginas->setCurrentIndex(1);
    esperar(50);
  }
  // Answers the next TfrmPromo once it is open.
  void enElDialogo(std::function<void(TfrmPromo&)> fill) {
    // The test clicks the button that opens TfrmPromo only after this call, and reads the grid
    // right after that click, so the answer is scheduled 100 ms ahead and runs while the dialog is
    // open; a failed ASSERT returns from the lambda only, skipping `fill`.
    QTimer::singleShot(100, [this, fill] {
      ASSERT_TRUE(ventana_->frmPromo->isVisible());
      fill(*ventana_->frmPromo);
    });
  }
  std::filesystem::path imagen(const std::string& name, QColor color) {
    // A 160 by 90 picture, so the preview test can compare the shown aspect ratio with 160/90.
    QImage img(160, 90, QImage::Format_RGB32);
    img.fill(color);
    const std::filesystem::path file = dir_ / name;
    img.save(QString::fromStdString(file.string()), "PNG");
    return file;
  }
  std::filesystem::path video(const std::string& name) {
    const std::filesystem::path file = dir_ / name;
    // Overwriting lets a test call video() with the same name twice and still get one file at that
    // path.
    std::filesystem::copy_file(ZB_CFG_TEST_VIDEO, file,
                               std::filesystem::copy_options::overwrite_existing);
    return file;
  }
  // What the preview's player is doing, for a failure's message.
  std::string player() const {
    // Joins the player's playback state, media status, position and error into one string for a
    // failure message.
    const QMediaPlayer& p = *ventana_->mpPromo;
    return "state " + std::to_string(static_cast<int>(p.playbackState())) + ", status " +
           std::to_string(static_cast<int>(p.mediaStatus())) + ", position " +
           std::to_string(p.position()) + ", error \"" + p.errorString().toStdString() + "\"";
  }
  // One string per grid row, "description|duration|x or -|position", where x means column 2 is
  // checked; e.g. an active picture "Café 2x1" of 8 seconds at position 1 gives "Café 2x1|8|x|1".
  std::vector<std::string> grid() {
    std::vector<std::string> out;
    for (int r = 0; r < ventana_->grdPromos->rowCount(); ++r) {
      auto* g = ventana_->grdPromos;
      out.push_back(g->item(r, 0)->text().toStdString() + "|" +
                    g->item(r, 1)->text().toStdString() + "|" +
                    (g->item(r, 2)->checkState() == Qt::Checked ? "x" : "-") + "|" +
                    g->item(r, 3)->text().toStdString());
    }
    return out;
  }
  void screenshot(const std::string& file) {
    // Grabs the screen area under the window's frame, decoration included; window id 0 is the
    // whole screen.
    const QRect frame = ventana_->frameGeometry();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(
        0, frame.x(), frame.y(), frame.width(), frame.height());
    EXPECT_TRUE(shot.save(QString::fromStdString(file), "PNG"));
  }

  std::unique_ptr<TfrmConfiguracion> ventana_;
  bool terminado_ = false;
  std::vector<Aviso> avisos_;
  std::vector<std::string> preguntas_;
  // The answer every question gets.
  bool respuesta_ = true;
  std::vector<std::string> dialogos_;
  // Paths the file chooser returns, one per dialog, front first.
  std::deque<std::filesystem::path> archivos_;
};

TEST_F(Ventana, StartShowsTheDefaultsAndTheDatabaseAndSavesTheSettings) {
  abrir();
  ASSERT_FALSE(terminado_);
  EXPECT_EQ(ventana_->windowTitle().toStdString(), "Configuración");
  EXPECT_EQ(ventana_->lblBaseDatos->text().toStdString(), db_->path().string());
  for (QCheckBox* c :
       {ventana_->chkListaPrecios, ventana_->chkExistencias, ventana_->chkImagenArticulo,
        ventana_->chkImagenEmpresa, ventana_->chkPromociones})
    EXPECT_TRUE(c->isChecked()) << c->text().toStdString();
  EXPECT_EQ(ventana_->edSegundos->value(), 6);
  EXPECT_EQ(ventana_->cbRolImagen->currentText().toStdString(), "Imagen de colectora");
  EXPECT_EQ(ventana_->cbPrecioEmpresa->currentText().toStdString(), "Precio de lista");

  // Digits only, two at most; the arrows reach 100.
  auto* texto = ventana_->edSegundos->findChild<QLineEdit*>();
  ASSERT_NE(texto, nullptr);
  texto->selectAll();
  for (const char* tecla : {"1", "2", "3", "x"}) {
    // A key event with key code 0 carries only the text, which is what the spin box's editor
    // filters.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromLatin1(tecla));
    QApplication::sendEvent(texto, &press);
  }
  EXPECT_EQ(texto->text().toStdString(), "12");
  // setValue gets past the two-digit typing limit, and two steps up from 99 stop at 100.
  ventana_->edSegundos->setValue(99);
  ventana_->edSegundos->stepUp();
  ventana_->edSegundos->stepUp();
  EXPECT_EQ(ventana_->edSegundos->value(), 100);
  ventana_->chkExistencias->setChecked(false);
  ventana_->edSegundos->setValue(12);
  // Selects the entry whose stored item data is 44, not by its text.
  ventana_->cbPrecioEmpresa->setCurrentIndex(ventana_->cbPrecioEmpresa->findData(44));
  ventana_->btnGuardar->click();
  EXPECT_EQ(avisos_,
            (std::vector<Aviso>{{QMessageBox::Information, "Cambios guardados correctamente."}}));
  // Committed: another connection sees the rows now.
  const DataSet ds = query(
      "SELECT CONFIGURACION, VALOR_INT, VALOR_CHR FROM ZEBRIK_SRVAPP_CONFIG WHERE CONFIG_ID "
      "IN (3, 4, 8) ORDER BY CONFIG_ID");
  std::vector<std::string> got;
  for (const Row& r : ds.rows())
    got.push_back(valueToText(ds.value(r, "VALOR_INT")) +
                  std::string(trim(valueToText(ds.value(r, "VALOR_CHR")))));
  // Rows 3, 4 and 8 in id order: each line joins VALOR_INT and the trimmed VALOR_CHR, so the
  // unchecked flag gives "N", the seconds "12" and the price list "44".
  EXPECT_EQ(got, (std::vector<std::string>{"N", "12", "44"}));
}

TEST_F(Ventana, AStartThatCannotConnectTellsAndEndsTheProgram) {
  // A database name that does not exist, so the start cannot connect and abrir returns through
  // terminado_.
  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", "NO_EXISTE");
  abrir();
  EXPECT_TRUE(terminado_);
  EXPECT_FALSE(ventana_->isVisible());
  EXPECT_EQ(avisos_,
            (std::vector<Aviso>{{QMessageBox::Critical,
                                 "Error al realizar la conexión, revise desde el servidor de "
                                 "apps."}}));
}

TEST_F(Ventana, PicturePromotionsAreSavedOrCancelledInTheEditor) {
  abrir();
  promociones();
  // "Cancelar" after a new promotion leaves no row.
  enElDialogo([](TfrmPromo& d) {
    d.edDescripcion->setText("Descartada");
    d.btnCancelar->click();
  });
  ventana_->btnNuevaImagen->click();
  EXPECT_EQ(grid(), std::vector<std::string>{});
  EXPECT_EQ(query("SELECT * FROM ZEBRIK_CONS_PRE_APP_PROMO").rowCount(), 0u);

  // One file queued for the dialog's picture button.
  archivos_ = {imagen("roja.png", Qt::red)};
  enElDialogo([](TfrmPromo& d) {
    EXPECT_EQ(d.windowTitle().toStdString(), "Promoción");
    d.edDescripcion->setText("Café 2x1");
    d.edDuracion->setText("8");
    d.cbEstatus->setCurrentIndex(0);
    d.btnPromo->click();
    EXPECT_FALSE(d.imgPromo->pixmap().isNull());
    d.btnGuardar->click();
  });
  ventana_->btnNuevaImagen->click();
  EXPECT_EQ(grid(), std::vector<std::string>{"Café 2x1|8|x|1"});
  // Picture dialogs carry an empty title and a filter of three picture types.
  EXPECT_EQ(dialogos_, std::vector<std::string>{"|JPG (*.jpg);;PNG (*.png);;BMP (*.bmp)"});
  // The preview shows the picture, scaled within the area with its proportions.
  EXPECT_TRUE(ventana_->imgPromo->isVisible());
  const QPixmap shown = ventana_->imgPromo->pixmap();
  ASSERT_FALSE(shown.isNull());
  // 160/90 is about 1.78; within 0.05 means the picture was scaled without distortion.
  EXPECT_NEAR(static_cast<double>(shown.width()) / shown.height(), 160.0 / 90.0, 0.05);

  // Editing it: suspended.
  enElDialogo([](TfrmPromo& d) {
    EXPECT_EQ(d.edDescripcion->text().toStdString(), "Café 2x1");
    d.cbEstatus->setCurrentIndex(1);
    d.btnGuardar->click();
  });
  ventana_->btnAbrir->click();
  EXPECT_EQ(grid(), std::vector<std::string>{"Café 2x1|8|-|1"});
  // Saved without a status: neither video nor active.
  enElDialogo([](TfrmPromo& d) {
    d.edDescripcion->setText("Sin estatus");
    d.btnGuardar->click();
  });
  ventana_->btnNuevaImagen->click();
  // No duration shows an empty cell and no status shows "-", like a suspended one.
  EXPECT_EQ(grid(), (std::vector<std::string>{"Café 2x1|8|-|1", "Sin estatus||-|2"}));
  EXPECT_EQ(query("SELECT * FROM ZEBRIK_CONS_PRE_APP_PROMO WHERE ESTATUS IS NULL").rowCount(), 1u);
  EXPECT_EQ(avisos_, std::vector<Aviso>{});
}

TEST_F(Ventana, VideosAreCopiedOncePlayedInThePreviewAndDeletedAfterConfirmation) {
  abrir();
  promociones();
  const std::filesystem::path clip = video("oferta.mp4");
  // The same clip chosen twice gives two rows but, as checked below, a single file in the Videos
  // folder.
  archivos_ = {clip, clip};
  ventana_->btnNuevoVideo->click();
  ventana_->btnNuevoVideo->click();
  EXPECT_EQ(grid(), (std::vector<std::string>{"oferta.mp4||-|1", "oferta.mp4||-|2"}));
  EXPECT_EQ(dialogos_.front(), "Seleccione video para la promoción|MP4 (*.mp4)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Videos"), {}), 1);
  // A video row's first cell has this orange background.
  EXPECT_EQ(ventana_->grdPromos->item(0, 0)->background().color(), QColor(255, 152, 35));

  // The selected video plays without controls, and the player moves on.
  ventana_->seleccionar(ventana_->promociones().front().id);
  EXPECT_TRUE(ventana_->vidPromo->isVisible());
  EXPECT_FALSE(ventana_->imgPromo->isVisible());
  // A position past 500 ms shows playback really advancing; player() explains a timeout.
  EXPECT_TRUE(esperarHasta([&] { return ventana_->mpPromo->position() > 500; })) << player();

  // "Abrir" on a video replaces its file; the old one stays in the folder.
  archivos_ = {video("nueva.mp4")};
  ventana_->btnAbrir->click();
  EXPECT_EQ(grid(), (std::vector<std::string>{"nueva.mp4||-|1", "oferta.mp4||-|2"}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Videos" / "oferta.mp4"));

  // A video whose file is gone, or whose name leaves the folder, hides the area.
  execute("UPDATE ZEBRIK_CONS_PRE_APP_PROMO SET DESCRIPCION = '../config.xml' WHERE POSICION = 2");
  ventana_->abrirPromociones();
  ventana_->seleccionar(ventana_->promociones().back().id);
  EXPECT_FALSE(ventana_->vidPromo->isVisible());

  // A copy that fails tells why and adds nothing.
  std::filesystem::remove_all(dir_ / "Videos");
  // A plain file where the Videos folder should be, so the copy fails.
  std::ofstream(dir_ / "Videos") << "not a folder";
  archivos_ = {video("otra.mp4")};
  ventana_->btnNuevoVideo->click();
  ASSERT_EQ(avisos_.size(), 1u);
  // rfind with start 0 returns 0 only when the message begins with this prefix.
  EXPECT_EQ(avisos_[0].text.rfind("Error al copiar el archivo: ", 0), 0u) << avisos_[0].text;
  EXPECT_EQ(ventana_->promociones().size(), 2u);

  // Delete asks first; "No" keeps the row.
  respuesta_ = false;
  ventana_->seleccionar(ventana_->promociones().front().id);
  ventana_->btnEliminar->click();
  EXPECT_EQ(preguntas_, std::vector<std::string>{"¿Confirma eliminar el registro?"});
  EXPECT_EQ(ventana_->promociones().size(), 2u);
  respuesta_ = true;
  ventana_->btnEliminar->click();
  // The remaining row keeps its description and moves up to position 1.
  EXPECT_EQ(grid(), (std::vector<std::string>{"../config.xml||-|1"}));
}

// The preview plays a video once, to its end, and stays there.
TEST_F(Ventana, TheVideoPreviewPlaysOnce) {
  abrir();
  promociones();
  archivos_ = {video("oferta.mp4")};
  ventana_->btnNuevoVideo->click();
  ASSERT_EQ(ventana_->promociones().size(), 1u);
  ventana_->seleccionar(ventana_->promociones().front().id);
  ASSERT_TRUE(esperarHasta([&] { return ventana_->mpPromo->position() > 500; })) << player();
  // Up to 20 seconds to reach the end and stop.
  EXPECT_TRUE(esperarHasta(
      [&] { return ventana_->mpPromo->playbackState() == QMediaPlayer::StoppedState; }, 20000))
      << "position " << ventana_->mpPromo->position();
  // Still stopped half a second later: the preview does not start again.
  esperar(500);
  EXPECT_EQ(ventana_->mpPromo->playbackState(), QMediaPlayer::StoppedState);
}

// A save the database refuses tells why and gives the dialog back as the operator left it.
TEST_F(Ventana, AFailedSaveGivesTheDialogBackWithTheEdits) {
  // The schema goes in before the window opens so the constraint below can be added; it makes a
  // duration of 500 fail on saving.
  Configurator(readDatabaseKeys()).installSchema();
  execute(
      "ALTER TABLE ZEBRIK_CONS_PRE_APP_PROMO ADD CONSTRAINT PRUEBA_DURACION CHECK (DURACION < "
      "100)");
  abrir();
  promociones();
  archivos_ = {imagen("verde.png", Qt::green)};
  enElDialogo([this](TfrmPromo& d) {
    d.edDescripcion->setText("Oferta de verano");
    d.edDuracion->setText("500");
    d.cbEstatus->setCurrentIndex(1);
    d.btnPromo->click();
    // Scheduled before the failing save, so this second timer answers the dialog shown again after
    // the error; duration 50 then passes the check.
    enElDialogo([](TfrmPromo& again) {
      EXPECT_EQ(again.edDescripcion->text().toStdString(), "Oferta de verano");
      EXPECT_EQ(again.edDuracion->text().toStdString(), "500");
      EXPECT_EQ(again.cbEstatus->currentIndex(), 1);
      EXPECT_FALSE(again.imgPromo->pixmap().isNull());
      again.edDuracion->setText("50");
      again.btnGuardar->click();
    });
    d.btnGuardar->click();
  });
  ventana_->btnNuevaImagen->click();
  ASSERT_EQ(avisos_.size(), 1u);
  EXPECT_EQ(avisos_[0].icon, QMessageBox::Critical);
  EXPECT_NE(avisos_[0].text.find("PRUEBA_DURACION"), std::string::npos) << avisos_[0].text;
  // Only the corrected save is stored: duration 50, suspended (status index 1), with its picture.
  EXPECT_EQ(grid(), std::vector<std::string>{"Oferta de verano|50|-|1"});
  EXPECT_EQ(query("SELECT * FROM ZEBRIK_CONS_PRE_APP_PROMO WHERE IMAGEN IS NOT NULL").rowCount(),
            1u);
}

// A picture role or price list that the ERP no longer has shows no entry, and saving the
// settings keeps the stored id.
TEST_F(Ventana, AnIdTheErpNoLongerHasShowsNoEntryAndSavingKeepsIt) {
  {
    // Creates the settings rows so the updates below find CONFIG_ID 7 and 8.
    Configurator c(readDatabaseKeys());
    c.installSchema();
    c.loadSettings();
  }
  // 999 and 998 are ids absent from the ERP's picture roles and price lists.
  execute("UPDATE ZEBRIK_SRVAPP_CONFIG SET VALOR_INT = 999 WHERE CONFIG_ID = 7");
  execute("UPDATE ZEBRIK_SRVAPP_CONFIG SET VALOR_INT = 998 WHERE CONFIG_ID = 8");
  abrir();
  // Index -1 means no entry selected, while the lists themselves are still filled.
  EXPECT_EQ(ventana_->cbRolImagen->currentIndex(), -1);
  EXPECT_EQ(ventana_->cbPrecioEmpresa->currentIndex(), -1);
  EXPECT_GT(ventana_->cbRolImagen->count(), 0);
  EXPECT_GT(ventana_->cbPrecioEmpresa->count(), 0);
  ventana_->edSegundos->setValue(9);
  ventana_->btnGuardar->click();
  const DataSet ds = query(
      "SELECT VALOR_INT FROM ZEBRIK_SRVAPP_CONFIG WHERE CONFIG_ID IN (4, 7, 8) ORDER BY "
      "CONFIG_ID");
  std::vector<std::string> got;
  for (const Row& r : ds.rows()) got.push_back(valueToText(ds.value(r, "VALOR_INT")));
  // Only the seconds changed; the stored unknown ids 999 and 998 survive the save.
  EXPECT_EQ(got, (std::vector<std::string>{"9", "999", "998"}));
}

TEST_F(Ventana, UpAndDownFollowTheSelectedPromotion) {
  abrir();
  promociones();
  for (const char* name : {"A", "B", "C"}) {
    enElDialogo([name](TfrmPromo& d) {
      d.edDescripcion->setText(name);
      d.cbEstatus->setCurrentIndex(0);
      d.btnGuardar->click();
    });
    ventana_->btnNuevaImagen->click();
  }
  // Selects C, at position 3.
  ventana_->seleccionar(ventana_->promociones()[2].id);
  ventana_->btnArriba->click();
  ventana_->btnArriba->click();
  ventana_->btnArriba->click();  // already first: nothing
  EXPECT_EQ(grid(), (std::vector<std::string>{"C||x|1", "A||x|2", "B||x|3"}));
  // The selection moved with C, so the next button acts on it again.
  EXPECT_EQ(ventana_->seleccionada()->descripcion, "C");
  ventana_->btnAbajo->click();
  // One step down from position 1 puts C back at 2, swapping with A.
  EXPECT_EQ(grid(), (std::vector<std::string>{"A||x|1", "C||x|2", "B||x|3"}));
}

// scripts/test asks for pictures of both tabs (ZB_SCREENSHOT_DIR names the folder).
TEST_F(Ventana, Screenshot) {
  const char* carpeta = std::getenv("ZB_SCREENSHOT_DIR");
  // Runs only when the variable names a non-empty folder.
  if (!carpeta || !*carpeta) GTEST_SKIP() << "ZB_SCREENSHOT_DIR not set";
  abrir();
  ventana_->chkImagenEmpresa->setChecked(false);
  esperar(200);
  screenshot(std::string(carpeta) + "/cfgconsulta-configuracion.png");

  promociones();
  archivos_ = {imagen("promo.png", QColor(30, 120, 200))};
  enElDialogo([](TfrmPromo& d) {
    d.edDescripcion->setText("Café de olla 2x1");
    d.edDuracion->setText("10");
    d.cbEstatus->setCurrentIndex(0);
    d.btnPromo->click();
    d.btnGuardar->click();
  });
  ventana_->btnNuevaImagen->click();
  // The same video twice: the selected one plays, the other shows its orange row.
  archivos_ = {video("oferta.mp4"), video("oferta.mp4")};
  ventana_->btnNuevoVideo->click();
  ventana_->btnNuevoVideo->click();
  ASSERT_EQ(ventana_->promociones().size(), 3u);
  // Index 1 is the first video, at position 2.
  ventana_->seleccionar(ventana_->promociones()[1].id);
  // 1500 ms into the clip, so the grabbed frame is past its start.
  ASSERT_TRUE(esperarHasta([&] { return ventana_->mpPromo->position() > 1500; }))
      << "position " << ventana_->mpPromo->position();
  const qint64 antes = ventana_->mpPromo->position();
  screenshot(std::string(carpeta) + "/cfgconsulta-promociones.png");
  esperar(500);
  // The position kept rising across the grab, so the screenshot did not stop playback.
  EXPECT_GT(ventana_->mpPromo->position(), antes);
}

}  // namespace
}  // namespace zb::cfg::test
