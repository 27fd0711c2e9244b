#pragma once
// Text helpers. Inside the program text is UTF-8; the database, the log file and the
// single-byte wire columns use ISO-8859-1, converted at those boundaries only.

#include <optional>
#include <string>
#include <string_view>

namespace zb {

// Every byte is a code point below 256, so this never fails.
std::string latin1ToUtf8(std::string_view latin1);
// Characters outside ISO-8859-1 (and malformed UTF-8 sequences) become `substitute`.
std::string utf8ToLatin1(std::string_view utf8, char substitute = '?');

// UTF-16LE <-> UTF-8. Unpaired surrogates are kept through a decode and re-encode
// (encoded as three-byte sequences), so foreign text survives a round trip.
std::string utf16leToUtf8(std::string_view utf16le);
std::string utf8ToUtf16le(std::string_view utf8);

std::string toUpperAscii(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);  // ASCII letters only
bool startsWithNoCase(std::string_view s, std::string_view prefix);
std::string_view trim(std::string_view s);
// A database's message on one line: its lines (the later ones start with "-") joined by "; ".
std::string oneLine(std::string_view text);

// The one reading of an integer written as text: an optional sign, decimal digits and
// nothing else (no blanks), within the type's range; nullopt otherwise.
std::optional<int> parseInteger(std::string_view text);

// A folio in the nine-character form of ERP folios: its letter prefix (up to three
// characters before the first digit among the first three), zeros, then the rest, upper-cased
// ("fx12" -> "FX0000012", "123" -> "000000123"). Longer texts are only upper-cased.
std::string FormateaFolio(std::string_view folio);

}  // namespace zb
