#include "srvmovil/ui/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace zb::ui {

std::string payloadQR(std::string_view host, std::string_view port) {
  if (host.empty() || port.empty()) return {};
  std::string payload(host);
  payload += '@';
  payload += port;
  return payload;
}

std::string payloadAplicacion(std::string_view payload, int aplicacion) {
  std::string text(payload);
  if (aplicacion == aplicacionVerificador) text += "@19";
  return text;
}

QrMatrix encodeQr(std::string_view text) {
  QrMatrix m;
  if (text.empty()) return m;
  const std::string z(text);  // the library wants a terminated string
  // Version 0 lets the library pick the smallest that fits; with hint 8-bit and case
  // sensitivity it splits the text into numeric, alphanumeric and byte segments itself.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!code) return m;
  const int w = code->width;
  m.size = w + 2 * QrMatrix::quietZone;
  m.dark.assign(static_cast<std::size_t>(m.size) * m.size, false);
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x)
      m.dark[static_cast<std::size_t>(y + QrMatrix::quietZone) * m.size + x + QrMatrix::quietZone] =
          code->data[y * w + x] & 1;
  return m;
}

}  // namespace zb::ui
