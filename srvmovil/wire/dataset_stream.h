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
#include "srvmovil/wire/fdstorage.h"
#include "srvmovil/wire/json_writer.h"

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

// A data set already in its wire form: the member value of a data-set list (or of a
// one-member object) under the data set's name.
struct EncodedDataSet {
  std::string name;
  std::string text;
  std::uint32_t rowCount = 0;
};
using EncodedDataSetList = std::vector<EncodedDataSet>;

// The object {"<name>":"<encoded data set>"}.
void writeEncodedDataSet(JsonWriter& out, const EncodedDataSet& dataSet);
// The data-set list object with these members, in list order.
void writeEncodedDataSetList(JsonWriter& out, const EncodedDataSetList& list);
// Room for the text as a JSON member: its line breaks and slashes are escaped (about 4 %
// more), plus the name.
std::size_t jsonMemberSize(const EncodedDataSet& dataSet);

}  // namespace zb
