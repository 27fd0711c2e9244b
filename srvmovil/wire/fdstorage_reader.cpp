/*
 * Decodes one storage stream into a DataSet, failing on anything it does not fully understand.
 * run() checks the 12-byte header, reads the name dictionary at the end of the stream first, then
 * walks the tagged object tree between byte 12 and the dictionary: one Manager holding exactly one
 * Table (columns, rows) and an optional change journal. Properties are gathered into st_, which is
 * moved into the data set only after the whole body is read. The column list must come before the
 * rows, because readColumns computes order_, the pass order that readValues uses to match value
 * tags to columns. Row memory is counted against the call's budget in 64 KiB steps while rows are
 * read.
 */
#include "srvmovil/wire/fdstorage_reader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/memory_budget.h"
#include "common/text.h"
#include "srvmovil/wire/fdstorage.h"
#include "srvmovil/wire/fdstorage_types.h"

namespace zb {

using namespace storage;

// ---------------------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------------------

namespace {

// One decoded property value. Only the member that suits the property's kind is set; the others
// keep their defaults.
struct PropValue {
  bool b = false;
  std::int64_t i = 0;
  std::string s;
  std::uint16_t e = 0;  // enumeration ordinal
};

// Single-use: each decode builds a fresh Decoder and calls run() once, since the saw* flags and
// accumulated state are never reset.
class Decoder {
 public:
  // The body's end is the dictionary offset, which is known only once the header is read, so r_
  // starts over the empty range 12..12 and is replaced in run(). `in` must outlive the decoder.
  explicit Decoder(std::string_view in) : in_(in), r_(in, 12, 12) {}

  DataSet run() {
    if (in_.size() < 12) throw FormatError("Invalid data set stream: shorter than its header");
    if (in_.substr(0, 4) != "ADBS") throw FormatError("Invalid data set stream: bad signature");
    std::uint16_t version;
    std::uint32_t dict;
    // Bytes 4–5 hold the version and bytes 8–11 the dictionary offset; bytes 6–7 are not examined.
    std::memcpy(&version, in_.data() + 4, 2);
    std::memcpy(&dict, in_.data() + 8, 4);
    if (version < 11 || version > 16)
      throw FormatError("Unsupported data set stream version " + std::to_string(version) +
                        " (11 to 16 are read)");
    // An offset equal to the input size is allowed and means an empty dictionary with the body
    // running to the end.
    if (dict < 12 || dict > in_.size())
      throw FormatError("Invalid data set stream: dictionary offset out of range");
    // Tags in the body are indices into the dictionary, so the dictionary has to be read before
    // any tag can be resolved.
    readDictionary(dict);
    // The version is kept so the data set can be written back with the version it came with;
    // journal is set again only if readJournal runs.
    st_.version = version;
    st_.journal = false;
    // The body reader stops exactly at the dictionary, so atEnd() below means nothing lies between
    // the Manager's end tag and the dictionary.
    r_ = Reader(in_, 12, dict);
    if (r_.peek() != 0xFF) r_.fail("the body does not start with an object");
    r_.skip(1);
    if (objectName() != Manager_) r_.fail("the body is not a Manager object");
    readManager();
    if (!r_.atEnd()) r_.fail("data after the Manager object");
    if (!sawTable_) r_.fail("no table in the stream");
    finishStorage();
    // finishStorage must run first so that out-of-order row ids reach st_ before it is moved.
    ds_.storage() = std::move(st_);
    return std::move(ds_);
  }

 private:
  // Each entry is a uint16 byte length followed by UTF-16LE text. Every entry becomes a Name or
  // kUnknownName. An unknown entry fails only when a tag refers to it, so unused foreign names are
  // tolerated. Example: length 8 with bytes 4E 00 61 00 6D 00 65 00 gives "Name".
  void readDictionary(std::size_t from) {
    Reader d(in_, from, in_.size());
    const auto& known = allNameTexts();
    while (!d.atEnd()) {
      const auto len = d.get<std::uint16_t>("dictionary entry");
      if (len % 2 != 0) d.fail("odd dictionary entry length");
      const std::uint8_t* p = d.take(len, "dictionary entry");
      std::string text;
      // Fast path: when every code unit is below 0x80, the low bytes already are the text.
      // Otherwise the entry is decoded again as UTF-16. Such entries never match a known name and
      // stay unknown.
      bool ascii = true;
      for (std::size_t i = 0; i < len; i += 2) {
        if (p[i + 1] != 0 || p[i] >= 0x80) ascii = false;
        text += static_cast<char>(p[i]);
      }
      if (!ascii) text = utf16leToUtf8(std::string_view(reinterpret_cast<const char*>(p), len));
      // Exact spelling first: "RowID" and the column flag "ROWID" differ only in case.
      Name id = kUnknownName;
      if (ascii) {
        // The case-insensitive pass runs only when the exact pass found nothing.
        for (std::uint16_t k = 0; k < kNameCount && id == kUnknownName; ++k)
          if (known[k] == text) id = static_cast<Name>(k);
        for (std::uint16_t k = 0; k < kNameCount && id == kUnknownName; ++k)
          if (equalsNoCase(known[k], text)) id = static_cast<Name>(k);
      }
      dict_.push_back(id);
      dictText_.push_back(std::move(text));
    }
  }

  // Turns a tag into a known Name. Out-of-range indices and unknown names fail here, naming the
  // dictionary text in the message.
  Name lookup(std::size_t index, bool object) {
    if (index >= dict_.size())
      r_.fail((object ? "object name index " : "name index ") + std::to_string(index) +
              " out of range");
    const Name n = dict_[index];
    if (n == kUnknownName) r_.fail("unknown name '" + dictText_[index] + "'");
    return n;
  }
  // Object tags are one byte, so only the first 256 dictionary entries can name objects; property
  // tags are 16 bits.
  Name objectName() { return lookup(r_.get<std::uint8_t>("object tag"), true); }

  // Calls onProp(name) for each property and onObject(name) for each child object, until
  // the object's end tag.
  template <class OnProp, class OnObject>
  void walk(OnProp&& onProp, OnObject&& onObject) {
    // 0xFE ends the object, 0xFF opens a child object named by the next byte, and anything else
    // starts a 16-bit property tag. onProp must consume the property's value through prop();
    // otherwise the next iteration would read value bytes as a tag.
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

  // The value's encoding follows kindOf(name). LongWord is read as uint32 into the int64, so
  // values above 2^31 stay positive. Enumerations are themselves dictionary names: data types lie
  // in [kFirstDataType, kFirstRowState) and row states from kFirstRowState on. The ordinal is the
  // offset into that range, e.g. kFirstDataType + 3 gives 3.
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
        // The string is UTF-16LE, so an odd byte count cannot be valid; it is converted to UTF-8
        // for the data set.
        const std::string_view raw = r_.lengthPrefixed("string");
        if (raw.size() % 2 != 0) r_.fail("odd string length");
        v.s = utf16leToUtf8(raw);
        break;
      }
      case Kind::DataTypeEnum: {
        const Name e = lookup(r_.get<std::uint16_t>("enumeration"), false);
        if (e < kFirstDataType || e >= kFirstRowState) r_.fail(quoted(e) + " is not a data type");
        v.e = static_cast<std::uint16_t>(e - kFirstDataType);
        break;
      }
      case Kind::RowStateEnum: {
        const Name e = lookup(r_.get<std::uint16_t>("enumeration"), false);
        if (e < kFirstRowState) r_.fail(quoted(e) + " is not a row state");
        v.e = static_cast<std::uint16_t>(e - kFirstRowState);
        break;
      }
      case Kind::None:
        r_.fail(quoted(n) + " is not a property");
    }
    return v;
  }

  // Appended, not "'" + name: GCC 12 reports a false overlap in that form.
  static std::string quoted(Name n) {
    std::string s = "'";
    s += nameText(n);
    s += '\'';
    return s;
  }
  [[noreturn]] void unexpected(Name n, const char* where) {
    r_.fail("unexpected '" + nameText(n) + "' in " + where);
  }
  // The object must consist only of its end tag; any property or child fails.
  void expectEmpty(const char* where) {
    walk([&](Name n) { unexpected(n, where); }, [&](Name n) { unexpected(n, where); });
  }

  // Manager properties go to st_.manager* fields; a repeated property overwrites the earlier
  // value. Children may come in any order. Only TableList, an empty RelationList and
  // UpdatesJournal are accepted.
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
                     // Counted across all TableLists, so a second TableList holding another table
                     // also fails.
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

  // The table's Name becomes the data set's name, and every other property goes to st_. Constraint
  // and view lists are accepted only when they hold no objects. A ConstraintList may carry only
  // Enforce.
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
              r_.fail("a table-level change journal is not read");
            default:
              unexpected(n, "Table");
          }
        });
  }

  // Only one column list is read. After its columns are known, the pass order for row values and a
  // key per column index are derived from them.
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
          // Value tags are 16-bit column indices, so at most 65535 columns (indices 0 to 65534)
          // are accepted.
          if (ds_.columns().size() == 0xFFFF) r_.fail("too many columns");
          readColumn(ds_.columns().emplace_back());
        });
    order_ = passOrder(ds_.columns());
    keys_.resize(ds_.columns().size());
    for (std::size_t i = 0; i < keys_.size(); ++i) keys_[i] = passKey(ds_.columns()[i], i);
  }

  // Boolean column flags are collected as bits in s.flags and turned into Column fields after the
  // walk. nullable starts false, so a column without the AllowNull flag is not nullable.
  void readColumn(Column& c) {
    ColumnStorage s;
    c.nullable = false;
    walk(
        [&](Name n) {
          // Inside a column the name is the ROWID flag, and the dictionary may have resolved it to
          // the RowID property.
          if (n == RowID_) n = ROWID_;
          const PropValue v = prop(n);
          // Each Boolean in the Searchable_..OAfterUpdChanged_ range sets bit (n - Searchable_).
          // For example, the third name of the range sets bit 2 (value 4). A false value leaves
          // its bit clear.
          if (n >= Searchable_ && n <= OAfterUpdChanged_) {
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
    // Checked after the walk because DataType may appear anywhere among the properties, or not at
    // all.
    if (!hasKnownPayload(c.type))
      r_.fail("column '" + c.name + "' has unsupported data type " +
              nameText(dataTypeName(c.type)));
    c.nullable = s.flags & kFlagAllowNull;
    c.fixedLen = s.flags & kFlagFixedLen;
    c.blobData = s.flags & kFlagBlobData;
    c.readOnly = s.flags & kFlagReadOnly;
    c.autoInc = s.flags & kFlagAutoInc;
    // The default of AutoIncrement is the AutoInc flag; only a different value is kept.
    if (s.autoIncrement >= 0 && (s.autoIncrement != 0) == c.autoInc) s.autoIncrement = -1;
    c.storage = std::move(s);
  }

  // Only one row list is read, and it may contain nothing but Row objects.
  void readRows() {
    if (sawRows_) r_.fail("second row list");
    sawRows_ = true;
    walk([&](Name n) { unexpected(n, "RowList"); },
         [&](Name n) {
           if (n != Row_) unexpected(n, "RowList");
           readRow();
         });
  }

  // A row's properties must precede its values. Original, if present, must precede Current, and
  // each may appear at most once. A missing RowState means unchanged. A missing RowID leaves
  // 0xFFFFFFFF, which differs from the row's position and so makes the row ids be kept.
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
          // Within a row, the ROWID spelling is the RowID property.
          if (n == ROWID_) n = RowID_;  // names match without regard to case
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
              r_.fail("rows carrying an update error are not read");
            case Proposed_:
              r_.fail("rows still in edit (Proposed) are not read");
            default:
              unexpected(n, "Row");
          }
        });
    // Only unchanged, inserted, modified and deleted are mapped; any other ordinal fails with its
    // state name.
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
    // Whether the stream writes RowState on unchanged rows is judged by the first unchanged row
    // only; later rows do not change st_.unchangedRowState.
    if (stateWritten && row.state == RowState::Unchanged && !sawUnchanged_)
      st_.unchangedRowState = true;
    if (row.state == RowState::Unchanged) sawUnchanged_ = true;
    if (row.priorState == 1) row.priorState = 0xFF;  // rsDetached is the default
    // Current over Original; the original values stay only where they mean a change.
    const bool keepsOriginal = row.state == RowState::Modified || row.state == RowState::Deleted;
    // With only Original present, Modified and Deleted rows copy it into values and keep it, while
    // Inserted and Unchanged rows move it. For example, an Unchanged row with only Original
    // [1,"a"] ends with values [1,"a"] and an empty original. With neither present, values become
    // ncols default Values.
    if (!hasCurrent) {
      if (keepsOriginal)
        row.values = row.original;
      else
        row.values.swap(row.original);
    }
    if (!keepsOriginal) row.original.clear();
    if (row.values.empty()) row.values.resize(ncols);
    // Ids count as in order only while every row's RowID equals its position. In that case rowIds_
    // is dropped in finishStorage, since the positions imply the ids.
    if (rowId != rowIndex) idsInOrder_ = false;
    rowIds_.push_back(rowId);
    chargeRow(row);
  }

  // The rows held in memory take several times their bytes in the stream, so a call's upload
  // counts them as they are read; in steps, as each charge touches the shared budget.
  void chargeRow(const Row& row) {
    // A short text lives inside its value; a longer one on the heap.
    static const std::size_t inPlace = std::string().capacity();
    // inPlace is the capacity of an empty string, i.e. its inline buffer. Only a larger capacity
    // is counted, plus one byte for the terminator. For example, with an inline capacity of 15, a
    // string with capacity 20 counts 21 bytes.
    auto onHeap = [](const std::string& text) {
      return text.capacity() > inPlace ? text.capacity() + 1 : 0;
    };
    // Vectors are counted by capacity, not size, because capacity is what is allocated.
    auto held = [&](const std::vector<Value>& values) {
      std::size_t bytes = values.capacity() * sizeof(Value);
      for (const Value& v : values) {
        if (const auto* text = std::get_if<std::string>(&v))
          bytes += onHeap(*text);
        else if (const auto* bytesValue = std::get_if<Bytes>(&v))
          bytes += onHeap(bytesValue->data);
      }
      return bytes;
    };
    // Twice the row itself: the list of rows grows by doubling.
    uncharged_ += 2 * sizeof(Row) + sizeof(std::uint32_t) + held(row.values) + held(row.original);
    // std::exchange hands over the accumulated amount and resets the counter in one step.
    if (uncharged_ >= kChargeStep) chargeCallMemory(std::exchange(uncharged_, 0));
  }

  // The platform's reader walks the columns in pass order and takes a value only where the
  // next tag is that column's index; anything left before the end tag is malformed.
  void readValues(std::vector<Value>& out, std::uint32_t rowIndex, bool original) {
    const auto& columns = ds_.columns();
    // Every column starts as a default Value, so a column whose tag is absent stays default.
    out.assign(columns.size(), Value{});
    // Example: with order_ [0,1,2] and tags 0, 2, then 0xFE: column 0 is read, column 1 is skipped
    // because the next tag is 2, column 2 is read, and the end tag closes the values. With tags 2
    // then 0, columns 0 and 1 are skipped, 2 is read, and the leftover 0 fails below.
    for (std::uint16_t ci : order_) {
      if (r_.remaining() < 2) break;
      const std::uint16_t tag = r_.peek16();
      if (tag != ci) continue;
      r_.skip(2);
      std::uint16_t booleanWord = 0;
      out[ci] = readValue(r_, columns[ci], booleanWord);
      // A Boolean stored as a word other than 0 or kTrueWord is recorded with its row, column and
      // Original/Current side, so that the exact word is kept in the storage.
      if (booleanWord != 0 && booleanWord != kTrueWord)
        st_.booleanWords.push_back({rowIndex, ci, original, booleanWord});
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
    // When only one byte is left, that byte stands in for the tag in the error message.
    const std::uint16_t tag = r_.remaining() >= 2 ? r_.peek16() : b;
    if (tag >= columns.size()) r_.fail("column index " + std::to_string(tag) + " out of range");
    r_.fail("value of column " + std::to_string(tag) + " out of order or repeated");
  }

  // The journal holds SavePoint properties and exactly one Changes object of Change entries. A
  // Change missing TabID, RowID or ChangeNumber keeps JournalChange's defaults for it.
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
    if (!sawChanges) r_.fail("change journal without Changes");
  }

  // Row ids are stored only when they differ from the row positions.
  void finishStorage() {
    if (!idsInOrder_) st_.rowIds = std::move(rowIds_);
  }

  std::string_view in_;
  Reader r_;
  // Parallel to dictText_: the resolved Name for each dictionary entry, by index.
  std::vector<Name> dict_;
  std::vector<std::string> dictText_;
  DataSet ds_;
  TableStorage st_;
  // Column indices in the order readValues expects their values; empty until a column list is
  // read.
  std::vector<std::uint16_t> order_;
  std::vector<std::uint32_t> keys_;
  // RowID of each row in row order, with 0xFFFFFFFF where a row had none.
  std::vector<std::uint32_t> rowIds_;
  bool idsInOrder_ = true;
  bool sawTable_ = false;
  bool sawColumns_ = false;
  bool sawRows_ = false;
  // Set by the first unchanged row, so only that row decides st_.unchangedRowState.
  bool sawUnchanged_ = false;
  // Row memory is charged to the call's budget only once this many bytes have accumulated, to
  // limit how often the shared budget is touched.
  static constexpr std::size_t kChargeStep = 64 << 10;
  std::size_t uncharged_ = 0;
};

}  // namespace

// Each call uses a fresh Decoder; the stream only has to stay alive for the duration of the call.
DataSet decodeStorage(std::string_view stream) {
  return Decoder(stream).run();
}

}  // namespace zb
