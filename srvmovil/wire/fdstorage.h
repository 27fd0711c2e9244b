#pragma once
// The handhelds' binary data-set storage stream ("ADBS" header, tagged object tree, name
// dictionary at the end): encoder and strict decoder.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/dataset.h"

namespace zb {

// Malformed input of any envelope layer (storage, zlib, Base64, data-set list JSON).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EncodeOptions {
  // RowState on unchanged rows too: every reader generation accepts it, and readers older
  // than the ones that default it to "unchanged" need it. Applies to data sets built in
  // memory; a decoded data set keeps what its stream did.
  bool unchangedRowState = true;
};

// Writes `dataSet` as a storage stream (version 15, or the version a decoded data set came
// with). Throws std::invalid_argument when a value does not suit its column's type.
std::string encodeStorage(const DataSet& dataSet, const EncodeOptions& options = {});
void encodeStorage(const DataSet& dataSet, std::string& out, const EncodeOptions& options = {});

// Writes a query result as a storage stream while its rows arrive, so that a large result
// is never held whole: the stream reaches `sink` in pieces of about `chunkSize` bytes. The
// rows are unchanged rows and the table properties those of encodeStorage for a data set
// built in memory, so the bytes equal encodeStorage of the same rows. The header's
// dictionary offset (bytes 8 to 11) is known only at the end: the first piece carries 0
// there, and finish() returns the 12 header bytes that belong in place of the first 12.
class StorageStreamWriter {
 public:
  using Sink = std::function<void(std::string_view piece)>;

  // `shape`: the data set's name and columns (its rows are not read).
  StorageStreamWriter(const DataSet& shape, Sink sink, const EncodeOptions& options = {},
                      std::size_t chunkSize = 64 * 1024);
  ~StorageStreamWriter();
  StorageStreamWriter(const StorageStreamWriter&) = delete;
  StorageStreamWriter& operator=(const StorageStreamWriter&) = delete;

  // One value per column. Throws std::invalid_argument like encodeStorage.
  void addRow(const std::vector<Value>& values);
  std::uint32_t rowCount() const;
  // Writes the rest of the stream (the last pieces) and returns the final header.
  std::array<char, 12> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads one storage stream (versions 11 to 16). Throws FormatError on anything malformed or
// unsupported; the whole input must be the stream.
DataSet decodeStorage(std::string_view stream);

}  // namespace zb
