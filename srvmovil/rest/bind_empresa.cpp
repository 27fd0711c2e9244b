/*
 * Publishes the company family's bindings; the static array keeps the returned span and
 * allBindings' pointers valid.
 */
#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Company data and media.
std::span<const Binding> empresaBindings() {
  static constexpr Binding list[] = {
      bind<&TMetodosZB::ImagenEmpresaPV>("ImagenEmpresaPV"),
      bind<&TMetodosZB::DatosEmpresa>("DatosEmpresa"),
      bind<&TMetodosZB::VideoStream>("VideoStream"),
  };
  return list;
}

}  // namespace zb::rest
