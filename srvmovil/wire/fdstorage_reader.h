#pragma once
// Internals of the storage stream's reader: a bounds-checked cursor over the stream's bytes and
// the reading of one column value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/dataset.h"
#include "srvmovil/wire/fdstorage.h"
#include "srvmovil/wire/fdstorage_types.h"

namespace zb::storage {

class Reader {
 public:
  Reader(std::string_view all, std::size_t from, std::size_t to)
      : base_(reinterpret_cast<const std::uint8_t*>(all.data())), pos_(from), end_(to) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw FormatError("Invalid data set stream: " + what + " at offset " + std::to_string(pos_));
  }
  std::size_t remaining() const { return end_ - pos_; }
  bool atEnd() const { return pos_ == end_; }
  std::size_t offset() const { return pos_; }

  const std::uint8_t* take(std::size_t n, const char* what) {
    if (n > remaining()) fail(std::string("truncated ") + what);
    const std::uint8_t* p = base_ + pos_;
    pos_ += n;
    return p;
  }
  template <class T>
  T get(const char* what) {
    T v;
    std::memcpy(&v, take(sizeof v, what), sizeof v);
    return v;
  }
  std::uint8_t peek() {
    if (atEnd()) fail("unexpected end of the body");
    return base_[pos_];
  }
  std::uint16_t peek16() {
    if (remaining() < 2) fail("unexpected end of the body");
    std::uint16_t v;
    std::memcpy(&v, base_ + pos_, 2);
    return v;
  }
  void skip(std::size_t n) { pos_ += n; }
  // UInt32 length + that many bytes, checked against what is left before anything is kept.
  std::string_view lengthPrefixed(const char* what) {
    const auto n = get<std::uint32_t>(what);
    if (n > remaining()) fail(std::string("length of ") + what + " past the end");
    return {reinterpret_cast<const char*>(take(n, what)), n};
  }

 private:
  const std::uint8_t* base_;
  std::size_t pos_;
  std::size_t end_;
};

// One value of column `c`, as the column's type stores it. For a Boolean, `booleanWord`
// receives the word it was stored as: the decoder keeps unusual ones, so they re-encode as read.
Value readValue(Reader& r, const Column& c, std::uint16_t& booleanWord);

}  // namespace zb::storage
