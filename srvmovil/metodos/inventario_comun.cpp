/*
 * Converts handheld field values to integers and to number texts for the log, lists a dataset's
 * live rows, and batches row inserts into EXECUTE BLOCK statements. InsercionPorBloques keeps the
 * queued rows' values flat, row after row, in pendientes_. agregar sends a block as soon as a full
 * one is queued, and terminar must be called to send what is left. enviar gets the block text from
 * texto, binds the values through ejecutar and reports each stored row to the guardada callback by
 * its overall index.
 */
#include "srvmovil/metodos/inventario_comun.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/text.h"

namespace zb::inventario {

std::optional<std::int64_t> entero(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  // A Decimal is brought to scale 0, and its unscaled digits are the integer.
  if (const auto* d = std::get_if<Decimal>(&v)) return d->rescaled(0).unscaled;
  // llround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  if (const auto* x = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::llround(*x));
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string_view t = trim(*s);
    if (t.empty()) return std::nullopt;
    // Text is parsed as a Decimal, so a text with a fraction is accepted and reduced to scale 0
    // the same way as a Decimal field.
    if (auto d = Decimal::parse(t)) return d->rescaled(0).unscaled;
    throw std::invalid_argument("'" + *s + "' is not a valid integer value");
  }
  // Any other alternative, such as null, gives nullopt.
  return std::nullopt;
}

std::string textoNumero(const Value& v) {
  std::string s;
  if (const auto* x = std::get_if<double>(&v)) {
    char buf[64];
    // With %.15g, trailing zeros are dropped and at most 15 significant digits are kept, so 2.50
    // prints "2.5" and 3.0 prints "3".
    std::snprintf(buf, sizeof buf, "%.15g", *x);
    return buf;
  }
  s = valueToText(v);
  // Zeros are trimmed only when a point is present, so "300" stays as it is, while "2.500" becomes
  // "2.5" and "3.000" becomes "3".
  if (std::holds_alternative<Decimal>(v) && s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::vector<const Row*> filasVivas(const DataSet& ds) {
  std::vector<const Row*> out;
  out.reserve(ds.rowCount());
  // The pointers refer to rows held by ds, so the vector must not be used after ds is gone or
  // changed.
  ds.forEachLive([&](const Row& r) { out.push_back(&r); });
  return out;
}

InsercionPorBloques::InsercionPorBloques(db::Attachment& att, db::Transaction& tr,
                                         std::string_view tabla,
                                         const std::vector<std::string_view>& columnas,
                                         std::string sentencia, Guardada guardada,
                                         std::size_t filasPorBloque)
    : att_(att),
      tr_(tr),
      sentencia_(std::move(sentencia)),
      guardada_(std::move(guardada)),
      filasPorBloque_(filasPorBloque) {
  // Each value's parameter is declared as TYPE OF COLUMN table.column, so it takes that column's
  // declared type.
  const std::string t = db::checkedIdentifier(tabla);
  for (std::string_view c : columnas)
    tipos_.push_back("TYPE OF COLUMN " + t + "." + db::checkedIdentifier(c));
  // A full block needs filasPorBloque_ times the row width in values.
  pendientes_.reserve(filasPorBloque_ * tipos_.size());
}

// Example: with 2 rows, 2 columns and the sentence "INSERT INTO T VALUES ($0, $1)", the parameters
// are P0_0, P0_1, P1_0 and P1_1 in that order, followed by two INSERTs, the first using :P0_0 and
// :P0_1 and the second :P1_0 and :P1_1.
std::string InsercionPorBloques::texto(std::size_t filas) const {
  std::string sql = "EXECUTE BLOCK (";
  for (std::size_t r = 0; r < filas; ++r)
    for (std::size_t i = 0; i < tipos_.size(); ++i) {
      if (r || i) sql += ", ";
      // Appended piece by piece: "P" + std::to_string(...) trips GCC 12's -Wrestrict.
      sql += 'P';
      sql += std::to_string(r);
      sql += '_';
      sql += std::to_string(i);
      sql += ' ';
      sql += tipos_[i];
      sql += " = ?";
    }
  sql += ") AS BEGIN\n";
  for (std::size_t r = 0; r < filas; ++r) {
    for (std::size_t k = 0; k < sentencia_.size(); ++k) {
      const char c = sentencia_[k];
      // Only the single digit after '$' is read, so the placeholders cover columns 0 to 9, and a
      // '$' with no digit after it is copied as it is.
      if (c == '$' && k + 1 < sentencia_.size() && sentencia_[k + 1] >= '0' &&
          sentencia_[k + 1] <= '9') {
        sql += ":P";
        sql += std::to_string(r);
        sql += '_';
        // The pre-increment consumes the digit, so it is not copied again on the next pass.
        sql += sentencia_[++k];
      } else {
        sql += c;
      }
    }
    sql += ";\n";
  }
  return sql + "END";
}

void InsercionPorBloques::agregar(std::vector<Value> fila) {
  // A row of any other width would break the flat layout, which ejecutar indexes as row times
  // width plus column.
  if (fila.size() != tipos_.size()) throw std::logic_error("row width differs from the block's");
  for (Value& v : fila) pendientes_.push_back(std::move(v));
  // Equality fires exactly when a full block is queued: with width 3 and 64 rows per block, that
  // happens at the 192nd value.
  if (pendientes_.size() == filasPorBloque_ * tipos_.size()) enviar(filasPorBloque_);
}

void InsercionPorBloques::terminar() {
  // The rows left are the values divided by the width: for example, 10 values of width 5 make a
  // 2-row block.
  if (!pendientes_.empty()) enviar(pendientes_.size() / tipos_.size());
}

void InsercionPorBloques::ejecutar(db::Statement& s, std::size_t primera, std::size_t filas) {
  const std::size_t ancho = tipos_.size();
  // The values bind in the same row-major order in which texto declares its parameters.
  for (std::size_t i = 0; i < filas * ancho; ++i) s.set(i, pendientes_[primera * ancho + i]);
  s.execute(tr_);
}

void InsercionPorBloques::enviar(std::size_t filas) {
  // The full block is reused for the whole upload; a shorter last block happens once.
  std::optional<db::Statement> corto;
  db::Statement* s = nullptr;
  // A short block's statement is prepared into the local optional and is freed when enviar
  // returns.
  if (filas == filasPorBloque_) {
    if (!completo_) completo_.emplace(att_.preparePositional(tr_, texto(filas)));
    s = &*completo_;
  } else {
    corto.emplace(att_.preparePositional(tr_, texto(filas)));
    s = &*corto;
  }
  try {
    ejecutar(*s, 0, filas);
  } catch (const db::Error&) {
    // A failed block leaves none of its rows (the statement is undone as a whole). Sent
    // again row by row, the rows before the faulty one are stored and the error raised is
    // that row's own.
    if (!una_) una_.emplace(att_.preparePositional(tr_, texto(1)));
    // A row that fails makes ejecutar throw out of this loop, after the rows before it have been
    // stored and reported.
    for (std::size_t r = 0; r < filas; ++r) {
      ejecutar(*una_, r, 1);
      // The index counts across blocks: after two blocks of 64 rows, row 5 of the third block is
      // reported as 133.
      if (guardada_) guardada_(enviadas_ + r);
    }
    enviadas_ += filas;
    // Clearing leaves pendientes_ with only unsent rows, so the next block starts again at index
    // 0.
    pendientes_.clear();
    return;
  }
  if (guardada_)
    for (std::size_t r = 0; r < filas; ++r) guardada_(enviadas_ + r);
  enviadas_ += filas;
  pendientes_.clear();
}

}  // namespace zb::inventario
