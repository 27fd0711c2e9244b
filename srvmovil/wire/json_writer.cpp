#include "srvmovil/wire/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace zb {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendUnit(std::string& out, std::uint32_t unit) {
  const char buf[6] = {
      '\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
      kHex[unit & 15]};
  out.append(buf, 6);
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when malformed.
// Encoded surrogates are accepted: text decoded from UTF-16 may carry unpaired ones.
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits choose the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
  // gives 4; anything else, including a stray continuation byte, is malformed.
  const std::size_t len = (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Rejects overlong forms: C0 80 decodes to 0, which is below the 2-byte minimum 0x80, so it
  // counts as malformed. By contrast, C3 A9 yields 0xE9 with length 2.
  static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      // Bytes 32..127 other than these three are copied as they are, so DEL (127) passes through
      // unescaped.
      if (c < 32 || c > 127 || c == '"' || c == '\\' || c == '/') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '/':
        out += "\\/";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 128) {  // other control characters
      appendUnit(out, c);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      appendUnit(out, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      appendUnit(out, 0xD800 + (cp >> 10));
      appendUnit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      appendUnit(out, cp);
    }
  }
  out += '"';
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

void JsonWriter::separate() {
  // The value right after a key takes no comma; the flag is consumed here so the next item is
  // separated normally.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // With no open container no comma is written at all.
  if (!hasItem_.empty()) {
    if (hasItem_.back()) out_ += ',';
    hasItem_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // A pending key without its value fails the debug assertion.
  assert(!hasItem_.empty() && !afterKey_);
  hasItem_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  assert(!hasItem_.empty());
  hasItem_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  // NaN and infinities have no JSON form, so they go out as null through null(), which does its
  // own separate().
  if (!std::isfinite(d)) return null();
  separate();
  char buf[32];
  // to_chars without a format gives the shortest text that reads back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t i) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t i) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

// Separator handling still applies, but the inserted text itself is not checked.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace zb
