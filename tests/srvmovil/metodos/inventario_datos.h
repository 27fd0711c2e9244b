/*
 * Builds the in-memory data sets that upload tests post to the server methods, with every row
 * marked as inserted. Each builder adds its columns first and then appends rows whose values are
 * positional, so a row's value list must follow the column order exactly. The scan and serial
 * builders fill every field except count, warehouse, article, code and quantity with fixed values.
 * Tests can then match stored rows against a constant device, user, date and time.
 */
#pragma once
// The records the data collector uploads, built as the handheld sends them (rows inserted).

#include <cstdint>
#include <string>
#include <vector>

#include "common/dataset.h"
#include "tests/support/columns.h"

namespace zb::test::inventario {

// Count id that tests put on scans and serial numbers meant for a direct physical inventory
// instead of a count session. Uploads carrying it are expected to answer 101 and write
// DOCTOS_INVFIS documents.
inline constexpr std::int64_t kDirecto = 999999999;

using test::column;

// Precondition: text must be a number Decimal::parse accepts, because the parsed value is used
// directly. Callers pass literals such as "1.5" or "0.000001".
inline Decimal decimal(const std::string& text) {
  return *Decimal::parse(text);
}

// ALMACEN_ID, USUARIO, INVENTARIAR_POR per row.
inline DataSet nuevoConteo(const std::vector<std::vector<Value>>& rows) {
  // Each input row needs at least three values, taken in order as warehouse, user and scope. The
  // fourth column is always sent as -1, the key value the schema's triggers replace with a
  // generated number.
  DataSet ds("fdMemConteo");
  ds.addColumn(column("ALMACEN_ID", FieldType::Int32));
  ds.addColumn(column("USUARIO", FieldType::AnsiString, 31));
  ds.addColumn(column("INVENTARIAR_POR", FieldType::AnsiString, 1));
  ds.addColumn(column("ZEBRIK_RAPCNT_ID", FieldType::Int32));
  for (const auto& r : rows) {
    Row& row = ds.appendRow(RowState::Inserted);
    row.values = {r[0], r[1], r[2], std::int64_t{-1}};
  }
  return ds;
}

// Empty scan set. agregaEscaneo fills rows in exactly this column order, and escaneos(0, 0)
// returns this same empty set for tests to add hand-picked rows to.
inline DataSet scanColumns() {
  DataSet ds("fdMemConteo");
  ds.addColumn(column("ZEBRIK_RAPCNT_ID", FieldType::Int32));
  ds.addColumn(column("ALMACEN_ID", FieldType::Int32));
  ds.addColumn(column("RAPCNT_EXT_ID", FieldType::Int32));
  ds.addColumn(column("DISPOSITIVO", FieldType::AnsiString, 20));
  ds.addColumn(column("CLAVE_ARTICULO", FieldType::AnsiString, 20));
  ds.addColumn(column("ARTICULO_ID", FieldType::Int32));
  ds.addColumn(column("UNIDAD", FieldType::FmtBCD, 0, 18, 5));
  ds.addColumn(column("USUARIO", FieldType::AnsiString, 31));
  ds.addColumn(column("FECHA", FieldType::Date));
  ds.addColumn(column("HORA", FieldType::Time));
  ds.addColumn(column("CONTEO", FieldType::AnsiString, 1));
  return ds;
}

// Appends one scan to a set made by scanColumns. numero goes to RAPCNT_EXT_ID, the device's own
// row number. Device "AA:BB", user "ANA", date 2024-07-01, time 13:45:00 and CONTEO "1" are fixed,
// so stored rows can be compared against them.
inline void agregaEscaneo(DataSet& ds, std::int64_t conteo, std::int64_t almacen,
                          std::int64_t articulo, const std::string& clave,
                          const std::string& unidades, std::int64_t numero = 1) {
  Row& row = ds.appendRow(RowState::Inserted);
  row.values = {conteo,
                almacen,
                numero,
                std::string("AA:BB"),
                clave,
                articulo,
                decimal(unidades),
                std::string("ANA"),
                Date::fromYmd(2024, 7, 1),
                Time::fromHms(13, 45, 0),
                std::string("1")};
}

// n scans of count `conteo`: article 1001 + i, code "P" + article, device number 1000 + i.
inline DataSet escaneos(std::size_t n, std::int64_t conteo) {
  // For i = 2 this gives article 1003, code "P1003", device number 1002, warehouse 0 and 1.5
  // units. reserve sizes the set once for large uploads such as 2000 rows.
  DataSet ds = scanColumns();
  ds.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = 1001 + static_cast<std::int64_t>(i);
    agregaEscaneo(ds, conteo, 0, a, "P" + std::to_string(a), "1.5",
                  1000 + static_cast<std::int64_t>(i));
  }
  return ds;
}

struct Discreto {
  std::int64_t conteo;
  std::int64_t articulo;
  std::string clave;
  std::string tipo;
  std::string cantidad;
  std::int64_t almacen = 0;
};

// The column order differs from Discreto's field order: the warehouse goes second. Every row gets
// date 2024-07-01 and RAPCNT_EXT_ID 7, which the serial-number tests look for in the stored rows.
inline DataSet discretos(const std::vector<Discreto>& rows) {
  DataSet ds("fdMemDiscreto");
  ds.addColumn(column("ZEBRIK_RAPCNT_ID", FieldType::Int32));
  ds.addColumn(column("ALMACEN_ID", FieldType::Int32));
  ds.addColumn(column("ARTICULO_ID", FieldType::Int32));
  ds.addColumn(column("CLAVE", FieldType::AnsiString, 20));
  ds.addColumn(column("TIPO", FieldType::AnsiString, 1));
  ds.addColumn(column("FECHA", FieldType::Date));
  ds.addColumn(column("CANTIDAD", FieldType::FmtBCD, 0, 18, 5));
  ds.addColumn(column("RAPCNT_EXT_ID", FieldType::Int32));
  for (const Discreto& d : rows) {
    Row& row = ds.appendRow(RowState::Inserted);
    row.values = {d.conteo,
                  d.almacen,
                  d.articulo,
                  d.clave,
                  d.tipo,
                  Date::fromYmd(2024, 7, 1),
                  decimal(d.cantidad),
                  std::int64_t{7}};
  }
  return ds;
}

struct Localizacion {
  std::int64_t articulo;
  std::int64_t almacen;
  std::string localizacion;
};

inline DataSet localizaciones(const std::vector<Localizacion>& rows) {
  DataSet ds("fdMemLocalizaciones");
  ds.addColumn(column("ARTICULO_ID", FieldType::Int32));
  ds.addColumn(column("ALMACEN_ID", FieldType::Int32));
  ds.addColumn(column("LOCALIZACION", FieldType::AnsiString, 15));
  for (const Localizacion& l : rows) {
    Row& row = ds.appendRow(RowState::Inserted);
    row.values = {l.articulo, l.almacen, l.localizacion};
  }
  return ds;
}

struct Nivel {
  std::int64_t articulo;
  std::int64_t almacen;
  std::string localizacion;
  std::string maximo, reorden, minimo;  // "" sends an empty field
};

// Uses the same data set name "fdMemLocalizaciones" as localizaciones, with three level columns
// added.
inline DataSet niveles(const std::vector<Nivel>& rows) {
  DataSet ds("fdMemLocalizaciones");
  ds.addColumn(column("ARTICULO_ID", FieldType::Int32));
  ds.addColumn(column("ALMACEN_ID", FieldType::Int32));
  ds.addColumn(column("LOCALIZACION", FieldType::AnsiString, 15));
  ds.addColumn(column("INVENTARIO_MAXIMO", FieldType::Double));
  ds.addColumn(column("PUNTO_REORDEN", FieldType::Double));
  ds.addColumn(column("INVENTARIO_MINIMO", FieldType::Double));
  // An empty string becomes a null Value. Anything else goes through std::stod, which throws on
  // text that is not a number.
  auto number = [](const std::string& s) -> Value {
    return s.empty() ? Value{} : Value{std::stod(s)};
  };
  for (const Nivel& n : rows) {
    Row& row = ds.appendRow(RowState::Inserted);
    row.values = {n.articulo,       n.almacen,         n.localizacion,
                  number(n.maximo), number(n.reorden), number(n.minimo)};
  }
  return ds;
}

}  // namespace zb::test::inventario
