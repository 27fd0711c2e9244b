#pragma once
// A data set encoded as the string value of an envelope member (storage stream, zlib,
// Base64 with line breaks) while its rows are produced, for results too large to hold more
// than once: the rows go through the storage writer straight into the compressor, and only
// the compressed bytes are kept.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/dataset.h"
#include "srvmovil/rest/fdstorage.h"

namespace zb {

class DataSetStreamEncoder {
 public:
  // `shape`: the data set's name and columns.
  explicit DataSetStreamEncoder(const DataSet& shape, const EncodeOptions& options = {});
  ~DataSetStreamEncoder();
  DataSetStreamEncoder(const DataSetStreamEncoder&) = delete;
  DataSetStreamEncoder& operator=(const DataSetStreamEncoder&) = delete;

  void addRow(const std::vector<Value>& values);
  std::uint32_t rowCount() const;

  // The complete zlib stream; the encoder is spent afterwards.
  std::string finishCompressed();
  // The member's value: the zlib stream in Base64 with CR LF after every 76 characters.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zb
