#pragma once
// The handhelds' binary data-set storage stream ("ADBS" header, tagged object tree, name
// dictionary at the end): encoder and strict decoder.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Reads one storage stream (versions 11 to 16). Throws FormatError on anything malformed or
// unsupported; the whole input must be the stream.
DataSet decodeStorage(std::string_view stream);

}  // namespace zb
