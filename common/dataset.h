#pragma once
// In-memory data set: typed columns and rows with change states. Query results,
// the REST envelope and the uploads received from handhelds all use this one type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zb {

// Column data types. The ordinals equal those of the wire storage format, so the
// codec maps them one to one; the database layer maps Firebird types onto them.
enum class FieldType : std::uint8_t {
  Unknown,
  Boolean,
  SByte,
  Int16,
  Int32,
  Int64,
  Byte,
  UInt16,
  UInt32,
  UInt64,
  Single,
  Double,
  Extended,
  Currency,
  BCD,
  FmtBCD,
  DateTime,
  Time,
  Date,
  DateTimeStamp,
  TimeIntervalFull,
  TimeIntervalYM,
  TimeIntervalDS,
  AnsiString,
  WideString,
  ByteString,
  Blob,
  Memo,
  WideMemo,
  XML,
  HBlob,
  HMemo,
  WideHMemo,
  HBFile,
  RowSetRef,
  CursorRef,
  RowRef,
  ArrayRef,
  ParentRowRef,
  GUID,
  Object,
};

std::string_view fieldTypeName(FieldType type);  // "Int32", "AnsiString", ...
bool isTextType(FieldType type);                 // values are text (UTF-8 in memory)
bool isBinaryType(FieldType type);               // values are raw bytes

// Exact decimal: unscaled / 10^scale. NUMERIC/DECIMAL and currency values never pass
// through double.
struct Decimal {
  std::int64_t unscaled = 0;
  int scale = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
  std::string toString() const;                           // "-12.50"
  static std::optional<Decimal> parse(std::string_view);  // "12.5", "-0.05", "7"
  Decimal rescaled(int newScale) const;                   // truncates when shrinking
  double toDouble() const;
};

// Days since 1970-01-01 (may be negative).
struct Date {
  std::int32_t days = 0;
  friend auto operator<=>(const Date&, const Date&) = default;
  static Date fromYmd(int year, unsigned month, unsigned day);
  void toYmd(int& year, unsigned& month, unsigned& day) const;
};

// Time of day in units of 1/10000 s, the database's own resolution.
struct Time {
  std::uint32_t fractions = 0;
  static constexpr std::uint32_t perSecond = 10000;
  friend auto operator<=>(const Time&, const Time&) = default;
  static Time fromHms(unsigned hour, unsigned minute, unsigned second, unsigned fractions = 0);
};

struct Timestamp {
  Date date;
  Time time;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Raw bytes of a binary column (blobs, byte strings), kept apart from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// One cell. Integers of every width are int64; text is UTF-8 (converted to the
// database's or the wire's code page at the boundary).
using Value = std::variant<std::monostate, bool, std::int64_t, double, Decimal, Date, Time,
                           Timestamp, std::string, Bytes, Guid>;

inline bool isNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}
std::string valueToText(const Value& v);  // for logs and messages; "" for null

// Column flags of the storage format, in its order. AllowNull, FixedLen, BlobData,
// ReadOnly and AutoInc mirror the Column fields, which win over these bits.
enum ColumnFlag : std::uint32_t {
  kFlagSearchable = 1u << 0,
  kFlagAllowNull = 1u << 1,
  kFlagFixedLen = 1u << 2,
  kFlagBlobData = 1u << 3,
  kFlagReadOnly = 1u << 4,
  kFlagAutoInc = 1u << 5,
  kFlagRowId = 1u << 6,
  kFlagDefault = 1u << 7,
  kFlagRowVersion = 1u << 8,
  kFlagInternal = 1u << 9,
  kFlagCalculated = 1u << 10,
  kFlagVolatile = 1u << 11,
  kFlagUnnamed = 1u << 12,
  kFlagVirtual = 1u << 13,
  kFlagBase = 1u << 14,
  kFlagExpr = 1u << 15,
  kFlagOAllowNull = 1u << 16,
  kFlagOUnique = 1u << 17,
  kFlagOReadOnly = 1u << 18,
  kFlagOInUpdate = 1u << 19,
  kFlagOInWhere = 1u << 20,
  kFlagOInKey = 1u << 21,
  kFlagOAfterInsChanged = 1u << 22,
  kFlagOAfterUpdChanged = 1u << 23,
};

// Storage properties of a column beyond the Column fields (defaults = not written).
struct ColumnStorage {
  std::string sourceName;
  std::int32_t sourceId = 0;
  std::uint32_t flags = 0;         // ColumnFlag bits
  std::int8_t autoIncrement = -1;  // -1: not written; else the written value
  std::int32_t autoIncrementSeed = 1;
  std::int32_t autoIncrementStep = 1;
  std::string caption;
  std::string expression;
  FieldType sourceType = FieldType::Unknown;  // written only when it differs from the type
  std::int32_t sourcePrecision = 0;
  std::int32_t sourceScale = 0;
  std::int32_t sourceSize = 0;
  std::string sourceTypeName;
  std::string sourceDirectory;
  std::string sourceGenerator;
  friend bool operator==(const ColumnStorage&, const ColumnStorage&) = default;
};

struct Column {
  std::string name;
  FieldType type = FieldType::Unknown;
  std::int32_t size = 0;  // characters for text, bytes for byte strings
  std::int32_t precision = 0;
  std::int32_t scale = 0;
  bool nullable = true;
  bool fixedLen = false;  // CHAR
  bool blobData = false;  // kept out of line: blobs, memos, long strings
  bool readOnly = false;
  bool autoInc = false;
  std::string originTable;   // table the column was read from, if known
  std::string originColumn;  // column name in that table
  // Present when the column came from a storage stream: the encoder then writes these
  // properties as they were, instead of deriving them from the fields above.
  std::optional<ColumnStorage> storage;
};

enum class RowState : std::uint8_t { Unchanged, Inserted, Modified, Deleted };

struct Row {
  RowState state = RowState::Unchanged;
  std::vector<Value> values;       // current values, one per column
  std::vector<Value> original;     // values before the change; empty unless modified or deleted
  std::uint8_t priorState = 0xFF;  // stream's RowPriorState ordinal as read; 0xFF: not written
};

// One entry of a stream's change journal.
struct JournalChange {
  std::int32_t tabId = -1;
  std::uint32_t rowId = 0xFFFFFFFF;
  std::uint32_t changeNumber = 0xFFFFFFFF;
  friend bool operator==(const JournalChange&, const JournalChange&) = default;
};

// A Boolean cell whose stream word was neither 0 nor the encoder's true word (FF FF).
struct BooleanWord {
  std::uint32_t row = 0;
  std::uint16_t column = 0;
  bool original = false;  // in the Original version (else Current)
  std::uint16_t word = 0;
  friend bool operator==(const BooleanWord&, const BooleanWord&) = default;
};

// Storage-stream properties of a data set that are not part of its content, defaults as
// in the format (a default is never written). A decoded stream keeps them so that it
// re-encodes byte for byte; a data set without them is written with the encoder's
// settings for query results.
struct TableStorage {
  std::uint16_t version = 15;
  // Manager
  std::string managerName;
  bool managerCaseSensitive = true;
  bool managerEnforceConstraints = true;
  std::uint32_t managerLocale = 1024;
  bool updatesRegistry = true;
  bool managerRound2Scale = false;
  bool managerCheckPrecision = false;
  bool managerStrsTrim2Len = false;
  bool managerCheckNotNull = true;
  bool managerCheckReadOnly = true;
  // Table
  std::string sourceName;
  std::int32_t sourceId = 0;
  std::int32_t tabId = -1;
  bool caseSensitive = true;
  bool enforceConstraints = true;
  std::uint32_t locale = 1024;
  std::int32_t minimumCapacity = 0;
  bool nested = false;
  bool round2Scale = false;
  bool checkPrecision = false;
  bool strsTrim2Len = false;
  bool checkNotNull = true;
  bool checkReadOnly = true;
  std::int32_t inlineDataSize = 1000;
  bool constraintsEnforce = true;  // versions before 12 only
  // Rows and journal
  bool unchangedRowState = false;  // RowState written on unchanged rows too
  bool journal = true;             // an UpdatesJournal object follows the RelationList
  std::uint32_t savePoint = 0;
  std::vector<JournalChange> changes;
  std::vector<std::uint32_t> rowIds;      // empty: rows are numbered 0, 1, 2...
  std::vector<BooleanWord> booleanWords;  // sorted by row
};

class DataSet {
 public:
  DataSet() = default;
  explicit DataSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

  const std::vector<Column>& columns() const { return columns_; }
  std::vector<Column>& columns() { return columns_; }
  Column& addColumn(Column column);
  // Index of a column by name, compared without regard to ASCII case; -1 when absent.
  int findColumn(std::string_view name) const;
  // As findColumn, but throws a "field not found" error naming the column.
  std::size_t columnIndex(std::string_view name) const;

  const std::vector<Row>& rows() const { return rows_; }
  std::vector<Row>& rows() { return rows_; }
  std::size_t rowCount() const { return rows_.size(); }
  void reserve(std::size_t rows) { rows_.reserve(rows); }
  // Appends a row of nulls in the given state and returns it.
  Row& appendRow(RowState state = RowState::Unchanged);
  void clearRows() { rows_.clear(); }

  // Stream properties kept by the decoder (absent for data sets built in memory).
  const std::optional<TableStorage>& storage() const { return storage_; }
  std::optional<TableStorage>& storage() { return storage_; }

  // Calls fn(const Row&) for every row a method walks: deleted rows are skipped.
  template <class Fn>
  void forEachLive(Fn&& fn) const {
    for (const Row& r : rows_)
      if (r.state != RowState::Deleted) fn(r);
  }

  // Value of a named column in a row; throws when the column is absent.
  const Value& value(const Row& row, std::string_view column) const {
    return row.values[columnIndex(column)];
  }

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::vector<Row> rows_;
  std::optional<TableStorage> storage_;
};

// An ordered list of named data sets: what methods receive and return in bulk.
using DataSetList = std::vector<DataSet>;

}  // namespace zb
