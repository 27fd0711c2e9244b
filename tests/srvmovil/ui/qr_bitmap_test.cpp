/*
 * Checks TfrmServidorApps::qrBitmap on several payloads, including one long enough to need a
 * larger symbol. Each image must have one pixel per module of encodeQr's symbol, be square with a
 * white corner, and read back as the same payload at error-correction level L when enlarged
 * fourfold. It must also still read back when drawn into a box of the panel's size. An empty
 * payload gives a null image.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "srvmovil/qr/qr_code.h"
#include "srvmovil/ui/servidor_apps.h"
#include "tests/srvmovil/ui/qr_decode.h"

namespace zb::ui {
namespace {

TEST(QrBitmap, ReadsBackAtOnePixelPerModuleAndStretchedIntoTheBox) {
  const std::string payloads[] = {
      "192.168.1.10@211", "192.168.1.10@211@19",          "tienda-centro.example.net@8080@19",
      "10.0.0.254@65535", std::string(180, '7') + "@211",  // a long payload takes a larger version
  };
  for (const std::string& p : payloads) {
    const QImage bitmap = TfrmServidorApps::qrBitmap(p);
    ASSERT_FALSE(bitmap.isNull()) << p;
    EXPECT_EQ(bitmap.width(), encodeQr(p).size);
    EXPECT_EQ(bitmap.height(), bitmap.width());
    EXPECT_EQ(bitmap.pixel(0, 0), qRgb(255, 255, 255));

    // Enlarged four times so each module covers 4×4 pixels for the decoder.
    const test::Leido plano = test::leerQR(bitmap.scaled(bitmap.size() * 4));
    EXPECT_TRUE(plano.valid) << p;
    EXPECT_EQ(plano.text, p);
    EXPECT_EQ(plano.ecLevel, "L");

    // As the panel draws it: 206 wide over 207 high, the scale of the narrower side.
    QImage caja(TfrmServidorApps::anchoPaintBox, TfrmServidorApps::altoPaintBox,
                QImage::Format_RGB32);
    caja.fill(Qt::white);
    QPainter painter(&caja);
    // Scaling by width fits the code because the box is narrower than it is tall.
    const double escala = static_cast<double>(caja.width()) / bitmap.width();
    painter.drawImage(QRect(0, 0, static_cast<int>(bitmap.width() * escala),
                            static_cast<int>(bitmap.height() * escala)),
                      bitmap);
    painter.end();
    EXPECT_EQ(test::leerQR(caja).text, p);
  }
  EXPECT_TRUE(TfrmServidorApps::qrBitmap("").isNull());
}

}  // namespace
}  // namespace zb::ui
