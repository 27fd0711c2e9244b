#pragma once
// The values a method call exchanges with the REST layer: its arguments as converted from the
// wire, and its result before it is written as a reply. Apart from the bindings, so that the
// dispatcher knows nothing of TMetodosZB.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/dataset.h"
#include "common/file_stream.h"
#include "srvmovil/wire/dataset_stream.h"

namespace zb::rest {

// One argument as the dispatcher converted it from the wire by its registry type. Scalars
// never arrive null (a null scalar is already its empty value: empty text, zero, false);
// object parameters without a value hold std::monostate.
using Argument = std::variant<std::monostate, std::string, std::int32_t, double, bool, Timestamp,
                              boost::json::object, DataSetList>;

class MethodArgs {
 public:
  MethodArgs() = default;
  explicit MethodArgs(std::vector<Argument> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Argument& operator[](std::size_t i) const { return values_.at(i); }

 private:
  std::vector<Argument> values_;
};

// A list or object method that returned none: null on the wire.
struct NoObject {};
// A stream result that is a whole file, sent in chunks from the file the method opened (with
// json=true it is read into the envelope instead). The file stays open until it is sent, so
// a file removed meanwhile is still sent whole.
struct StreamFile {
  std::shared_ptr<FileStream> file;
};

// What a call hands to the REST layer; std::monostate: a procedure without result.
using MethodResult = std::variant<std::monostate, std::string, std::int32_t, bool, DataSetList,
                                  StreamFile, NoObject, EncodedDataSet, EncodedDataSetList>;

}  // namespace zb::rest
