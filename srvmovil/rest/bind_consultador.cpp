/*
 * Publishes the price-checker family's bindings, none marked quick, so each of its calls is handed
 * to a worker rather than answered on the connection's thread.
 */
#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Price checker (with its schema validator).
std::span<const Binding> consultadorBindings() {
  // Order here is free; allBindings sorts every family's entries by name.
  static constexpr Binding list[] = {
      bind<&TMetodosZB::ConsultadorPreciosMETADATOS>("ConsultadorPreciosMETADATOS"),
      bind<&TMetodosZB::ConsultadorPreciosCONFIG>("ConsultadorPreciosCONFIG"),
      bind<&TMetodosZB::ConsultadorPrecios>("ConsultadorPrecios"),
      bind<&TMetodosZB::ConsultadorPreciosEXT>("ConsultadorPreciosEXT"),
      bind<&TMetodosZB::ConsultadorPreciosPRE>("ConsultadorPreciosPRE"),
      bind<&TMetodosZB::ConsultadorPreciosPROMOS>("ConsultadorPreciosPROMOS"),
      bind<&TMetodosZB::ConsultadorPreciosCOLORES>("ConsultadorPreciosCOLORES"),
  };
  return list;
}

}  // namespace zb::rest
