/*
 * Fetches a script from the program's embedded table; carriedScript throws when that table holds
 * nothing for the name.
 */
#include "common/sql/configurator_scripts.h"

namespace zb::sql {

std::string_view configuratorEmbeddedScript(std::string_view fileName);

std::string_view configuratorScript(std::string_view fileName) {
  return carriedScript(configuratorEmbeddedScript(fileName), fileName);
}

}  // namespace zb::sql
