/*
 * Converts a data set to and from a little-endian binary stream made of a 12-byte header, a body
 * of nested tagged objects carrying properties, and a trailing dictionary of name texts. On the
 * write side, Writer assigns dictionary indexes to names in first-use order. Both encodeStorage
 * and StorageStreamWriter run writeHead, then RowWriter once per row, then writeTail, and finally
 * append the dictionary, whose offset goes into the header. StorageStreamWriter hands its bytes to
 * a sink in chunks, so finish returns the completed header for the caller to place over the first
 * 12 bytes. Decoder reads the dictionary first, then walks the body and records layout details
 * (flags, Boolean words, row IDs, journal) in TableStorage, so that re-encoding reproduces them.
 */
#include "srvmovil/rest/fdstorage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text.h"

namespace zb {

// Values go out and come in by copying their object bytes (put, get, memcpy), so host byte order
// must match the stream's little-endian order.
static_assert(std::endian::native == std::endian::little, "the stream is little-endian");

namespace {

// ---------------------------------------------------------------------------------------
// Names. Every object, property and enumeration name the codec knows. A stream's dictionary
// maps indexes to these; the writer registers them on first use (the order the platform's
// own writer uses, so decoded streams re-encode byte for byte). The whole vocabulary has
// fewer than 254 names, so every index the writer hands out fits the one-byte object tag
// and none has the low byte FE/FF that readers take for an object tag.
// ---------------------------------------------------------------------------------------

// clang-format off
#define ZB_STORAGE_NAMES(X)                                                                     \
  X(Manager) X(TableList) X(Table) X(ColumnList) X(Column) X(ConstraintList) X(ViewList)       \
  X(RowList) X(Row) X(Exception) X(Original) X(Current) X(Proposed) X(RelationList)            \
  X(UpdatesJournal) X(Changes) X(Change)                                                       \
  X(Name) X(CaseSensitive) X(EnforceConstraints) X(Locale) X(UpdatesRegistry) X(Round2Scale)  \
  X(CheckPrecision) X(StrsTrim2Len) X(CheckNotNull) X(CheckReadOnly) X(SourceName)             \
  X(SourceID) X(TabID) X(MinimumCapacity) X(Nested) X(InlineDataSize) X(Enforce) X(DataType)  \
  X(Precision) X(Scale) X(Size)                                                                \
  /* column flags, in ColumnFlag bit order */                                                  \
  X(Searchable) X(AllowNull) X(FixedLen) X(BlobData) X(ReadOnly) X(AutoInc) X(ROWID)          \
  X(Default) X(RowVersion) X(Internal) X(Calculated) X(Volatile) X(Unnamed) X(Virtual) X(Base) \
  X(Expr) X(OAllowNull) X(OUnique) X(OReadOnly) X(OInUpdate) X(OInWhere) X(OInKey)             \
  X(OAfterInsChanged) X(OAfterUpdChanged)                                                      \
  X(AutoIncrement) X(AutoIncrementSeed) X(AutoIncrementStep) X(Caption) X(Expression)          \
  X(OriginTabName) X(OriginColName) X(SourceDataType) X(SourcePrecision) X(SourceScale)        \
  X(SourceSize) X(SourceDataTypeName) X(SourceDirectory) X(SourceGenerator) X(RowID)           \
  X(RowState) X(RowPriorState) X(SavePoint) X(ChangeNumber)
// clang-format on

enum Name : std::uint16_t {
// Each listed name becomes an enumerator with a trailing underscore, numbered in list order; that
// number is also the name's index into kPlainNames.
#define ZB_ENUM(n) n##_,
  ZB_STORAGE_NAMES(ZB_ENUM)
#undef ZB_ENUM
  kFirstDataType,  // dtUnknown .. dtObject, in FieldType order
  // The data-type names take one slot per FieldType ordinal from 0 through Object, so the
  // row-state names start right after Object's slot.
  kFirstRowState = kFirstDataType + static_cast<int>(FieldType::Object) + 1,
  // There are fourteen row-state names, matching kRowStateNames; the static_assert below holds the
  // two counts together.
  kNameCount = kFirstRowState + 14,
  // Marks an unregistered slot in Writer::index_ and a dictionary entry the decoder does not
  // recognise.
  kUnknownName = 0xFFFF,
};

// Indexed by the row-state ordinal used on the wire; for example, ordinal 2 is rsInserted, which
// is what kRsInserted refers to.
constexpr std::string_view kRowStateNames[] = {
    "rsInitializing",      "rsDetached",         "rsInserted",   "rsDeleted",
    "rsModified",          "rsUnchanged",        "rsEditing",    "rsCalculating",
    "rsChecking",          "rsDestroying",       "rsForceWrite", "rsImportingCurent",
    "rsImportingOriginal", "rsImportingProposed"};
static_assert(std::size(kRowStateNames) == kNameCount - kFirstRowState);
static_assert(kNameCount < 254, "every name must fit a one-byte object tag");

// These are the ordinals of the only four row states that RowState can express; the decoder
// rejects every other ordinal.
constexpr std::uint8_t kRsInserted = 2, kRsDeleted = 3, kRsModified = 4, kRsUnchanged = 5;

constexpr std::string_view kPlainNames[] = {
#define ZB_TEXT(n) #n,
    ZB_STORAGE_NAMES(ZB_TEXT)
#undef ZB_TEXT
};
// The stringised list must give exactly one text per plain enumerator, or nameText would index
// past the array or return the wrong text.
static_assert(std::size(kPlainNames) == kFirstDataType);

// Full text of a name; data types are "dt" + the FieldType name.
std::string nameText(Name n) {
  // Names fall into three consecutive ranges (plain names, data types, row states), and each range
  // is resolved against its own table.
  if (n < kFirstDataType) return std::string(kPlainNames[n]);
  if (n < kFirstRowState)
    return "dt" + std::string(fieldTypeName(static_cast<FieldType>(n - kFirstDataType)));
  return std::string(kRowStateNames[n - kFirstRowState]);
}

const std::array<std::string, kNameCount>& allNameTexts() {
  // Built once on the first call and then shared by Writer::dictionary and
  // Decoder::readDictionary, which compare or emit these exact spellings.
  static const auto texts = [] {
    std::array<std::string, kNameCount> t;
    for (std::uint16_t i = 0; i < kNameCount; ++i) t[i] = nameText(static_cast<Name>(i));
    return t;
  }();
  return texts;
}

// No range check: the result names a data type only for FieldType ordinals from 0 through Object.
Name dataTypeName(FieldType t) {
  return static_cast<Name>(kFirstDataType + static_cast<int>(t));
}
// The caller must pass an ordinal below 14. Decoder obtains one through prop, which already limits
// it to a known row-state name.
Name rowStateName(std::uint8_t ordinal) {
  return static_cast<Name>(kFirstRowState + ordinal);
}
// Bit 0 is Searchable. The flag names are listed in ColumnFlag bit order, so a bit number plus
// Searchable_ gives its name, e.g. bit 1 gives AllowNull.
Name flagName(int bit) {
  return static_cast<Name>(Searchable_ + bit);
}
// Column flags are written in two groups: bits 0 to 15 before AutoIncrement, and bits 16 to 23
// after Expression, matching the property order writeColumn keeps.
constexpr int kAttributeFlags = 16;  // Searchable .. Expr; then the eight option flags
constexpr int kAllFlags = 24;

// Tells prop how to read a property's payload: Bool is one byte, Int an int32, Word a uint32, Str
// a length-prefixed UTF-16LE string, and both enumeration kinds a uint16 dictionary index.
enum class Kind : std::uint8_t { None, Bool, Int, Word, Str, DataTypeEnum, RowStateEnum };

// The 24 column flags form one contiguous range of names, so a single range test covers them.
// Names that fall to Kind::None are objects or enumeration values, and prop rejects them as
// properties.
Kind kindOf(Name n) {
  if (n >= Searchable_ && n <= OAfterUpdChanged_) return Kind::Bool;
  switch (n) {
    case CaseSensitive_:
    case EnforceConstraints_:
    case UpdatesRegistry_:
    case Round2Scale_:
    case CheckPrecision_:
    case StrsTrim2Len_:
    case CheckNotNull_:
    case CheckReadOnly_:
    case Nested_:
    case Enforce_:
    case AutoIncrement_:
      return Kind::Bool;
    case SourceID_:
    case TabID_:
    case MinimumCapacity_:
    case InlineDataSize_:
    case Precision_:
    case Scale_:
    case Size_:
    case AutoIncrementSeed_:
    case AutoIncrementStep_:
    case SourcePrecision_:
    case SourceScale_:
    case SourceSize_:
      return Kind::Int;
    case Locale_:
    case RowID_:
    case SavePoint_:
    case ChangeNumber_:
      return Kind::Word;
    case Name_:
    case SourceName_:
    case Caption_:
    case Expression_:
    case OriginTabName_:
    case OriginColName_:
    case SourceDataTypeName_:
    case SourceDirectory_:
    case SourceGenerator_:
      return Kind::Str;
    case DataType_:
    case SourceDataType_:
      return Kind::DataTypeEnum;
    case RowState_:
    case RowPriorState_:
      return Kind::RowStateEnum;
    default:
      return Kind::None;
  }
}

// ---------------------------------------------------------------------------------------
// Column types: payloads and the order passes of row values.
// ---------------------------------------------------------------------------------------

bool isLateType(FieldType t) {
  // Late types are written in the third row-value pass, and query columns of these types get
  // neither Searchable nor OInWhere.
  switch (t) {
    case FieldType::Blob:
    case FieldType::Memo:
    case FieldType::WideMemo:
    case FieldType::XML:
    case FieldType::HBlob:
    case FieldType::HMemo:
    case FieldType::WideHMemo:
    case FieldType::HBFile:
    case FieldType::ByteString:
      return true;
    default:
      return false;
  }
}

// Reference and Object types have no payload here. The default branch also rejects any ordinal
// beyond Object, such as a FieldType built from an out-of-range number.
bool hasKnownPayload(FieldType t) {
  switch (t) {
    case FieldType::Unknown:
    case FieldType::RowSetRef:
    case FieldType::CursorRef:
    case FieldType::RowRef:
    case FieldType::ArrayRef:
    case FieldType::Object:
      return false;
    default:
      return static_cast<int>(t) <= static_cast<int>(FieldType::Object);
  }
}

bool isDecimalType(FieldType t) {
  return t == FieldType::Currency || t == FieldType::BCD || t == FieldType::FmtBCD;
}

// Row values are written in passes: ordinary columns, then the parent-row reference, then
// the late group (blobs, memos, byte strings), each in column order.
std::uint32_t passKey(const Column& c, std::size_t index) {
  // The pass goes in the high 16 bits and the column index in the low 16, so sorting by key orders
  // columns by pass and then by position. Example: columns [Blob, Int32, ParentRowRef] get keys
  // 0x20000, 0x00001, 0x10002, giving the order 1, 2, 0.
  const std::uint32_t pass = c.type == FieldType::ParentRowRef ? 1 : isLateType(c.type) ? 2 : 0;
  return (pass << 16) | static_cast<std::uint32_t>(index);
}

// Indexes fit 16 bits because checkColumns and readColumns cap columns at 0xFFFF. Every key is
// distinct, so the sort's result does not depend on stability.
std::vector<std::uint16_t> passOrder(const std::vector<Column>& columns) {
  std::vector<std::uint16_t> order(columns.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return passKey(columns[a], a) < passKey(columns[b], b);
  });
  return order;
}

// Day numbers of the stream count 0001-01-01 as day 1; ours count from 1970-01-01.
constexpr std::int64_t kEpochDay = 719163;
// Milliseconds in one day, used for Time values and for the millisecond count of DateTime values.
constexpr std::int64_t kMsPerDay = 86400000;
// Interval values are opaque records of this fixed size, copied byte for byte in both directions.
constexpr std::size_t kIntervalBytes = 22;
// The Boolean word written for true when no other word was recorded for that value; the decoder
// records any other non-zero word.
constexpr std::uint16_t kTrueWord = 0xFFFF;  // the platform's own WordBool true

// 64 digits pack two per byte into 32 bytes. With the two header bytes, a record is at most 34
// bytes, which readBcd checks.
constexpr int kMaxBcdPrecision = 64;  // digits a BCD record can hold

// ---------------------------------------------------------------------------------------
// Column properties of a query result column (a Column without kept storage). One table,
// because the handhelds' exact expectations are not known and may need a correction here.
//
//   Property              Written when / value
//   SourceName            the column name
//   SourceID              1-based position
//   Precision, Scale      from the database metadata (NUMERIC, DECIMAL)
//   Size                  characters (text) or bytes (byte strings)
//   Searchable            every type except the late group (blobs, memos, byte strings)
//   AllowNull, OAllowNull the column is nullable
//   FixedLen              CHAR columns
//   BlobData              blobs and memos (late group), and text with Size > 1000
//   ReadOnly              read-only columns (computed, procedure outputs marked so)
//   AutoInc               auto-increment columns
//   Base                  always: the column is part of the query's own result
//   OInUpdate             unless read-only
//   OInWhere              unless late group (blobs are never compared)
//   OriginTabName         the table the column was read from, when known
//   OriginColName         that table's column name, when known
//   SourcePrecision/Scale Currency, BCD and FmtBCD columns: the metadata precision/scale
//   SourceSize            text and byte-string columns: Size
// ---------------------------------------------------------------------------------------
ColumnStorage queryColumnStorage(const Column& c, std::size_t index, bool& blobData) {
  // Fills ColumnStorage for a column that has no kept storage. blobData is an out parameter
  // because BlobData is stored on Column, not in ColumnStorage.
  ColumnStorage s;
  s.sourceName = c.name;
  s.sourceId = static_cast<std::int32_t>(index + 1);
  const bool late = isLateType(c.type);
  const bool text = isTextType(c.type) || c.type == FieldType::ByteString;
  // Example: a WideString of size 2000 gets BlobData, one of size 1000 does not, and a Memo always
  // does.
  blobData = c.blobData || late || (text && c.size > 1000);
  if (!late) s.flags |= kFlagSearchable | kFlagOInWhere;
  if (c.nullable) s.flags |= kFlagOAllowNull;
  s.flags |= kFlagBase;
  if (!c.readOnly) s.flags |= kFlagOInUpdate;
  if (isDecimalType(c.type)) {
    s.sourcePrecision = c.precision;
    s.sourceScale = c.scale;
  }
  // Memos and other late text types get no SourceSize, only the short text and byte-string types
  // do.
  if (text && !late) s.sourceSize = c.size;
  return s;
}

// Defaults for a table built from a query. TabID 0 differs from its default of -1, so it is
// written; EnforceConstraints false differs from true, so it is written too.
TableStorage queryTableStorage(const DataSet& ds, const EncodeOptions& options) {
  TableStorage t;
  t.sourceName = ds.name();
  t.tabId = 0;
  t.enforceConstraints = false;
  t.minimumCapacity = 50;
  // A client table that checked NOT NULL on load would refuse a whole reply over one null
  // from an outer join; the column flags still say which columns allow nulls.
  t.checkNotNull = false;
  // Decides whether Unchanged rows carry an explicit RowState property.
  t.unchangedRowState = options.unchangedRowState;
  return t;
}

// ---------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------

class Writer {
 public:
  // Filling with kUnknownName lets reg tell a name that has never been registered from one that
  // already has an index.
  explicit Writer(std::string& out) : out_(out) { index_.fill(kUnknownName); }

  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  void u8(std::uint8_t v) { out_ += static_cast<char>(v); }
  // Writes the object bytes of v; the static_assert at the top makes them little-endian.
  template <class T>
  void put(T v) {
    raw(&v, sizeof v);
  }

  // Indexes are handed out in first-use order. order_ maps each index back to its name, so
  // dictionary() writes the entries in index order. Example: the Manager object registers first
  // and gets 0.
  std::uint16_t reg(Name n) {
    auto& i = index_[n];
    if (i == kUnknownName) {
      i = static_cast<std::uint16_t>(order_.size());
      order_.push_back(n);
    }
    return i;
  }
  // An object start is the byte 0xFF followed by a one-byte index; because kNameCount is below
  // 254, the index always fits one byte.
  void begin(Name n) {
    const std::uint16_t i = reg(n);
    u8(0xFF);
    u8(static_cast<std::uint8_t>(i));
  }
  // 0xFE closes the innermost open object; every begin needs exactly one end.
  void end() { u8(0xFE); }
  // A property tag is a two-byte index. Its low byte is below 254, so Decoder::walk can tell a
  // property from the 0xFE and 0xFF markers by the first byte alone.
  void tag(Name n) { put<std::uint16_t>(reg(n)); }

  // A property equal to its default is left out, and the reader then leaves the matching field as
  // it was initialised. Writer and reader must therefore agree on every default.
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
  // Unsigned 32-bit properties such as Locale, RowID, SavePoint and ChangeNumber; an int props's
  // payload is signed by contrast.
  void wordProp(Name n, std::uint32_t v, std::uint32_t def) {
    if (v == def) return;
    tag(n);
    put(v);
  }
  // Empty strings are never written, so an empty value and an absent one read back the same.
  void strProp(Name n, std::string_view utf8) {
    if (utf8.empty()) return;
    tag(n);
    utf16(utf8);
  }
  // The value's name is registered before the property's, as the platform's writer does.
  void enumProp(Name n, Name value) {
    // Registering the value's name first decides dictionary order, and the dictionary must match
    // byte for byte when a decoded stream is re-encoded.
    const std::uint16_t v = reg(value);
    tag(n);
    put(v);
  }

  // UInt32 byte length + UTF-16LE.
  void utf16(std::string_view utf8) {
    // For ASCII text, each byte followed by a zero byte is its UTF-16LE code unit. The length is
    // in bytes, so "abc" gets length 6.
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      put(static_cast<std::uint32_t>(utf8.size() * 2));
      for (char c : utf8) {
        u8(static_cast<std::uint8_t>(c));
        u8(0);
      }
    } else {
      // The length prefix counts bytes of the UTF-16LE text, not characters.
      const std::string w = utf8ToUtf16le(utf8);
      put(static_cast<std::uint32_t>(w.size()));
      out_ += w;
    }
  }

  // Each entry is a uint16 byte length followed by UTF-16LE. All known names are ASCII, so
  // widening byte by byte is enough. This must run after the whole body, once every name is
  // registered; the header's offset points where it starts.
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

  // writeValue appends already-converted string payloads here directly.
  std::string& out() { return out_; }

 private:
  std::string& out_;
  std::array<std::uint16_t, kNameCount> index_;
  std::vector<Name> order_;
};

// Every value-conversion failure reports the column's name and type through std::invalid_argument.
[[noreturn]] void badValue(const Column& c, const char* expected) {
  throw std::invalid_argument("Column '" + c.name + "' (" + std::string(fieldTypeName(c.type)) +
                              "): value is not " + expected);
}

// Booleans become 0 or 1, and a Decimal is rescaled to zero places, taking the integer part that
// Decimal::rescaled yields.
std::int64_t asInteger(const Column& c, const Value& v) {
  if (auto p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto p = std::get_if<bool>(&v)) return *p ? 1 : 0;
  if (auto p = std::get_if<Decimal>(&v)) return p->rescaled(0).unscaled;
  badValue(c, "an integer");
}

// Integers and decimals widen to double; any other alternative throws.
double asDouble(const Column& c, const Value& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<Decimal>(&v)) return p->toDouble();
  badValue(c, "a number");
}

// Exact columns accept Decimal directly and integers at scale 0.
Decimal asDecimal(const Column& c, const Value& v) {
  if (auto p = std::get_if<Decimal>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return Decimal{*p, 0};
  if (auto p = std::get_if<double>(&v)) {
    // Doubles reach exact columns only from hand-built data sets; four places is Currency's.
    if (!std::isfinite(*p) || std::fabs(*p) > 9.2e14) badValue(c, "a finite decimal");
    // Scaled by 10^4 and rounded: 12.345 becomes 123450 at scale 4. The 9.2e14 bound keeps 9.2e18
    // below the int64 limit.
    return Decimal{std::llround(*p * 10000.0), 4};
  }
  badValue(c, "a decimal");
}

// A plain Date becomes a timestamp at midnight (a default Time).
Timestamp asTimestamp(const Column& c, const Value& v) {
  if (auto p = std::get_if<Timestamp>(&v)) return *p;
  if (auto p = std::get_if<Date>(&v)) return Timestamp{*p, Time{}};
  badValue(c, "a timestamp");
}

// A std::string also counts as raw bytes, so text can go into a blob column unchanged.
std::string_view asBytes(const Column& c, const Value& v) {
  if (auto p = std::get_if<Bytes>(&v)) return p->data;
  if (auto p = std::get_if<std::string>(&v)) return *p;
  badValue(c, "bytes");
}

const std::string& asText(const Column& c, const Value& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  badValue(c, "text");
}

// Record layout: byte 0 is the precision, byte 1 the scale with 0x80 as the sign, then the digits
// packed two per byte, high nibble first. Example: unscaled -12345 at scale 2 gives 05 82 12 34
// 50, preceded by the length byte 5.
void writeBcd(Writer& w, const Column& c, const Decimal& d) {
  if (d.scale < 0 || d.scale > 63) badValue(c, "a decimal with 0 to 63 places");
  const bool negative = d.unscaled < 0;
  // Negating in unsigned arithmetic also handles the most negative int64, whose magnitude 2^63
  // fits in uint64.
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(d.unscaled)
                               : static_cast<std::uint64_t>(d.unscaled);
  // A uint64 has at most 20 decimal digits, so 24 slots leave room. The loop stores the least
  // significant digit first.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>(mag % 10);
    mag /= 10;
  } while (mag != 0);
  // Hold at least the places (and one digit), most significant digit first.
  const int precision = std::max({n, d.scale, 1});
  // With the scale at most 63 and at most 20 value digits, precision stays at most 63, which fits
  // the 32 digit bytes.
  std::uint8_t record[2 + 32] = {};
  record[0] = static_cast<std::uint8_t>(precision);
  record[1] = static_cast<std::uint8_t>(d.scale | (negative ? 0x80 : 0));
  for (int i = 0; i < precision; ++i) {
    const int fromRight = precision - 1 - i;
    const std::uint8_t digit = fromRight < n ? static_cast<std::uint8_t>(digits[fromRight]) : 0;
    record[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digit << 4 : digit);
  }
  // Two header bytes plus half the precision rounded up, e.g. precision 5 gives 2 + 3 = 5 bytes.
  const auto len = static_cast<std::uint8_t>(2 + (precision + 1) / 2);
  w.u8(len);
  w.raw(record, len);
}

// booleanWord is the 16-bit value written for true. RowWriter passes either 0xFFFF or a word the
// decoder recorded for this exact value.
void writeValue(Writer& w, const Column& c, const Value& v, std::uint16_t booleanWord) {
  switch (c.type) {
    case FieldType::Boolean: {
      const bool b = asInteger(c, v) != 0;
      w.put<std::uint16_t>(b ? booleanWord : 0);
      return;
    }
    case FieldType::SByte:
      // The integer casts keep only the low bits that fit the column's width.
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
    // A parent-row reference travels as an unsigned 32-bit number, just like UInt32.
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
      // With a 64-bit mantissa, long double has the 80-bit extended layout, and its first 10 bytes
      // hold the whole value.
      static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended expected");
      const long double x = asDouble(c, v);
      w.raw(&x, 10);
      return;
    }
    case FieldType::Currency:
      // Currency is an int64 with four implied places, so 12.5 goes out as 125000.
      w.put(asDecimal(c, v).rescaled(4).unscaled);
      return;
    case FieldType::BCD:
    case FieldType::FmtBCD:
      writeBcd(w, c, asDecimal(c, v));
      return;
    case FieldType::Date: {
      const Date* d = std::get_if<Date>(&v);
      // Our day 0 (1970-01-01) goes out as 719163; the inverse is in readValue.
      const std::int64_t days = d ? d->days : asTimestamp(c, v).date.days;
      w.put(static_cast<std::int32_t>(days + kEpochDay));
      return;
    }
    case FieldType::Time: {
      const Time* t = std::get_if<Time>(&v);
      if (!t) badValue(c, "a time");
      // A Time holds tenths of a millisecond, so dividing by 10 gives milliseconds since midnight.
      // Noon is 432000000 tenths, which goes out as 43200000.
      w.put(static_cast<std::int32_t>(t->fractions / 10));
      return;
    }
    case FieldType::DateTime: {
      const Timestamp ts = asTimestamp(c, v);
      // Milliseconds since the stream's epoch, as a double. A leftover tenth is added as a
      // fraction, so 0.5 ms past midnight of our day 0 becomes 719163 * 86400000 + 0.5.
      const std::int64_t ms = (ts.date.days + kEpochDay) * kMsPerDay + ts.time.fractions / 10;
      double value = static_cast<double>(ms);
      if (ts.time.fractions % 10 != 0) value += (ts.time.fractions % 10) / 10.0;
      w.put(value);
      return;
    }
    // Sixteen bytes: an int16 year, uint16 month, day, hour, minute and second, then a uint32
    // millisecond. Tenths of a millisecond are dropped.
    case FieldType::DateTimeStamp: {
      const Timestamp ts = asTimestamp(c, v);
      int year;
      unsigned month, day;
      ts.date.toYmd(year, month, day);
      const std::uint32_t ms = ts.time.fractions / 10;
      w.put(static_cast<std::int16_t>(year));
      w.put(static_cast<std::uint16_t>(month));
      w.put(static_cast<std::uint16_t>(day));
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
      // Pure ASCII bytes go out as they are; any other text goes through utf8ToLatin1, and the
      // length prefix counts the converted bytes.
      const bool ascii = std::all_of(s.begin(), s.end(),
                                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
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
      // Wide types carry a uint32 byte length and UTF-16LE text.
      const std::string u16 = utf8ToUtf16le(asText(c, v));
      w.put(static_cast<std::uint32_t>(u16.size()));
      w.out() += u16;
      return;
    }
    case FieldType::ByteString:
    case FieldType::Blob:
    case FieldType::HBlob:
    case FieldType::HBFile: {
      // Binary types carry a uint32 length followed by the bytes as given.
      const std::string_view b = asBytes(c, v);
      w.put(static_cast<std::uint32_t>(b.size()));
      w.raw(b.data(), b.size());
      return;
    }
    case FieldType::GUID: {
      const Guid* g = std::get_if<Guid>(&v);
      if (!g) badValue(c, "a GUID");
      // A GUID is written as its raw bytes; readValue reads back 16.
      w.raw(g->bytes.data(), g->bytes.size());
      return;
    }
    default:
      // Reached for any type this switch has no wire form for. checkColumns has already rejected
      // the types hasKnownPayload refuses.
      throw std::invalid_argument("Column '" + c.name + "': data type " +
                                  std::string(fieldTypeName(c.type)) + " cannot be stored");
  }
}

// Takes layout details from the column's kept storage, or derives them for query columns. Five
// flags always come from the Column's own booleans, overriding the storage. Flags that are clear
// are never written; set flags are written as true.
void writeColumn(Writer& w, const Column& c, std::size_t index) {
  bool blobData = c.blobData;
  // queryColumnStorage may turn blobData on according to the column's type and size; kept storage
  // leaves the Column's own value.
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
  // An Unknown type is not written, and the decoder then leaves the column's type at its initial
  // value.
  if (c.type != FieldType::Unknown) w.enumProp(DataType_, dataTypeName(c.type));
  w.intProp(Precision_, c.precision, 0);
  w.intProp(Scale_, c.scale, 0);
  w.intProp(Size_, c.size, 0);
  for (int bit = 0; bit < kAttributeFlags; ++bit)
    if (flags & (1u << bit)) w.boolProp(flagName(bit), true, false);
  // An autoIncrement of -1 means nothing was kept. Otherwise the property is written only when it
  // differs from AutoInc, the default that readColumn applies.
  if (s.autoIncrement >= 0) w.boolProp(AutoIncrement_, s.autoIncrement != 0, c.autoInc);
  w.intProp(AutoIncrementSeed_, s.autoIncrementSeed, 1);
  w.intProp(AutoIncrementStep_, s.autoIncrementStep, 1);
  // A caption equal to the column name is left out, and an empty caption is skipped by strProp.
  if (s.caption != c.name) w.strProp(Caption_, s.caption);
  w.strProp(Expression_, s.expression);
  for (int bit = kAttributeFlags; bit < kAllFlags; ++bit)
    if (flags & (1u << bit)) w.boolProp(flagName(bit), true, false);
  w.strProp(OriginTabName_, c.originTable);
  w.strProp(OriginColName_, c.originColumn);
  // The source type is written only when it adds something, i.e. when it is known and differs from
  // the column's type.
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

// Unchanged, and any value outside the switch, maps to rsUnchanged.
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
  // Column indexes are uint16 value tags and fill the low 16 bits of passKey, so at most 0xFFFF
  // columns fit.
  if (columns.size() > 0xFFFF) throw std::invalid_argument("Too many columns to store");
  for (const Column& c : columns)
    if (!hasKnownPayload(c.type))
      throw std::invalid_argument("Column '" + c.name + "': data type " +
                                  std::string(fieldTypeName(c.type)) + " cannot be stored");
}

// Header (dictionary offset 0, patched at the end) up to the opening of the RowList.
void writeHead(Writer& w, const DataSet& ds, const TableStorage& st) {
  // The 12-byte header is "ADBS", a uint16 version, a zero uint16, and a uint32 dictionary offset.
  // The offset is patched by encodeStorage or rebuilt by finish.
  const std::uint16_t version = st.version;
  w.raw("ADBS", 4);
  w.put(version);
  w.put<std::uint16_t>(0);
  w.put<std::uint32_t>(0);  // dictionary offset

  w.begin(Manager_);
  // "Manager" is the default name, so only a different name is written.
  if (st.managerName != "Manager") w.strProp(Name_, st.managerName);
  w.boolProp(CaseSensitive_, st.managerCaseSensitive, true);
  w.boolProp(EnforceConstraints_, st.managerEnforceConstraints, true);
  w.wordProp(Locale_, st.managerLocale, 1024);
  w.boolProp(UpdatesRegistry_, st.updatesRegistry, false);
  w.boolProp(Round2Scale_, st.managerRound2Scale, false);
  // CheckPrecision exists only from version 14, though the decoder accepts it in any version it
  // reads.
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
  // From version 12, InlineDataSize sits in the Table; older versions put it in the ColumnList.
  // readTable and readColumns accept both places.
  if (version >= 12) w.intProp(InlineDataSize_, st.inlineDataSize, 1000);

  w.begin(ColumnList_);
  if (version < 12) w.intProp(InlineDataSize_, st.inlineDataSize, 1000);
  const auto& columns = ds.columns();
  for (std::size_t i = 0; i < columns.size(); ++i) writeColumn(w, columns[i], i);
  w.end();
  w.begin(ConstraintList_);
  // Only streams before version 12 carry Enforce in the ConstraintList.
  if (version < 12) w.boolProp(Enforce_, st.constraintsEnforce, true);
  w.end();
  w.begin(ViewList_);
  w.end();
  // The RowList stays open for the rows; writeTail closes it, then the Table and the TableList.
  w.begin(RowList_);
}

// Writes rows, one Row object each.
class RowWriter {
 public:
  // Holds references, so the Writer, the columns and the storage must outlive it. The pass order
  // is computed once for all rows.
  RowWriter(Writer& w, const std::vector<Column>& columns, const TableStorage& st)
      : w_(w), columns_(columns), st_(st), order_(passOrder(columns)) {}

  // r is the row's position and matches recorded Boolean words; rowId is written unless it is
  // 0xFFFFFFFF. priorState 0xFF or 1 writes nothing.
  void row(RowState state, const std::vector<Value>& values, const std::vector<Value>& original,
           std::uint8_t priorState, std::size_t r, std::uint32_t rowId) {
    w_.begin(Row_);
    w_.wordProp(RowID_, rowId, 0xFFFFFFFF);
    // When RowState is left out, the reader assumes rsUnchanged.
    if (state != RowState::Unchanged || st_.unchangedRowState)
      w_.enumProp(RowState_, rowStateName(rowStateOrdinal(state)));
    // Ordinals of 14 or more, such as the 0xFF addRow passes, and rsDetached (which the decoder
    // reads as the default) are not written.
    if (priorState < kNameCount - kFirstRowState && priorState != 1 /* rsDetached */)
      w_.enumProp(RowPriorState_, rowStateName(priorState));
    // Unchanged rows write only Original; Inserted rows only Current; Modified rows Original when
    // one is kept, then Current. Deleted rows write Original (falling back to the current values)
    // and add Current only when it differs. readRow reverses this.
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
  // Nulls and positions past values.size() are skipped. Each present value is a uint16 column
  // index followed by its payload, in pass order, because readValues only accepts that order.
  void version(Name object, const std::vector<Value>& values, std::size_t rowIndex, bool original) {
    const auto& words = st_.booleanWords;
    w_.begin(object);
    for (std::uint16_t ci : order_) {
      if (ci >= values.size() || isNull(values[ci])) continue;
      std::uint16_t word = kTrueWord;
      // Recorded words are consumed in sequence. This works because the decoder records them in
      // the same order they are written here: rows in order, Original before Current, columns in
      // pass order.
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
  w.end();  // RowList
  w.end();  // Table
  w.end();  // TableList
  w.begin(RelationList_);
  w.end();
  // For kept storage the journal comes from the stored changes and save point. Otherwise it is the
  // list encodeStorage built, with its size as the SavePoint.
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

// Kept storage from a decoded stream is reused as is; other data sets get query defaults. Whatever
// out held before is discarded.
void encodeStorage(const DataSet& ds, std::string& out, const EncodeOptions& options) {
  TableStorage derived;
  if (!ds.storage()) derived = queryTableStorage(ds, options);
  const TableStorage& st = ds.storage() ? *ds.storage() : derived;
  const auto& columns = ds.columns();
  const auto& rows = ds.rows();
  checkColumns(columns);

  out.clear();
  // Only a capacity estimate: 160 bytes per column and 16 plus 10 per value per row. The string
  // still grows if the estimate is too small.
  out.reserve(1024 + columns.size() * 160 + rows.size() * (16 + columns.size() * 10));
  Writer w(out);
  writeHead(w, ds, st);

  // Kept row IDs are used only when there is one per row; otherwise each row's ID is its position.
  const bool keptIds = st.rowIds.size() == rows.size();
  RowWriter rowWriter(w, columns, st);
  std::vector<JournalChange> changes;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const std::uint32_t rowId = keptIds ? st.rowIds[r] : static_cast<std::uint32_t>(r);
    rowWriter.row(row.state, row.values, row.original, row.priorState, r, rowId);
    // Every changed row gets a journal entry with table 0, its row ID and its order among the
    // changes. Example: rows Unchanged, Inserted, Modified give (0,1,0) and (0,2,1).
    if (row.state != RowState::Unchanged)
      changes.push_back({0, rowId, static_cast<std::uint32_t>(changes.size())});
  }
  writeTail(w, ds, st, changes);

  // The dictionary offset has to fit the header's uint32 field.
  if (out.size() > 0xFFFFFFFFu) throw std::invalid_argument("Data set too large to store");
  const auto offset = static_cast<std::uint32_t>(out.size());
  // Bytes 8 to 11 of the header hold the offset, written as zero by writeHead.
  std::memcpy(out.data() + 8, &offset, 4);
  w.dictionary();
}

// ---- Row-by-row writer ----

struct StorageStreamWriter::Impl {
  // Members are initialised in declaration order: w binds to buffer, and rows binds to w, shape's
  // columns and st. Those members must therefore stay declared before rows.
  Impl(const DataSet& s, Sink k, const EncodeOptions& options, std::size_t chunk)
      : shape(shapeOf(s)),
        st(queryTableStorage(s, options)),
        sink(std::move(k)),
        chunkSize(chunk),
        w(buffer),
        rows(w, shape.columns(), st) {}

  // Copies only the name and the columns, so the caller's data set need not outlive the writer.
  static DataSet shapeOf(const DataSet& s) {
    DataSet d(s.name());
    d.columns() = s.columns();
    return d;
  }

  // written totals the bytes already sent, which lets finish compute the dictionary offset after
  // earlier chunks are gone.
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

// Columns are checked before anything is built. The reserve leaves room because a row can push the
// buffer past chunkSize before it is flushed. The header goes out with a zero dictionary offset.
StorageStreamWriter::StorageStreamWriter(const DataSet& shape, Sink sink,
                                         const EncodeOptions& options, std::size_t chunkSize) {
  checkColumns(shape.columns());
  impl_ = std::make_unique<Impl>(shape, std::move(sink), options, chunkSize);
  impl_->buffer.reserve(chunkSize + chunkSize / 4);
  writeHead(impl_->w, impl_->shape, impl_->st);
}

StorageStreamWriter::~StorageStreamWriter() = default;

// Every streamed row is Unchanged and has no original values or prior state. Its position serves
// both as the Boolean-word row index and as its row ID.
void StorageStreamWriter::addRow(const std::vector<Value>& values) {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Storage stream already finished");
  if (values.size() != m.shape.columns().size())
    throw std::invalid_argument("Row has " + std::to_string(values.size()) + " values for " +
                                std::to_string(m.shape.columns().size()) + " columns");
  static const std::vector<Value> noOriginal;
  m.rows.row(RowState::Unchanged, values, noOriginal, 0xFF, m.rowCount, m.rowCount);
  ++m.rowCount;
  // A chunk is flushed once it reaches chunkSize, so chunks can exceed it by up to one row's
  // bytes.
  if (m.buffer.size() >= m.chunkSize) m.flush();
}

std::uint32_t StorageStreamWriter::rowCount() const {
  return impl_->rowCount;
}

// Can run only once, and afterwards addRow refuses rows. The offset is taken before the dictionary
// is appended, because it must point at the dictionary's start.
std::array<char, 12> StorageStreamWriter::finish() {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Storage stream already finished");
  m.finished = true;
  writeTail(m.w, m.shape, m.st, {});
  const std::uint64_t offset = m.written + m.buffer.size();
  if (offset > 0xFFFFFFFFu) throw std::invalid_argument("Data set too large to store");
  m.w.dictionary();
  m.flush();

  // The remaining bytes are zero-initialised, matching the zero uint16 that writeHead writes; the
  // caller puts this over the first 12 bytes it received.
  std::array<char, 12> head{'A', 'D', 'B', 'S'};
  const std::uint16_t version = m.st.version;
  const auto offset32 = static_cast<std::uint32_t>(offset);
  std::memcpy(head.data() + 4, &version, 2);
  std::memcpy(head.data() + 8, &offset32, 4);
  return head;
}

// Convenience form returning a fresh string.
std::string encodeStorage(const DataSet& ds, const EncodeOptions& options) {
  std::string out;
  encodeStorage(ds, out, options);
  return out;
}

// ---------------------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------------------

namespace {

// Reads within [from, to) of the whole input, but reports offsets from the input's start. get,
// take, peek and peek16 all check bounds; skip does not, so callers skip only what they have
// peeked.
class Reader {
 public:
  Reader(std::string_view all, std::size_t from, std::size_t to)
      : base_(reinterpret_cast<const std::uint8_t*>(all.data())), pos_(from), end_(to) {}

  [[noreturn]] void fail(const std::string& what) const {
    // Every decoding failure throws FormatError with the current offset.
    throw FormatError("Invalid data set stream: " + what + " at offset " + std::to_string(pos_));
  }
  std::size_t remaining() const { return end_ - pos_; }
  bool atEnd() const { return pos_ == end_; }
  std::size_t offset() const { return pos_; }

  // Returns a pointer into the input itself, valid only as long as that input is.
  const std::uint8_t* take(std::size_t n, const char* what) {
    if (n > remaining()) fail(std::string("truncated ") + what);
    const std::uint8_t* p = base_ + pos_;
    pos_ += n;
    return p;
  }
  template <class T>
  T get(const char* what) {
    T v;
    std::memcpy(&v, take(sizeof v, what), sizeof v);
    return v;
  }
  std::uint8_t peek() {
    if (atEnd()) fail("unexpected end of the body");
    return base_[pos_];
  }
  // Reads two bytes without advancing, so callers can decide before consuming.
  std::uint16_t peek16() {
    if (remaining() < 2) fail("unexpected end of the body");
    std::uint16_t v;
    std::memcpy(&v, base_ + pos_, 2);
    return v;
  }
  void skip(std::size_t n) { pos_ += n; }
  // UInt32 length + that many bytes, checked against what is left before anything is kept.
  std::string_view lengthPrefixed(const char* what) {
    const auto n = get<std::uint32_t>(what);
    if (n > remaining()) fail(std::string("length of ") + what + " past the end");
    return {reinterpret_cast<const char*>(take(n, what)), n};
  }

 private:
  const std::uint8_t* base_;
  std::size_t pos_;
  std::size_t end_;
};

// prop fills only the member that matches the property's Kind; the rest keep their initial values.
struct PropValue {
  bool b = false;
  std::int64_t i = 0;
  std::string s;
  std::uint16_t e = 0;  // enumeration ordinal
};

class Decoder {
 public:
  // in_ is a view, so the input must outlive run.
  explicit Decoder(std::string_view in) : in_(in), r_(in, 12, 12) {}

  // The header is checked first. The dictionary is then read, since every tag refers to it, and
  // the body window ends at the dictionary offset so body reads cannot run into it.
  DataSet run() {
    if (in_.size() < 12) throw FormatError("Invalid data set stream: shorter than its header");
    if (in_.substr(0, 4) != "ADBS") throw FormatError("Invalid data set stream: bad signature");
    std::uint16_t version;
    std::uint32_t dict;
    std::memcpy(&version, in_.data() + 4, 2);
    std::memcpy(&dict, in_.data() + 8, 4);
    if (version < 11 || version > 16)
      throw FormatError("Unsupported data set stream version " + std::to_string(version) +
                        " (11 to 16 are read)");
    // An offset equal to the input size means an empty dictionary; any tag in the body then fails
    // in lookup.
    if (dict < 12 || dict > in_.size())
      throw FormatError("Invalid data set stream: dictionary offset out of range");
    readDictionary(dict);
    st_.version = version;
    // journal becomes true only when readJournal sees an UpdatesJournal object.
    st_.journal = false;
    r_ = Reader(in_, 12, dict);
    if (r_.peek() != 0xFF) r_.fail("the body does not start with an object");
    r_.skip(1);
    if (objectName() != Manager_) r_.fail("the body is not a Manager object");
    readManager();
    if (!r_.atEnd()) r_.fail("data after the Manager object");
    if (!sawTable_) r_.fail("no table in the stream");
    finishStorage();
    ds_.storage() = std::move(st_);
    return std::move(ds_);
  }

 private:
  // A dictionary entry's position is its index. Unrecognised names are stored as kUnknownName
  // together with their text, and fail only if a tag actually uses them.
  void readDictionary(std::size_t from) {
    Reader d(in_, from, in_.size());
    const auto& known = allNameTexts();
    while (!d.atEnd()) {
      const auto len = d.get<std::uint16_t>("dictionary entry");
      if (len % 2 != 0) d.fail("odd dictionary entry length");
      const std::uint8_t* p = d.take(len, "dictionary entry");
      std::string text;
      bool ascii = true;
      for (std::size_t i = 0; i < len; i += 2) {
        // An entry with any non-ASCII code unit is converted to UTF-8 only for error messages, and
        // never matches a known name.
        if (p[i + 1] != 0 || p[i] >= 0x80) ascii = false;
        text += static_cast<char>(p[i]);
      }
      if (!ascii) text = utf16leToUtf8(std::string_view(reinterpret_cast<const char*>(p), len));
      // Exact spelling first: "RowID" and the column flag "ROWID" differ only in case.
      Name id = kUnknownName;
      if (ascii) {
        // The exact spelling is tried first, so "RowID" resolves to RowID_ and not to the ROWID
        // flag; after that, a case-insensitive match is accepted.
        for (std::uint16_t k = 0; k < kNameCount && id == kUnknownName; ++k)
          if (known[k] == text) id = static_cast<Name>(k);
        for (std::uint16_t k = 0; k < kNameCount && id == kUnknownName; ++k)
          if (equalsNoCase(known[k], text)) id = static_cast<Name>(k);
      }
      dict_.push_back(id);
      dictText_.push_back(std::move(text));
    }
  }

  // Fails on an index past the dictionary or on an entry with an unknown name.
  Name lookup(std::size_t index, bool object) {
    if (index >= dict_.size())
      r_.fail((object ? "object name index " : "name index ") + std::to_string(index) +
              " out of range");
    const Name n = dict_[index];
    if (n == kUnknownName) r_.fail("unknown name '" + dictText_[index] + "'");
    return n;
  }
  // Object tags are a single byte, as Writer::begin writes them.
  Name objectName() { return lookup(r_.get<std::uint8_t>("object tag"), true); }

  // Calls onProp(name) for each property and onObject(name) for each child object, until
  // the object's end tag.
  template <class OnProp, class OnObject>
  void walk(OnProp&& onProp, OnObject&& onObject) {
    // A 0xFE byte ends the object, 0xFF opens a child object, and anything else starts a two-byte
    // property tag. onProp must consume the payload and onObject must read through the child's end
    // tag, or the next byte is misread.
    for (;;) {
      const std::uint8_t b = r_.peek();
      if (b == 0xFE) {
        r_.skip(1);
        return;
      }
      if (b == 0xFF) {
        r_.skip(1);
        onObject(objectName());
        continue;
      }
      onProp(lookup(r_.get<std::uint16_t>("property tag"), false));
    }
  }

  // The payload's shape comes from the name alone, through kindOf, not from the object it appears
  // in.
  PropValue prop(Name n) {
    PropValue v;
    switch (kindOf(n)) {
      case Kind::Bool:
        v.b = r_.get<std::uint8_t>("Boolean") != 0;
        break;
      case Kind::Int:
        v.i = r_.get<std::int32_t>("Integer");
        break;
      case Kind::Word:
        v.i = r_.get<std::uint32_t>("LongWord");
        break;
      case Kind::Str: {
        const std::string_view raw = r_.lengthPrefixed("string");
        if (raw.size() % 2 != 0) r_.fail("odd string length");
        v.s = utf16leToUtf8(raw);
        break;
      }
      case Kind::DataTypeEnum: {
        const Name e = lookup(r_.get<std::uint16_t>("enumeration"), false);
        // A DataType or SourceDataType value must name a data type; v.e then holds the FieldType
        // ordinal.
        if (e < kFirstDataType || e >= kFirstRowState)
          r_.fail("'" + nameText(e) + "' is not a data type");
        v.e = static_cast<std::uint16_t>(e - kFirstDataType);
        break;
      }
      case Kind::RowStateEnum: {
        const Name e = lookup(r_.get<std::uint16_t>("enumeration"), false);
        // lookup returns only known names, so a value at or above kFirstRowState is always one of
        // the fourteen row states.
        if (e < kFirstRowState) r_.fail("'" + nameText(e) + "' is not a row state");
        v.e = static_cast<std::uint16_t>(e - kFirstRowState);
        break;
      }
      case Kind::None:
        r_.fail("'" + nameText(n) + "' is not a property");
    }
    return v;
  }

  [[noreturn]] void unexpected(Name n, const char* where) {
    r_.fail("unexpected '" + nameText(n) + "' in " + where);
  }
  // Used for objects that must hold no properties and no children.
  void expectEmpty(const char* where) {
    walk([&](Name n) { unexpected(n, where); }, [&](Name n) { unexpected(n, where); });
  }

  // Properties and child objects may come in any order; an unknown one in either place fails.
  void readManager() {
    walk(
        [&](Name n) {
          const PropValue v = prop(n);
          switch (n) {
            case Name_:
              st_.managerName = v.s;
              break;
            case CaseSensitive_:
              st_.managerCaseSensitive = v.b;
              break;
            case EnforceConstraints_:
              st_.managerEnforceConstraints = v.b;
              break;
            case Locale_:
              st_.managerLocale = static_cast<std::uint32_t>(v.i);
              break;
            case UpdatesRegistry_:
              st_.updatesRegistry = v.b;
              break;
            case Round2Scale_:
              st_.managerRound2Scale = v.b;
              break;
            case CheckPrecision_:
              st_.managerCheckPrecision = v.b;
              break;
            case StrsTrim2Len_:
              st_.managerStrsTrim2Len = v.b;
              break;
            case CheckNotNull_:
              st_.managerCheckNotNull = v.b;
              break;
            case CheckReadOnly_:
              st_.managerCheckReadOnly = v.b;
              break;
            default:
              unexpected(n, "Manager");
          }
        },
        [&](Name n) {
          switch (n) {
            case TableList_:
              walk([&](Name p) { unexpected(p, "TableList"); },
                   [&](Name o) {
                     if (o != Table_) unexpected(o, "TableList");
                     // Only one Table is read, because DataSet holds a single table.
                     if (sawTable_) r_.fail("more than one table (nested data sets are not read)");
                     sawTable_ = true;
                     readTable();
                   });
              break;
            case RelationList_:
              expectEmpty("RelationList");
              break;
            case UpdatesJournal_:
              readJournal();
              break;
            default:
              unexpected(n, "Manager");
          }
        });
  }

  // The Table's properties go to storage or to the data set's name; its child lists are dispatched
  // below.
  void readTable() {
    walk(
        [&](Name n) {
          const PropValue v = prop(n);
          switch (n) {
            case Name_:
              ds_.setName(v.s);
              break;
            case SourceName_:
              st_.sourceName = v.s;
              break;
            case SourceID_:
              st_.sourceId = static_cast<std::int32_t>(v.i);
              break;
            case TabID_:
              st_.tabId = static_cast<std::int32_t>(v.i);
              break;
            case CaseSensitive_:
              st_.caseSensitive = v.b;
              break;
            case EnforceConstraints_:
              st_.enforceConstraints = v.b;
              break;
            case Locale_:
              st_.locale = static_cast<std::uint32_t>(v.i);
              break;
            case MinimumCapacity_:
              st_.minimumCapacity = static_cast<std::int32_t>(v.i);
              break;
            case Nested_:
              st_.nested = v.b;
              break;
            case Round2Scale_:
              st_.round2Scale = v.b;
              break;
            case CheckPrecision_:
              st_.checkPrecision = v.b;
              break;
            case StrsTrim2Len_:
              st_.strsTrim2Len = v.b;
              break;
            case CheckNotNull_:
              st_.checkNotNull = v.b;
              break;
            case CheckReadOnly_:
              st_.checkReadOnly = v.b;
              break;
            case InlineDataSize_:
              st_.inlineDataSize = static_cast<std::int32_t>(v.i);
              break;
            default:
              unexpected(n, "Table");
          }
        },
        [&](Name n) {
          switch (n) {
            case ColumnList_:
              readColumns();
              break;
            case ConstraintList_:
              walk(
                  [&](Name p) {
                    if (p != Enforce_) unexpected(p, "ConstraintList");
                    st_.constraintsEnforce = prop(p).b;
                  },
                  [&](Name o) { r_.fail("constraints ('" + nameText(o) + "') are not read"); });
              break;
            case ViewList_:
              walk([&](Name p) { unexpected(p, "ViewList"); },
                   [&](Name o) { r_.fail("views ('" + nameText(o) + "') are not read"); });
              break;
            case RowList_:
              readRows();
              break;
            case UpdatesJournal_:
              // fail never returns, so there is no fall-through into the default case.
              r_.fail("a table-level change journal is not read");
            default:
              unexpected(n, "Table");
          }
        });
  }

  // The pass order is computed here for readValues. A RowList placed before the ColumnList
  // therefore finds no columns, and any value in it fails.
  void readColumns() {
    if (sawColumns_) r_.fail("second column list");
    sawColumns_ = true;
    walk(
        [&](Name n) {
          if (n != InlineDataSize_) unexpected(n, "ColumnList");
          st_.inlineDataSize = static_cast<std::int32_t>(prop(n).i);
        },
        [&](Name n) {
          if (n != Column_) unexpected(n, "ColumnList");
          // The same 0xFFFF cap as checkColumns, so pass keys and value tags fit 16 bits.
          if (ds_.columns().size() == 0xFFFF) r_.fail("too many columns");
          readColumn(ds_.columns().emplace_back());
        });
    order_ = passOrder(ds_.columns());
    keys_.resize(ds_.columns().size());
    for (std::size_t i = 0; i < keys_.size(); ++i) keys_[i] = passKey(ds_.columns()[i], i);
  }

  // nullable starts as false, so a column without AllowNull reads back as not nullable.
  void readColumn(Column& c) {
    ColumnStorage s;
    c.nullable = false;
    walk(
        [&](Name n) {
          // Inside a column, a "RowID" entry means the ROWID flag, since exact matching in
          // readDictionary maps that spelling to the row property.
          if (n == RowID_) n = ROWID_;
          const PropValue v = prop(n);
          if (n >= Searchable_ && n <= OAfterUpdChanged_) {
            // The bit is the name's offset from Searchable, e.g. AllowNull sets bit 1; a flag read
            // as false sets nothing.
            if (v.b) s.flags |= 1u << (n - Searchable_);
            return;
          }
          switch (n) {
            case Name_:
              c.name = v.s;
              break;
            case SourceName_:
              s.sourceName = v.s;
              break;
            case SourceID_:
              s.sourceId = static_cast<std::int32_t>(v.i);
              break;
            case DataType_:
              c.type = static_cast<FieldType>(v.e);
              break;
            case Precision_:
              c.precision = static_cast<std::int32_t>(v.i);
              break;
            case Scale_:
              c.scale = static_cast<std::int32_t>(v.i);
              break;
            case Size_:
              c.size = static_cast<std::int32_t>(v.i);
              break;
            case AutoIncrement_:
              s.autoIncrement = v.b ? 1 : 0;
              break;
            case AutoIncrementSeed_:
              s.autoIncrementSeed = static_cast<std::int32_t>(v.i);
              break;
            case AutoIncrementStep_:
              s.autoIncrementStep = static_cast<std::int32_t>(v.i);
              break;
            case Caption_:
              s.caption = v.s;
              break;
            case Expression_:
              s.expression = v.s;
              break;
            case OriginTabName_:
              c.originTable = v.s;
              break;
            case OriginColName_:
              c.originColumn = v.s;
              break;
            case SourceDataType_:
              s.sourceType = static_cast<FieldType>(v.e);
              break;
            case SourcePrecision_:
              s.sourcePrecision = static_cast<std::int32_t>(v.i);
              break;
            case SourceScale_:
              s.sourceScale = static_cast<std::int32_t>(v.i);
              break;
            case SourceSize_:
              s.sourceSize = static_cast<std::int32_t>(v.i);
              break;
            case SourceDataTypeName_:
              s.sourceTypeName = v.s;
              break;
            case SourceDirectory_:
              s.sourceDirectory = v.s;
              break;
            case SourceGenerator_:
              s.sourceGenerator = v.s;
              break;
            default:
              unexpected(n, "Column");
          }
        },
        [&](Name n) { unexpected(n, "Column"); });
    // The type check runs after the walk because DataType may come after other properties.
    if (!hasKnownPayload(c.type))
      r_.fail("column '" + c.name + "' has unsupported data type " +
              nameText(dataTypeName(c.type)));
    // The five flags are copied into Column members and also stay in s.flags; writeColumn masks
    // them out and rebuilds them from the Column.
    c.nullable = s.flags & kFlagAllowNull;
    c.fixedLen = s.flags & kFlagFixedLen;
    c.blobData = s.flags & kFlagBlobData;
    c.readOnly = s.flags & kFlagReadOnly;
    c.autoInc = s.flags & kFlagAutoInc;
    // The default of AutoIncrement is the AutoInc flag; only a different value is kept.
    if (s.autoIncrement >= 0 && (s.autoIncrement != 0) == c.autoInc) s.autoIncrement = -1;
    c.storage = std::move(s);
  }

  // Each child must be a Row, and the list may appear only once.
  void readRows() {
    if (sawRows_) r_.fail("second row list");
    sawRows_ = true;
    walk([&](Name n) { unexpected(n, "RowList"); },
         [&](Name n) {
           if (n != Row_) unexpected(n, "RowList");
           readRow();
         });
  }

  // rowIndex is the row's position, used for Boolean words and to check whether row IDs follow
  // positions.
  void readRow() {
    const std::size_t ncols = ds_.columns().size();
    const auto rowIndex = static_cast<std::uint32_t>(ds_.rows().size());
    Row& row = ds_.rows().emplace_back();
    std::uint32_t rowId = 0xFFFFFFFF;
    std::uint8_t state = kRsUnchanged;
    bool stateWritten = false;
    bool hasOriginal = false;
    bool hasCurrent = false;
    walk(
        [&](Name n) {
          // Inside a row, the case-different ROWID spelling means the row ID as well.
          if (n == ROWID_) n = RowID_;  // names match without regard to case
          // The row's properties must all come before its Original or Current values.
          if (hasOriginal || hasCurrent) unexpected(n, "Row after its values");
          const PropValue v = prop(n);
          switch (n) {
            case RowID_:
              rowId = static_cast<std::uint32_t>(v.i);
              break;
            case RowState_:
              state = static_cast<std::uint8_t>(v.e);
              stateWritten = true;
              break;
            case RowPriorState_:
              row.priorState = static_cast<std::uint8_t>(v.e);
              break;
            default:
              unexpected(n, "Row");
          }
        },
        [&](Name n) {
          switch (n) {
            case Original_:
              // Original may appear once and only before Current.
              if (hasOriginal || hasCurrent) r_.fail("Original out of place");
              hasOriginal = true;
              readValues(row.original, rowIndex, true);
              break;
            case Current_:
              if (hasCurrent) r_.fail("second Current");
              hasCurrent = true;
              readValues(row.values, rowIndex, false);
              break;
            case Exception_:
              // fail never returns, so neither of these cases falls through.
              r_.fail("rows carrying an update error are not read");
            case Proposed_:
              r_.fail("rows still in edit (Proposed) are not read");
            default:
              unexpected(n, "Row");
          }
        });
    // Only the four states RowState can express are accepted; a missing RowState counts as
    // Unchanged.
    switch (state) {
      case kRsUnchanged:
        row.state = RowState::Unchanged;
        break;
      case kRsInserted:
        row.state = RowState::Inserted;
        break;
      case kRsModified:
        row.state = RowState::Modified;
        break;
      case kRsDeleted:
        row.state = RowState::Deleted;
        break;
      default:
        r_.fail("unsupported row state " + nameText(rowStateName(state)));
    }
    // The first Unchanged row decides whether an explicit RowState is kept for re-encoding; later
    // rows do not change that choice.
    if (stateWritten && row.state == RowState::Unchanged && !sawUnchanged_)
      st_.unchangedRowState = true;
    if (row.state == RowState::Unchanged) sawUnchanged_ = true;
    // rsDetached is stored as 0xFF, and RowWriter::row writes neither value, so the round trip
    // stays the same.
    if (row.priorState == 1) row.priorState = 0xFF;  // rsDetached is the default
    // Current over Original; the original values stay only where they mean a change.
    const bool keepsOriginal = row.state == RowState::Modified || row.state == RowState::Deleted;
    // Without a Current, the Original values become the row's values. Modified and Deleted rows
    // copy them so the original stays; other rows move them.
    if (!hasCurrent) {
      if (keepsOriginal)
        row.values = row.original;
      else
        row.values.swap(row.original);
    }
    if (!keepsOriginal) row.original.clear();
    // A row with no values object gets one default Value per column.
    if (row.values.empty()) row.values.resize(ncols);
    // A missing RowID reads as 0xFFFFFFFF, which differs from every position, so it also marks the
    // IDs as out of order.
    if (rowId != rowIndex) idsInOrder_ = false;
    rowIds_.push_back(rowId);
  }

  // The platform's reader walks the columns in pass order and takes a value only where the
  // next tag is that column's index; anything left before the end tag is malformed.
  void readValues(std::vector<Value>& out, std::uint32_t rowIndex, bool original) {
    const auto& columns = ds_.columns();
    out.assign(columns.size(), Value{});
    for (std::uint16_t ci : order_) {
      // Fewer than two bytes cannot hold a tag; the peek below then either finds the end tag or
      // fails.
      if (r_.remaining() < 2) break;
      const std::uint16_t tag = peek16();
      if (tag != ci) continue;
      r_.skip(2);
      readValue(columns[ci], out[ci], rowIndex, ci, original);
    }
    const std::uint8_t b = r_.peek();
    if (b == 0xFE) {
      r_.skip(1);
      return;
    }
    if (b == 0xFF) {
      r_.skip(1);
      r_.fail("unexpected object '" + nameText(objectName()) + "' inside row values");
    }
    // Anything left here is diagnosed: an index past the columns, or one that came out of pass
    // order or twice.
    const std::uint16_t tag = r_.remaining() >= 2 ? peek16() : b;
    if (tag >= columns.size()) r_.fail("column index " + std::to_string(tag) + " out of range");
    r_.fail("value of column " + std::to_string(tag) + " out of order or repeated");
  }

  std::uint16_t peek16() { return r_.peek16(); }

  void readValue(const Column& c, Value& out, std::uint32_t rowIndex, std::uint16_t ci,
                 bool original) {
    switch (c.type) {
      // Any non-zero word reads as true. Words other than 0xFFFF are recorded with their row,
      // column and version so that RowWriter::version writes them back in the same order.
      case FieldType::Boolean: {
        const auto word = r_.get<std::uint16_t>("Boolean");
        out = word != 0;
        if (word != 0 && word != kTrueWord)
          st_.booleanWords.push_back({rowIndex, ci, original, word});
        return;
      }
      case FieldType::SByte:
        out = std::int64_t{r_.get<std::int8_t>("SByte")};
        return;
      case FieldType::Int16:
        out = std::int64_t{r_.get<std::int16_t>("Int16")};
        return;
      case FieldType::Int32:
        out = std::int64_t{r_.get<std::int32_t>("Int32")};
        return;
      case FieldType::Int64:
        out = r_.get<std::int64_t>("Int64");
        return;
      case FieldType::Byte:
        out = std::int64_t{r_.get<std::uint8_t>("Byte")};
        return;
      case FieldType::UInt16:
        out = std::int64_t{r_.get<std::uint16_t>("UInt16")};
        return;
      case FieldType::UInt32:
      case FieldType::ParentRowRef:
        out = std::int64_t{r_.get<std::uint32_t>("UInt32")};
        return;
      // The bit pattern is kept unchanged, so values above the int64 maximum read as negative
      // numbers that writeValue casts back.
      case FieldType::UInt64:  // kept as the same 64 bits
        out = static_cast<std::int64_t>(r_.get<std::uint64_t>("UInt64"));
        return;
      case FieldType::Single:
        out = double{r_.get<float>("Single")};
        return;
      case FieldType::Double:
        out = r_.get<double>("Double");
        return;
      case FieldType::Extended: {
        long double x = 0;
        std::memcpy(&x, r_.take(10, "Extended"), 10);
        // The 80-bit value is narrowed to double, so encoding it again does not always reproduce
        // the same bytes.
        out = static_cast<double>(x);
        return;
      }
      case FieldType::Currency: {
        // Four places on the wire; shown at the column's own scale when nothing is lost,
        // so NUMERIC(9,2) values come back as they went.
        Decimal d{r_.get<std::int64_t>("Currency"), 4};
        // Example: for NUMERIC(9,2), the wire value 123400 (12.34) rescales to 1234 at two places
        // and back to 123400, so two places are kept. 123456 does not survive that round trip and
        // keeps four places.
        if (c.scale >= 0 && c.scale < 4) {
          const Decimal shorter = d.rescaled(c.scale);
          if (shorter.rescaled(4) == d) d = shorter;
        }
        out = d;
        return;
      }
      case FieldType::BCD:
      case FieldType::FmtBCD:
        out = readBcd();
        return;
      case FieldType::Date:
        // The inverse of the Date case in writeValue: 719163 reads back as day 0.
        out = Date{static_cast<std::int32_t>(r_.get<std::int32_t>("Date") - kEpochDay)};
        return;
      case FieldType::Time: {
        const auto ms = r_.get<std::int32_t>("Time");
        // Milliseconds since midnight must lie within one day; they are stored back as tenths of a
        // millisecond.
        if (ms < 0 || ms >= kMsPerDay) r_.fail("time of day out of range");
        out = Time{static_cast<std::uint32_t>(ms) * 10};
        return;
      }
      case FieldType::DateTime: {
        const double ms = r_.get<double>("DateTime");
        // Years 1 to 9999, the range of the platform's date-time type.
        if (!(ms >= 0 && ms < 3652060.0 * kMsPerDay)) r_.fail("date-time out of range");
        // Rounding to tenths keeps the fraction writeValue added. The quotient and remainder by
        // tenths per day then split the value into day and time of day, e.g. 719163 * 86400000 +
        // 0.5 ms gives day 0 and 5 tenths.
        const auto tenths = static_cast<std::int64_t>(std::llround(ms * 10));
        const std::int64_t perDay = kMsPerDay * 10;
        out = Timestamp{Date{static_cast<std::int32_t>(tenths / perDay - kEpochDay)},
                        Time{static_cast<std::uint32_t>(tenths % perDay)}};
        return;
      }
      case FieldType::DateTimeStamp: {
        const auto year = r_.get<std::int16_t>("DateTimeStamp");
        std::uint16_t f[5];
        for (auto& x : f) x = r_.get<std::uint16_t>("DateTimeStamp");
        const auto ms = r_.get<std::uint32_t>("DateTimeStamp");
        // Field limits are checked before Date::fromYmd and Time::fromHms build the value; the
        // year is not checked here.
        if (f[0] < 1 || f[0] > 12 || f[1] < 1 || f[1] > 31 || f[2] > 23 || f[3] > 59 || f[4] > 59 ||
            ms > 999)
          r_.fail("invalid time stamp");
        out = Timestamp{Date::fromYmd(year, f[0], f[1]), Time::fromHms(f[2], f[3], f[4], ms * 10)};
        return;
      }
      case FieldType::TimeIntervalFull:
      case FieldType::TimeIntervalYM:
      case FieldType::TimeIntervalDS: {
        const std::uint8_t* p = r_.take(kIntervalBytes, "interval");
        // Interval records are kept as opaque bytes so writeValue can copy them back unchanged.
        out = Bytes{std::string(reinterpret_cast<const char*>(p), kIntervalBytes)};
        return;
      }
      case FieldType::AnsiString:
      case FieldType::Memo:
      case FieldType::HMemo: {
        const std::string_view raw = r_.lengthPrefixed("string value");
        const bool ascii = std::all_of(
            raw.begin(), raw.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        // Text with any byte of 0x80 or above is read as Latin-1 and converted to UTF-8, the
        // inverse of writeValue.
        out = ascii ? std::string(raw) : latin1ToUtf8(raw);
        return;
      }
      case FieldType::WideString:
      case FieldType::WideMemo:
      case FieldType::XML:
      case FieldType::WideHMemo: {
        const std::string_view raw = r_.lengthPrefixed("wide string value");
        if (raw.size() % 2 != 0) r_.fail("odd length of a wide string value");
        out = utf16leToUtf8(raw);
        return;
      }
      case FieldType::ByteString:
      case FieldType::Blob:
      case FieldType::HBlob:
      case FieldType::HBFile:
        // Binary payloads become Bytes holding a copy of exactly the prefixed length.
        out = Bytes{std::string(r_.lengthPrefixed("binary value"))};
        return;
      case FieldType::GUID: {
        Guid g;
        std::memcpy(g.bytes.data(), r_.take(16, "GUID"), 16);
        out = g;
        return;
      }
      default:
        r_.fail("column '" + c.name + "' has no readable values");
    }
  }

  // The inverse of writeBcd. The low six bits of byte 1 give the places, 0x80 the sign, and 0x40
  // must be clear. Example: 05 82 12 34 50 gives precision 5, two places and a negative sign, so
  // -123.45.
  Decimal readBcd() {
    const auto len = r_.get<std::uint8_t>("BCD length");
    // 34 is the two header bytes plus 32 digit bytes; the stated precision must also fit within
    // len.
    if (len < 2 || len > 34) r_.fail("invalid BCD length");
    const std::uint8_t* p = r_.take(len, "BCD");
    const int precision = p[0];
    const int places = p[1] & 0x3F;
    if (precision < 1 || precision > kMaxBcdPrecision || (p[1] & 0x40) ||
        len < 2 + (precision + 1) / 2 || places > precision)
      r_.fail("invalid BCD value");
    std::uint64_t mag = 0;
    for (int i = 0; i < precision; ++i) {
      const unsigned digit = i % 2 == 0 ? p[2 + i / 2] >> 4 : p[2 + i / 2] & 0x0F;
      if (digit > 9) r_.fail("invalid BCD digit");
      // The first test stops uint64 wrap-around and the second keeps the magnitude within int64,
      // so long records of leading zeros still read.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ||
          mag * 10 + digit > (std::uint64_t{1} << 63) - 1)
        r_.fail("BCD value beyond 18 significant digits");
      mag = mag * 10 + digit;
    }
    const bool negative = p[1] & 0x80;
    return Decimal{negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag),
                   places};
  }

  // The journal may hold only SavePoint and a single Changes list, whose Change entries keep their
  // order in st_.changes.
  void readJournal() {
    st_.journal = true;
    bool sawChanges = false;
    walk(
        [&](Name n) {
          if (n != SavePoint_) unexpected(n, "UpdatesJournal");
          st_.savePoint = static_cast<std::uint32_t>(prop(n).i);
        },
        [&](Name n) {
          if (n != Changes_ || sawChanges) unexpected(n, "UpdatesJournal");
          sawChanges = true;
          walk([&](Name p) { unexpected(p, "Changes"); },
               [&](Name o) {
                 if (o != Change_) unexpected(o, "Changes");
                 JournalChange ch;
                 walk(
                     [&](Name p) {
                       if (p == ROWID_) p = RowID_;
                       const PropValue v = prop(p);
                       switch (p) {
                         case TabID_:
                           ch.tabId = static_cast<std::int32_t>(v.i);
                           break;
                         case RowID_:
                           ch.rowId = static_cast<std::uint32_t>(v.i);
                           break;
                         case ChangeNumber_:
                           ch.changeNumber = static_cast<std::uint32_t>(v.i);
                           break;
                         default:
                           unexpected(p, "Change");
                       }
                     },
                     [&](Name o2) { unexpected(o2, "Change"); });
                 st_.changes.push_back(ch);
               });
        });
    // A journal without a Changes list is refused, because writeTail always writes one.
    if (!sawChanges) r_.fail("change journal without Changes");
  }

  // Row IDs are kept only when some ID differs from its position; otherwise encodeStorage
  // regenerates them from positions.
  void finishStorage() {
    if (!idsInOrder_) st_.rowIds = std::move(rowIds_);
  }

  std::string_view in_;
  Reader r_;
  std::vector<Name> dict_;
  std::vector<std::string> dictText_;
  DataSet ds_;
  TableStorage st_;
  std::vector<std::uint16_t> order_;
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> rowIds_;
  bool idsInOrder_ = true;
  bool sawTable_ = false;
  bool sawColumns_ = false;
  bool sawRows_ = false;
  bool sawUnchanged_ = false;
};

}  // namespace

// A new Decoder per call, so decoding leaves no state behind between streams.
DataSet decodeStorage(std::string_view stream) {
  return Decoder(stream).run();
}

}  // namespace zb
