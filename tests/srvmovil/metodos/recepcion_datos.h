/*
 * Builds the in-memory data sets that the tests upload to the receiving methods, either as direct
 * method arguments or encoded over HTTP. Each builder creates a named DataSet, adds its columns in
 * a fixed order through columna, then appends one Inserted row per input item. The row's values
 * list must follow that column order, because values are matched to columns by position. Units and
 * costs arrive as text and are parsed with std::stod, so non-numeric text throws
 * std::invalid_argument before any data set is returned.
 */
#pragma once
// The records the receiving handheld uploads, built as it sends them (rows inserted).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/dataset.h"

namespace zb::test::recepcion {

// Size matters only for text columns; numeric and date columns keep the default 0.
inline Column columna(std::string name, FieldType type, std::int32_t size = 0) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.size = size;
  return c;
}

// Verified units of one receipt: article and units (as text) per row.
inline DataSet verificados(std::int64_t recepcion,
                           const std::vector<std::pair<std::int64_t, std::string>>& units) {
  // Every row repeats the receipt id, so one upload can mix receipts only if a caller appends rows
  // by hand. An empty units list yields the three columns and no rows.
  DataSet ds("fdMemRecepcion");
  ds.addColumn(columna("RECEPCION_ID", FieldType::Int32));
  ds.addColumn(columna("ARTICULO_ID", FieldType::Int32));
  ds.addColumn(columna("UNIDAD_VERIFICADA", FieldType::Double));
  // Rows are reserved up front because the row count is exactly the number of input pairs.
  ds.reserve(units.size());
  // For example, verificados(100, {{1001, "2"}}) gives the single row {100, 1001, 2.0}.
  for (const auto& [articulo, unidades] : units)
    ds.appendRow(RowState::Inserted).values = {recepcion, articulo, std::stod(unidades)};
  return ds;
}

// The one row of a document generation.
inline DataSet generacion(std::int64_t recepcion, std::int64_t proveedor, std::int64_t condicion,
                          std::int64_t almacen, std::int64_t destino, Date fecha,
                          const std::string& descripcion = "Recepción desde la colectora",
                          double descuento = 0) {
  // Holds exactly one row of eight values. The date is combined with a fixed time of 17:05:00, so
  // callers choose only the day.
  DataSet ds("fdmParamRM");
  ds.addColumn(columna("RecepcionID", FieldType::Int32));
  ds.addColumn(columna("ProveedorID", FieldType::Int32));
  ds.addColumn(columna("ConPagoID", FieldType::Int32));
  ds.addColumn(columna("AlmacenIdOrg", FieldType::Int32));
  ds.addColumn(columna("AlmacenIdDestino", FieldType::Int32));
  ds.addColumn(columna("Fecha", FieldType::DateTime));
  ds.addColumn(columna("Descripcion", FieldType::AnsiString, 200));
  ds.addColumn(columna("Dscto", FieldType::Double));
  // The order of the eight values mirrors the addColumn calls above; swapping a pair there without
  // swapping it here would silently store, for example, the warehouse under the supplier.
  ds.appendRow(RowState::Inserted).values = {recepcion,   proveedor,
                                             condicion,   almacen,
                                             destino,     Timestamp{fecha, Time::fromHms(17, 5, 0)},
                                             descripcion, descuento};
  return ds;
}

// One captured line: the article id plus units and cost as text, both parsed with std::stod by
// capturaManual.
struct Renglon {
  std::int64_t articulo;
  std::string unidades;
  std::string costo;
};

// A receipt captured on the handheld: supplier 4001, condition 2, warehouse 19, station 3.
inline DataSet capturaManual(const std::string& factura, const std::string& orden,
                             const std::string& dispositivo,
                             const std::vector<Renglon>& renglones) {
  // Text columns get size 100 and all others size 0, chosen by type in the loop below rather than
  // per column.
  DataSet ds("fdRecepcionManual");
  for (auto [name, type] :
       std::vector<std::pair<const char*, FieldType>>{{"USUARIO", FieldType::AnsiString},
                                                      {"TERMINAL_ID", FieldType::Int32},
                                                      {"FACTURA", FieldType::AnsiString},
                                                      {"ORDEN_COMPRA", FieldType::AnsiString},
                                                      {"PROVEEDOR", FieldType::AnsiString},
                                                      {"PROVEEDOR_ID", FieldType::Int32},
                                                      {"ConPagoID", FieldType::Int32},
                                                      {"AlmacenIdOrg", FieldType::Int32},
                                                      {"AlmacenIdDestino", FieldType::Int32},
                                                      {"Descripcion", FieldType::AnsiString},
                                                      {"Dscto", FieldType::Double},
                                                      {"IDDISPOSITIVO", FieldType::AnsiString},
                                                      {"ARTICULO_ID", FieldType::Int32},
                                                      {"UNIDADES", FieldType::Double},
                                                      {"COSTO_UNITARIO", FieldType::Double},
                                                      {"PCTJE_DSCTO", FieldType::Double}})
    ds.addColumn(columna(name, type, type == FieldType::AnsiString ? 100 : 0));
  // Header and lines travel flat: each line repeats the same user, terminal, supplier, warehouse
  // and device fields next to its own article, units and cost, with destination 0 and no discount.
  // An empty renglones list gives columns and no rows.
  for (const Renglon& r : renglones)
    ds.appendRow(RowState::Inserted).values = {std::string("ANA"),
                                               std::int64_t{3},
                                               factura,
                                               orden,
                                               std::string("Distribuidora del Bajío SA"),
                                               std::int64_t{4001},
                                               std::int64_t{2},
                                               std::int64_t{19},
                                               std::int64_t{0},
                                               std::string("Captura en colectora"),
                                               0.0,
                                               dispositivo,
                                               r.articulo,
                                               std::stod(r.unidades),
                                               std::stod(r.costo),
                                               0.0};
  return ds;
}

// Incidents of one receipt, one per type, on file A-2.
inline DataSet incidencias(std::int64_t recepcion, const std::vector<std::int64_t>& tipos) {
  // Only the receipt and the incident type vary per row. Folio, device, article key, reference,
  // user and creation timestamp are fixed, so a list with a repeated type produces identical rows.
  DataSet ds("fdIncidencia");
  ds.addColumn(columna("RECEPCION_ID", FieldType::Int32));
  ds.addColumn(columna("IDDISPOSITIVO", FieldType::AnsiString, 100));
  ds.addColumn(columna("TIPO_INCIDENCIA", FieldType::Int32));
  ds.addColumn(columna("FOLIO", FieldType::AnsiString, 20));
  ds.addColumn(columna("CLAVE_ARTICULO", FieldType::AnsiString, 20));
  ds.addColumn(columna("REFERENCIA", FieldType::AnsiString, 200));
  ds.addColumn(columna("FECHA_HORA_CREACION", FieldType::DateTime));
  ds.addColumn(columna("USUARIO", FieldType::AnsiString, 35));
  for (std::int64_t t : tipos)
    ds.appendRow(RowState::Inserted).values = {
        recepcion,
        std::string("HH-1"),
        t,
        std::string("A-2"),
        std::string("P1003"),
        std::string("Caja dañada"),
        Timestamp{Date::fromYmd(2024, 7, 1), Time::fromHms(9, 30, 0)},
        std::string("ANA")};
  // The number of rows equals the number of types passed.
  return ds;
}

}  // namespace zb::test::recepcion
