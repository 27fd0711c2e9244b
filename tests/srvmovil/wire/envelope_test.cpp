/*
 * Checks the envelope that carries a data set: the storage stream is zlib-compressed,
 * Base64-encoded with CRLF line breaks, and stored as a string member of a JSON list object
 * identified by its type and FDataSets keys. The tests work up the layers: known Base64 and zlib
 * vectors, then a stream written by another zlib that must decode and re-encode to the same bytes,
 * then the JSON list form. The last tests cover memory accounting under a CallMemoryScope and the
 * error each corrupt layer raises. sample builds the small two-column data sets that most tests
 * share.
 */
#include "srvmovil/wire/envelope.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/memory_budget.h"
#include "tests/support/columns.h"

namespace zb {
namespace {

using test::column;

// Builds an ID/NOMBRE table with the given number of rows; each name contains an accented letter,
// so non-ASCII text is exercised as well.
DataSet sample(const std::string& name, int rows) {
  DataSet ds(name);
  ds.addColumn(column("ID", FieldType::Int32));
  ds.addColumn(column("NOMBRE", FieldType::AnsiString, 40));
  for (int i = 0; i < rows; ++i) {
    Row& r = ds.appendRow();
    // Integers go in as std::int64_t even for an Int32 column, as in every test of these files.
    r.values[0] = std::int64_t{i};
    r.values[1] = "artículo " + std::to_string(i);
  }
  return ds;
}

TEST(Base64, KnownVectorsAndLineBreaks) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // These two bytes encode to the two symbol characters of the alphabet, + and /, followed by one
  // padding character.
  EXPECT_EQ(base64Encode("\xFB\xFF"), "+/8=");
  // 57 bytes fill one 76-character line exactly; one more byte starts a second line.
  EXPECT_EQ(base64Encode(std::string(57, 'a')).find('\r'), std::string::npos);
  // 58 bytes make 20 groups, 80 characters: 76 on the first line, then CRLF, then the last group
  // of one byte plus two padding characters, so 76 + 2 + 4.
  const std::string two = base64Encode(std::string(58, 'a'));
  EXPECT_EQ(two.find("\r\n"), 76u);
  EXPECT_EQ(two.size(), 76u + 2 + 4);
  const std::string data(1000, '\x5A');
  EXPECT_EQ(base64Decode(base64Encode(data)), data);
  // The form written with the false flag must decode to the same bytes as the default line-broken
  // form.
  EXPECT_EQ(base64Decode(base64Encode(data, false)), data);
}

TEST(Base64, AnythingButTheAlphabetAndLineBreaksIsRefused) {
  // In order: short padding, a space, padding in mid-text, three padding characters, nonzero
  // leftover bits in "Zh==", a tab, a character outside the alphabet, and padding at the start.
  for (const char* bad :
       {"Zg=", "Zm9v Zg==", "Zg==Zg==", "Z===", "Zh==", "Zm9\t", "Zm9v!", "=Zm9"}) {
    EXPECT_THROW(base64Decode(bad), FormatError) << bad;
  }
  // A CRLF is skipped wherever it falls, even inside a four-character group.
  EXPECT_EQ(base64Decode("Zm\r\n9v"), "foo");
}

TEST(Zlib, DefaultLevelAndStrictInflate) {
  const std::string data(5000, 'x');
  const std::string z = zlibCompress(data);
  // 78 9C is the zlib header for the default compression level.
  EXPECT_EQ(z.substr(0, 2), "\x78\x9C");
  EXPECT_EQ(zlibDecompress(z), data);
  // Dropping the last three bytes cuts into the Adler-32 trailer, and trailing junk after a
  // complete stream is refused too.
  EXPECT_THROW(zlibDecompress(z.substr(0, z.size() - 3)), FormatError);
  EXPECT_THROW(zlibDecompress(z + "junk"), FormatError);
  EXPECT_THROW(zlibDecompress("not zlib at all"), FormatError);
  std::string flipped = z;
  flipped[z.size() - 1] ^= 1;  // Adler-32
  EXPECT_THROW(zlibDecompress(flipped), FormatError);
  // The second argument caps the inflated size; the data inflates to 100000 bytes, more than 4096,
  // so it fails even though it is intact.
  EXPECT_THROW(zlibDecompress(zlibCompress(std::string(100000, 'a')), 4096), FormatError);
}

TEST(Envelope, TheFormatsOwnEnvelopeDecodes) {
  // The worked example's envelope as another zlib wrote it.
  const std::string b64 =
      "eJxtU9tOwkAQPauItWKtiIqKt4Qv0C/g4oNGNPH6XBGxsbYGaox+fNezQ5cAUrJl5sztzOy00W7e\r\n"
      "rQOoK0BDQekFvViAT+gVL3hEgAFCvodYmosWYZ5lwMEphRWmcfVqAQUqF2gzykolpgc8rGEdyofa\r\n"
      "gCpDbUJVoLbGXpkJLlG5xg06aOIW50wyi5SwIMm2sQOX0ryUszFV8cwyvZvpvUzv69qBkNeHEGoK\r\n"
      "i3w3mq3MPPoo08f6hJLHDAFinj56bPwQD/jkGAKk1IfM3aMlpJTS+oMy7ml7RkT8KsfdCcwhqwAf\r\n"
      "lCq4Q4IvRnWpWdT6mnHUyTvm0JPcp0UpzisFzB1TGpJRR+SQ8V88Ldo+ebpEUjKqEnljdBfvrJIQ\r\n"
      "u6ZfxF9FMkYSFY/ZlqZQf4qlYeWx+5SSqX7Ge/eJmWkEZP7DyqPOerImXVa2nZfRkKoJvscMHN6O\r\n"
      "WSQTczPHXiZqKk3O3M+xJ+lqwLNHxKxkX+YwYm/nWRW2DZlbSF6peMb0daiF+P13ExatzZ23nZLP\r\n"
      "DyGk1/cY8bgLyYRezHU3/zez86eYBuRZlQ2KpLdQ6tn42symXeYcR3Ge3GognRjrH90kqcE=";
  const DataSet ds = decodeDataSet(b64);
  EXPECT_EQ(ds.name(), "fdVarias");
  ASSERT_EQ(ds.rowCount(), 1u);
  EXPECT_EQ(valueToText(ds.rows()[0].values[1]), "ABC");
  // The envelope is the zlib form of the Base64-decoded text, and re-encoding the decoded set must
  // give exactly the inflated bytes, so the encoder matches the other writer byte for byte.
  EXPECT_EQ(zlibDecompress(base64Decode(b64)), encodeStorage(ds));
}

// An upload once counted only its inflated bytes against the memory budget; the decoded
// Base64 and the rows held in memory (several times the stream's bytes) went uncounted.
TEST(Envelope, ADecodedDataSetCountsItsBuffersAndRowsAgainstTheCall) {
  DataSet many("fdMuchas");
  many.addColumn(column("ID", FieldType::Int32));
  for (int i = 0; i < 100'000; ++i) many.appendRow().values[0] = std::int64_t{i};
  const std::string storage = encodeStorage(many);
  const std::string compressed = zlibCompress(storage);
  const std::string text = base64Encode(compressed);

  // A 1 GiB budget is far more than the decode needs, so this part only observes the accounting.
  MemoryBudget budget(std::uint64_t{1} << 30);
  {
    CallMemoryScope call(budget);
    const DataSet back = decodeDataSet(text);
    EXPECT_EQ(back.rowCount(), 100'000u);
    // Both buffers were held at once, and the rows stay counted while the call holds them.
    EXPECT_GE(call.peak(), compressed.size() + storage.size());
    // There is one column, so each row counts at least one Row and one Value.
    EXPECT_GE(budget.used(), 100'000 * (sizeof(Row) + sizeof(Value)));
    EXPECT_GT(budget.used(), storage.size());
  }
  // Leaving the scope destroys back and the call scope, and every counted byte must be returned.
  EXPECT_EQ(budget.used(), 0u);

  // What does not fit stops the decoding and leaves nothing held.
  MemoryBudget small(storage.size());
  {
    CallMemoryScope call(small);
    EXPECT_THROW(decodeDataSet(text), MemoryBudgetExceeded);
  }
  EXPECT_EQ(small.used(), 0u);
}

TEST(Envelope, DataSetListJsonFormAndRoundTrip) {
  const DataSetList list = {sample("fdVarias", 50), sample("fdOtra", 0)};
  // The sets appear under FDataSets in list order, each as an envelope string.
  const std::string json = dataSetListJson(list);
  const std::string head =
      R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":{"fdVarias":")";
  EXPECT_EQ(json.substr(0, head.size()), head);
  // The backslashes are the JSON escapes of the CRLF that Base64 inserts after 76 characters.
  EXPECT_NE(json.find("\\r\\n"), std::string::npos);  // more than 57 compressed bytes
  // Base64 and the fixed keys leave only ASCII, even though the names contain accented letters.
  for (char c : json) EXPECT_TRUE(static_cast<unsigned char>(c) < 128);
  const DataSetList back = parseDataSetList(json);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name(), "fdVarias");
  EXPECT_EQ(back[1].name(), "fdOtra");
  EXPECT_EQ(back[1].rowCount(), 0u);
  ASSERT_EQ(back[0].rowCount(), 50u);
  for (std::size_t i = 0; i < 50; ++i)
    EXPECT_EQ(back[0].rows()[i].values, list[0].rows()[i].values);
  EXPECT_EQ(back[0].columns()[1].type, FieldType::AnsiString);
}

TEST(Envelope, EmptyListAndNonStringMembers) {
  EXPECT_EQ(
      dataSetListJson({}),
      R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":{}}})");
  // A number and a null sit beside one envelope string, and only the string member becomes a data
  // set.
  boost::json::object sets;
  sets["skip"] = 5;
  sets["uno"] = encodeDataSet(sample("x", 2));
  sets["nada"] = nullptr;
  boost::json::value v = {{"type", kDataSetListType}, {"id", 1}, {"fields", {{"FDataSets", sets}}}};
  // readDataSetList works on an already parsed JSON value, while parseDataSetList starts from
  // text.
  const DataSetList list = readDataSetList(v);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name(), "uno");
  EXPECT_EQ(list[0].rowCount(), 2u);
}

TEST(Envelope, CorruptInputOfEveryLayerGetsItsError) {
  const std::string good = encodeDataSet(sample("x", 3));
  const std::string storage = encodeStorage(sample("x", 3));
  // Each case breaks one layer and gives a fragment that the FormatError message must contain;
  // from the Base64 case on, the id member is missing and the error still comes from the deeper
  // layer.
  const struct {
    std::string what;
    std::string json;
    std::string fragment;
  } cases[] = {
      {"json", "{\"type\":", "Invalid data set list"},
      {"type", R"({"type":"Otro","id":1,"fields":{"FDataSets":{}}})", "type is not"},
      {"fields", R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1})", "FDataSets"},
      {"base64",
       R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","fields":{"FDataSets":{"a":"@@@@"}}})",
       "Invalid Base64"},
      {"zlib",
       R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","fields":{"FDataSets":{"a":")" +
           base64Encode("garbage!") + "\"}}}",
       "Invalid compressed data"},
      {"storage",
       R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","fields":{"FDataSets":{"a":")" +
           base64Encode(zlibCompress(storage.substr(0, 40)), false) + "\"}}}",
       "Invalid data set stream"},
  };
  // Only FormatError is caught, so any other exception fails the test, and input that is accepted
  // is reported through ADD_FAILURE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parseDataSetList(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(decodeDataSet(good));
}

TEST(Envelope, SingleDataSetObjectForm) {
  JsonWriter w;
  // writeDataSetObject writes a one-member object whose key is the set's name and whose value is
  // its envelope string.
  writeDataSetObject(w, sample("fdArticulos", 0));
  const boost::json::value v = boost::json::parse(w.str());
  ASSERT_EQ(v.as_object().size(), 1u);
  const auto& text = v.as_object().at("fdArticulos").as_string();
  const DataSet ds = decodeDataSet(std::string_view(text.data(), text.size()));
  EXPECT_EQ(ds.rowCount(), 0u);
  // With no rows, the columns still travel inside the envelope.
  EXPECT_EQ(ds.columns().size(), 2u);
}

}  // namespace
}  // namespace zb
