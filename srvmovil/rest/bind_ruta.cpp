#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Sales route: catalogues and customer registration.
std::span<const Binding> rutaBindings() {
  return {};
}

}  // namespace zb::rest
