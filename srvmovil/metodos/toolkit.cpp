/*
 * Shared helpers for the method families: converters that read a handheld Value as an integer,
 * double or text; downloads that connect, run one prepared statement and disconnect; and
 * BlockInsert for many-row inserts. Every download goes through prepareQuery, which prepares in
 * the call's query transaction and binds named parameters. download copies the rows into a data
 * set, while downloadEncoded streams them through encodeCursor into the wire encoder. BlockInsert
 * queues each row's values back to back in pending_ and sends a block whenever one is full. After
 * the last add, finish() must be called to send what remains.
 */
#include "srvmovil/metodos/toolkit.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/text.h"

namespace zb {

std::optional<std::int64_t> integerOf(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<Decimal>(&v)) return d->rescaled(0).unscaled;
  if (const auto* x = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::llround(*x));
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string_view t = trim(*s);
    if (t.empty()) return std::nullopt;
    if (auto d = Decimal::parse(t)) return d->rescaled(0).unscaled;
    throw std::invalid_argument("'" + *s + "' is not a valid integer value");
  }
  return std::nullopt;
}

Value integerOrNull(const Value& v) {
  const std::optional<std::int64_t> n = integerOf(v);
  return n ? Value{*n} : Value{};
}

// Null gives 0, and int64 and Decimal are converted. Text is trimmed and then parsed as a Decimal.
// A bool, text that does not parse and any other variant reach the throw.
double doubleOf(const Value& v) {
  if (isNull(v)) return 0;
  if (const auto* x = std::get_if<double>(&v)) return *x;
  if (const auto* d = std::get_if<Decimal>(&v)) return d->toDouble();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v))
    if (auto d = Decimal::parse(trim(*s))) return d->toDouble();
  throw std::invalid_argument("'" + valueToText(v) + "' is not a valid floating point value");
}

std::string trimmedText(const Value& v) {
  return std::string(trim(valueToText(v)));
}

// A double is printed with up to 15 significant digits, so 3.0 gives "3". A Decimal loses its
// trailing zeros after the point and then a bare point: "2.500" becomes "2.5" and "3.000" becomes
// "3". The check for '.' keeps "100" from being cut to "1".
std::string numberText(const Value& v) {
  std::string s;
  if (const auto* x = std::get_if<double>(&v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", *x);
    return buf;
  }
  s = valueToText(v);
  if (std::holds_alternative<Decimal>(v) && s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// The pointers point into ds, so they stay valid only while ds lives and its rows are not moved.
std::vector<const Row*> liveRows(const DataSet& ds) {
  std::vector<const Row*> out;
  out.reserve(ds.rowCount());
  ds.forEachLive([&](const Row& r) { out.push_back(&r); });
  return out;
}

Value firstValue(db::Statement& s, db::Transaction& tr) {
  s.execute(tr);
  return s.returned().empty() ? Value{} : s.returned().front();
}

db::Statement prepareQuery(TMetodosZB& m, std::string_view sql, const Params& params,
                           QueryUse use) {
  db::Statement q = use == QueryUse::Repeated ? m.fdConexion.prepareKept(m.trans(), sql)
                                              : m.fdConexion.prepare(m.trans(), sql);
  for (const auto& [name, value] : params) q.set(name, value);
  return q;
}

DataSetList download(TMetodosZB& m, std::string_view sql, const Params& params,
                     const RowsLog& logRows, std::string_view dataSetName, QueryUse use) {
  // The statement is prepared in m.trans() but queried in m.fdTrans. The row count is logged
  // before the disconnect, and only when a RowsLog was given.
  m.Conectar();
  db::Statement q = prepareQuery(m, sql, params, use);
  DataSetList result;
  result.push_back(q.query(m.fdTrans, std::string(dataSetName)));
  if (logRows) logRows(result.front().rowCount());
  m.Desconectar();
  return result;
}

// The empty data set only carries the cursor's columns as the encoder's shape. Each row fetched
// into the reused values vector goes to the encoder at once. The row count is read before
// finish().
EncodedDataSet encodeCursor(db::Cursor& cursor, std::string name) {
  DataSet shape(name);
  for (const Column& c : cursor.columns()) shape.addColumn(c);
  DataSetStreamEncoder encoder(shape);
  std::vector<Value> values;
  while (cursor.next(values)) encoder.addRow(values);
  const std::uint32_t rows = encoder.rowCount();
  return {std::move(name), encoder.finish(), rows};
}

// Opens no connection, so the caller must already have connected. The list always holds exactly
// one data set, named "fdVarias".
EncodedDataSetList encodeQuery(TMetodosZB& m, std::string_view sql, const Params& params) {
  db::Statement q = prepareQuery(m, sql, params);
  db::Cursor cursor = q.open(m.fdTrans);
  EncodedDataSetList result;
  result.push_back(encodeCursor(cursor, "fdVarias"));
  return result;
}

EncodedDataSetList downloadEncoded(TMetodosZB& m, std::string_view sql, const Params& params,
                                   const RowsLog& logRows) {
  m.Conectar();
  EncodedDataSetList result = encodeQuery(m, sql, params);
  if (logRows) logRows(result.front().rowCount);
  m.Desconectar();
  return result;
}

// Only std::exception is caught. onFailure runs inside the catch, and nullopt is returned after
// it.
std::optional<DataSetList> downloadOrNull(
    TMetodosZB& m, std::string_view sql, const Params& params, const RowsLog& logRows,
    const std::function<void(const std::exception&)>& onFailure, std::string_view dataSetName,
    QueryUse use) {
  try {
    return download(m, sql, params, logRows, dataSetName, use);
  } catch (const std::exception& e) {
    onFailure(e);
    return std::nullopt;
  }
}

// Each column becomes a "TYPE OF COLUMN table.column" type, with both names passed through
// db::checkedIdentifier. pending_ reserves room for one full block.
BlockInsert::BlockInsert(db::Attachment& att, db::Transaction& tr, std::string_view table,
                         const std::vector<std::string_view>& columns, std::string statement,
                         Stored stored, std::size_t rowsPerBlock)
    : att_(att),
      tr_(tr),
      statement_(std::move(statement)),
      stored_(std::move(stored)),
      rowsPerBlock_(rowsPerBlock) {
  const std::string t = db::checkedIdentifier(table);
  for (std::string_view c : columns)
    types_.push_back("TYPE OF COLUMN " + t + "." + db::checkedIdentifier(c));
  pending_.reserve(rowsPerBlock_ * types_.size());
}

// Parameters are named P<row>_<column> in row-major order, matching how pending_ stores values:
// positional parameter i belongs to row i / width, column i % width. With two columns and rows =
// 2, the head reads "EXECUTE BLOCK (P0_0 … = ?, P0_1 … = ?, P1_0 … = ?, P1_1 … = ?) AS BEGIN", and
// the statement follows once per row.
std::string BlockInsert::blockText(std::size_t rows) const {
  std::string sql = "EXECUTE BLOCK (";
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < types_.size(); ++i) {
      if (r || i) sql += ", ";
      // Appended piece by piece: "P" + std::to_string(...) trips GCC 12's -Wrestrict.
      sql += 'P';
      sql += std::to_string(r);
      sql += '_';
      sql += std::to_string(i);
      sql += ' ';
      sql += types_[i];
      sql += " = ?";
    }
  sql += ") AS BEGIN\n";
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < statement_.size(); ++k) {
      const char c = statement_[k];
      // Only a single digit after '$' is taken, so in row 1 "$3" becomes ":P1_3". A '$' without a
      // digit after it is copied as it is.
      if (c == '$' && k + 1 < statement_.size() && statement_[k + 1] >= '0' &&
          statement_[k + 1] <= '9') {
        sql += ":P";
        sql += std::to_string(r);
        sql += '_';
        sql += statement_[++k];
      } else {
        sql += c;
      }
    }
    sql += ";\n";
  }
  return sql + "END";
}

// The width check runs before any value is queued, so a rejected row leaves pending_ untouched. A
// full block is sent from inside add, so an error in an earlier row can surface on a later add.
void BlockInsert::add(std::vector<Value> row) {
  if (row.size() != types_.size()) throw std::logic_error("row width differs from the block's");
  for (Value& v : row) pending_.push_back(std::move(v));
  if (pending_.size() == rowsPerBlock_ * types_.size()) send(rowsPerBlock_);
}

// The remaining rows go as one shorter block. With nothing pending, no statement is prepared.
void BlockInsert::finish() {
  if (!pending_.empty()) send(pending_.size() / types_.size());
}

void BlockInsert::run(db::Statement& s, std::size_t first, std::size_t rows) {
  const std::size_t width = types_.size();
  for (std::size_t i = 0; i < rows * width; ++i) s.set(i, pending_[first * width + i]);
  s.execute(tr_);
}

// With 64 rows per block, the second block's rows reach stored_ as 64 to 127, because sent_ is
// already 64.
void BlockInsert::send(std::size_t rows) {
  // The full block is reused for the whole upload; a shorter last block happens once.
  std::optional<db::Statement> shorter;
  db::Statement* s = nullptr;
  if (rows == rowsPerBlock_) {
    if (!full_) full_.emplace(att_.preparePositional(tr_, blockText(rows)));
    s = &*full_;
  } else {
    shorter.emplace(att_.preparePositional(tr_, blockText(rows)));
    s = &*shorter;
  }
  try {
    // Only db::Error leads to the row-by-row resend. Any other exception leaves pending_ and sent_
    // as they were.
    run(*s, 0, rows);
  } catch (const db::Error&) {
    // A failed block leaves none of its rows (the statement is undone as a whole). Sent
    // again row by row, the rows before the faulty one are stored and the error raised is
    // that row's own.
    if (!single_) single_.emplace(att_.preparePositional(tr_, blockText(1)));
    // If a single row fails here, run throws out of send before sent_ or pending_ change. By then
    // stored_ has been called for every earlier row.
    for (std::size_t r = 0; r < rows; ++r) {
      run(*single_, r, 1);
      if (stored_) stored_(sent_ + r);
    }
    sent_ += rows;
    pending_.clear();
    return;
  }
  if (stored_)
    for (std::size_t r = 0; r < rows; ++r) stored_(sent_ + r);
  sent_ += rows;
  pending_.clear();
}

}  // namespace zb
