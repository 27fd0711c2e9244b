/*
 * Builds the lines data set a handheld sends with a point-of-sale ticket, and compares two data
 * sets for the tests. ticketLines declares seven columns in a fixed order and appends one row
 * marked Inserted for each TicketLine, whose fields fill those columns in declaration order.
 * expectSameDataSet checks the name, each column's name and type, and each row's state and values;
 * column sizes are not compared.
 */
#pragma once
// The lines of a point-of-sale ticket as the handheld sends them (rows inserted), and the
// check that a returned data set is the one sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/dataset.h"
#include "tests/support/columns.h"

namespace zb::test::punto_venta {

struct TicketLine {
  std::string code;
  std::int64_t article;
  double units, price, priceWithTax, total;
  std::string note;
};

inline DataSet ticketLines(const std::vector<TicketLine>& lines) {
  // The name fdMemDetalle travels with the data set, and expectSameDataSet compares it.
  DataSet ds("fdMemDetalle");
  ds.addColumn(column("CLAVE_ARTICULO", FieldType::AnsiString, 20));
  ds.addColumn(column("ARTICULO_ID", FieldType::Int32));
  ds.addColumn(column("UNIDAD", FieldType::Double));
  ds.addColumn(column("PRECIO_UNITARIO", FieldType::Double));
  ds.addColumn(column("PRECIO_UNITARIO_IMPTO", FieldType::Double));
  ds.addColumn(column("PRECIO_TOTAL_NETO", FieldType::Double));
  ds.addColumn(column("NOTA_ARTICULO", FieldType::AnsiString, 200));
  for (const TicketLine& l : lines) {
    Row& r = ds.appendRow(RowState::Inserted);
    // The initializer's order must match the addColumn calls above: code, article, units, price,
    // price with tax, total, note.
    r.values = {l.code, l.article, l.units, l.price, l.priceWithTax, l.total, l.note};
  }
  return ds;
}

inline void expectSameDataSet(const DataSet& actual, const DataSet& expected) {
  EXPECT_EQ(actual.name(), expected.name());
  // ASSERT rather than EXPECT on the counts, so the loops below never index past the shorter list.
  ASSERT_EQ(actual.columns().size(), expected.columns().size());
  for (std::size_t i = 0; i < expected.columns().size(); ++i) {
    EXPECT_EQ(actual.columns()[i].name, expected.columns()[i].name);
    EXPECT_EQ(actual.columns()[i].type, expected.columns()[i].type);
  }
  ASSERT_EQ(actual.rowCount(), expected.rowCount());
  for (std::size_t r = 0; r < expected.rowCount(); ++r) {
    EXPECT_EQ(actual.rows()[r].state, expected.rows()[r].state);
    EXPECT_EQ(actual.rows()[r].values, expected.rows()[r].values);
  }
}

}  // namespace zb::test::punto_venta
