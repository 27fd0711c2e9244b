/*
 * Checks the storage stream encoder and decoder against a worked example rebuilt byte for byte,
 * against sample files with XML twins, and through round trips of every field type, changed rows
 * and empty sets. The stream has a header with a signature, version and dictionary offset, then
 * tagged objects, then a list of names that the objects refer to by index. The worked example's
 * bytes are that hex prefix followed by its 34 names, and the corruption tests patch it at fixed
 * offsets. The last tests require every malformed stream to fail only with FormatError.
 */
#include "srvmovil/wire/fdstorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <pugixml.hpp>

#include "common/text.h"
#include "tests/srvmovil/wire/fixtures.h"
#include "tests/support/columns.h"

namespace zb {
namespace {

using test::column;

using test::fixtureFiles;
using test::readFile;

// Reads two hex digits per byte; a trailing odd digit is ignored, and std::stoi throws on a
// non-hex pair.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Table fdVarias (ID Int32, NOMBRE AnsiString(10)) with the row (1, 'ABC'), as the
// server builds it from a query.
DataSet workedExample() {
  // originColumn is set so the stream carries the origin name that the expected bytes contain.
  DataSet ds("fdVarias");
  ds.addColumn(column("ID", FieldType::Int32)).originColumn = "ID";
  ds.addColumn(column("NOMBRE", FieldType::AnsiString, 10)).originColumn = "NOMBRE";
  Row& r = ds.appendRow();
  r.values[0] = std::int64_t{1};
  r.values[1] = std::string("ABC");
  return ds;
}

std::string workedExampleBytes() {
  // The hex is 292 bytes, the part before the name list, which is why the corruption test places
  // dict at 0x124.
  std::string bytes = fromHex(
      "414442530F00000024010000FF00010001FF02FF030400100000006600640056"
      "0061007200690061007300050010000000660064005600610072006900610073"
      "00060000000000070000080032000000090000FF0AFF0B040004000000490044"
      "00050004000000490044000C00010000000E000D000F00011000011100011200"
      "0113000114000115000400000049004400FEFF0B04000C0000004E004F004D00"
      "42005200450005000C0000004E004F004D004200520045000C00020000000E00"
      "160017000A0000000F000110000111000112000113000114000115000C000000"
      "4E004F004D0042005200450018000A000000FEFEFF19FEFF1AFEFF1BFF1C1D00"
      "00000000FF1E000001000000010003000000414243FEFEFEFEFEFF1FFEFF20FF"
      "21FEFEFE");
  for (std::string_view name : {"Manager",
                                "UpdatesRegistry",
                                "TableList",
                                "Table",
                                "Name",
                                "SourceName",
                                "TabID",
                                "EnforceConstraints",
                                "MinimumCapacity",
                                "CheckNotNull",
                                "ColumnList",
                                "Column",
                                "SourceID",
                                "dtInt32",
                                "DataType",
                                "Searchable",
                                "AllowNull",
                                "Base",
                                "OAllowNull",
                                "OInUpdate",
                                "OInWhere",
                                "OriginColName",
                                "dtAnsiString",
                                "Size",
                                "SourceSize",
                                "ConstraintList",
                                "ViewList",
                                "RowList",
                                "Row",
                                "RowID",
                                "Original",
                                "RelationList",
                                "UpdatesJournal",
                                "Changes"}) {
    // Each name is a one-byte count of UTF-16 bytes, a zero byte, then each ASCII character
    // followed by a zero; this works only for names of under 128 characters.
    bytes += static_cast<char>(name.size() * 2);
    bytes += '\0';
    for (char c : name) {
      bytes += c;
      bytes += '\0';
    }
  }
  return bytes;
}

TEST(FdStorage, WorkedExampleIsReproducedByteForByte) {
  const std::string expected = workedExampleBytes();
  // The size check separates a wrong name list from a wrong encoding before the content
  // comparison.
  ASSERT_EQ(expected.size(), 972u);
  // The worked example omits the row state of unchanged rows, which the default options write
  // (next test).
  EXPECT_EQ(encodeStorage(workedExample(), {.unchangedRowState = false}), expected);
}

TEST(FdStorage, UnchangedRowsCarryRowStateByDefault) {
  const std::string bytes = encodeStorage(workedExample());
  EXPECT_TRUE(contains(bytes, fromHex("1600720073005500")));  // "rsU" of rsUnchanged
  const DataSet back = decodeStorage(bytes);
  ASSERT_EQ(back.rowCount(), 1u);
  EXPECT_EQ(back.rows()[0].state, RowState::Unchanged);
  EXPECT_EQ(back.rows()[0].values, workedExample().rows()[0].values);
  // A decoded data set keeps its stream's choices, so it encodes to the same bytes again.
  EXPECT_EQ(encodeStorage(back, {.unchangedRowState = false}), bytes);
}

TEST(FdStorageFixtures, EverySampleReencodesByteForByte) {
  // The samples are optional; without them the test is skipped rather than failed.
  const auto files = fixtureFiles(".fds");
  if (files.empty()) GTEST_SKIP() << "no storage samples in " << test::fixturesDir();
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string in = readFile(f);
    const DataSet ds = decodeStorage(in);
    std::string out = encodeStorage(ds);
    // Equal sizes keep the patch of bytes 6 and 7 and the std::mismatch range inside out.
    ASSERT_EQ(out.size(), in.size());
    out[6] = in[6];  // header padding: the platform leaves whatever was in memory
    out[7] = in[7];
    const auto diff = std::mismatch(in.begin(), in.end(), out.begin());
    EXPECT_TRUE(diff.first == in.end())
        << "first difference at offset " << (diff.first - in.begin());
  }
}

// The twin's text form of one of our values, by the twin's field type.
std::string twinText(const std::string& fieldType, const Value& v) {
  if (fieldType == "boolean") return std::get<bool>(v) ? "TRUE" : "FALSE";
  if (fieldType == "date") {
    int y;
    unsigned m, d;
    std::get<Date>(v).toYmd(y, m, d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", y, m, d);
    return buf;
  }
  if (fieldType == "dateTime") {
    const auto ts = std::get<Timestamp>(v);
    int y;
    unsigned m, d;
    ts.date.toYmd(y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", y, m, d);
    std::string s = buf;
    if (ts.time.fractions != 0) {
      const unsigned ms = ts.time.fractions / 10;
      std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u%03u", ms / 3600000, ms / 60000 % 60,
                    ms / 1000 % 60, ms % 1000);
      s += buf;
    }
    return s;
  }
  // Every other type is compared through the common valueToText form.
  return valueToText(v);
}

TEST(FdStorageFixtures, ValuesEqualTheClientDataSetTwins) {
  const auto twins = fixtureFiles(".xml");
  if (twins.empty()) GTEST_SKIP() << "no XML twins in " << test::fixturesDir();
  std::size_t compared = 0;
  for (const auto& xmlPath : twins) {
    SCOPED_TRACE(xmlPath.filename().string());
    auto fdsPath = xmlPath;
    // A twin named like a.cds.xml loses .xml here, and the next line turns a.cds into a.fds.
    fdsPath.replace_extension();  // .cds
    fdsPath.replace_extension(".fds");
    const DataSet ds = decodeStorage(readFile(fdsPath));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(xmlPath.c_str()));
    const auto packet = doc.child("DATAPACKET");
    std::vector<std::pair<std::string, std::string>> fields;  // name, type
    for (auto f : packet.child("METADATA").child("FIELDS").children("FIELD"))
      fields.emplace_back(f.attribute("attrname").value(), f.attribute("fieldtype").value());
    std::size_t r = 0;
    for (auto row : packet.child("ROWDATA").children("ROW")) {
      ASSERT_LT(r, ds.rowCount());
      for (const auto& [name, type] : fields) {
        SCOPED_TRACE(name + " row " + std::to_string(r));
        const Value& ours = ds.value(ds.rows()[r], name);
        const auto attr = row.attribute(name.c_str());
        // An absent XML attribute stands for null, so null and absence must agree before any value
        // is compared.
        ASSERT_EQ(attr.empty(), isNull(ours));
        if (attr.empty()) continue;
        // An r8 field may decode as a Decimal or a double, so it is compared numerically with a
        // relative tolerance of 1e-9 (absolute below 1).
        if (type == "r8") {
          const double expected = std::stod(attr.value());
          const double got = std::holds_alternative<Decimal>(ours)
                                 ? std::get<Decimal>(ours).toDouble()
                                 : std::get<double>(ours);
          EXPECT_NEAR(got, expected, 1e-9 * std::max(1.0, std::fabs(expected)));
        } else {
          // The twin's attribute text is converted with latin1ToUtf8 so that both sides compare as
          // UTF-8.
          EXPECT_EQ(twinText(type, ours), latin1ToUtf8(attr.value()));
        }
        ++compared;
      }
      ++r;
    }
    EXPECT_EQ(r, ds.rowCount());
  }
  // The count guards against a pass in which almost nothing was compared.
  EXPECT_GT(compared, 3000u);
}

TEST(FdStorageFixtures, KnownValuesOfTheSamples) {
  const auto dir = test::fixturesDir();
  if (!std::filesystem::exists(dir / "v11_dbdemos_orders.fds")) GTEST_SKIP() << "no samples";
  const DataSet orders = decodeStorage(readFile(dir / "v11_dbdemos_orders.fds"));
  const Row& first = orders.rows()[0];
  EXPECT_EQ(valueToText(orders.value(first, "ShipDate")), "1988-05-03 12:00:00.000");
  // Decimal{12500000, 4} is the decoded form expected for this amount, at scale 4.
  EXPECT_EQ(std::get<Decimal>(orders.value(first, "ItemsTotal")), (Decimal{12500000, 4}));

  const DataSet sources = decodeStorage(readFile(dir / "v15_habbase_sources.fds"));
  ASSERT_EQ(sources.columns()[0].type, FieldType::Int32);
  for (const Row& r : sources.rows()) EXPECT_EQ(r.priorState, 5);  // rsUnchanged

  const DataSet draft = decodeStorage(readFile(dir / "v15_crm_draftproposal.fds"));
  ASSERT_EQ(draft.rowCount(), 1u);
  // The only row of this sample has a null in every column.
  EXPECT_TRUE(std::all_of(draft.rows()[0].values.begin(), draft.rows()[0].values.end(),
                          [](const Value& v) { return isNull(v); }));

  const DataSet cat = decodeStorage(readFile(dir / "v16_tina4_catfact.fds"));
  const auto& fact = std::get<std::string>(cat.rows()[0].values[0]);
  EXPECT_EQ(fact.size(), 167u);
  EXPECT_EQ(fact.rfind("Cats sleep 16 to 18 hours per day.", 0), 0u);

  const DataSet none = decodeStorage(readFile(dir / "v16_tina4_norows.fds"));
  EXPECT_EQ(none.rowCount(), 0u);
  EXPECT_EQ(none.columns().size(), 1u);
}

// One column per type, a value row and a null row: what comes back must be identical.
struct TypeCase {
  FieldType type;
  Value value;
  std::int32_t size = 0;
  std::int32_t precision = 0;
  std::int32_t scale = 0;
};

// Covers each field type once, with the extremes of the integer widths, negative, zero and
// 18-digit decimals, empty and non-ASCII strings, and binary data containing zero bytes.
std::vector<TypeCase> typeCases() {
  Guid g;
  // Multiples of 17 give 16 distinct bytes from 0x00 to 0xFF.
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(i * 17);
  return {
      {FieldType::Boolean, true},
      {FieldType::Boolean, false},
      {FieldType::SByte, std::int64_t{-128}},
      {FieldType::Int16, std::int64_t{-32768}},
      {FieldType::Int32, std::int64_t{2147483647}},
      {FieldType::Int64, std::int64_t{-9223372036854775807LL - 1}},
      {FieldType::Byte, std::int64_t{255}},
      {FieldType::UInt16, std::int64_t{65535}},
      {FieldType::UInt32, std::int64_t{4294967295LL}},
      {FieldType::UInt64, std::int64_t{-1}},
      {FieldType::Single, 1.5},
      {FieldType::Double, -2.0 / 3.0},
      {FieldType::Extended, 1e300},
      {FieldType::Currency, Decimal{-123456789, 4}, 0, 19, 4},
      {FieldType::BCD, Decimal{1250, 2}, 0, 18, 2},
      {FieldType::BCD, Decimal{-5, 2}, 0, 18, 2},
      {FieldType::BCD, Decimal{0, 5}, 0, 18, 5},
      {FieldType::BCD, Decimal{123456789012345678, 5}, 0, 18, 5},
      {FieldType::FmtBCD, Decimal{-9223372036854775807LL, 10}, 0, 32, 10},
      {FieldType::Date, Date::fromYmd(1996, 11, 30)},
      {FieldType::Date, Date::fromYmd(1, 1, 1)},
      {FieldType::Time, Time::fromHms(23, 59, 59, 9990)},
      {FieldType::DateTime, Timestamp{Date::fromYmd(2024, 2, 29), Time::fromHms(13, 5, 7, 1230)}},
      {FieldType::DateTimeStamp,
       Timestamp{Date::fromYmd(2025, 3, 4), Time::fromHms(14, 47, 48, 5860)}},
      {FieldType::TimeIntervalDS, Bytes{std::string(22, '\x01')}},
      {FieldType::AnsiString, std::string("Añejo café ÑANDÚ"), 20},
      {FieldType::AnsiString, std::string(), 5},
      {FieldType::WideString, std::string("日本 €uro 😀"), 20},
      {FieldType::ByteString, Bytes{std::string("\0\x01\xFF", 3)}, 3},
      {FieldType::Blob, Bytes{std::string("\x89PNG\r\n\0\0", 8)}},
      {FieldType::Memo, std::string("línea 1\r\nlínea 2")},
      {FieldType::WideMemo, std::string("wide memo ñ")},
      {FieldType::XML, std::string("<a>ü</a>")},
      {FieldType::GUID, g},
  };
}

TEST(FdStorage, EveryTypeRoundTrips) {
  DataSet ds("fdTipos");
  const auto cases = typeCases();
  for (std::size_t i = 0; i < cases.size(); ++i)
    ds.addColumn(column("C" + std::to_string(i), cases[i].type, cases[i].size, cases[i].precision,
                        cases[i].scale));
  Row& full = ds.appendRow();
  for (std::size_t i = 0; i < cases.size(); ++i) full.values[i] = cases[i].value;
  // appendRow without values leaves every column null, which gives the null case of each type.
  ds.appendRow();  // all null

  const DataSet back = decodeStorage(encodeStorage(ds));
  ASSERT_EQ(back.columns().size(), cases.size());
  ASSERT_EQ(back.rowCount(), 2u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(fieldTypeName(cases[i].type)) + " column " + std::to_string(i));
    const Column& c = back.columns()[i];
    EXPECT_EQ(c.name, ds.columns()[i].name);
    EXPECT_EQ(c.type, cases[i].type);
    EXPECT_EQ(c.size, cases[i].size);
    EXPECT_EQ(c.precision, cases[i].precision);
    EXPECT_EQ(c.scale, cases[i].scale);
    // Every column comes back nullable, as created by test::column.
    EXPECT_TRUE(c.nullable);
    EXPECT_EQ(back.rows()[0].values[i], cases[i].value);
    EXPECT_TRUE(isNull(back.rows()[1].values[i]));
  }
}

TEST(FdStorage, PayloadsMatchTheFormatExamples) {
  struct Case {
    FieldType type;
    Value value;
    std::int32_t precision;
    const char* hex;
  };
  // Each hex string is split across two literals where shown; it must occur somewhere in the
  // stream, not at a fixed offset.
  const Case cases[] = {
      {FieldType::BCD, Decimal{1250, 2}, 4,
       "000004040212"
       "50"},
      {FieldType::BCD, Decimal{-12345, 2}, 5,
       "00000505821234"
       "50"},
      {FieldType::Date, Date::fromYmd(1996, 11, 30), 0, "0000A11F0B00"},
      {FieldType::DateTime, Timestamp{Date::fromYmd(1988, 5, 3), Time::fromHms(12, 0, 0)}, 0,
       "000000008F31E984CC42"},
      {FieldType::Currency, Decimal{125000, 2}, 19, "000020BCBE0000000000"},
      {FieldType::Boolean, true, 0, "0000FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fieldTypeName(c.type));
    DataSet ds("t");
    ds.addColumn(column("V", c.type, 0, c.precision));
    ds.appendRow().values[0] = c.value;
    const std::string bytes = encodeStorage(ds);
    EXPECT_TRUE(contains(bytes, fromHex(c.hex))) << c.hex;
  }
}

DataSet changedRows() {
  DataSet ds("fdMemRegistros");
  // ID is made non-nullable so the flag's round trip is checked.
  ds.addColumn(column("ID", FieldType::Int32)).nullable = false;
  ds.addColumn(column("CLAVE", FieldType::AnsiString, 20));
  // Adds a row in the given state and returns it, so the caller can set its original values.
  auto add = [&](RowState s, std::int64_t id, const char* clave) -> Row& {
    Row& r = ds.appendRow(s);
    r.values[0] = id;
    r.values[1] = std::string(clave);
    return r;
  };
  add(RowState::Unchanged, 1, "A");
  add(RowState::Inserted, 2, "B");
  Row& modified = add(RowState::Modified, 3, "C-new");
  // A modified row keeps its old CLAVE in original, next to the new value.
  modified.original = {std::int64_t{3}, std::string("C-old")};
  Row& deleted = add(RowState::Deleted, 4, "D");
  // A deleted row's original values equal its current ones.
  deleted.original = deleted.values;
  return ds;
}

TEST(FdStorage, ChangedRowsRoundTripWithTheirJournal) {
  const DataSet ds = changedRows();
  const DataSet back = decodeStorage(encodeStorage(ds));
  ASSERT_EQ(back.rowCount(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.rows()[i].state, ds.rows()[i].state);
    EXPECT_EQ(back.rows()[i].values, ds.rows()[i].values);
    EXPECT_EQ(back.rows()[i].original, ds.rows()[i].original);
  }
  const auto& journal = back.storage()->changes;
  // Only the three rows that are not unchanged appear in the journal, in row order.
  ASSERT_EQ(journal.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(journal[k], (JournalChange{0, k + 1, k}));
  }
  EXPECT_EQ(back.storage()->savePoint, 3u);
  EXPECT_FALSE(back.columns()[0].nullable);

  std::vector<std::int64_t> live;
  // forEachLive skips the deleted row, leaving IDs 1 to 3.
  back.forEachLive([&](const Row& r) { live.push_back(std::get<std::int64_t>(r.values[0])); });
  EXPECT_EQ(live, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(FdStorage, NoRowsStillCarriesTheColumns) {
  DataSet ds = workedExample();
  // clearRows drops the rows but keeps the columns, size and name.
  ds.clearRows();
  const DataSet back = decodeStorage(encodeStorage(ds));
  EXPECT_EQ(back.rowCount(), 0u);
  ASSERT_EQ(back.columns().size(), 2u);
  EXPECT_EQ(back.columns()[1].size, 10);
  EXPECT_EQ(back.name(), "fdVarias");
}

TEST(FdStorage, LateColumnsAreWrittenAfterTheOthers) {
  DataSet ds("t");
  ds.addColumn(column("B", FieldType::Blob));
  ds.addColumn(column("I", FieldType::Int32));
  Row& r = ds.appendRow();
  r.values[0] = Bytes{"xy"};
  r.values[1] = std::int64_t{7};
  const std::string bytes = encodeStorage(ds);
  // Column 1 (I = 7), then column 0 (the blob).
  EXPECT_TRUE(contains(bytes, fromHex("010007000000"
                                      "0000020000007879")));
  EXPECT_EQ(decodeStorage(bytes).rows()[0].values, r.values);
}

// A string in a Date column is rejected when encoding, with std::invalid_argument rather than
// FormatError.
TEST(FdStorage, ValueOfTheWrongKindIsRefused) {
  DataSet ds("t");
  ds.addColumn(column("FECHA", FieldType::Date));
  ds.appendRow().values[0] = std::string("2024-01-01");
  EXPECT_THROW(encodeStorage(ds), std::invalid_argument);
}

// Fails the test if decoding succeeds or if the FormatError message lacks the fragment; any other
// exception fails it as well.
void expectFormatError(const std::string& bytes, const std::string& fragment) {
  try {
    decodeStorage(bytes);
    ADD_FAILURE() << "no error; expected one mentioning " << fragment;
  } catch (const FormatError& e) {
    EXPECT_TRUE(contains(e.what(), fragment)) << e.what();
  }
}

TEST(FdStorage, CorruptStreamsGetClearErrors) {
  const std::string good = workedExampleBytes();
  // Copies the worked example and overwrites bytes at the given offset with the decoded hex.
  auto patched = [&](std::size_t at, std::string_view hex) {
    std::string b = good;
    const std::string with = fromHex(hex);
    b.replace(at, with.size(), with);
    return b;
  };
  struct Case {
    std::string bytes;
    std::string fragment;
  };
  // The name list begins here, so dict + 4 is the second character of Manager, which the case
  // below turns into x.
  const std::size_t dict = 0x124;
  const Case cases[] = {
      {good.substr(0, 8), "shorter than its header"},
      {patched(0, "41444243"), "bad signature"},
      {patched(4, "0A00"), "version 10"},
      {patched(4, "1100"), "version 17"},
      {patched(8, "FFFF0000"), "dictionary offset"},
      {patched(dict + 4, "78"), "unknown name 'Mxnager'"},  // "Manager" misspelt
      {patched(0x106, "FF1C"), "unexpected object 'Row' inside row values"},
      {patched(0x10C, "0500"), "column index 5 out of range"},
      {patched(0x10E, "FFFFFF7F"), "past the end"},
      {patched(0x10C, "0000"), "out of order or repeated"},
      {patched(0x0E, "7700"), "name index 119 out of range"},
      {patched(0x115, "FF"), "object name index 254 out of range"},
      {patched(0x10E, "0400"), "unexpected 'RelationList' in TableList"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    expectFormatError(c.bytes, c.fragment);
  }
}

TEST(FdStorage, EveryTruncationAndByteChangeFailsCleanly) {
  // The changed-rows stream is used so that the journal, original values and row states are all
  // inside the range being damaged.
  const std::string good = encodeStorage(changedRows());
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_THROW(decodeStorage(good.substr(0, n)), FormatError) << n;
  // Bytes 0 to 11 hold the signature, version and dictionary offset, which the previous test
  // covers. From there on a changed byte may still decode, but anything thrown other than
  // FormatError fails the test.
  for (std::size_t i = 12; i < good.size(); ++i)
    for (int v : {0x00, 0x7F, 0xFE, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(v);
      try {
        decodeStorage(bad);
      } catch (const FormatError&) {
      }
    }
}

}  // namespace
}  // namespace zb
