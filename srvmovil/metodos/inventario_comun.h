#pragma once
// Helpers shared by the inventory methods: reading handheld fields, number texts for the log
// lines, and many-row inserts through EXECUTE BLOCK.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dataset.h"
#include "common/db/firebird.h"

namespace zb::inventario {

// The integer a handheld field holds (whatever numeric or text type it was sent as); nullopt
// for null or empty text. Throws for text that is not a number.
std::optional<std::int64_t> entero(const Value& v);

// A number as the log lines show it: no trailing zeros after the point ("2.5", "3").
std::string textoNumero(const Value& v);

// Rows that a method walks: deleted rows of the stream are skipped.
std::vector<const Row*> filasVivas(const DataSet& ds);

// Inserts rows through EXECUTE BLOCK statements holding up to `filasPorBloque` rows each,
// so an upload costs one round trip per block instead of one per row. Each statement shape
// (a full block and the last, shorter one) is prepared once.
class InsercionPorBloques {
 public:
  // Called with the number of a row (counted from 0 in the order added) once it is stored.
  using Guardada = std::function<void(std::size_t fila)>;

  // `columnas`: the column of `tabla` each value of a row is written to; the value takes
  // that column's own type, so a customer's wider code or finer unit is written as sent.
  // `sentencia`: the statement run for each row inside the block, with $0..$9 standing for
  // the row's values.
  InsercionPorBloques(db::Attachment& att, db::Transaction& tr, std::string_view tabla,
                      const std::vector<std::string_view>& columnas, std::string sentencia,
                      Guardada guardada = {}, std::size_t filasPorBloque = kFilasPorBloque);

  void agregar(std::vector<Value> fila);
  // Sends the rows still queued.
  void terminar();

  static constexpr std::size_t kFilasPorBloque = 64;

 private:
  std::string texto(std::size_t filas) const;
  void enviar(std::size_t filas);
  void ejecutar(db::Statement& s, std::size_t primera, std::size_t filas);

  db::Attachment& att_;
  db::Transaction& tr_;
  std::vector<std::string> tipos_;
  std::string sentencia_;
  Guardada guardada_;
  std::size_t filasPorBloque_;
  std::size_t enviadas_ = 0;
  std::vector<Value> pendientes_;
  std::optional<db::Statement> completo_;
  std::optional<db::Statement> una_;
};

}  // namespace zb::inventario
