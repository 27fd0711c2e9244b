#include "srvmovil/sql/scripts.h"

#include <stdexcept>
#include <string>

namespace zb::sql {

std::string_view embeddedScript(std::string_view fileName);

std::string_view script(std::string_view fileName) {
  const std::string_view text = embeddedScript(fileName);
  if (text.empty()) throw std::out_of_range("script not carried: " + std::string(fileName));
  return text;
}

}  // namespace zb::sql
