/*
 * Holds the byte transforms behind every data-set member: zlib compression with one reusable
 * deflate state per thread, inflation bounded by a caller's maxSize, Base64 with optional CR LF
 * every 76 characters, and strict Base64 decoding. A data set goes out as storage stream, then
 * zlib, then Base64. Decoding runs the same steps backwards, holding both intermediate buffers as
 * CallBuffer so they count against the call. The JSON side writes the data-set list frame and
 * reads it back, checking its type and FDataSets object before decoding each member.
 */
#include "srvmovil/wire/envelope.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <limits>

#include "common/memory_budget.h"

namespace zb {

// ---- zlib ----

namespace {

// A deflate state takes some 270 KB, which the allocator gives back to the system (and the
// system's page tables across every core) at each free; one per thread, reset before each use,
// spares a small reply that cost. A reset state compresses exactly as a new one.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  // The first use initialises the state and later uses reset it; a failed initialisation leaves
  // ready_ false, so the next call tries again.
  z_stream& fresh() {
    if (!ready_) {
      if (deflateInit(&z_, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib initialisation failed");
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      throw std::runtime_error("zlib compression failed");
    }
    return z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

std::string zlibCompress(std::string_view data) {
  // The halving keeps compressBound, which adds a margin to the length, from overflowing uLong.
  if (data.size() > std::numeric_limits<uLong>::max() / 2)
    throw std::invalid_argument("Data too large to compress");
  thread_local Deflater deflater;
  z_stream& z = deflater.fresh();
  // compressBound is the worst case, so the whole stream fits; the string is trimmed to total_out
  // afterwards.
  std::string out(compressBound(static_cast<uLong>(data.size())), '\0');
  // Fed in pieces a uInt can count, as a one-shot compression would.
  constexpr std::size_t piece = std::numeric_limits<uInt>::max();
  std::size_t inLeft = data.size(), outLeft = out.size();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // Both counts start at zero, so the first pass loads the first piece of input and of output.
  z.avail_in = 0;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = 0;
  int rc;
  do {
    if (z.avail_out == 0) {
      z.avail_out = static_cast<uInt>(std::min(outLeft, piece));
      outLeft -= z.avail_out;
    }
    if (z.avail_in == 0) {
      z.avail_in = static_cast<uInt>(std::min(inLeft, piece));
      inLeft -= z.avail_in;
    }
    // Z_FINISH is requested only once the last input piece is loaded; Z_OK means more work
    // remains, and any code but Z_STREAM_END then throws.
    rc = deflate(&z, inLeft > 0 ? Z_NO_FLUSH : Z_FINISH);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib compression failed");
  out.resize(z.total_out);
  return out;
}

namespace {

// Into a buffer of the caller's kind: a call's data set is inflated into memory charged to it.
template <class Text>
void inflateInto(std::string_view data, std::size_t maxSize, Text& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib initialisation failed");
  // Frees the inflate state on every exit, including the FormatError throws below.
  struct Guard {
    z_stream& z;
    ~Guard() { inflateEnd(&z); }
  } guard{z};

  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in =
      static_cast<uInt>(std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max()));
  out.clear();
  // Start near the usual ratio and grow geometrically, never past maxSize. A large input
  // starts at most at 16 MB: what it inflates to is held only once it is there.
  out.resize(std::min(maxSize, std::clamp<std::size_t>(data.size() * 4, 4096, 16 << 20)));
  std::size_t produced = 0;
  for (;;) {
    // A full buffer either hits maxSize, which refuses the data, or doubles, capped at maxSize.
    if (produced == out.size()) {
      if (out.size() >= maxSize)
        throw FormatError("Invalid compressed data: larger than " + std::to_string(maxSize) +
                          " bytes");
      out.resize(std::min(maxSize, out.size() * 2));
    }
    const std::size_t room =
        std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with no input left means the stream stopped before its end; with input left the
    // loop just goes on.
    if (rc == Z_BUF_ERROR && z.avail_in == 0)
      throw FormatError("Invalid compressed data: truncated zlib stream");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw FormatError(std::string("Invalid compressed data: ") + (z.msg ? z.msg : "zlib error"));
    // Feed the rest of an input longer than one uInt.
    if (z.avail_in == 0) {
      const std::size_t used =
          static_cast<std::size_t>(z.next_in - reinterpret_cast<const Bytef*>(data.data()));
      if (used < data.size())
        z.avail_in = static_cast<uInt>(
            std::min<std::size_t>(data.size() - used, std::numeric_limits<uInt>::max()));
    }
  }
  const std::size_t used =
      static_cast<std::size_t>(z.next_in - reinterpret_cast<const Bytef*>(data.data()));
  // Bytes left over after the end of the stream are refused rather than ignored.
  if (used != data.size())
    throw FormatError("Invalid compressed data: bytes after the zlib stream");
  out.resize(produced);
}

}  // namespace

std::string zlibDecompress(std::string_view data, std::size_t maxSize) {
  std::string out;
  inflateInto(data, maxSize, out);
  return out;
}

// ---- Base64 ----

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 76;

// Every byte outside the alphabet maps to -1, which the decoder rejects.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view data, bool lineBreaks) {
  // Four characters for each started group of three bytes: 4 bytes give 8 characters.
  const std::size_t chars = (data.size() + 2) / 3 * 4;
  std::string out;
  // A break is written only before a character that starts a new line, so the text never ends with
  // CR LF.
  out.reserve(chars + (lineBreaks ? chars / kLineLength * 2 : 0));
  std::size_t lineUsed = 0;
  auto emit = [&](char c) {
    if (lineBreaks && lineUsed == kLineLength) {
      out += "\r\n";
      lineUsed = 0;
    }
    out += c;
    ++lineUsed;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    emit(kAlphabet[v >> 18]);
    emit(kAlphabet[(v >> 12) & 63]);
    emit(kAlphabet[(v >> 6) & 63]);
    emit(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==", two give three and "="; "M" encodes as
  // "TQ==".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    emit(kAlphabet[v >> 18]);
    emit(kAlphabet[(v >> 12) & 63]);
    emit(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    emit('=');
  }
  return out;
}

namespace {

template <class Text>
void base64DecodeInto(std::string_view text, Text& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;           // sextets in acc
  int padding = 0;        // '=' seen
  std::size_t count = 0;  // alphabet and padding characters
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Line breaks are skipped anywhere and are left out of the length check.
    if (c == '\r' || c == '\n') continue;
    ++count;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = kDecode[c];
    // An alphabet character after any '=' is refused, so padding can only end the text.
    if (v < 0 || padding > 0)
      throw FormatError("Invalid Base64 text: unexpected character at position " +
                        std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // Characters must come in groups of four, with at most two '=' completing the last group: "QQ="
  // fails on the count, "QQ==" passes.
  if (count % 4 != 0 || padding > 2 || (padding > 0 && have + padding != 4))
    throw FormatError("Invalid Base64 text: length or padding");
  // Two sextets hold 12 bits whose top 8 are the last byte, so the low 4 must be zero ("QQ=="
  // gives "A"); three hold 18 bits, two bytes and 2 spare.
  if (have == 2) {
    if (acc & 0x0F) throw FormatError("Invalid Base64 text: non-zero padding bits");
    out += static_cast<char>(acc >> 4);
  } else if (have == 3) {
    if (acc & 0x03) throw FormatError("Invalid Base64 text: non-zero padding bits");
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
}

}  // namespace

std::string base64Decode(std::string_view text) {
  std::string out;
  base64DecodeInto(text, out);
  return out;
}

// ---- Data sets ----

std::string encodeDataSet(const DataSet& dataSet, const EncodeOptions& options) {
  return base64Encode(zlibCompress(encodeStorage(dataSet, options)));
}

DataSet decodeDataSet(std::string_view base64, std::size_t maxSize) {
  // Both steps' buffers count against the call while they are held: the decoded bytes as
  // much as the inflated ones, which a small body can make many times larger.
  CallBuffer storage;
  {
    // The Base64 bytes are scoped so they are released before the storage stream is parsed.
    CallBuffer compressed;
    base64DecodeInto(base64, compressed);
    inflateInto(compressed, maxSize, storage);
  }
  return decodeStorage(storage);
}

// Produces {"type":…,"id":1,"fields":{"FDataSets":{…}}} with the caller's members inside; the
// three endObject calls close FDataSets, fields and the outer object.
void writeDataSetListFrame(JsonWriter& out, const std::function<void(JsonWriter&)>& members) {
  out.beginObject();
  out.key("type").value(kDataSetListType);
  out.key("id").value(1);
  out.key("fields").beginObject();
  out.key("FDataSets").beginObject();
  members(out);
  out.endObject();
  out.endObject();
  out.endObject();
}

void writeDataSetList(JsonWriter& out, const DataSetList& list, const EncodeOptions& options) {
  writeDataSetListFrame(out, [&](JsonWriter& w) {
    for (const DataSet& ds : list) w.key(ds.name()).value(encodeDataSet(ds, options));
  });
}

std::string dataSetListJson(const DataSetList& list, const EncodeOptions& options) {
  JsonWriter w;
  writeDataSetList(w, list, options);
  return w.take();
}

void writeDataSetObject(JsonWriter& out, const DataSet& dataSet, const EncodeOptions& options) {
  out.beginObject();
  out.key(dataSet.name()).value(encodeDataSet(dataSet, options));
  out.endObject();
}

DataSetList readDataSetList(const boost::json::value& json, std::size_t maxSize) {
  const auto* obj = json.if_object();
  if (!obj) throw FormatError("Invalid data set list: not a JSON object");
  const auto* type = obj->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != kDataSetListType)
    throw FormatError("Invalid data set list: type is not " + std::string(kDataSetListType));
  const auto* fields = obj->if_contains("fields");
  const auto* sets =
      fields && fields->is_object() ? fields->get_object().if_contains("FDataSets") : nullptr;
  if (!sets || !sets->is_object()) throw FormatError("Invalid data set list: no FDataSets object");
  DataSetList list;
  for (const auto& member : sets->get_object()) {
    // Members that are not strings are skipped; each string is decoded under the same maxSize and
    // named after its key, in object order.
    if (!member.value().is_string()) continue;
    const auto& text = member.value().get_string();
    DataSet ds = decodeDataSet(std::string_view(text.data(), text.size()), maxSize);
    ds.setName(std::string(member.key()));
    list.push_back(std::move(ds));
  }
  return list;
}

DataSetList parseDataSetList(std::string_view json, std::size_t maxSize) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec) throw FormatError("Invalid data set list: " + ec.message());
  return readDataSetList(v, maxSize);
}

}  // namespace zb
