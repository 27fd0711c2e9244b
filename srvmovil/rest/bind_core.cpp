#include "srvmovil/rest/binding.h"

namespace zb::rest {

// The unit of work and the version the data collector expects.
std::span<const Binding> coreBindings() {
  static constexpr Binding list[] = {
      bind<&TMetodosZB::ConexionBD>("ConexionBD"),
      bindQuick<&TMetodosZB::VersionColectora>("VersionColectora"),
  };
  return list;
}

}  // namespace zb::rest
