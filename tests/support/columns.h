/*
 * Test helpers that build a data-set column with its type and optional size, precision and scale,
 * and that list a data set's column names in column order.
 */
#pragma once
// Columns of data sets built in tests.

#include <cstdint>
#include <string>
#include <vector>

#include "common/dataset.h"

namespace zb::test {

// Size, precision and scale default to zero.
inline Column column(std::string name, FieldType type, std::int32_t size = 0,
                     std::int32_t precision = 0, std::int32_t scale = 0) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.size = size;
  c.precision = precision;
  c.scale = scale;
  return c;
}

inline std::vector<std::string> columnNames(const DataSet& ds) {
  std::vector<std::string> names;
  for (const Column& c : ds.columns()) names.push_back(c.name);
  return names;
}

}  // namespace zb::test
