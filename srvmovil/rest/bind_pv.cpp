#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Point-of-sale tickets.
std::span<const Binding> pvBindings() {
  return {};
}

}  // namespace zb::rest
