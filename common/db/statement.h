#pragma once
// A prepared statement (Attachment::prepare and its variants) and the cursor of a query.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/dataset.h"

namespace zb::db {

class Transaction;

// A forward-only result: one row at a time, so large results can be streamed.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();
  const std::vector<Column>& columns() const;
  // Fetches the next row into `values` (resized to the column count); false at the end.
  bool next(std::vector<Value>& values);

 private:
  friend class Statement;
  struct Impl;
  explicit Cursor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  std::size_t parameterCount() const;
  // Binds every occurrence of the named parameter (name compared without regard to case).
  Statement& set(std::string_view name, const Value& value);
  // Binds the parameter at `index` (0-based position of its marker).
  Statement& set(std::size_t index, const Value& value);
  void clearParameters();  // all parameters back to null
  bool hasParameter(std::string_view name) const;

  const std::vector<Column>& columns() const;  // result columns

  // Runs the statement. For statements that return one row (EXECUTE PROCEDURE,
  // INSERT ... RETURNING), that row is available from returned().
  void execute(Transaction& tr);
  const std::vector<Value>& returned() const;
  const Value& returned(std::string_view column) const;
  // Rows touched by the last execute (insert, update, delete).
  std::uint64_t affectedRows() const;
  // Data definition (or a generator reset): later statements see it only once committed.
  bool isDdl() const;

  Cursor open(Transaction& tr);
  // Fetches every row into a data set named `name`.
  DataSet query(Transaction& tr, std::string name = {});

 private:
  friend class Attachment;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zb::db
