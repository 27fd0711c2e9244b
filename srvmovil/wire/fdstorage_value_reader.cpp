/*
 * Decodes one column value from the storage stream into a Value, choosing the wire layout by the
 * column's FieldType. Every case pulls its bytes through the bounds-checked Reader, so truncated
 * input throws FormatError through fail. Out-of-range content is rejected the same way: BCD
 * lengths and digits, times of day, date-times and time-stamp fields. The layouts mirror
 * writeValue in the writer, converting day numbers to the 1970 epoch, times to tenths of a
 * millisecond, and 8-bit or UTF-16LE text to UTF-8.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "srvmovil/wire/fdstorage_reader.h"

namespace zb::storage {

namespace {

// The record is a length byte, then a precision byte, then a sign/places byte (bit 7 is the sign,
// bit 6 must be clear, the low six bits are the places), then packed digits with the high nibble
// first. Example: 04 03 01 12 30 gives digits 1, 2, 3 with one place, that is Decimal{123, 1} =
// 12.3.
Decimal readBcd(Reader& r) {
  const auto len = r.get<std::uint8_t>("BCD length");
  if (len < 2 || len > 34) r.fail("invalid BCD length");
  const std::uint8_t* p = r.take(len, "BCD");
  const int precision = p[0];
  const int places = p[1] & 0x3F;
  // The record must hold (precision + 1) / 2 digit bytes. Since len is at most 34, no more than 32
  // digit bytes can be present.
  if (precision < 1 || precision > kMaxBcdPrecision || (p[1] & 0x40) ||
      len < 2 + (precision + 1) / 2 || places > precision)
    r.fail("invalid BCD value");
  std::uint64_t mag = 0;
  for (int i = 0; i < precision; ++i) {
    const unsigned digit = i % 2 == 0 ? p[2 + i / 2] >> 4 : p[2 + i / 2] & 0x0F;
    if (digit > 9) r.fail("invalid BCD digit");
    // The first test keeps mag * 10 + digit from wrapping in 64 bits. The second keeps the
    // magnitude within INT64_MAX so the negation below is defined. Leading zero digits may push
    // the precision past 18 while the value still fits.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ||
        mag * 10 + digit > (std::uint64_t{1} << 63) - 1)
      r.fail("BCD value beyond 18 significant digits");
    mag = mag * 10 + digit;
  }
  const bool negative = p[1] & 0x80;
  return Decimal{negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag),
                 places};
}

}  // namespace

Value readValue(Reader& r, const Column& c, std::uint16_t& booleanWord) {
  switch (c.type) {
    case FieldType::Boolean:
      // Any nonzero word reads as true. The raw word goes back to the caller so a value stored as,
      // say, 1 rather than 0xFFFF re-encodes unchanged.
      booleanWord = r.get<std::uint16_t>("Boolean");
      return booleanWord != 0;
    case FieldType::SByte:
      return std::int64_t{r.get<std::int8_t>("SByte")};
    case FieldType::Int16:
      return std::int64_t{r.get<std::int16_t>("Int16")};
    case FieldType::Int32:
      return std::int64_t{r.get<std::int32_t>("Int32")};
    case FieldType::Int64:
      return r.get<std::int64_t>("Int64");
    case FieldType::Byte:
      return std::int64_t{r.get<std::uint8_t>("Byte")};
    case FieldType::UInt16:
      return std::int64_t{r.get<std::uint16_t>("UInt16")};
    case FieldType::UInt32:
    case FieldType::ParentRowRef:
      return std::int64_t{r.get<std::uint32_t>("UInt32")};
    // Values above INT64_MAX come back negative; writeValue casts them back to uint64, which
    // restores the same bits.
    case FieldType::UInt64:  // kept as the same 64 bits
      return static_cast<std::int64_t>(r.get<std::uint64_t>("UInt64"));
    case FieldType::Single:
      return double{r.get<float>("Single")};
    case FieldType::Double:
      return r.get<double>("Double");
    // Only the 10 bytes of an 80-bit extended value are read into the long double. This relies on
    // the x87 layout that the writer checks with a static_assert.
    case FieldType::Extended: {
      long double x = 0;
      std::memcpy(&x, r.take(10, "Extended"), 10);
      return static_cast<double>(x);
    }
    case FieldType::Currency: {
      // Four places on the wire; shown at the column's own scale when nothing is lost,
      // so NUMERIC(9,2) values come back as they went.
      Decimal d{r.get<std::int64_t>("Currency"), 4};
      // Example: for scale 2, wire value 123400 (12.3400) rescales to 1234 and back to 123400, so
      // 12.34 is kept. For 123456 the round trip no longer matches, so four places stay.
      if (c.scale >= 0 && c.scale < 4) {
        const Decimal shorter = d.rescaled(c.scale);
        if (shorter.rescaled(4) == d) d = shorter;
      }
      return d;
    }
    case FieldType::BCD:
    case FieldType::FmtBCD:
      return readBcd(r);
    case FieldType::Date:
      // Wire day 719163 is 1970-01-01, which becomes day 0 here.
      return Date{static_cast<std::int32_t>(r.get<std::int32_t>("Date") - kEpochDay)};
    case FieldType::Time: {
      const auto ms = r.get<std::int32_t>("Time");
      // The wire value is whole milliseconds in [0, 86400000). Multiplying by 10 gives tenths of a
      // millisecond, the unit Time holds.
      if (ms < 0 || ms >= kMsPerDay) r.fail("time of day out of range");
      return Time{static_cast<std::uint32_t>(ms) * 10};
    }
    case FieldType::DateTime: {
      const double ms = r.get<double>("DateTime");
      // Years 1 to 9999, the range of the platform's date-time type.
      if (!(ms >= 0 && ms < 3652060.0 * kMsPerDay)) r.fail("date-time out of range");
      // This rounds to the nearest tenth of a millisecond, then splits by tenths per day. ms is
      // not negative, so both quotient and remainder are too. Example: 719163 days plus 43200000
      // ms gives date 0 and time 432000000, which is noon.
      const auto tenths = static_cast<std::int64_t>(std::llround(ms * 10));
      const std::int64_t perDay = kMsPerDay * 10;
      return Timestamp{Date{static_cast<std::int32_t>(tenths / perDay - kEpochDay)},
                       Time{static_cast<std::uint32_t>(tenths % perDay)}};
    }
    case FieldType::DateTimeStamp: {
      // The 16-byte layout is an Int16 year, five UInt16 fields (month, day, hour, minute, second)
      // and a UInt32 millisecond.
      const auto year = r.get<std::int16_t>("DateTimeStamp");
      std::uint16_t f[5];
      for (auto& x : f) x = r.get<std::uint16_t>("DateTimeStamp");
      const auto ms = r.get<std::uint32_t>("DateTimeStamp");
      if (f[0] < 1 || f[0] > 12 || f[1] < 1 || f[1] > 31 || f[2] > 23 || f[3] > 59 || f[4] > 59 ||
          ms > 999)
        r.fail("invalid time stamp");
      return Timestamp{Date::fromYmd(year, f[0], f[1]), Time::fromHms(f[2], f[3], f[4], ms * 10)};
    }
    case FieldType::TimeIntervalFull:
    case FieldType::TimeIntervalYM:
    case FieldType::TimeIntervalDS: {
      // Interval records are kept as 22 opaque bytes; writeValue requires that same size and
      // writes them back as they are.
      const std::uint8_t* p = r.take(kIntervalBytes, "interval");
      return Bytes{std::string(reinterpret_cast<const char*>(p), kIntervalBytes)};
    }
    case FieldType::AnsiString:
    case FieldType::Memo:
    case FieldType::HMemo: {
      // The length counts bytes. Pure ASCII is copied as is; anything else is taken as Latin-1,
      // the reverse of the writer's utf8ToLatin1.
      const std::string_view raw = r.lengthPrefixed("string value");
      const bool ascii = std::all_of(raw.begin(), raw.end(),
                                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      return ascii ? std::string(raw) : latin1ToUtf8(raw);
    }
    case FieldType::WideString:
    case FieldType::WideMemo:
    case FieldType::XML:
    case FieldType::WideHMemo: {
      const std::string_view raw = r.lengthPrefixed("wide string value");
      // The prefix counts bytes, two per UTF-16 code unit, so an odd count cannot be valid.
      if (raw.size() % 2 != 0) r.fail("odd length of a wide string value");
      return utf16leToUtf8(raw);
    }
    case FieldType::ByteString:
    case FieldType::Blob:
    case FieldType::HBlob:
    case FieldType::HBFile:
      return Bytes{std::string(r.lengthPrefixed("binary value"))};
    case FieldType::GUID: {
      Guid g;
      std::memcpy(g.bytes.data(), r.take(16, "GUID"), 16);
      return g;
    }
    default:
      // fail never returns, so no value is needed after the switch. Unknown, reference and object
      // types end up here.
      r.fail("column '" + c.name + "' has no readable values");
  }
}

}  // namespace zb::storage
