/*
 * Resolves a script's file name to its text by passing the embedded copy through carriedScript.
 */
#include "srvmovil/sql/scripts.h"

#include "common/sql/configurator_scripts.h"

namespace zb::sql {

std::string_view embeddedScript(std::string_view fileName);

std::string_view script(std::string_view fileName) {
  return carriedScript(embeddedScript(fileName), fileName);
}

}  // namespace zb::sql
