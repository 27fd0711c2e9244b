/*
 * Converts text between UTF-8, ISO-8859-1 and UTF-16LE, and offers small ASCII string helpers.
 * Decoding goes through nextCodePoint, which reads one UTF-8 sequence and steps a single byte past
 * truncated, overlong or out-of-range ones. Encoding goes through appendUtf8. The converters never
 * fail on malformed input: they put a substitute in its place and go on. FormateaFolio round-trips
 * through Latin-1 so that lengths count characters.
 */
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace zb {

namespace {

char lowerAscii(char c) {
  // 32 is the distance from 'A' to 'a'. Bytes above 127 are left as they are.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Picks one to four bytes by range: 0xE9 is below 0x800, so it becomes 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns false (and advances one byte) when malformed.
// Surrogate code points are accepted so that text decoded from UTF-16 round-trips.
bool nextCodePoint(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three and
  // 11110xxx four. A continuation byte or any other lead gives 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return false;
  }
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value each length may carry, so an overlong form such as 0xC0 0x80 for zero is
  // rejected.
  static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

}  // namespace

std::string latin1ToUtf8(std::string_view latin1) {
  std::string out;
  // The extra eighth allows for bytes at or above 0x80, each of which becomes two.
  out.reserve(latin1.size() + latin1.size() / 8);
  for (char c : latin1) appendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf8ToLatin1(std::string_view utf8, char substitute) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // ASCII bytes are copied straight; only the others go through nextCodePoint.
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    // A code point above 0xFF, such as the euro sign, becomes one substitute. The bytes of a
    // malformed sequence may each give one, since decoding steps a single byte at a time.
    if (nextCodePoint(utf8, i, cp) && cp < 0x100)
      out += static_cast<char>(cp);
    else
      out += substitute;
  }
  return out;
}

std::string utf16leToUtf8(std::string_view utf16le) {
  std::string out;
  out.reserve(utf16le.size());
  // An odd trailing byte is dropped by the halving.
  const std::size_t n = utf16le.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(utf16le[2 * k])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(utf16le[2 * k + 1])) << 8);
  };
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t u = unit(k);
    // A high surrogate followed by a low one combines: 0xD83D 0xDE00 gives 0x1F600. A lone
    // surrogate falls through and is encoded as it stands.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n) {
      const std::uint32_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo < 0xE000) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    appendUtf8(out, u);
  }
  return out;
}

std::string utf8ToUtf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto put = [&](std::uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = 0;
    if (!nextCodePoint(utf8, i, cp)) {
      // Each malformed byte becomes U+FFFD.
      put(0xFFFD);
      continue;
    }
    // Split into a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, which gives 0xD800+0x3D and
    // 0xDC00+0x200.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string oneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // Lines split at either CR or LF, so a CRLF pair leaves an empty line, which is skipped.
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A leading dash marks a continuation line. It is removed together with the blanks after it.
    if (line.starts_with('-')) line = trim(line.substr(1));
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

std::optional<int> parseInteger(std::string_view text) {
  // from_chars accepts a minus but not a plus, so a leading plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow gives result_out_of_range, and trailing text leaves end short of the end; both return
  // nullopt, as do "" and a lone "+".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string FormateaFolio(std::string_view folio) {
  // Counted in characters: a folio travels as UTF-8 but the ERP counts single bytes.
  const std::string text = utf8ToLatin1(folio);
  const std::size_t n = text.size();
  // A folio longer than eight characters is not padded.
  if (n > 8) return latin1ToUtf8(toUpperAscii(text));
  auto isDigit = [&](std::size_t i) { return i < n && text[i] >= '0' && text[i] <= '9'; };
  // The prefix is the number of leading non-digits, capped at three. In "fx12", indexes 0 and 1
  // are letters and index 2 is a digit, so the prefix is 2.
  const std::size_t prefix = isDigit(0) ? 0 : isDigit(1) ? 1 : isDigit(2) ? 2 : 3;
  const std::size_t head = std::min(prefix, n);
  // Zeros fill the length to nine. "fx12" has n=4, so it takes five zeros: "fx" + "00000" + "12",
  // upper-cased to "FX0000012".
  const std::string out = text.substr(0, head) + std::string(9 - n, '0') + text.substr(head);
  return latin1ToUtf8(toUpperAscii(out));
}

}  // namespace zb
