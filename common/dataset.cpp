/*
 * Supplies the value types behind a data set: names and text or binary classes of field types, a
 * decimal held as an int64 mantissa with a base-ten scale, day-count dates, fraction-count times,
 * and the text form of any Value. Decimals parse from and print to plain notation and rescale with
 * overflow checks. addColumn and appendRow keep each row as wide as the column list.
 */
#include "common/dataset.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "common/text.h"

namespace zb {

namespace {

// Indexed by the numeric value of FieldType, so the order must follow the enum's; the
// static_assert below only checks the count.
constexpr std::string_view kTypeNames[] = {
    "Unknown",        "Boolean",        "SByte",
    "Int16",          "Int32",          "Int64",
    "Byte",           "UInt16",         "UInt32",
    "UInt64",         "Single",         "Double",
    "Extended",       "Currency",       "BCD",
    "FmtBCD",         "DateTime",       "Time",
    "Date",           "DateTimeStamp",  "TimeIntervalFull",
    "TimeIntervalYM", "TimeIntervalDS", "AnsiString",
    "WideString",     "ByteString",     "Blob",
    "Memo",           "WideMemo",       "XML",
    "HBlob",          "HMemo",          "WideHMemo",
    "HBFile",         "RowSetRef",      "CursorRef",
    "RowRef",         "ArrayRef",       "ParentRowRef",
    "GUID",           "Object",
};
static_assert(std::size(kTypeNames) == static_cast<std::size_t>(FieldType::Object) + 1);

// 10^n for n in 0..18; larger scales never fit an int64 mantissa anyway.
constexpr std::int64_t pow10i(int n) {
  // For example, pow10i(3) multiplies 1 by 10 three times, giving 1000; every caller here keeps n
  // at 18 or less, since 10^19 overflows int64.
  std::int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

void append2(std::string& out, unsigned v) {
  // Only the last two decimal digits of v are written, zero-padded: 7 gives "07".
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string_view fieldTypeName(FieldType type) {
  const auto i = static_cast<std::size_t>(type);
  // A value cast from an out-of-range integer gets "Unknown" rather than reading past the table.
  return i < std::size(kTypeNames) ? kTypeNames[i] : "Unknown";
}

bool isTextType(FieldType type) {
  switch (type) {
    case FieldType::AnsiString:
    case FieldType::WideString:
    case FieldType::Memo:
    case FieldType::WideMemo:
    case FieldType::XML:
    case FieldType::HMemo:
    case FieldType::WideHMemo:
      return true;
    default:
      return false;
  }
}

bool isBinaryType(FieldType type) {
  switch (type) {
    case FieldType::ByteString:
    case FieldType::Blob:
    case FieldType::HBlob:
    case FieldType::HBFile:
      return true;
    default:
      return false;
  }
}

// ---- Decimal ----

std::string Decimal::toString() const {
  // Work on the magnitude as unsigned so INT64_MIN needs no special case.
  const bool negative = unscaled < 0;
  std::uint64_t mag =
      negative ? 0 - static_cast<std::uint64_t>(unscaled) : static_cast<std::uint64_t>(unscaled);
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, mag);
  std::string_view d(digits, static_cast<std::size_t>(end - digits));
  std::string out;
  out.reserve(d.size() + static_cast<std::size_t>(scale > 0 ? scale : 0) + 3);
  if (negative) out += '-';
  if (scale <= 0) {
    out += d;
    // A negative scale means trailing zeros: unscaled 12 at scale -2 gives "1200"; zero stays "0"
    // with none added.
    if (mag != 0) out.append(static_cast<std::size_t>(-scale), '0');
    return out;
  }
  const auto s = static_cast<std::size_t>(scale);
  // Fewer digits than the scale need leading zeros: 5 at scale 3 gives "0.005"; otherwise the
  // point splits the digits, as 12345 at scale 2 gives "123.45".
  if (d.size() <= s) {
    out += "0.";
    out.append(s - d.size(), '0');
    out += d;
  } else {
    out += d.substr(0, d.size() - s);
    out += '.';
    out += d.substr(d.size() - s);
  }
  return out;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint64_t mag = 0;
  int scale = 0;
  bool seenDigit = false;
  bool seenPoint = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // A second point falls through to the digit test and fails, so "1.2.3" is rejected; "5." keeps
    // scale 0.
    if (c == '.' && !seenPoint) {
      seenPoint = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    seenDigit = true;
    // Stops before mag * 10 + 9 could wrap 64 bits; the tighter int64 bound is checked after the
    // loop.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    mag = mag * 10 + static_cast<unsigned>(c - '0');
    // Every digit after the point counts, trailing zeros too: "1.50" gives unscaled 150, scale 2.
    if (seenPoint) ++scale;
  }
  if (!seenDigit) return std::nullopt;
  // A negative value may reach 2^63, the magnitude of INT64_MIN; a positive one stops at 2^63 - 1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (mag > limit) return std::nullopt;
  Decimal d;
  d.unscaled = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  d.scale = scale;
  return d;
}

Decimal Decimal::rescaled(int newScale) const {
  Decimal r{unscaled, newScale};
  if (newScale == scale) return r;
  if (newScale > scale) {
    const int up = newScale - scale;
    // Raising the scale multiplies the mantissa, e.g. 5 at scale 1 to scale 3 gives 500; a raise
    // beyond 18 places, or a product past either int64 bound (tested by division first), throws.
    if (up > 18) throw std::overflow_error("Decimal value out of range: " + toString());
    const std::int64_t f = pow10i(up);
    if (unscaled > std::numeric_limits<std::int64_t>::max() / f ||
        unscaled < std::numeric_limits<std::int64_t>::min() / f)
      throw std::overflow_error("Decimal value out of range: " + toString());
    r.unscaled = unscaled * f;
  } else {
    const int down = scale - newScale;
    // Lowering the scale divides, truncating toward zero: 1299 at scale 2 to scale 0 gives 12, and
    // -1299 gives -12; a drop beyond 18 places always leaves 0.
    r.unscaled = down > 18 ? 0 : unscaled / pow10i(down);
  }
  return r;
}

double Decimal::toDouble() const {
  // Division by an exact power of ten rounds once, so "0.1" gives the double nearest 0.1.
  if (scale >= 0 && scale <= 18)
    return static_cast<double>(unscaled) / static_cast<double>(pow10i(scale));
  return static_cast<double>(unscaled) * std::pow(10.0, -scale);
}

// ---- Date and time ----

// Proleptic Gregorian civil date <-> day count (Howard Hinnant's algorithms).
Date Date::fromYmd(int year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day last; e.g. 1970-01-01: y 1969, era 4, yoe 369, doy
  // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0, so day 0 is 1970-01-01.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return Date{static_cast<std::int32_t>(era * 146097 + static_cast<int>(doe) - 719468)};
}

void Date::toYmd(int& year, unsigned& month, unsigned& day) const {
  // The inverse: adding 719468 counts from 0000-03-01, the start of the era count; negative counts
  // floor into earlier eras.
  const std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));
}

Time Time::fromHms(unsigned hour, unsigned minute, unsigned second, unsigned fractions) {
  // The fields are summed without range checks, e.g. 1:02:03 gives (62 * 60 + 3) * perSecond
  // fractions.
  return Time{((hour * 60 + minute) * 60 + second) * perSecond + fractions};
}

// ---- Text form ----

namespace {

void appendDate(std::string& out, Date d) {
  int y;
  unsigned m, day;
  d.toYmd(y, m, day);
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, day);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendTime(std::string& out, Time t) {
  // fractions / 10 gives milliseconds, so the text keeps three decimals: 45296789 ms prints
  // "12:34:56.789".
  const unsigned ms = t.fractions / 10;
  append2(out, ms / 3600000);
  out += ':';
  append2(out, ms / 60000 % 60);
  out += ':';
  append2(out, ms / 1000 % 60);
  out += '.';
  out += static_cast<char>('0' + ms % 1000 / 100);
  append2(out, ms % 100);
}

}  // namespace

std::string valueToText(const Value& v) {
  struct Visitor {
    // A null becomes an empty string, so it cannot be told apart from an empty text value.
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      // to_chars with no format gives the shortest text that reads back as the same double.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, end);
    }
    std::string operator()(const Decimal& d) const { return d.toString(); }
    std::string operator()(Date d) const {
      std::string s;
      appendDate(s, d);
      return s;
    }
    std::string operator()(Time t) const {
      std::string s;
      appendTime(s, t);
      return s;
    }
    std::string operator()(const Timestamp& ts) const {
      std::string s;
      appendDate(s, ts.date);
      s += ' ';
      appendTime(s, ts.time);
      return s;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      static constexpr char hex[] = "0123456789ABCDEF";
      std::string s;
      s.reserve(b.data.size() * 2);
      for (unsigned char c : b.data) {
        s += hex[c >> 4];
        s += hex[c & 15];
      }
      return s;
    }
    std::string operator()(const Guid& g) const {
      // Windows layout: the first three groups are little-endian integers.
      const auto& b = g.bytes;
      char buf[40];
      std::snprintf(buf, sizeof buf,
                    "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                    b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12],
                    b[13], b[14], b[15]);
      return buf;
    }
  };
  return std::visit(Visitor{}, v);
}

// ---- DataSet ----

Column& DataSet::addColumn(Column column) {
  columns_.push_back(std::move(column));
  // Rows already present get a null in the new column, so every row stays full width.
  for (Row& r : rows_) {
    r.values.emplace_back();
    // original is extended only when the row already holds one, keeping it either empty or full
    // width.
    if (!r.original.empty()) r.original.emplace_back();
  }
  return columns_.back();
}

int DataSet::findColumn(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (equalsNoCase(columns_[i].name, name)) return static_cast<int>(i);
  return -1;
}

std::size_t DataSet::columnIndex(std::string_view name) const {
  const int i = findColumn(name);
  if (i < 0) throw std::runtime_error("Field '" + std::string(name) + "' not found");
  return static_cast<std::size_t>(i);
}

Row& DataSet::appendRow(RowState state) {
  Row& r = rows_.emplace_back();
  r.state = state;
  // One default Value per column; original stays empty.
  r.values.resize(columns_.size());
  return r;
}

}  // namespace zb
