#pragma once
// Internals shared by the storage stream's writer and reader: the name vocabulary, the
// column-type rules and the properties written for query result columns.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dataset.h"
#include "srvmovil/wire/fdstorage.h"

namespace zb::storage {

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
#define ZB_ENUM(n) n##_,
  ZB_STORAGE_NAMES(ZB_ENUM)
#undef ZB_ENUM
      kFirstDataType,  // dtUnknown .. dtObject, in FieldType order
  kFirstRowState = kFirstDataType + static_cast<int>(FieldType::Object) + 1,
  kNameCount = kFirstRowState + 14,
  kUnknownName = 0xFFFF,
};

constexpr std::string_view kRowStateNames[] = {
    "rsInitializing",      "rsDetached",         "rsInserted",   "rsDeleted",
    "rsModified",          "rsUnchanged",        "rsEditing",    "rsCalculating",
    "rsChecking",          "rsDestroying",       "rsForceWrite", "rsImportingCurent",
    "rsImportingOriginal", "rsImportingProposed"};
static_assert(std::size(kRowStateNames) == kNameCount - kFirstRowState);
static_assert(kNameCount < 254, "every name must fit a one-byte object tag");

constexpr std::uint8_t kRsInserted = 2, kRsDeleted = 3, kRsModified = 4, kRsUnchanged = 5;

constexpr std::string_view kPlainNames[] = {
#define ZB_TEXT(n) #n,
    ZB_STORAGE_NAMES(ZB_TEXT)
#undef ZB_TEXT
};
static_assert(std::size(kPlainNames) == kFirstDataType);

// Full text of a name; data types are "dt" + the FieldType name.
std::string nameText(Name n);

const std::array<std::string, kNameCount>& allNameTexts();

inline Name dataTypeName(FieldType t) {
  return static_cast<Name>(kFirstDataType + static_cast<int>(t));
}
inline Name rowStateName(std::uint8_t ordinal) {
  return static_cast<Name>(kFirstRowState + ordinal);
}
inline Name flagName(int bit) {
  return static_cast<Name>(Searchable_ + bit);
}
constexpr int kAttributeFlags = 16;  // Searchable .. Expr; then the eight option flags
constexpr int kAllFlags = 24;

enum class Kind : std::uint8_t { None, Bool, Int, Word, Str, DataTypeEnum, RowStateEnum };

Kind kindOf(Name n);

// ---------------------------------------------------------------------------------------
// Column types: payloads and the order passes of row values.
// ---------------------------------------------------------------------------------------

bool isLateType(FieldType t);

bool hasKnownPayload(FieldType t);

inline bool isDecimalType(FieldType t) {
  return t == FieldType::Currency || t == FieldType::BCD || t == FieldType::FmtBCD;
}

// Row values are written in passes: ordinary columns, then the parent-row reference, then
// the late group (blobs, memos, byte strings), each in column order.
inline std::uint32_t passKey(const Column& c, std::size_t index) {
  const std::uint32_t pass = c.type == FieldType::ParentRowRef ? 1 : isLateType(c.type) ? 2 : 0;
  return (pass << 16) | static_cast<std::uint32_t>(index);
}

std::vector<std::uint16_t> passOrder(const std::vector<Column>& columns);

// Day numbers of the stream count 0001-01-01 as day 1; ours count from 1970-01-01.
constexpr std::int64_t kEpochDay = 719163;
constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::size_t kIntervalBytes = 22;
constexpr std::uint16_t kTrueWord = 0xFFFF;  // the platform's own WordBool true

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
ColumnStorage queryColumnStorage(const Column& c, std::size_t index, bool& blobData);

TableStorage queryTableStorage(const DataSet& ds, const EncodeOptions& options);

}  // namespace zb::storage
