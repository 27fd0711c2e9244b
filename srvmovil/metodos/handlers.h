#pragma once
// What the REST layer runs for each published method: the method's arguments, already
// converted to their declared types, in and its result out. Families add their entries
// to the table in handlers.cpp.

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/dataset.h"
#include "srvmovil/metodos/metodos_zb.h"

namespace zb {

// One bound argument. Scalars never arrive null: a null scalar is already its empty value
// (empty text, zero, false); object parameters without a value hold std::monostate.
using Argument = std::variant<std::monostate, std::string, std::int32_t, double, bool, Timestamp,
                              boost::json::object, DataSetList>;

class MethodArgs {
 public:
  MethodArgs() = default;
  explicit MethodArgs(std::vector<Argument> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Argument& operator[](std::size_t i) const { return values_.at(i); }

  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::int32_t integer(std::size_t i) const { return std::get<std::int32_t>(values_.at(i)); }
  double number(std::size_t i) const { return std::get<double>(values_.at(i)); }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  const Timestamp& dateTime(std::size_t i) const { return std::get<Timestamp>(values_.at(i)); }
  // nullptr when the caller sent no object.
  const boost::json::object* object(std::size_t i) const {
    return std::get_if<boost::json::object>(&values_.at(i));
  }
  const DataSetList* dataSets(std::size_t i) const {
    return std::get_if<DataSetList>(&values_.at(i));
  }

 private:
  std::vector<Argument> values_;
};

// A list or object method that returned none: null on the wire.
struct NoObject {};
// A JSON object a method built itself (with JsonWriter, so it is ASCII-only).
struct JsonText {
  std::string json;
};
// Raw bytes of a stream result.
struct StreamBytes {
  std::string bytes;
};
// A stream result that is a whole file, sent in chunks from the file the method opened (with
// json=true it is read into the envelope instead). The file stays open until it is sent, so
// a file removed meanwhile is still sent whole.
struct StreamFile {
  std::shared_ptr<FileStream> file;
};

// std::monostate: a procedure without result.
using MethodResult = std::variant<std::monostate, std::string, std::int32_t, double, bool, JsonText,
                                  DataSetList, StreamBytes, StreamFile, NoObject>;

using MethodHandler = MethodResult (*)(TMetodosZB&, const MethodArgs&);

// The handler of a published method, or nullptr when this server does not carry it yet.
MethodHandler findHandler(std::string_view method);

}  // namespace zb
