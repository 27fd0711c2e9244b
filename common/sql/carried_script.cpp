// Apart from the configuration program's own scripts, so that the server, which only needs
// this rule, does not carry them.

#include <stdexcept>
#include <string>

#include "common/sql/configurator_scripts.h"

namespace zb::sql {

std::string_view carriedScript(std::string_view text, std::string_view fileName) {
  if (text.empty()) throw std::out_of_range("script not carried: " + std::string(fileName));
  return text;
}

}  // namespace zb::sql
