#include "srvmovil/wire/dataset_stream.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "srvmovil/wire/envelope.h"

namespace zb {
namespace {

// The storage header holds the dictionary offset, known only after the last row. So the
// zlib stream carries the 12 header bytes in a stored (uncompressed) deflate block of their
// own, patched in place at the end, and the rest of the stream in compressed blocks that
// follow it; the Adler-32 check of the whole is combined from the two parts. Any inflater
// reads this like the output of one compress call.
constexpr std::size_t kHeadSize = 12;
constexpr unsigned char kZlibHeader[] = {0x78, 0x9C};  // deflate, 32K window, default level
// Stored block, not final: BFINAL 0 and BTYPE 00 padded to a byte, LEN 12, NLEN ~12.
constexpr unsigned char kStoredBlock[] = {0x00, 0x0C, 0x00, 0xF3, 0xFF};
constexpr std::size_t kHeadAt = sizeof kZlibHeader + sizeof kStoredBlock;

}  // namespace

struct DataSetStreamEncoder::Impl {
  Impl() {
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      throw std::runtime_error("zlib initialisation failed");
    compressed.append(reinterpret_cast<const char*>(kZlibHeader), sizeof kZlibHeader);
    compressed.append(reinterpret_cast<const char*>(kStoredBlock), sizeof kStoredBlock);
    compressed.append(kHeadSize, '\0');
  }
  ~Impl() { deflateEnd(&z); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void take(std::string_view piece) {
    if (headSeen < kHeadSize) {
      const std::size_t n = std::min(kHeadSize - headSeen, piece.size());
      headSeen += n;
      piece.remove_prefix(n);
    }
    if (piece.empty()) return;
    restAdler = adler32_z(restAdler, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    restSize += piece.size();
    deflateAll(piece, Z_NO_FLUSH);
  }

  void deflateAll(std::string_view in, int flush) {
    std::array<unsigned char, 64 * 1024> buffer;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());  // pieces are far below 4 GiB
    for (;;) {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib compression failed");
      compressed.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) break;
    }
  }

  z_stream z{};
  std::string compressed;
  std::size_t headSeen = 0;
  uLong restAdler = adler32(0, nullptr, 0);
  std::uint64_t restSize = 0;
  std::unique_ptr<StorageStreamWriter> storage;
  bool finished = false;
};

DataSetStreamEncoder::DataSetStreamEncoder(const DataSet& shape, const EncodeOptions& options)
    : impl_(std::make_unique<Impl>()) {
  Impl* m = impl_.get();
  m->storage = std::make_unique<StorageStreamWriter>(
      shape, [m](std::string_view piece) { m->take(piece); }, options);
}

DataSetStreamEncoder::~DataSetStreamEncoder() = default;

void DataSetStreamEncoder::addRow(const std::vector<Value>& values) {
  if (impl_->finished) throw std::logic_error("Data set encoder already finished");
  impl_->storage->addRow(values);
}

std::uint32_t DataSetStreamEncoder::rowCount() const {
  return impl_->storage->rowCount();
}

std::string DataSetStreamEncoder::finishCompressed() {
  Impl& m = *impl_;
  if (m.finished) throw std::logic_error("Data set encoder already finished");
  m.finished = true;
  const std::array<char, 12> head = m.storage->finish();
  m.deflateAll({}, Z_FINISH);
  std::memcpy(m.compressed.data() + kHeadAt, head.data(), kHeadSize);
  const uLong headAdler =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(head.data()), kHeadSize);
  const uLong adler = adler32_combine64(headAdler, m.restAdler, static_cast<z_off64_t>(m.restSize));
  for (int shift = 24; shift >= 0; shift -= 8)
    m.compressed += static_cast<char>((adler >> shift) & 0xFF);
  return std::move(m.compressed);
}

std::string DataSetStreamEncoder::finish() {
  return base64Encode(finishCompressed());
}

void writeEncodedDataSet(JsonWriter& out, const EncodedDataSet& dataSet) {
  out.beginObject().key(dataSet.name).value(dataSet.text).endObject();
}

void writeEncodedDataSetList(JsonWriter& out, const EncodedDataSetList& list) {
  writeDataSetListFrame(out, [&](JsonWriter& w) {
    for (const EncodedDataSet& d : list) w.key(d.name).value(d.text);
  });
}

std::size_t jsonMemberSize(const EncodedDataSet& dataSet) {
  return dataSet.text.size() + dataSet.text.size() / 16 + dataSet.name.size() + 8;
}

}  // namespace zb
