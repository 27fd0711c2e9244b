/*
 * Reads a QR code from a QImage: converts it to 8-bit grayscale and hands it to ZXing, limited to
 * QR codes in try-harder mode. Returns the text, error-correction level and whether a code was
 * found.
 */
#pragma once
// Reads a QR code back from pixels, as a handheld's scanner would.

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QImage>
#include <string>

namespace zb::ui::test {

struct Leido {
  std::string text;
  std::string ecLevel;
  bool valid = false;
};

inline Leido leerQR(const QImage& image) {
  const QImage gris = image.convertToFormat(QImage::Format_Grayscale8);
  // bytesPerLine is passed because Qt may pad rows beyond the image width.
  ZXing::ImageView view(gris.constBits(), gris.width(), gris.height(), ZXing::ImageFormat::Lum,
                        static_cast<int>(gris.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  const ZXing::Result r = ZXing::ReadBarcode(view, hints);
  return {r.text(), r.ecLevel(), r.isValid()};
}

}  // namespace zb::ui::test
