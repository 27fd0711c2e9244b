// qr: the panel's payloads, drawn in the terminal and written as images, read back as a
// handheld's scanner reads them.

#include <sysexits.h>

#include "common/system.h"
#include "srvmovil/qr/qr_code.h"
#include "tests/srvmovil/commands/commands_fixture.h"
#ifdef ZB_QR_DECODER
#include "tests/srvmovil/ui/qr_decode.h"
#endif

namespace zb::test {
namespace {

using QrCommand = CommandsTest;

// The modules a terminal drawing shows, two rows per line.
std::vector<std::vector<bool>> modulesOfDrawing(std::string_view drawing) {
  // Each text line yields two module rows, top then bottom, so the result always has an even
  // number of rows even when the last bottom row is only padding.
  std::vector<std::vector<bool>> rows;
  std::size_t pos = 0;
  while (pos < drawing.size()) {
    // On the last line with no newline, `find` returns npos, and `end - pos` becomes a huge count
    // that `substr` clamps to the rest of the text. `pos` then jumps to the end, so the loop stops
    // after that line.
    const std::size_t end = drawing.find('\n', pos);
    const std::string_view line = drawing.substr(pos, end - pos);
    pos = end == std::string_view::npos ? drawing.size() : end + 1;
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      // A space is a single byte and stands for two light modules, one above the other.
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      // Any other cell is read as a three-byte UTF-8 character. U+2580 (upper half block) lights
      // only the top, U+2584 (lower half block) only the bottom, and U+2588 (full block) both. Any
      // other three bytes count as two light modules.
      const std::string_view c = line.substr(i, 3);
      top.push_back(c == "\u2580" || c == "\u2588");
      bottom.push_back(c == "\u2584" || c == "\u2588");
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// The drawing of the code titled `title` in the command's output.
std::string drawingAfter(const std::string& out, const std::string& title) {
  // The drawing starts on the line after the title and runs to the first blank line. The `+ 1` in
  // the length keeps the final newline, so the last line of modules is taken as well.
  const std::size_t start = out.find('\n', out.find(title)) + 1;
  return out.substr(start, out.find("\n\n", start) - start + 1);
}

// Re-encodes the payload with `encodeQr` and compares the drawing to it module by module.
void expectDrawingOf(const std::string& drawing, const std::string& payload) {
  const QrMatrix m = encodeQr(payload);
  const auto rows = modulesOfDrawing(drawing);
  // The row count is rounded up to even. A 21-module code gives (21 + 1) / 2 * 2 = 22 rows, and
  // the 22nd row is the padding half of the last line.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(m.size + 1) / 2 * 2) << drawing;
  for (int y = 0; y < m.size; ++y) {
    // Each row must be exactly `m.size` cells wide, so the drawing holds no columns beyond the
    // matrix that `encodeQr` returns.
    ASSERT_EQ(rows[y].size(), static_cast<std::size_t>(m.size)) << y;
    for (int x = 0; x < m.size; ++x) ASSERT_EQ(rows[y][x], m.at(x, y)) << x << "," << y;
  }
#ifdef ZB_QR_DECODER
  // Drawn as a terminal shows it, four pixels per module.
  QImage image(m.size * 4, m.size * 4, QImage::Format_Grayscale8);
  // Each module becomes a 4×4 block of pixels. The image is `m.size * 4` high, so a padding row
  // past `m.size` is never drawn.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixel(x, y, rows[y / 4][x / 4] ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  // The decoder must read the payload back from the terminal drawing alone, not from the matrix.
  EXPECT_EQ(ui::test::leerQR(image).text, payload);
#endif
}

// Expected payloads are "address@port", and Verificador adds "@19". The local code uses
// `--address` and the internet code uses DDNS; both the text lines and the drawings must match for
// each of the four applications.
TEST_F(QrCommand, TheTerminalShowsThePanelsPayloads) {
  set("PuertoREST", "211");
  set("DDNS", "tienda.example.net");
  // The settings text is taken before any run, so the comparison after the loop shows that drawing
  // codes changes no setting.
  const std::string before = text();
  struct Case {
    const char* app;
    const char* local;
    const char* internet;
  };
  for (const Case& c :
       {Case{"General", "192.168.1.10@211", "tienda.example.net@211"},
        Case{"Verificador", "192.168.1.10@211@19", "tienda.example.net@211@19"},
        Case{"Recepción", "192.168.1.10@211", "tienda.example.net@211"},
        Case{"Verifica documentos", "192.168.1.10@211", "tienda.example.net@211"}}) {
    // `--address` replaces the machine's own address in the local payload, so the expected text is
    // fixed.
    const ProgramRun r = srvmovil({"qr", "--app", c.app, "--address", "192.168.1.10"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Conexión Local: ") + c.local + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("Conexión por internet: ") + c.internet + "\n"),
              std::string::npos)
        << r.out;
    expectDrawingOf(drawingAfter(r.out, "Conexión Local"), c.local);
    expectDrawingOf(drawingAfter(r.out, "Conexión por internet"), c.internet);
  }
  EXPECT_EQ(text(), before) << "the codes write nothing";

  // The panel's list: the machine's first address that is not loopback.
  set("DDNS", "");
  // With neither option, the local payload takes the machine's first non-loopback IPv4 address and
  // carries no suffix.
  const ProgramRun r = srvmovil({"qr"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Conexión Local: " + localIPv4Addresses().front() + "@211\n"),
            std::string::npos)
      << r.out;
  // With DDNS empty, a message stands in place of the internet code.
  EXPECT_NE(r.out.find("No internet code: DDNS is empty."), std::string::npos) << r.out;
}

// Bad options exit with EX_USAGE and name both the option and the value refused.
TEST_F(QrCommand, RefusesAnUnknownApplicationOrAddress) {
  set("PuertoREST", "211");
  ProgramRun r = srvmovil({"qr", "--app", "Inventario"});
  EXPECT_EQ(r.status, EX_USAGE);
  EXPECT_NE(r.err.find("--app: 'Inventario' is not an application"), std::string::npos) << r.err;
  r = srvmovil({"qr", "--address", "tienda"});
  EXPECT_EQ(r.status, EX_USAGE);
  EXPECT_NE(r.err.find("--address: 'tienda' is not an IPv4 address"), std::string::npos) << r.err;
  // Without the settings file the command exits with EX_NOINPUT and does not create the file.
  std::filesystem::remove(file());
  r = srvmovil({"qr", "--address", "192.168.1.10"});
  EXPECT_EQ(r.status, EX_NOINPUT);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Past a file-size limit the image is a file that could not be written, not a killed process.
TEST_F(QrCommand, AFileSizeLimitIsAFailedWriteNotTheEnd) {
  set("PuertoREST", "8080");
  // The `-c` script sets the limit and then `exec`s "$0" "$@". "$0" is the program path passed
  // after the script, and `exec` makes the reported status the program's own rather than the
  // shell's.
  const std::filesystem::path svg = dir_ / "grande.svg";
  // 512 bytes: the program's short answers fit, the code's drawing does not.
  const ProgramRun r = runProgram(
      "/bin/sh", {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", ZB_SRVMOVIL_PROGRAM, "qr", "--address",
                  "10.0.0.7", "--svg", svg.string(), "--dir", dir_.string()});
  // Going past the limit must end in EX_CANTCREAT with the file named, not in death by signal.
  EXPECT_EQ(r.status, EX_CANTCREAT) << r.err;
  EXPECT_NE(r.err.find("grande.svg"), std::string::npos) << r.err;
  // No partly written SVG is left at the path.
  EXPECT_FALSE(std::filesystem::exists(svg));
}

// One `--png` path gives two files: the local code at the path, and the internet code beside it
// with "-internet" before ".png".
TEST_F(QrCommand, ImageFilesReadBackToThePayloads) {
  set("PuertoREST", "8080");
  set("DDNS", "tienda.example.net");
  for (const char* app : {"General", "Verificador"}) {
    // Only Verificador payloads end in "@19", as in the terminal test.
    const std::string suffix = std::string(app) == "Verificador" ? "@19" : "";
    const std::filesystem::path png = dir_ / (std::string(app) + ".png");
    ProgramRun r = srvmovil({"qr", "--app", app, "--address", "10.0.0.7", "--png", png.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::filesystem::path internet = dir_ / (std::string(app) + "-internet.png");
    EXPECT_NE(r.out.find(internet.string()), std::string::npos) << r.out;
    const std::filesystem::path svg = dir_ / (std::string(app) + ".svg");
    r = srvmovil({"qr", "--app", app, "--address", "10.0.0.7", "--svg", svg.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The SVG is checked only by its opening tag; the decoder reads PNGs alone.
    EXPECT_TRUE(readFile(svg).starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
#ifdef ZB_QR_DECODER
    for (const auto& [file, payload] : {std::pair{png, "10.0.0.7@8080" + suffix},
                                        std::pair{internet, "tienda.example.net@8080" + suffix}}) {
      QImage image;
      ASSERT_TRUE(image.load(QString::fromStdString(file.string()))) << file;
      const ui::test::Leido leido = ui::test::leerQR(image);
      EXPECT_TRUE(leido.valid) << file;
      EXPECT_EQ(leido.text, payload);
      // Both images must decode with error correction level L.
      EXPECT_EQ(leido.ecLevel, "L");
    }
#endif
  }
  // A path inside a folder that does not exist fails with EX_CANTCREAT naming the file.
  const ProgramRun r =
      srvmovil({"qr", "--address", "10.0.0.7", "--png", (dir_ / "no/such/folder.png").string()});
  EXPECT_EQ(r.status, EX_CANTCREAT);
  EXPECT_NE(r.err.find("folder.png"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zb::test
