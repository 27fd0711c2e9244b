#pragma once
// The envelope in which data sets travel between the handhelds and the server: storage
// stream, zlib, Base64 with CRLF every 76 characters, and the data-set list JSON object.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/dataset.h"
#include "srvmovil/wire/fdstorage.h"
#include "srvmovil/wire/json_writer.h"

namespace zb {

// Qualified type name the handhelds' JSON reflection expects in a data-set list.
inline constexpr std::string_view kDataSetListType = "Data.FireDACJSONReflect.TFDJSONDataSets";

// Uploads are small; this bounds what a hostile zlib stream can make us allocate.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{256} << 20;

std::string zlibCompress(std::string_view data);  // zlib format, default level
// Throws FormatError for anything but one complete zlib stream (trailing bytes included).
std::string zlibDecompress(std::string_view data, std::size_t maxSize = kMaxDecompressedSize);

// Standard alphabet with padding; CR LF after every 76 characters when lineBreaks.
std::string base64Encode(std::string_view data, bool lineBreaks = true);
// Accepts the text with or without CR LF line breaks; anything else is a FormatError.
std::string base64Decode(std::string_view text);

// One data set <-> the string value of a list member.
std::string encodeDataSet(const DataSet& dataSet, const EncodeOptions& options = {});
DataSet decodeDataSet(std::string_view base64, std::size_t maxSize = kMaxDecompressedSize);

// The data-set list object {"type":...,"id":1,"fields":{"FDataSets":{name:"..."}}},
// each data set under its name(), in list order.
void writeDataSetList(JsonWriter& out, const DataSetList& list, const EncodeOptions& options = {});
// The same object with members written by `members` inside "FDataSets" (key, then the
// encoded data set), for data sets encoded as their rows arrive.
void writeDataSetListFrame(JsonWriter& out, const std::function<void(JsonWriter&)>& members);
std::string dataSetListJson(const DataSetList& list, const EncodeOptions& options = {});

// Reads a data-set list object; members of "FDataSets" that are not strings are skipped.
// The data sets are named after their members. Throws FormatError.
DataSetList readDataSetList(const boost::json::value& json,
                            std::size_t maxSize = kMaxDecompressedSize);
DataSetList parseDataSetList(std::string_view json, std::size_t maxSize = kMaxDecompressedSize);

// The plain object form of a single data set: {"<name>":"<encoded data set>"}.
void writeDataSetObject(JsonWriter& out, const DataSet& dataSet, const EncodeOptions& options = {});

}  // namespace zb
