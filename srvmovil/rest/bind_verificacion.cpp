#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Document verification (with its schema validator).
std::span<const Binding> verificacionBindings() {
  return {};
}

}  // namespace zb::rest
