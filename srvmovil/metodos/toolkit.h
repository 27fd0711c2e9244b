#pragma once
// What the families of methods share: reading handheld values, number texts for the log
// lines, the download of one statement's rows, the retry of a write conflict, and many-row
// inserts through EXECUTE BLOCK.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dataset.h"
#include "common/db/firebird.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/wire/dataset_stream.h"

namespace zb {

// ---- ERP ids this server relies on ----

namespace erp {
// The warehouse a count session without a valid one is assigned to.
inline constexpr std::int64_t kGeneralWarehouse = 19;
// Roles of codes: a customer's code, an article's principal code.
inline constexpr std::int64_t kCustomerCodeRole = 2;
inline constexpr std::int64_t kPrincipalArticleCodeRole = 17;
// The image role of the pictures the handhelds upload.
inline constexpr std::int64_t kHandheldPictureRole = 64;
}  // namespace erp

// ---- Values ----

// The integer a handheld field holds (whatever numeric or text type it was sent as); nullopt
// for null or empty text. Throws for text that is not a number.
std::optional<std::int64_t> integerOf(const Value& v);

// integerOf as a value: null where it gives nullopt.
Value integerOrNull(const Value& v);

// A number as a handheld's floating-point field reads it (null reads as 0). Throws for text
// that is not a number.
double doubleOf(const Value& v);

// A value as text without surrounding blanks (CHAR columns come padded).
std::string trimmedText(const Value& v);

// A number as the log lines show it: no trailing zeros after the point ("2.5", "3").
std::string numberText(const Value& v);

// Rows that a method walks: deleted rows of the stream are skipped.
std::vector<const Row*> liveRows(const DataSet& ds);

// The first column of the statement's first row, run in `tr`; null when there is no row.
Value firstValue(db::Statement& s, db::Transaction& tr);

// ---- Downloads ----

using Params = std::vector<std::pair<std::string, Value>>;
// Writes a download's log lines, given the number of rows it fetched.
using RowsLog = std::function<void(std::size_t rows)>;

// How often a query runs: one a device repeats on every scan is kept prepared on the pooled
// attachment (Attachment::prepareKept), so it may see a changed definition only after the
// pool's renewal time.
enum class QueryUse { Once, Repeated };

// The statement prepared in the call's query transaction (TMetodosZB::trans) with `params`
// set.
db::Statement prepareQuery(TMetodosZB& m, std::string_view sql, const Params& params,
                           QueryUse use = QueryUse::Once);

// One download: connect, fetch every row of the statement into one data set, log, disconnect.
// Errors reach the caller.
DataSetList download(TMetodosZB& m, std::string_view sql, const Params& params,
                     const RowsLog& logRows, std::string_view dataSetName = "fdVarias",
                     QueryUse use = QueryUse::Once);

// As download(), the rows encoded while they are fetched: a download that grows with the
// customer's data never exists as rows.
EncodedDataSetList downloadEncoded(TMetodosZB& m, std::string_view sql, const Params& params,
                                   const RowsLog& logRows);

// Fetches every row of `cursor` straight into the encoder, so a download that grows with
// the customer's data exists only as compressed text, never as rows.
EncodedDataSet encodeCursor(db::Cursor& cursor, std::string name);

// The rows of the statement as one encoded data set list, in the open connection.
EncodedDataSetList encodeQuery(TMetodosZB& m, std::string_view sql, const Params& params);

// As download(), for the methods that answer null when the call fails: `onFailure` writes
// the method's own error line (and drops what it must) and nullopt is returned.
std::optional<DataSetList> downloadOrNull(
    TMetodosZB& m, std::string_view sql, const Params& params, const RowsLog& logRows,
    const std::function<void(const std::exception&)>& onFailure,
    std::string_view dataSetName = "fdVarias", QueryUse use = QueryUse::Once);

// ---- Write conflicts ----

// How often a write that met another writer's change is tried again before its error stands.
inline constexpr int kWriteConflictRetries = 100;

// Runs `attempt` until it ends without a write conflict (a deadlock, lock or update
// conflict), at most kWriteConflictRetries times more; `restart` runs before each new
// attempt (typically: roll the transaction back and begin another). Other errors, and the
// conflict of the last attempt, reach the caller.
template <class Attempt, class Restart>
auto retryOnWriteConflict(Attempt&& attempt, Restart&& restart) -> decltype(attempt()) {
  for (int retry = 0;; ++retry) {
    try {
      return attempt();
    } catch (const db::Error& e) {
      if (!db::isWriteConflict(e) || retry >= kWriteConflictRetries) throw;
      restart();
    }
  }
}

// The usual restart: the work of fdTrans so far is rolled back and a new fdTrans begins.
template <class Attempt>
auto retryOnWriteConflict(TMetodosZB& m, Attempt&& attempt) -> decltype(attempt()) {
  return retryOnWriteConflict(std::forward<Attempt>(attempt), [&m] {
    m.fdTrans.rollback();
    m.fdTrans = m.begin();
  });
}

// ---- Many-row inserts ----

// Inserts rows through EXECUTE BLOCK statements holding up to `rowsPerBlock` rows each, so an
// upload costs one round trip per block instead of one per row. Each statement shape (a full
// block and the last, shorter one) is prepared once.
class BlockInsert {
 public:
  // Called with the number of a row (counted from 0 in the order added) once it is stored.
  using Stored = std::function<void(std::size_t row)>;

  // `columns`: the column of `table` each value of a row is written to; the value takes that
  // column's own type, so a customer's wider code or finer unit is written as sent.
  // `statement`: the statement run for each row inside the block, with $0..$9 standing for
  // the row's values.
  BlockInsert(db::Attachment& att, db::Transaction& tr, std::string_view table,
              const std::vector<std::string_view>& columns, std::string statement,
              Stored stored = {}, std::size_t rowsPerBlock = kRowsPerBlock);

  void add(std::vector<Value> row);
  // Sends the rows still queued.
  void finish();

  static constexpr std::size_t kRowsPerBlock = 64;

 private:
  std::string blockText(std::size_t rows) const;
  void send(std::size_t rows);
  void run(db::Statement& s, std::size_t first, std::size_t rows);

  db::Attachment& att_;
  db::Transaction& tr_;
  std::vector<std::string> types_;
  std::string statement_;
  Stored stored_;
  std::size_t rowsPerBlock_;
  std::size_t sent_ = 0;
  std::vector<Value> pending_;
  std::optional<db::Statement> full_;
  std::optional<db::Statement> single_;
};

}  // namespace zb
