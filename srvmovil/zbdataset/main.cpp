// zbdataset: inspects and builds the data sets the handhelds exchange with the server.
//
//   zbdataset decode FILE|-            storage stream, Base64 envelope string or data-set list
//                                      JSON (detected) -> readable JSON on stdout
//   zbdataset reencode IN OUT          decode and encode again, keeping the stream's version
//                                      and properties (for byte comparisons)
//   zbdataset encode IN OUT [--stream|--base64|--list]
//                                      readable JSON (as decode prints it) -> storage stream
//                                      (default), one envelope string, or a data-set list JSON

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "srvmovil/wire/envelope.h"
#include "srvmovil/wire/json_writer.h"

namespace {

using namespace zb;
namespace json = boost::json;

// Reads the whole input as bytes, with "-" meaning standard input; binary mode keeps storage
// streams byte-exact.
std::string readInput(const std::string& path) {
  if (path == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    return s.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "-" writes to standard output. For a file, the stream state is checked after the write, so a
// failure to open or to write throws.
void writeOutput(const std::string& path, std::string_view data) {
  if (path == "-") {
    std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
    return;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("Cannot write " + path);
}

// Strips leading and trailing whitespace so that a pasted envelope string or JSON ending in a
// newline is still recognized.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Storage stream, Base64 envelope string, zlib bytes, a data-set list JSON, the single
// data-set object form, or a whole REST reply {"result":[list]}.
DataSetList readAny(const std::string& input) {
  // The tests run in order: binary forms are checked first on the untrimmed input, then JSON by
  // its first non-blank character, and any other text is taken last as one Base64 envelope string.
  const std::string_view text = trimmed(input);
  if (input.rfind("ADBS", 0) == 0) return {decodeStorage(input)};
  // A zlib stream starts with the byte 0x78, and its first two bytes, read as a big-endian number,
  // are a multiple of 31; both checks must pass before decompressing.
  if (!input.empty() && static_cast<unsigned char>(input[0]) == 0x78)
    if (input.size() > 1 &&
        (static_cast<unsigned char>(input[0]) * 256 + static_cast<unsigned char>(input[1])) % 31 ==
            0)
      return {decodeStorage(zlibDecompress(input))};
  if (!text.empty() && (text.front() == '{' || text.front() == '"')) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) throw FormatError("Invalid JSON: " + ec.message());
    // A top-level JSON string is a single envelope.
    if (v.is_string()) return {decodeDataSet(std::string_view(v.get_string()))};
    auto& obj = v.as_object();
    // In a REST reply only the first object inside "result" is used; it is serialized again and
    // sent through readAny, so it may itself be any of the object forms.
    if (auto* result = obj.if_contains("result"); result && result->is_array()) {
      for (auto& item : result->get_array())
        if (item.is_object()) return readAny(json::serialize(item));
      throw FormatError("The reply carries no data set");
    }
    // An object with a "type" member is taken as the data-set list JSON.
    if (obj.contains("type")) return readDataSetList(v);
    // Otherwise each string-valued member is one envelope named after its key. Other members are
    // skipped, so an object without string members gives an empty list.
    DataSetList list;
    for (auto& member : obj) {
      if (!member.value().is_string()) continue;
      DataSet ds = decodeDataSet(std::string_view(member.value().get_string()));
      ds.setName(std::string(member.key()));
      list.push_back(std::move(ds));
    }
    return list;
  }
  return {decodeDataSet(text)};
}

// ---- readable JSON ----

std::string_view stateName(RowState s) {
  // Unchanged, and any value not listed, map to "unchanged", the same state that stateFromName
  // reads back.
  switch (s) {
    case RowState::Inserted:
      return "inserted";
    case RowState::Modified:
      return "modified";
    case RowState::Deleted:
      return "deleted";
    case RowState::Unchanged:
      break;
  }
  return "unchanged";
}

void writeValue(JsonWriter& w, const Column& c, const Value& v) {
  if (isNull(v)) {
    w.null();
  } else if (auto b = std::get_if<bool>(&v)) {
    w.value(*b);
  } else if (auto i = std::get_if<std::int64_t>(&v)) {
    // UInt64 columns hold their value in an int64; casting back prints it unsigned, so a stored -1
    // appears as 18446744073709551615.
    if (c.type == FieldType::UInt64)
      w.value(static_cast<std::uint64_t>(*i));
    else
      w.value(*i);
  } else if (auto d = std::get_if<double>(&v)) {
    w.value(*d);
  } else if (auto bytes = std::get_if<Bytes>(&v)) {
    // Binary values go out as Base64 text, which valueFromJson decodes again.
    w.value(base64Encode(bytes->data, false));
  } else {
    w.value(valueToText(v));  // decimals, dates, times, text, GUIDs
  }
}

void writeValues(JsonWriter& w, const DataSet& ds, const std::vector<Value>& values) {
  w.beginArray();
  // Value i is written with column i, so a row must not be wider than the column list.
  for (std::size_t i = 0; i < values.size(); ++i) writeValue(w, ds.columns()[i], values[i]);
  w.endArray();
}

// Builds {"tables":[{"name","columns":[...],"rows":[...]}]}, the layout fromReadableJson reads
// back. Each column always carries name, type, size, precision, scale and nullable; the other
// flags and the origin fields appear only when set.
std::string toReadableJson(const DataSetList& list) {
  JsonWriter w;
  w.beginObject().key("tables").beginArray();
  for (const DataSet& ds : list) {
    w.beginObject().key("name").value(ds.name()).key("columns").beginArray();
    for (const Column& c : ds.columns()) {
      w.beginObject();
      w.key("name").value(c.name);
      w.key("type").value(fieldTypeName(c.type));
      w.key("size").value(c.size);
      w.key("precision").value(c.precision);
      w.key("scale").value(c.scale);
      w.key("nullable").value(c.nullable);
      if (c.fixedLen) w.key("fixedLen").value(true);
      if (c.blobData) w.key("blobData").value(true);
      if (c.readOnly) w.key("readOnly").value(true);
      if (c.autoInc) w.key("autoInc").value(true);
      if (!c.originTable.empty()) w.key("originTable").value(c.originTable);
      if (!c.originColumn.empty()) w.key("originColumn").value(c.originColumn);
      w.endObject();
    }
    w.endArray().key("rows").beginArray();
    for (const Row& r : ds.rows()) {
      w.beginObject().key("state").value(stateName(r.state)).key("values");
      writeValues(w, ds, r.values);
      // "original" is written only for rows that carry original values.
      if (!r.original.empty()) {
        w.key("original");
        writeValues(w, ds, r.original);
      }
      w.endObject();
    }
    w.endArray().endObject();
  }
  w.endArray().endObject();
  std::string out = w.take();
  // The trailing newline suits terminal output, and it is only whitespace to the JSON parser when
  // the output is read back.
  out += '\n';
  return out;
}

// ---- from readable JSON ----

FieldType typeFromName(std::string_view name) {
  // Tries each enum value from 0 through Object and compares its name, so a type is accepted only
  // in the exact spelling fieldTypeName produces.
  for (int i = 0; i <= static_cast<int>(FieldType::Object); ++i)
    if (fieldTypeName(static_cast<FieldType>(i)) == name) return static_cast<FieldType>(i);
  throw FormatError("Unknown column type '" + std::string(name) + "'");
}

// Reads exactly n decimal digits starting at position at; digits("12:34:56", 3, 2) gives 34, while
// a short string or a non-digit throws.
unsigned digits(std::string_view s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
      throw FormatError("Invalid date or time '" + std::string(s) + "'");
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

Date parseDate(std::string_view s) {
  // Expects YYYY-MM-DD in the first ten characters; anything after them is ignored here, which
  // lets the date-time case reuse this function.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-')
    throw FormatError("Invalid date '" + std::string(s) + "'");
  return Date::fromYmd(static_cast<int>(digits(s, 0, 4)), digits(s, 5, 2), digits(s, 8, 2));
}

Time parseTime(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':')
    throw FormatError("Invalid time '" + std::string(s) + "'");
  // Three fraction digits after a dot are read only when present; otherwise the fraction is zero.
  const unsigned ms = s.size() >= 12 && s[8] == '.' ? digits(s, 9, 3) : 0;
  return Time::fromHms(digits(s, 0, 2), digits(s, 3, 2), digits(s, 6, 2), ms * 10);
}

Guid parseGuid(std::string_view s) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, first three groups little-endian on the wire.
  std::string hex;
  // Every non-hex character is dropped, so braces and dashes are optional, but exactly 32 hex
  // digits must remain.
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  if (hex.size() != 32) throw FormatError("Invalid GUID '" + std::string(s) + "'");
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i)
    b[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  Guid g;
  // Reverses bytes 0-3, 4-5 and 6-7, so g.bytes[0] takes b[3] and g.bytes[4] takes b[5]; the last
  // eight bytes keep their order.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.bytes[i] = b[order[i]];
  return g;
}

Value valueFromJson(const Column& c, const json::value& v) {
  // JSON null gives an empty Value, which is the null of every column type.
  if (v.is_null()) return {};
  auto text = [&]() -> std::string {
    // The text helper is called only by string-typed cases, so a number in such a column throws
    // with the column name.
    if (!v.is_string()) throw FormatError("Column '" + c.name + "' expects a string");
    return std::string(v.get_string());
  };
  switch (c.type) {
    case FieldType::Boolean:
      return v.as_bool();
    case FieldType::Single:
    case FieldType::Double:
    case FieldType::Extended:
      return v.to_number<double>();
    case FieldType::Currency:
    case FieldType::BCD:
    case FieldType::FmtBCD: {
      auto d = Decimal::parse(text());
      if (!d) throw FormatError("Column '" + c.name + "': invalid decimal");
      return *d;
    }
    case FieldType::Date:
      return parseDate(text());
    case FieldType::Time:
      return parseTime(text());
    case FieldType::DateTime:
    case FieldType::DateTimeStamp: {
      const std::string s = text();
      // The date comes from the first ten characters, and the time is read from offset 11 only
      // when the string is longer than 11, otherwise a default Time is used; the separator at
      // offset 10 is not checked.
      return Timestamp{parseDate(s),
                       s.size() > 11 ? parseTime(std::string_view(s).substr(11)) : Time{}};
    }
    case FieldType::GUID:
      return parseGuid(text());
    case FieldType::UInt64:
      // Mirrors writeValue: the unsigned number is stored bit for bit in an int64, and other
      // numeric JSON forms go through to_number.
      return static_cast<std::int64_t>(v.is_uint64() ? v.get_uint64()
                                                     : v.to_number<std::uint64_t>());
    default:
      // Text types take the string as it is, binary and time-interval columns are Base64, and
      // every remaining type is read as a signed integer.
      if (isTextType(c.type)) return text();
      if (isBinaryType(c.type) || c.type == FieldType::TimeIntervalFull ||
          c.type == FieldType::TimeIntervalYM || c.type == FieldType::TimeIntervalDS)
        return Bytes{base64Decode(text())};
      return v.to_number<std::int64_t>();
  }
}

RowState stateFromName(std::string_view s) {
  if (s == "unchanged") return RowState::Unchanged;
  if (s == "inserted") return RowState::Inserted;
  if (s == "modified") return RowState::Modified;
  if (s == "deleted") return RowState::Deleted;
  throw FormatError("Unknown row state '" + std::string(s) + "'");
}

std::vector<Value> valuesFromJson(const DataSet& ds, const json::array& a) {
  // A row must have exactly one value per column, in column order.
  if (a.size() != ds.columns().size()) throw FormatError("Row width differs from the columns");
  std::vector<Value> values;
  values.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) values.push_back(valueFromJson(ds.columns()[i], a[i]));
  return values;
}

DataSetList fromReadableJson(const std::string& text) {
  // Malformed JSON, a missing key met by at() or a wrong kind met by as_* all throw, and main
  // reports the message.
  const json::value root = json::parse(text);
  DataSetList list;
  for (const auto& t : root.at("tables").as_array()) {
    DataSet ds(std::string(t.at("name").as_string()));
    // Columns are added before any row because valuesFromJson reads ds.columns() to convert each
    // value.
    for (const auto& cj : t.at("columns").as_array()) {
      const auto& o = cj.as_object();
      Column c;
      c.name = std::string(o.at("name").as_string());
      c.type = typeFromName(o.at("type").as_string());
      auto num = [&](const char* k) {
        // Absent numbers default to 0, and present ones are narrowed to 32 bits.
        return o.contains(k) ? static_cast<std::int32_t>(o.at(k).to_number<std::int64_t>()) : 0;
      };
      auto flag = [&](const char* k, bool def) { return o.contains(k) ? o.at(k).as_bool() : def; };
      auto str = [&](const char* k) {
        return o.contains(k) ? std::string(o.at(k).as_string()) : std::string();
      };
      c.size = num("size");
      c.precision = num("precision");
      c.scale = num("scale");
      // The defaults match what toReadableJson omits: nullable is true unless stated, and the
      // other flags are false.
      c.nullable = flag("nullable", true);
      c.fixedLen = flag("fixedLen", false);
      c.blobData = flag("blobData", false);
      c.readOnly = flag("readOnly", false);
      c.autoInc = flag("autoInc", false);
      c.originTable = str("originTable");
      c.originColumn = str("originColumn");
      ds.addColumn(std::move(c));
    }
    for (const auto& rj : t.at("rows").as_array()) {
      const auto& o = rj.as_object();
      Row& r = ds.appendRow(stateFromName(o.at("state").as_string()));
      r.values = valuesFromJson(ds, o.at("values").as_array());
      if (o.contains("original")) r.original = valuesFromJson(ds, o.at("original").as_array());
    }
    list.push_back(std::move(ds));
  }
  return list;
}

// Exit status 2 marks a usage error, as distinct from 1 for a failed run.
int usage() {
  std::cerr << "usage: zbdataset decode FILE|-\n"
               "       zbdataset reencode IN OUT\n"
               "       zbdataset encode IN OUT [--stream|--base64|--list]\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  // decode always prints to standard output, whatever input form it reads.
  if (command == "decode" && argc == 3) {
    writeOutput("-", toReadableJson(readAny(readInput(argv[2]))));
    return 0;
  }
  if (command == "reencode" && argc == 4) {
    const DataSetList list = readAny(readInput(argv[2]));
    // A storage stream holds one data set, so a list or an object with several is refused.
    if (list.size() != 1) throw FormatError("reencode needs exactly one data set");
    writeOutput(argv[3], encodeStorage(list.front()));
    return 0;
  }
  if (command == "encode" && (argc == 4 || argc == 5)) {
    const std::string form = argc == 5 ? argv[4] : "--stream";
    const DataSetList list = fromReadableJson(readInput(argv[2]));
    // Only the list form accepts any number of data sets, including none.
    if (form == "--list") {
      writeOutput(argv[3], dataSetListJson(list));
      return 0;
    }
    if (list.size() != 1) throw FormatError("this form holds exactly one data set");
    if (form == "--stream") {
      writeOutput(argv[3], encodeStorage(list.front()));
    } else if (form == "--base64") {
      writeOutput(argv[3], encodeDataSet(list.front()));
    } else {
      return usage();
    }
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // Any standard exception, whether from parsing, decoding or file access, ends the program with
  // its message and status 1.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zbdataset: " << e.what() << '\n';
    return 1;
  }
}
