/*
 * Encodes a DataSet as the storage stream. The stream is a 12-byte header ("ADBS", a version, a
 * zero word, the dictionary offset), then nested objects from Manager down to the rows, then the
 * name dictionary. Writer appends bytes and gives each name an index on its first use. Object and
 * property tags carry those indexes, and dictionary() lists the names in the same order at the
 * end. Properties equal to their defaults are left out. encodeStorage builds the whole stream in
 * one string and patches the offset at byte 8. StorageStreamWriter writes the same head, adds rows
 * one at a time to a buffer handed to a sink in chunks, and finish returns the header, because the
 * bytes already sent carry a zero offset.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "srvmovil/wire/fdstorage.h"
#include "srvmovil/wire/fdstorage_types.h"

namespace zb {

using namespace storage;

// raw and put copy host-order bytes straight into the stream, so the host must be little-endian
// like the stream.
static_assert(std::endian::native == std::endian::little, "the stream is little-endian");

namespace {

// ---------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------

class Writer {
 public:
  // index_ maps each Name to its dictionary index, with kUnknownName meaning not yet used. order_
  // lists names in the order they were first used, so index_[order_[i]] == i.
  explicit Writer(std::string& out) : out_(out) { index_.fill(kUnknownName); }

  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  void u8(std::uint8_t v) { out_ += static_cast<char>(v); }
  template <class T>
  void put(T v) {
    raw(&v, sizeof v);
  }

  // A new name gets the next position in order_. Since kNameCount is below 254, every index fits
  // the one byte that begin writes and is never FE or FF.
  std::uint16_t reg(Name n) {
    auto& i = index_[n];
    if (i == kUnknownName) {
      i = static_cast<std::uint16_t>(order_.size());
      order_.push_back(n);
    }
    return i;
  }
  // An object opens with 0xFF followed by its one-byte name index; end() closes it with 0xFE.
  void begin(Name n) {
    const std::uint16_t i = reg(n);
    u8(0xFF);
    u8(static_cast<std::uint8_t>(i));
  }
  void end() { u8(0xFE); }
  // A property tag is the name's index as a UInt16, followed by the value in the layout its Kind
  // implies.
  void tag(Name n) { put<std::uint16_t>(reg(n)); }

  // Written only when the value differs from the default the reader assumes. For example,
  // boolProp(CaseSensitive_, false, true) writes the tag and a 0 byte, while true writes nothing.
  void boolProp(Name n, bool v, bool def) {
    if (v == def) return;
    tag(n);
    u8(v ? 1 : 0);
  }
  void intProp(Name n, std::int32_t v, std::int32_t def) {
    if (v == def) return;
    tag(n);
    put(v);
  }
  // Same as intProp but unsigned. Both write four bytes.
  void wordProp(Name n, std::uint32_t v, std::uint32_t def) {
    if (v == def) return;
    tag(n);
    put(v);
  }
  // Empty strings are left out, so an empty name or caption is indistinguishable from an absent
  // one.
  void strProp(Name n, std::string_view utf8) {
    if (utf8.empty()) return;
    tag(n);
    utf16(utf8);
  }
  // The value's name is registered before the property's, as the platform's writer does.
  void enumProp(Name n, Name value) {
    const std::uint16_t v = reg(value);
    tag(n);
    put(v);
  }

  // UInt32 byte length + UTF-16LE.
  void utf16(std::string_view utf8) {
    // For ASCII input, each byte followed by a zero byte is already UTF-16LE. Example: "AB" gives
    // 04 00 00 00 41 00 42 00.
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      put(static_cast<std::uint32_t>(utf8.size() * 2));
      for (char c : utf8) {
        u8(static_cast<std::uint8_t>(c));
        u8(0);
      }
    } else {
      const std::string w = utf8ToUtf16le(utf8);
      put(static_cast<std::uint32_t>(w.size()));
      out_ += w;
    }
  }

  // Each entry is a UInt16 byte length followed by the name's text widened byte by byte, which
  // treats every name text as ASCII. Entry i is the name with index i.
  void dictionary() {
    const auto& texts = allNameTexts();
    for (Name n : order_) {
      const std::string& t = texts[n];
      put(static_cast<std::uint16_t>(t.size() * 2));
      for (char c : t) {
        u8(static_cast<std::uint8_t>(c));
        u8(0);
      }
    }
  }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  std::array<std::uint16_t, kNameCount> index_;
  std::vector<Name> order_;
};

[[noreturn]] void badValue(const Column& c, const char* expected) {
  throw std::invalid_argument("Column '" + c.name + "' (" + std::string(fieldTypeName(c.type)) +
                              "): value is not " + expected);
}

// A bool counts as 1 or 0, and a Decimal is rescaled to scale 0. Any other alternative throws
// through badValue.
std::int64_t asInteger(const Column& c, const Value& v) {
  if (auto p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  if (auto p = std::get_if<Decimal>(&v)) return p->rescaled(0).unscaled;
  badValue(c, "an integer");
}

double asDouble(const Column& c, const Value& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<Decimal>(&v)) return p->toDouble();
  badValue(c, "a number");
}

Decimal asDecimal(const Column& c, const Value& v) {
  if (auto p = std::get_if<Decimal>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return Decimal{*p, 0};
  // The 9.2e14 limit keeps value * 10000 under 9.2e18, below INT64_MAX (about 9.22e18), so
  // llround's result fits.
  if (auto p = std::get_if<double>(&v)) {
    // Doubles reach exact columns only from hand-built data sets; four places is Currency's.
    if (!std::isfinite(*p) || std::fabs(*p) > 9.2e14) badValue(c, "a finite decimal");
    return Decimal{std::llround(*p * 10000.0), 4};
  }
  badValue(c, "a decimal");
}

Timestamp asTimestamp(const Column& c, const Value& v) {
  if (auto p = std::get_if<Timestamp>(&v)) return *p;
  if (auto p = std::get_if<Date>(&v)) return Timestamp{*p, Time{}};
  badValue(c, "a timestamp");
}

std::string_view asBytes(const Column& c, const Value& v) {
  if (auto p = std::get_if<Bytes>(&v)) return p->data;
  if (auto p = std::get_if<std::string>(&v)) return *p;
  badValue(c, "bytes");
}

const std::string& asText(const Column& c, const Value& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  badValue(c, "text");
}

// The record layout is the one readBcd parses. Digits are collected least significant first. 0 -
// uint64 also gives the magnitude of INT64_MIN. Example: Decimal{-5, 2} has precision 2, so the
// record is 03 02 82 05, which reads back as -0.05. With a scale of at most 63 the digit bytes
// never exceed 32, the size of record's tail.
void writeBcd(Writer& w, const Column& c, const Decimal& d) {
  if (d.scale < 0 || d.scale > 63) badValue(c, "a decimal with 0 to 63 places");
  const bool negative = d.unscaled < 0;
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(d.unscaled)
                               : static_cast<std::uint64_t>(d.unscaled);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>(mag % 10);
    mag /= 10;
  } while (mag != 0);
  // Hold at least the places (and one digit), most significant digit first.
  const int precision = std::max({n, d.scale, 1});
  std::uint8_t record[2 + 32] = {};
  record[0] = static_cast<std::uint8_t>(precision);
  record[1] = static_cast<std::uint8_t>(d.scale | (negative ? 0x80 : 0));
  for (int i = 0; i < precision; ++i) {
    const int fromRight = precision - 1 - i;
    const std::uint8_t digit = fromRight < n ? static_cast<std::uint8_t>(digits[fromRight]) : 0;
    record[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digit << 4 : digit);
  }
  const auto len = static_cast<std::uint8_t>(2 + (precision + 1) / 2);
  w.u8(len);
  w.raw(record, len);
}

// booleanWord is only used for true values; false is always written as 0.
void writeValue(Writer& w, const Column& c, const Value& v, std::uint16_t booleanWord) {
  switch (c.type) {
    case FieldType::Boolean: {
      const bool b = asInteger(c, v) != 0;
      w.put<std::uint16_t>(b ? booleanWord : 0);
      return;
    }
    case FieldType::SByte:
      w.put(static_cast<std::int8_t>(asInteger(c, v)));
      return;
    case FieldType::Int16:
      w.put(static_cast<std::int16_t>(asInteger(c, v)));
      return;
    case FieldType::Int32:
      w.put(static_cast<std::int32_t>(asInteger(c, v)));
      return;
    case FieldType::Int64:
      w.put(asInteger(c, v));
      return;
    case FieldType::Byte:
      w.put(static_cast<std::uint8_t>(asInteger(c, v)));
      return;
    case FieldType::UInt16:
      w.put(static_cast<std::uint16_t>(asInteger(c, v)));
      return;
    case FieldType::UInt32:
    case FieldType::ParentRowRef:
      w.put(static_cast<std::uint32_t>(asInteger(c, v)));
      return;
    case FieldType::UInt64:
      w.put(static_cast<std::uint64_t>(asInteger(c, v)));
      return;
    case FieldType::Single:
      w.put(static_cast<float>(asDouble(c, v)));
      return;
    case FieldType::Double:
      w.put(asDouble(c, v));
      return;
    case FieldType::Extended: {
      // Writes the first 10 bytes of the long double, the 80-bit value itself, and leaves out its
      // padding.
      static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended expected");
      const long double x = asDouble(c, v);
      w.raw(&x, 10);
      return;
    }
    // Currency is an Int64 at four places, the same scale readValue assumes.
    case FieldType::Currency:
      w.put(asDecimal(c, v).rescaled(4).unscaled);
      return;
    case FieldType::BCD:
    case FieldType::FmtBCD:
      writeBcd(w, c, asDecimal(c, v));
      return;
    case FieldType::Date: {
      const Date* d = std::get_if<Date>(&v);
      // Accepts a Date, or the date part of a Timestamp.
      const std::int64_t days = d ? d->days : asTimestamp(c, v).date.days;
      w.put(static_cast<std::int32_t>(days + kEpochDay));
      return;
    }
    case FieldType::Time: {
      const Time* t = std::get_if<Time>(&v);
      if (!t) badValue(c, "a time");
      // fractions are tenths of a millisecond; the stream keeps whole milliseconds, so the last
      // digit is dropped.
      w.put(static_cast<std::int32_t>(t->fractions / 10));
      return;
    }
    case FieldType::DateTime: {
      const Timestamp ts = asTimestamp(c, v);
      // Milliseconds are counted from the stream's day zero. A leftover tenth becomes a fraction
      // of the double. Example: fractions 12345 gives ms + 1234 and then + 0.5. readValue's
      // llround(ms * 10) recovers the 12345.
      const std::int64_t ms = (ts.date.days + kEpochDay) * kMsPerDay + ts.time.fractions / 10;
      double value = static_cast<double>(ms);
      if (ts.time.fractions % 10 != 0) value += (ts.time.fractions % 10) / 10.0;
      w.put(value);
      return;
    }
    case FieldType::DateTimeStamp: {
      const Timestamp ts = asTimestamp(c, v);
      int year;
      unsigned month, day;
      ts.date.toYmd(year, month, day);
      const std::uint32_t ms = ts.time.fractions / 10;
      w.put(static_cast<std::int16_t>(year));
      w.put(static_cast<std::uint16_t>(month));
      w.put(static_cast<std::uint16_t>(day));
      // Hour, minute and second are split from the millisecond of the day; the remainder below
      // 1000 goes in the last field.
      w.put(static_cast<std::uint16_t>(ms / 3600000));
      w.put(static_cast<std::uint16_t>(ms / 60000 % 60));
      w.put(static_cast<std::uint16_t>(ms / 1000 % 60));
      w.put(static_cast<std::uint32_t>(ms % 1000));
      return;
    }
    case FieldType::TimeIntervalFull:
    case FieldType::TimeIntervalYM:
    case FieldType::TimeIntervalDS: {
      const std::string_view b = asBytes(c, v);
      if (b.size() != kIntervalBytes) badValue(c, "a 22-byte interval record");
      w.raw(b.data(), b.size());
      return;
    }
    case FieldType::AnsiString:
    case FieldType::Memo:
    case FieldType::HMemo: {
      const std::string& s = asText(c, v);
      const bool ascii = std::all_of(s.begin(), s.end(),
                                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      // The length counts bytes. Non-ASCII text goes out as Latin-1, which readValue turns back
      // into UTF-8.
      if (ascii) {
        w.put(static_cast<std::uint32_t>(s.size()));
        w.raw(s.data(), s.size());
      } else {
        const std::string latin1 = utf8ToLatin1(s);
        w.put(static_cast<std::uint32_t>(latin1.size()));
        w.out() += latin1;
      }
      return;
    }
    case FieldType::WideString:
    case FieldType::WideMemo:
    case FieldType::XML:
    case FieldType::WideHMemo: {
      const std::string u16 = utf8ToUtf16le(asText(c, v));
      w.put(static_cast<std::uint32_t>(u16.size()));
      w.out() += u16;
      return;
    }
    case FieldType::ByteString:
    case FieldType::Blob:
    case FieldType::HBlob:
    case FieldType::HBFile: {
      const std::string_view b = asBytes(c, v);
      w.put(static_cast<std::uint32_t>(b.size()));
      w.raw(b.data(), b.size());
      return;
    }
    case FieldType::GUID: {
      const Guid* g = std::get_if<Guid>(&v);
      if (!g) badValue(c, "a GUID");
      w.raw(g->bytes.data(), g->bytes.size());
      return;
    }
    default:
      throw std::invalid_argument("Column '" + c.name + "': data type " +
                                  std::string(fieldTypeName(c.type)) + " cannot be stored");
  }
}

// Kept storage (c.storage) is used as is; otherwise queryColumnStorage derives it and may set
// blobData. The five attribute flags AllowNull, FixedLen, BlobData, ReadOnly and AutoInc always
// come from the Column, replacing whatever the storage says. Properties go out in a fixed order:
// flag bits 0 to 15 come before the AutoIncrement group, and option bits 16 to 23 come after
// Expression.
void writeColumn(Writer& w, const Column& c, std::size_t index) {
  bool blobData = c.blobData;
  const ColumnStorage derived =
      c.storage ? ColumnStorage{} : queryColumnStorage(c, index, blobData);
  const ColumnStorage& s = c.storage ? *c.storage : derived;

  std::uint32_t flags =
      s.flags & ~(kFlagAllowNull | kFlagFixedLen | kFlagBlobData | kFlagReadOnly | kFlagAutoInc);
  if (c.nullable) flags |= kFlagAllowNull;
  if (c.fixedLen) flags |= kFlagFixedLen;
  if (blobData) flags |= kFlagBlobData;
  if (c.readOnly) flags |= kFlagReadOnly;
  if (c.autoInc) flags |= kFlagAutoInc;

  w.begin(Column_);
  w.strProp(Name_, c.name);
  w.strProp(SourceName_, s.sourceName);
  w.intProp(SourceID_, s.sourceId, 0);
  if (c.type != FieldType::Unknown) w.enumProp(DataType_, dataTypeName(c.type));
  w.intProp(Precision_, c.precision, 0);
  w.intProp(Scale_, c.scale, 0);
  w.intProp(Size_, c.size, 0);
  for (int bit = 0; bit < kAttributeFlags; ++bit)
    if (flags & (1u << bit)) w.boolProp(flagName(bit), true, false);
  // A negative autoIncrement means nothing was kept. Otherwise the value is written only when it
  // differs from the column's own autoInc.
  if (s.autoIncrement >= 0) w.boolProp(AutoIncrement_, s.autoIncrement != 0, c.autoInc);
  w.intProp(AutoIncrementSeed_, s.autoIncrementSeed, 1);
  w.intProp(AutoIncrementStep_, s.autoIncrementStep, 1);
  if (s.caption != c.name) w.strProp(Caption_, s.caption);
  w.strProp(Expression_, s.expression);
  for (int bit = kAttributeFlags; bit < kAllFlags; ++bit)
    if (flags & (1u << bit)) w.boolProp(flagName(bit), true, false);
  w.strProp(OriginTabName_, c.originTable);
  w.strProp(OriginColName_, c.originColumn);
  // SourceDataType is written only when it is known and differs from the column's type.
  if (s.sourceType != FieldType::Unknown && s.sourceType != c.type)
    w.enumProp(SourceDataType_, dataTypeName(s.sourceType));
  w.intProp(SourcePrecision_, s.sourcePrecision, 0);
  w.intProp(SourceScale_, s.sourceScale, 0);
  w.intProp(SourceSize_, s.sourceSize, 0);
  w.strProp(SourceDataTypeName_, s.sourceTypeName);
  w.strProp(SourceDirectory_, s.sourceDirectory);
  w.strProp(SourceGenerator_, s.sourceGenerator);
  w.end();
}

// Returns the ordinal into kRowStateNames, for example Inserted gives 2. Unchanged falls through
// to 5.
std::uint8_t rowStateOrdinal(RowState s) {
  switch (s) {
    case RowState::Inserted:
      return kRsInserted;
    case RowState::Modified:
      return kRsModified;
    case RowState::Deleted:
      return kRsDeleted;
    case RowState::Unchanged:
      break;
  }
  return kRsUnchanged;
}

// The parts of a stream around its rows, shared by the whole-data-set encoder and the
// row-by-row writer.
void checkColumns(const std::vector<Column>& columns) {
  // Rows carry column indexes as UInt16, hence the cap on the column count.
  if (columns.size() > 0xFFFF) throw std::invalid_argument("Too many columns to store");
  for (const Column& c : columns)
    if (!hasKnownPayload(c.type))
      throw std::invalid_argument("Column '" + c.name + "': data type " +
                                  std::string(fieldTypeName(c.type)) + " cannot be stored");
}

// Header (dictionary offset 0, patched at the end) up to the opening of the RowList.
void writeHead(Writer& w, const DataSet& ds, const TableStorage& st) {
  // Header bytes: 0–3 "ADBS", 4–5 the version, 6–7 zero, 8–11 the dictionary offset, which starts
  // as 0 and is patched later.
  const std::uint16_t version = st.version;
  w.raw("ADBS", 4);
  w.put(version);
  w.put<std::uint16_t>(0);
  w.put<std::uint32_t>(0);  // dictionary offset

  w.begin(Manager_);
  // Properties depend on the version. CheckPrecision is written only from version 14.
  // InlineDataSize sits in the Table from version 12 and in the ColumnList before that. Enforce
  // appears in the ConstraintList only before 12.
  if (st.managerName != "Manager") w.strProp(Name_, st.managerName);
  w.boolProp(CaseSensitive_, st.managerCaseSensitive, true);
  w.boolProp(EnforceConstraints_, st.managerEnforceConstraints, true);
  w.wordProp(Locale_, st.managerLocale, 1024);
  w.boolProp(UpdatesRegistry_, st.updatesRegistry, false);
  w.boolProp(Round2Scale_, st.managerRound2Scale, false);
  if (version >= 14) w.boolProp(CheckPrecision_, st.managerCheckPrecision, false);
  w.boolProp(StrsTrim2Len_, st.managerStrsTrim2Len, false);
  w.boolProp(CheckNotNull_, st.managerCheckNotNull, true);
  w.boolProp(CheckReadOnly_, st.managerCheckReadOnly, true);

  w.begin(TableList_);
  w.begin(Table_);
  if (ds.name() != "Table") w.strProp(Name_, ds.name());
  w.strProp(SourceName_, st.sourceName);
  w.intProp(SourceID_, st.sourceId, 0);
  w.intProp(TabID_, st.tabId, -1);
  w.boolProp(CaseSensitive_, st.caseSensitive, true);
  w.boolProp(EnforceConstraints_, st.enforceConstraints, true);
  w.wordProp(Locale_, st.locale, 1024);
  w.intProp(MinimumCapacity_, st.minimumCapacity, 0);
  w.boolProp(Nested_, st.nested, false);
  w.boolProp(Round2Scale_, st.round2Scale, false);
  if (version >= 14) w.boolProp(CheckPrecision_, st.checkPrecision, false);
  w.boolProp(StrsTrim2Len_, st.strsTrim2Len, false);
  w.boolProp(CheckNotNull_, st.checkNotNull, true);
  w.boolProp(CheckReadOnly_, st.checkReadOnly, true);
  if (version >= 12) w.intProp(InlineDataSize_, st.inlineDataSize, 1000);

  w.begin(ColumnList_);
  if (version < 12) w.intProp(InlineDataSize_, st.inlineDataSize, 1000);
  const auto& columns = ds.columns();
  for (std::size_t i = 0; i < columns.size(); ++i) writeColumn(w, columns[i], i);
  w.end();
  w.begin(ConstraintList_);
  if (version < 12) w.boolProp(Enforce_, st.constraintsEnforce, true);
  w.end();
  w.begin(ViewList_);
  w.end();
  // The RowList stays open for rows; writeTail closes it along with the Table and TableList.
  w.begin(RowList_);
}

// Writes rows, one Row object each.
class RowWriter {
 public:
  // order_ is computed once. columns and st are held by reference and must outlive the RowWriter.
  RowWriter(Writer& w, const std::vector<Column>& columns, const TableStorage& st)
      : w_(w), columns_(columns), st_(st), order_(passOrder(columns)) {}

  // The state picks the versions written. Unchanged writes Original; Inserted writes Current.
  // Modified writes Original when original values were kept, then Current. Deleted writes Original
  // (the original values, or the current ones if none were kept), then Current only when originals
  // exist and differ. A prior state is written when it is a valid ordinal other than 1.
  void row(RowState state, const std::vector<Value>& values, const std::vector<Value>& original,
           std::uint8_t priorState, std::size_t r, std::uint32_t rowId) {
    w_.begin(Row_);
    w_.wordProp(RowID_, rowId, 0xFFFFFFFF);
    // The RowState of an Unchanged row is left out unless the unchangedRowState option asks for
    // it.
    if (state != RowState::Unchanged || st_.unchangedRowState)
      w_.enumProp(RowState_, rowStateName(rowStateOrdinal(state)));
    if (priorState < kNameCount - kFirstRowState && priorState != 1 /* rsDetached */)
      w_.enumProp(RowPriorState_, rowStateName(priorState));
    switch (state) {
      case RowState::Unchanged:
        version(Original_, values, r, true);
        break;
      case RowState::Inserted:
        version(Current_, values, r, false);
        break;
      case RowState::Modified:
        if (!original.empty()) version(Original_, original, r, true);
        version(Current_, values, r, false);
        break;
      case RowState::Deleted:
        version(Original_, original.empty() ? values : original, r, true);
        if (!original.empty() && values != original) version(Current_, values, r, false);
        break;
    }
    w_.end();
  }

 private:
  // Null values and indexes past values.size() are skipped. Each other value goes out as a UInt16
  // column index followed by its payload, in pass order. booleanWords is consumed sequentially.
  // wordAt_ advances only when the entry at wordAt_ matches this row, column and version. So
  // entries must be sorted in write order (rows ascending, Original before Current, columns in
  // pass order), or later ones never match.
  void version(Name object, const std::vector<Value>& values, std::size_t rowIndex, bool original) {
    const auto& words = st_.booleanWords;
    w_.begin(object);
    for (std::uint16_t ci : order_) {
      if (ci >= values.size() || isNull(values[ci])) continue;
      std::uint16_t word = kTrueWord;
      if (wordAt_ < words.size() && words[wordAt_].row == rowIndex && words[wordAt_].column == ci &&
          words[wordAt_].original == original)
        word = words[wordAt_++].word;
      w_.put(ci);
      writeValue(w_, columns_[ci], values[ci], word);
    }
    w_.end();
  }

  Writer& w_;
  const std::vector<Column>& columns_;
  const TableStorage& st_;
  std::vector<std::uint16_t> order_;
  std::size_t wordAt_ = 0;
};

// From the close of the RowList to the close of the Manager.
void writeTail(Writer& w, const DataSet& ds, const TableStorage& st,
               const std::vector<JournalChange>& changes) {
  // The journal is written only when st.journal is set. With kept storage it uses that storage's
  // changes and save point. Otherwise it uses the changes passed in, with a save point equal to
  // their count.
  w.end();  // RowList
  w.end();  // Table
  w.end();  // TableList
  w.begin(RelationList_);
  w.end();
  if (st.journal) {
    const auto& list = ds.storage() ? st.changes : changes;
    w.begin(UpdatesJournal_);
    w.wordProp(SavePoint_, ds.storage() ? st.savePoint : static_cast<std::uint32_t>(changes.size()),
               0);
    w.begin(Changes_);
    for (const JournalChange& ch : list) {
      w.begin(Change_);
      w.intProp(TabID_, ch.tabId, -1);
      w.wordProp(RowID_, ch.rowId, 0xFFFFFFFF);
      w.wordProp(ChangeNumber_, ch.changeNumber, 0xFFFFFFFF);
      w.end();
    }
    w.end();
    w.end();
  }
  w.end();  // Manager
}

}  // namespace

// Row IDs come from the kept storage only when their count matches the rows; otherwise a row's ID
// is its index. Each row that is not Unchanged adds a journal change with table 0, its row ID and
// the next change number.
void encodeStorage(const DataSet& ds, std::string& out, const EncodeOptions& options) {
  TableStorage derived;
  if (!ds.storage()) derived = queryTableStorage(ds, options);
  const TableStorage& st = ds.storage() ? *ds.storage() : derived;
  const auto& columns = ds.columns();
  const auto& rows = ds.rows();
  checkColumns(columns);

  out.clear();
  out.reserve(1024 + columns.size() * 160 + rows.size() * (16 + columns.size() * 10));
  Writer w(out);
  writeHead(w, ds, st);

  const bool keptIds = st.rowIds.size() == rows.size();
  RowWriter rowWriter(w, columns, st);
  std::vector<JournalChange> changes;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const std::uint32_t rowId = keptIds ? st.rowIds[r] : static_cast<std::uint32_t>(r);
    rowWriter.row(row.state, row.values, row.original, row.priorState, r, rowId);
    if (row.state != RowState::Unchanged)
      changes.push_back({0, rowId, static_cast<std::uint32_t>(changes.size())});
  }
  writeTail(w, ds, st, changes);

  // The offset must fit the UInt32 at byte 8. It is taken before dictionary() appends, so it
  // points at the dictionary's first byte.
  if (out.size() > 0xFFFFFFFFu) throw std::invalid_argument("Data set too large to store");
  const auto offset = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data() + 8, &offset, 4);
  w.dictionary();
}

// ---- Row-by-row writer ----

struct StorageStreamWriter::Impl {
  // Member order matters here. w writes into buffer, and rows uses w, shape's columns and st, all
  // declared before them, so they are built first.
  Impl(const DataSet& s, Sink k, const EncodeOptions& options, std::size_t chunk)
      : shape(shapeOf(s)),
        st(queryTableStorage(s, options)),
        sink(std::move(k)),
        chunkSize(chunk),
        w(buffer),
        rows(w, shape.columns(), st) {}

  // Copies only the name and columns, so the shape has no kept storage and its table properties
  // are always derived.
  static DataSet shapeOf(const DataSet& s) {
    DataSet d(s.name());
    d.columns() = s.columns();
    return d;
  }

  // written counts the bytes already handed to the sink, so finish can compute the dictionary
  // offset after earlier chunks are gone.
  void flush() {
    if (buffer.empty()) return;
    sink(buffer);
    written += buffer.size();
    buffer.clear();
  }

  DataSet shape;  // name and columns only
  TableStorage st;
  Sink sink;
  std::size_t chunkSize;
  std::string buffer;
  Writer w;
  RowWriter rows;
  std::uint64_t written = 0;  // bytes already handed to the sink
  std::uint32_t rowCount = 0;
  bool finished = false;
};

// Columns are checked before anything is written. The buffer gets a quarter more than a chunk
// because a row may overshoot chunkSize before the flush. The head, with a zero offset, goes out
// in the first chunk.
StorageStreamWriter::StorageStreamWriter(const DataSet& shape, Sink sink,
                                         const EncodeOptions& options, std::size_t chunkSize) {
  checkColumns(shape.columns());
  impl_ = std::make_unique<Impl>(shape, std::move(sink), options, chunkSize);
  impl_->buffer.reserve(chunkSize + chunkSize / 4);
  writeHead(impl_->w, impl_->shape, impl_->st);
}

StorageStreamWriter::~StorageStreamWriter() = default;

// Every row is Unchanged, with no original values and no prior state (0xFF is out of range). Its
// row index and ID are both the running count. The flush comes after the row, so one chunk can
// exceed chunkSize by one row.
void StorageStreamWriter::addRow(const std::vector<Value>& values) {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Storage stream already finished");
  if (values.size() != m.shape.columns().size())
    throw std::invalid_argument("Row has " + std::to_string(values.size()) + " values for " +
                                std::to_string(m.shape.columns().size()) + " columns");
  // A static empty vector, so the reference passed to row stays valid.
  static const std::vector<Value> noOriginal;
  m.rows.row(RowState::Unchanged, values, noOriginal, 0xFF, m.rowCount, m.rowCount);
  ++m.rowCount;
  if (m.buffer.size() >= m.chunkSize) m.flush();
}

std::uint32_t StorageStreamWriter::rowCount() const {
  return impl_->rowCount;
}

// After finish the caller must overwrite the first 12 bytes sent with the returned header. Bytes
// 6–7 stay zero, and the array's unlisted elements are zero-initialised. The journal is written
// with an empty change list.
std::array<char, 12> StorageStreamWriter::finish() {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Storage stream already finished");
  m.finished = true;
  writeTail(m.w, m.shape, m.st, {});
  const std::uint64_t offset = m.written + m.buffer.size();
  if (offset > 0xFFFFFFFFu) throw std::invalid_argument("Data set too large to store");
  m.w.dictionary();
  m.flush();

  std::array<char, 12> head{'A', 'D', 'B', 'S'};
  const std::uint16_t version = m.st.version;
  const auto offset32 = static_cast<std::uint32_t>(offset);
  std::memcpy(head.data() + 4, &version, 2);
  std::memcpy(head.data() + 8, &offset32, 4);
  return head;
}

// Convenience form that returns a new string instead of filling one.
std::string encodeStorage(const DataSet& ds, const EncodeOptions& options) {
  std::string out;
  encodeStorage(ds, out, options);
  return out;
}

}  // namespace zb
