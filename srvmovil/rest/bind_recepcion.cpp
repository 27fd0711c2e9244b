#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Goods receiving (with its schema validator).
std::span<const Binding> recepcionBindings() {
  return {};
}

}  // namespace zb::rest
