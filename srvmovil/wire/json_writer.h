#pragma once
// The one JSON writer of the server. Everything it writes is ASCII: control characters,
// '"', '/' and '\' are escaped, and every character outside 32..127 becomes \uXXXX
// (upper-case hex, UTF-16 code units), the form the handhelds' JSON reader was built for.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

// Appends `utf8` as a quoted JSON string. Malformed UTF-8 bytes are written as \uFFFD.
void appendJsonString(std::string& out, std::string_view utf8);
std::string jsonQuote(std::string_view utf8);

// Small streaming writer; commas are placed automatically. Members are written in call
// order. Misuse (a value without key inside an object) is the caller's bug and is not
// checked at run time beyond debug assertions.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(256); }
  // For a large reply of known size: one allocation instead of a doubling buffer.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(double d);  // non-finite values are written as null
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& value(T i) {
    if constexpr (std::is_signed_v<T>)
      return integer(static_cast<std::int64_t>(i));
    else
      return unsignedInteger(static_cast<std::uint64_t>(i));
  }
  JsonWriter& null();
  // Inserts an already encoded JSON value as it is.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& integer(std::int64_t i);
  JsonWriter& unsignedInteger(std::uint64_t i);
  void separate();

  std::string out_;
  std::vector<bool> hasItem_;  // per open container: an item was written already
  bool afterKey_ = false;
};

}  // namespace zb
