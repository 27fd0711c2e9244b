#include "srvmovil/qr/qr_code.h"

#include <gtest/gtest.h>

namespace zb {
namespace {

struct PayloadCase {
  const char* host;
  const char* port;
  int aplicacion;  // -1: none chosen yet
  const char* payload;
  const char* dibujado;
};

TEST(QrPayload, FollowsAddressPortAndApplication) {
  const PayloadCase cases[] = {
      {"192.168.1.10", "211", 0, "192.168.1.10@211", "192.168.1.10@211"},
      {"192.168.1.10", "211", 1, "192.168.1.10@211", "192.168.1.10@211@19"},
      {"192.168.1.10", "211", -1, "192.168.1.10@211", "192.168.1.10@211"},
      {"192.168.1.10", "211", 2, "192.168.1.10@211", "192.168.1.10@211"},
      {"192.168.1.10", "211", 3, "192.168.1.10@211", "192.168.1.10@211"},
      {"192.168.1.10", "211", 4, "192.168.1.10@211", "192.168.1.10@211"},
      {"tienda.example.net", "8080", 1, "tienda.example.net@8080", "tienda.example.net@8080@19"},
      {"", "211", 0, "", ""},
      {"tienda.example.net", "", 0, "", ""},
      {"", "", 1, "", "@19"},  // never drawn: the box stays empty while the payload is
  };
  for (const auto& c : cases) {
    const std::string payload = payloadQR(c.host, c.port);
    EXPECT_EQ(payload, c.payload) << c.host << " " << c.port;
    EXPECT_EQ(payloadAplicacion(payload, c.aplicacion), c.dibujado) << c.aplicacion;
  }
  EXPECT_STREQ(aplicaciones[aplicacionVerificador], "Verificador");
}

TEST(QrMatrix, LevelLQuietZoneAndSmallestVersion) {
  // 16 bytes fit version 1 (21 modules) only at level L; M would need version 2.
  const QrMatrix m = encodeQr("192.168.1.10@211");
  ASSERT_EQ(m.size, 21 + 2 * QrMatrix::quietZone);
  for (int i = 0; i < m.size; ++i)
    for (int b = 0; b < QrMatrix::quietZone; ++b) {
      EXPECT_FALSE(m.at(i, b));
      EXPECT_FALSE(m.at(i, m.size - 1 - b));
      EXPECT_FALSE(m.at(b, i));
      EXPECT_FALSE(m.at(m.size - 1 - b, i));
    }
  // The finder pattern's corner starts right inside the quiet zone.
  EXPECT_TRUE(m.at(4, 4));
  EXPECT_TRUE(m.at(m.size - 5, 4));
  EXPECT_TRUE(m.at(4, m.size - 5));

  EXPECT_EQ(encodeQr("").size, 0);
  EXPECT_EQ(encodeQr(std::string(8000, 'x')).size, 0);  // beyond version 40
  EXPECT_GT(encodeQr(std::string(300, 'x')).size, m.size);
}

}  // namespace
}  // namespace zb
