#pragma once
// What the control panel's QR codes say and how a text becomes modules. A handheld reads
// "host@port" (and "@19" for the price checker) from the code it scans.

#include <string>
#include <string_view>
#include <vector>

namespace zb {

// Items of the application list, in order; the price checker's index adds its suffix.
inline constexpr const char* aplicaciones[] = {"General", "Verificador", "Ruta", "Recepción",
                                               "Verifica documentos"};
inline constexpr int aplicacionVerificador = 1;

// host + "@" + port; empty when either part is empty.
std::string payloadQR(std::string_view host, std::string_view port);

// The text drawn for the selected application: the payload + "@19" for the price checker,
// the payload unchanged for every other item (none selected included).
std::string payloadAplicacion(std::string_view payload, int aplicacion);

// A QR symbol with its quiet zone, one entry per module, row by row.
struct QrMatrix {
  static constexpr int quietZone = 4;
  int size = 0;  // modules per side, quiet zone included; 0 when nothing was encoded
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// Encodes with automatic mode selection and error correction level L. An empty text, or
// one too long for any version, gives an empty matrix.
QrMatrix encodeQr(std::string_view text);

// The code in a terminal, two module rows per line with Unicode half blocks, quiet zone
// included. With `colours` the lines set black on white themselves, so a phone reads the code
// whatever the terminal's theme; without, dark modules are the drawn ones (a light page).
std::string qrTerminal(const QrMatrix& m, bool colours);
// A standalone SVG image, one unit per module, `pixels` wide and high.
std::string qrSvg(const QrMatrix& m, int pixels);
// A grayscale PNG file, `scale` pixels per module.
std::string qrPng(const QrMatrix& m, int scale);

}  // namespace zb
