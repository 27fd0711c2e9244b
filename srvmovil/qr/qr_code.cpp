/*
 * Builds the "host@port" text a handheld scans, encodes it into a square module matrix with a
 * quiet zone, and renders that matrix as terminal text, an SVG or a grayscale PNG. encodeQr is
 * what fills a QrMatrix. The three renderers read it only through at(), so they rely on dark
 * holding size×size entries row by row.
 */
#include "srvmovil/qr/qr_code.h"

#include <qrencode.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zb {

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
  // A version 1 symbol is 21 modules wide, so with four quiet modules on each side the matrix is
  // 29 by 29.
  m.size = w + 2 * QrMatrix::quietZone;
  m.dark.assign(static_cast<std::size_t>(m.size) * m.size, false);
  // Bit 0 of each byte the library returns marks a dark module; its other bits describe the
  // module's role and are dropped here.
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x)
      m.dark[static_cast<std::size_t>(y + QrMatrix::quietZone) * m.size + x + QrMatrix::quietZone] =
          code->data[y * w + x] & 1;
  return m;
}

std::string qrTerminal(const QrMatrix& m, bool colours) {
  // Upper half, lower half, both, neither: what a character shows of its two rows.
  static constexpr const char* upper = "\u2580";
  static constexpr const char* lower = "\u2584";
  static constexpr const char* full = "\u2588";
  std::string out;
  for (int y = 0; y < m.size; y += 2) {
    if (colours) out += "\x1b[30;107m";  // black on bright white
    for (int x = 0; x < m.size; ++x) {
      const bool top = m.at(x, y);
      const bool bottom = y + 1 < m.size && m.at(x, y + 1);
      out += top ? (bottom ? full : upper) : (bottom ? lower : " ");
    }
    if (colours) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

std::string qrSvg(const QrMatrix& m, int pixels) {
  const std::string n = std::to_string(m.size);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(pixels) +
                    "\" height=\"" + std::to_string(pixels) + "\" viewBox=\"0 0 " + n + " " + n +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + n + "\" height=\"" + n +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // One path: each run of dark modules in a row is one rectangle.
  for (int y = 0; y < m.size; ++y)
    for (int x = 0; x < m.size;) {
      if (!m.at(x, y)) {
        ++x;
        continue;
      }
      // A row 5 with dark modules at x 3 to 5 becomes "M3 5h3v1h-3z", one rectangle drawn
      // clockwise.
      int end = x;
      while (end < m.size && m.at(end, y)) ++end;
      const std::string width = std::to_string(end - x);
      out.append("M").append(std::to_string(x)).append(" ").append(std::to_string(y));
      out.append("h").append(width).append("v1h-").append(width).append("z");
      x = end;
    }
  out += "\"/></svg>\n";
  return out;
}

namespace {

void putBigEndian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out += type;
  out += data;
  // The CRC covers the chunk type and data but not the length, so it starts after the four length
  // bytes.
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  putBigEndian(out,
               static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(out.size() - start))));
}

}  // namespace

std::string qrPng(const QrMatrix& m, int scale) {
  const std::uint32_t side = static_cast<std::uint32_t>(m.size * scale);
  // Rows of 8-bit gray, each after its filter byte (0: none).
  std::string raw;
  // Each row is one filter byte plus side gray bytes.
  raw.reserve(static_cast<std::size_t>(side) * (side + 1));
  for (std::uint32_t py = 0; py < side; ++py) {
    raw += '\0';
    // Integer division maps pixels back to modules: with scale 4, pixels 8 to 11 all read module
    // 2. Dark modules become 0 (black), light ones 0xff.
    for (std::uint32_t px = 0; px < side; ++px)
      raw += m.at(static_cast<int>(px) / scale, static_cast<int>(py) / scale) ? '\0' : '\xff';
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("the QR image could not be compressed");
  packed.resize(size);

  std::string header;
  putBigEndian(header, side);
  putBigEndian(header, side);
  header +=
      std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, gray, deflate, no filter, no interlace
  // PNG signature, then IHDR, IDAT and IEND in the order the format requires.
  std::string out = "\x89PNG\r\n\x1a\n";
  pngChunk(out, "IHDR", header);
  pngChunk(out, "IDAT", packed);
  pngChunk(out, "IEND", {});
  return out;
}

}  // namespace zb
