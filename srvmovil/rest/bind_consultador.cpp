#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Price checker (with its schema validator).
std::span<const Binding> consultadorBindings() {
  return {};
}

}  // namespace zb::rest
