/*
 * Moves values between the Firebird client library's message buffers and the program's Value and
 * Column types. readLayout turns a statement's metadata into SqlColumn offsets and, when names are
 * asked for, into data-set Columns chosen by describe. readValue decodes one field at those
 * offsets, reading blobs through the attachment and transaction it is given. writeParameter goes
 * the other way: the to* helpers first coerce a Value to the field's declared type, and blobs are
 * created as needed. A layout is read once per metadata and then serves every buffer built on it;
 * a value that does not convert raises an Error prefixed "conversion error".
 */
#include "common/db/converters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/db/firebird_internal.h"
#include "common/text.h"

namespace zb::db {

using namespace Firebird;

namespace {

// Subtracted when reading and added when writing, so that Date.days counts from 1970-01-01: an
// ISC_DATE of 40588 becomes days 1, and days -1 goes out as 40586.
constexpr std::int32_t mjdOf1970 = 40587;  // ISC_DATE counts days from 1858-11-17

// Character set ids as the engine reports them in metadata; only these three change how a length
// is divided or whether text is recoded.
constexpr unsigned csOctets = 1, csUnicodeFss = 3, csUtf8 = 4;

// Widest encoding of one character, used to turn a field's byte length back into characters: a
// UTF8 VARCHAR(10) reports 40 bytes and gives size 10, and any charset not listed counts one byte
// per character.
unsigned bytesPerChar(unsigned charset) {
  return charset == csUtf8 ? 4 : charset == csUnicodeFss ? 3 : 1;
}

// How a Firebird column becomes a data-set column. This is the one place that decides
// the wire types the handhelds see; it follows what the original data-access layer's
// Firebird driver reports for the same columns:
//
//   Firebird column                         FieldType      size / precision / scale
//   CHAR(n)                                 AnsiString     n, fixedLen
//   VARCHAR(n)                              AnsiString     n
//   CHAR/VARCHAR CHARACTER SET OCTETS       ByteString     n
//   SMALLINT / INTEGER / BIGINT             Int16/32/64
//   NUMERIC/DECIMAL on SMALLINT, scale<=4   Currency       precision 4, scale s
//   NUMERIC/DECIMAL on INTEGER, scale<=4    Currency       precision 9, scale s
//   NUMERIC/DECIMAL on BIGINT, scale<=4     BCD            precision 18, scale s
//   any NUMERIC/DECIMAL with scale > 4      FmtBCD         precision 4/9/18, scale s
//   FLOAT / DOUBLE PRECISION                Single/Double
//   DATE / TIME / TIMESTAMP                 Date/Time/DateTimeStamp
//   BOOLEAN                                 Boolean
//   BLOB SUB_TYPE TEXT                      Memo           blobData
//   other BLOB                              Blob           blobData
Column describe(const SqlColumn& c) {
  Column col;
  // Metadata scales are negative for decimals (NUMERIC(9,2) reports -2), so the sign is flipped to
  // the positive scale the data set uses.
  const int scale = -c.scale;
  switch (c.type) {
    case SQL_TEXT:
    case SQL_VARYING:
      col.type = c.charset == csOctets ? FieldType::ByteString : FieldType::AnsiString;
      col.size = static_cast<std::int32_t>(c.length / bytesPerChar(c.charset));
      col.fixedLen = c.type == SQL_TEXT;
      break;
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      // The precision is the digit count of the storage integer, not the declared NUMERIC
      // precision: NUMERIC(5,2) stored as INTEGER reports 9.
      const int precision = c.type == SQL_SHORT ? 4 : c.type == SQL_LONG ? 9 : 18;
      if (scale == 0) {
        col.type = c.type == SQL_SHORT  ? FieldType::Int16
                   : c.type == SQL_LONG ? FieldType::Int32
                                        : FieldType::Int64;
      } else {
        // Scale is tested before storage: INTEGER at scale 2 gives Currency, BIGINT at scale 2
        // gives BCD, and either at scale 6 gives FmtBCD.
        col.type = scale > 4             ? FieldType::FmtBCD
                   : c.type == SQL_INT64 ? FieldType::BCD
                                         : FieldType::Currency;
        col.precision = precision;
        col.scale = scale;
      }
      break;
    }
    case SQL_FLOAT:
      col.type = FieldType::Single;
      break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      col.type = FieldType::Double;
      break;
    case SQL_TYPE_DATE:
      col.type = FieldType::Date;
      break;
    case SQL_TYPE_TIME:
      col.type = FieldType::Time;
      break;
    case SQL_TIMESTAMP:
      col.type = FieldType::DateTimeStamp;
      break;
    case SQL_BOOLEAN:
      col.type = FieldType::Boolean;
      break;
    case SQL_BLOB:
      // Only sub-type 1 counts as text; every other sub-type is described as Blob.
      col.type = c.subType == 1 ? FieldType::Memo : FieldType::Blob;
      col.blobData = true;
      break;
    default:
      // Unknown still lets the layout be described; reading or writing such a field throws later.
      col.type = FieldType::Unknown;
  }
  return col;
}

// A name the metadata leaves null (an expression has no relation) becomes an empty string; the
// others are recoded from Latin-1 to UTF-8.
std::string metaText(const char* s) {
  return s ? latin1ToUtf8(s) : std::string();
}

// Counts up from 1, so a zero or negative n returns 1.
std::int64_t pow10(int n) {
  std::int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// Reads the whole blob into memory in pieces of up to 32 KB and closes it on every way out.
std::string readBlob(IAttachment* att, ITransaction* tra, ISC_QUAD id) {
  Status st;
  IBlob* blob = att->openBlob(st.get(), tra, &id, 0, nullptr);
  st.check();
  std::string out;
  char buf[32768];
  for (;;) {
    unsigned got = 0;
    const int rc = blob->getSegment(st.get(), sizeof buf, buf, &got);
    // RESULT_SEGMENT means the buffer held only part of a segment, and the rest comes on the next
    // call, so both results simply append.
    if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT) {
      out.append(buf, got);
      continue;
    }
    if (rc == IStatus::RESULT_NO_DATA) break;
    // Close reports into its own status so the read's error is kept: check raises that error, and
    // the generic message is thrown only when the status held none.
    Status cs;
    blob->close(cs.get());
    st.check();
    throw Error("blob read failed");
  }
  blob->close(st.get());
  st.check();
  return out;
}

[[noreturn]] void conversionError(const std::string& what) {
  throw Error("conversion error: " + what);
}

// The value as an unscaled integer at `scale` decimals.
std::int64_t toScaled(const Value& v, int scale) {
  // Worked: 12 at scale 2 gives 1200; true at scale 2 gives 100.
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i * pow10(scale);
  if (auto* b = std::get_if<bool>(&v)) return (*b ? 1 : 0) * pow10(scale);
  if (auto* d = std::get_if<Decimal>(&v)) {
    if (d->scale <= scale) return d->unscaled * pow10(scale - d->scale);
    // Round half away from zero, as the database does when assigning.
    const std::int64_t div = pow10(d->scale - scale);
    const std::int64_t q = d->unscaled / div, r = d->unscaled % div;
    // Worked: Decimal{1234,3} to scale 2 divides by 10, giving 123 rem 4, and 8 < 10 keeps 123;
    // Decimal{-125,3} gives -12 rem -5, and 10 >= 10 moves it to -13.
    return q + (2 * (r < 0 ? -r : r) >= div ? (d->unscaled < 0 ? -1 : 1) : 0);
  }
  if (auto* x = std::get_if<double>(&v))
    return std::llround(*x * static_cast<double>(pow10(scale)));
  if (auto* s = std::get_if<std::string>(&v)) {
    // Strings are trimmed and parsed as decimals, then scaled like any Decimal; text that does not
    // parse raises an error quoting it.
    if (auto d = Decimal::parse(trim(*s))) return toScaled(*d, scale);
    conversionError("'" + *s + "' is not a number");
  }
  conversionError("value is not a number");
}

// Takes the same sources as toScaled but yields the nearest double, with booleans as 1 or 0.
double toDouble(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<Decimal>(&v)) return d->toDouble();
  if (auto* x = std::get_if<double>(&v)) return *x;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto d = Decimal::parse(trim(*s))) return d->toDouble();
    conversionError("'" + *s + "' is not a number");
  }
  conversionError("value is not a number");
}

Date toDate(const Value& v) {
  if (auto* d = std::get_if<Date>(&v)) return *d;
  if (auto* t = std::get_if<Timestamp>(&v)) return t->date;
  if (auto* s = std::get_if<std::string>(&v)) {
    int y = 0;
    unsigned m = 0, d = 0;
    // All three numbers must be read; anything after the day is ignored, so a timestamp string
    // also yields its date.
    if (std::sscanf(s->c_str(), "%d-%u-%u", &y, &m, &d) == 3) return Date::fromYmd(y, m, d);
    conversionError("'" + *s + "' is not a date");
  }
  conversionError("value is not a date");
}

Time toTime(const Value& v) {
  if (auto* t = std::get_if<Time>(&v)) return *t;
  if (auto* ts = std::get_if<Timestamp>(&v)) return ts->time;
  if (auto* s = std::get_if<std::string>(&v)) {
    unsigned h = 0, m = 0, sec = 0;
    // Hours and minutes are required and seconds default to 0, so "7:30" gives 07:30:00.
    if (std::sscanf(s->c_str(), "%u:%u:%u", &h, &m, &sec) >= 2) return Time::fromHms(h, m, sec);
    conversionError("'" + *s + "' is not a time");
  }
  conversionError("value is not a time");
}

Timestamp toTimestamp(const Value& v) {
  if (auto* t = std::get_if<Timestamp>(&v)) return *t;
  // A bare Date becomes a Timestamp with a default Time on that day.
  if (auto* d = std::get_if<Date>(&v)) return Timestamp{*d, Time{}};
  if (auto* s = std::get_if<std::string>(&v)) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    const int n = std::sscanf(s->c_str(), "%d-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &sec);
    // Three numbers are enough: a date-only string keeps hour, minute and second at 0.
    if (n >= 3) return Timestamp{Date::fromYmd(y, mo, d), Time::fromHms(h, mi, sec)};
    conversionError("'" + *s + "' is not a timestamp");
  }
  conversionError("value is not a timestamp");
}

bool toBool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* s = std::get_if<std::string>(&v)) {
    // Besides true/false and 1/0, the letters S and N are accepted in either case; any other text
    // throws.
    if (equalsNoCase(*s, "true") || *s == "1" || equalsNoCase(*s, "S")) return true;
    if (equalsNoCase(*s, "false") || *s == "0" || equalsNoCase(*s, "N")) return false;
    conversionError("'" + *s + "' is not a boolean");
  }
  conversionError("value is not a boolean");
}

// Creates a blob in `tra` and writes the data in segments of at most 32767 bytes, returning the id
// to place in the parameter; empty data creates an empty blob.
ISC_QUAD writeBlob(IAttachment* att, ITransaction* tra, std::string_view data) {
  Status st;
  ISC_QUAD id{};
  IBlob* blob = att->createBlob(st.get(), tra, &id, 0, nullptr);
  st.check();
  for (std::size_t pos = 0; pos < data.size();) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - pos, 32767));
    blob->putSegment(st.get(), chunk, data.data() + pos);
    // A failed write cancels the blob, using its own status, and then check raises the write's
    // error.
    if (st.failed()) {
      Status cs;
      blob->cancel(cs.get());
      st.check();
    }
    pos += chunk;
  }
  blob->close(st.get());
  st.check();
  return id;
}

}  // namespace

// Copies each field's type, length, scale, charset and buffer offsets from the metadata; names,
// origin and nullability are fetched only with `withNames`.
Layout readLayout(IMessageMetadata* meta, bool withNames) {
  Status st;
  Layout l;
  const unsigned n = meta->getCount(st.get());
  st.check();
  l.fields.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    SqlColumn& f = l.fields[i];
    // Clearing bit 0 drops the nullable flag the engine adds to type codes, so SQL_VARYING+1
    // compares as SQL_VARYING.
    f.type = meta->getType(st.get(), i) & ~1u;
    f.subType = meta->getSubType(st.get(), i);
    f.length = meta->getLength(st.get(), i);
    f.scale = meta->getScale(st.get(), i);
    f.charset = meta->getCharSet(st.get(), i);
    f.offset = meta->getOffset(st.get(), i);
    f.nullOffset = meta->getNullOffset(st.get(), i);
    // A failure in any of the getters above is raised here, before the field is used.
    st.check();
    if (withNames) {
      Column c = describe(f);
      c.name = metaText(meta->getAlias(st.get(), i));
      c.originTable = metaText(meta->getRelation(st.get(), i));
      c.originColumn = metaText(meta->getField(st.get(), i));
      c.nullable = meta->isNullable(st.get(), i);
      st.check();
      l.columns.push_back(std::move(c));
    }
  }
  // The message length covers every value and null flag, so a buffer of this size holds all the
  // offsets read above.
  l.length = meta->getMessageLength(st.get());
  st.check();
  return l;
}

Value readValue(const SqlColumn& f, const unsigned char* buf, IAttachment* att, ITransaction* tra) {
  // The null indicator is a short at nullOffset; any nonzero value means NULL and yields an empty
  // Value.
  if (*reinterpret_cast<const short*>(buf + f.nullOffset)) return {};
  const unsigned char* p = buf + f.offset;
  // An integer with a nonzero metadata scale becomes a Decimal: INTEGER 1234 at scale -2 gives
  // Decimal{1234, 2}, that is 12.34.
  auto integer = [&](std::int64_t v) -> Value {
    if (f.scale == 0) return v;
    return Decimal{v, -f.scale};
  };
  switch (f.type) {
    case SQL_TEXT: {
      std::string_view s(reinterpret_cast<const char*>(p), f.length);
      // OCTETS text goes back as Bytes, untrimmed and not recoded.
      if (f.charset == csOctets) return Bytes{std::string(s)};
      // Fixed-length values lose their trailing blanks, as the handhelds have always
      // received them.
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      return latin1ToUtf8(s);
    }
    case SQL_VARYING: {
      std::uint16_t len;
      // A VARYING field starts with a two-byte length, followed by that many bytes of text.
      std::memcpy(&len, p, 2);
      std::string_view s(reinterpret_cast<const char*>(p + 2), len);
      if (f.charset == csOctets) return Bytes{std::string(s)};
      return latin1ToUtf8(s);
    }
    case SQL_SHORT: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return integer(v);
    }
    case SQL_LONG: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return integer(v);
    }
    case SQL_INT64: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return integer(v);
    }
    case SQL_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      return static_cast<double>(v);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case SQL_TYPE_DATE: {
      ISC_DATE d;
      std::memcpy(&d, p, 4);
      return Date{d - mjdOf1970};
    }
    case SQL_TYPE_TIME: {
      ISC_TIME t;
      std::memcpy(&t, p, 4);
      return Time{t};
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, p, sizeof ts);
      return Timestamp{Date{ts.timestamp_date - mjdOf1970}, Time{ts.timestamp_time}};
    }
    case SQL_BOOLEAN:
      // Any nonzero byte reads as true.
      return *p != 0;
    case SQL_BLOB: {
      ISC_QUAD id;
      std::memcpy(&id, p, sizeof id);
      // The field holds only the blob id; the contents are read now through `att` in `tra`, so
      // both must still be open.
      std::string data = readBlob(att, tra, id);
      if (f.subType == 1) return latin1ToUtf8(data);
      return Bytes{std::move(data)};
    }
    default:
      throw Error("unsupported column type " + std::to_string(f.type));
  }
}

std::string toWireText(const Value& v, unsigned charset) {
  // OCTETS parameters keep the caller's bytes, other strings are recoded from UTF-8 to Latin-1,
  // and values that are not strings go through valueToText first.
  if (auto* s = std::get_if<std::string>(&v)) return charset == csOctets ? *s : utf8ToLatin1(*s);
  if (auto* b = std::get_if<Bytes>(&v)) return b->data;
  return utf8ToLatin1(valueToText(v));
}

void writeParameter(const SqlColumn& f, const Value& v, const std::string& text, unsigned char* buf,
                    IAttachment* att, ITransaction* tra) {
  // -1 marks NULL, and then only the flag is written.
  const short nullFlag = isNull(v) ? -1 : 0;
  std::memcpy(buf + f.nullOffset, &nullFlag, sizeof nullFlag);
  if (nullFlag) return;
  unsigned char* p = buf + f.offset;
  switch (f.type) {
    case SQL_TEXT: {
      // CHAR fields are blank-padded to their full byte length, and longer text is cut to it.
      std::memset(p, ' ', f.length);
      std::memcpy(p, text.data(), std::min<std::size_t>(text.size(), f.length));
      break;
    }
    case SQL_VARYING: {
      // Text longer than the field is cut to the declared length, and the prefix records the bytes
      // actually copied.
      const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), f.length));
      std::memcpy(p, &len, 2);
      std::memcpy(p + 2, text.data(), len);
      break;
    }
    case SQL_SHORT: {
      // The metadata scale is negative, so its negation is the number of decimals to carry: 1.5
      // into NUMERIC(4,1) stores 15.
      const std::int64_t x = toScaled(v, -f.scale);
      // Out-of-range values fail here with the engine's own overflow wording instead of wrapping
      // in the cast.
      if (x < INT16_MIN || x > INT16_MAX)
        throw Error("arithmetic exception, numeric overflow, or string truncation");
      const auto y = static_cast<std::int16_t>(x);
      std::memcpy(p, &y, 2);
      break;
    }
    case SQL_LONG: {
      const std::int64_t x = toScaled(v, -f.scale);
      if (x < INT32_MIN || x > INT32_MAX)
        throw Error("arithmetic exception, numeric overflow, or string truncation");
      const auto y = static_cast<std::int32_t>(x);
      std::memcpy(p, &y, 4);
      break;
    }
    case SQL_INT64: {
      const std::int64_t x = toScaled(v, -f.scale);
      std::memcpy(p, &x, 8);
      break;
    }
    case SQL_FLOAT: {
      const auto x = static_cast<float>(toDouble(v));
      std::memcpy(p, &x, 4);
      break;
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      const double x = toDouble(v);
      std::memcpy(p, &x, 8);
      break;
    }
    case SQL_TYPE_DATE: {
      // Adds the epoch offset back: days 0 goes out as 40587.
      const ISC_DATE d = toDate(v).days + mjdOf1970;
      std::memcpy(p, &d, 4);
      break;
    }
    case SQL_TYPE_TIME: {
      // Time's fractions are copied unchanged, as ISC_TIME counts them (ten-thousandths of a
      // second).
      const ISC_TIME t = toTime(v).fractions;
      std::memcpy(p, &t, 4);
      break;
    }
    case SQL_TIMESTAMP: {
      const Timestamp ts = toTimestamp(v);
      ISC_TIMESTAMP x{ts.date.days + mjdOf1970, ts.time.fractions};
      std::memcpy(p, &x, sizeof x);
      break;
    }
    case SQL_BOOLEAN:
      *p = toBool(v) ? 1 : 0;
      break;
    case SQL_BLOB: {
      std::string data;
      // Bytes go unchanged, strings are recoded to Latin-1 only for text blobs (sub-type 1), and
      // other values are written as their text.
      if (auto* b = std::get_if<Bytes>(&v))
        data = b->data;
      else if (auto* s = std::get_if<std::string>(&v))
        data = f.subType == 1 ? utf8ToLatin1(*s) : *s;
      else
        data = utf8ToLatin1(valueToText(v));
      // The blob is created in the statement's transaction before the statement runs, and its id
      // becomes the parameter's value.
      const ISC_QUAD id = writeBlob(att, tra, data);
      std::memcpy(p, &id, sizeof id);
      break;
    }
    // A parameter typed SQL_NULL carries nothing beyond its null flag.
    case SQL_NULL:
      break;
    default:
      throw Error("unsupported parameter type " + std::to_string(f.type));
  }
}

}  // namespace zb::db
