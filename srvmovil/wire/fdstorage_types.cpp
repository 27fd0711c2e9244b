/*
 * Maps the codec's names to their text and to the kind of payload each property carries,
 * classifies column types for how their values are stored, and derives the storage properties
 * written for a data set that has no kept storage. nameText picks one of three ranges of the Name
 * enum (plain names, data types, row states), and allNameTexts builds all of them once. passOrder
 * sorts column indexes by passKey, so row values are written in pass order. queryColumnStorage and
 * queryTableStorage fill in column and table properties from the data set's own metadata.
 */
#include "srvmovil/wire/fdstorage_types.h"

#include <algorithm>

#include "common/text.h"

namespace zb::storage {

// n must be below kNameCount. Below kFirstDataType the plain table is indexed directly. Up to
// kFirstRowState the text is "dt" plus the name of FieldType n - kFirstDataType. Past that comes
// the row-state table; for example kFirstRowState + 2 gives "rsInserted".
std::string nameText(Name n) {
  if (n < kFirstDataType) return std::string(kPlainNames[n]);
  if (n < kFirstRowState)
    return "dt" + std::string(fieldTypeName(static_cast<FieldType>(n - kFirstDataType)));
  return std::string(kRowStateNames[n - kFirstRowState]);
}

// The function-local static is built on the first call, and later calls return the same array, so
// the writer's dictionary never rebuilds texts.
const std::array<std::string, kNameCount>& allNameTexts() {
  static const auto texts = [] {
    std::array<std::string, kNameCount> t;
    for (std::uint16_t i = 0; i < kNameCount; ++i) t[i] = nameText(static_cast<Name>(i));
    return t;
  }();
  return texts;
}

Kind kindOf(Name n) {
  // This range holds all 24 column-flag names, Searchable through OAfterUpdChanged. It relies on
  // their consecutive order in ZB_STORAGE_NAMES.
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
    // Object names such as Manager, Row or Change, and the data-type and row-state value names,
    // carry no payload of their own.
    default:
      return Kind::None;
  }
}

// Late-group types go in the last pass of row values (passKey pass 2). Query columns of these
// types get neither Searchable nor OInWhere.
bool isLateType(FieldType t) {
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

// False for the listed reference and object types, and for any enumerator after Object.
// checkColumns rejects a data set holding such a column before anything is written.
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

// This starts from the identity order and stable-sorts by passKey. The key embeds the index in its
// low 16 bits, so each pass keeps column order. Example: types [Int32, Blob, AnsiString,
// ParentRowRef] give keys 0, 0x20001, 2, 0x10003, and the order 0, 2, 3, 1.
std::vector<std::uint16_t> passOrder(const std::vector<Column>& columns) {
  std::vector<std::uint16_t> order(columns.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return passKey(columns[a], a) < passKey(columns[b], b);
  });
  return order;
}

// blobData is set when the column already says so, when its type is late, or when it is text or a
// byte string over 1000 long; writeColumn turns this into the BlobData flag. sourceId is 1-based,
// so column 0 gets 1.
ColumnStorage queryColumnStorage(const Column& c, std::size_t index, bool& blobData) {
  ColumnStorage s;
  s.sourceName = c.name;
  s.sourceId = static_cast<std::int32_t>(index + 1);
  const bool late = isLateType(c.type);
  const bool text = isTextType(c.type) || c.type == FieldType::ByteString;
  blobData = c.blobData || late || (text && c.size > 1000);
  if (!late) s.flags |= kFlagSearchable | kFlagOInWhere;
  if (c.nullable) s.flags |= kFlagOAllowNull;
  s.flags |= kFlagBase;
  if (!c.readOnly) s.flags |= kFlagOInUpdate;
  if (isDecimalType(c.type)) {
    s.sourcePrecision = c.precision;
    s.sourceScale = c.scale;
  }
  if (text && !late) s.sourceSize = c.size;
  return s;
}

// Fields not set here keep their TableStorage defaults. MinimumCapacity 50 differs from
// writeHead's default of 0, so it is always written.
TableStorage queryTableStorage(const DataSet& ds, const EncodeOptions& options) {
  TableStorage t;
  t.sourceName = ds.name();
  t.tabId = 0;
  t.enforceConstraints = false;
  t.minimumCapacity = 50;
  // A client table that checked NOT NULL on load would refuse a whole reply over one null
  // from an outer join; the column flags still say which columns allow nulls.
  t.checkNotNull = false;
  t.unchangedRowState = options.unchangedRowState;
  return t;
}

}  // namespace zb::storage
