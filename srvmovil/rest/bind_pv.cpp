#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Point-of-sale tickets.
std::span<const Binding> pvBindings() {
  static constexpr Binding list[] = {
      bind<&TMetodosZB::IniciarPV>("IniciarPV"),
      bind<&TMetodosZB::AsignarClientePV>("AsignarClientePV"),
      bind<&TMetodosZB::AsignarCaja>("AsignarCaja"),
      bind<&TMetodosZB::AsignarCajero>("AsignarCajero"),
      bind<&TMetodosZB::AsignarReferencia>("AsignarReferencia"),
      bind<&TMetodosZB::AsignarCambio>("AsignarCambio"),
      bind<&TMetodosZB::AsignarMontoRecibido>("AsignarMontoRecibido"),
      bind<&TMetodosZB::AsignarTipoDocto>("AsignarTipoDocto"),
      bind<&TMetodosZB::AsignarFormaCobro>("AsignarFormaCobro"),
      bind<&TMetodosZB::GenerarPV>("GenerarPV"),
  };
  return list;
}

}  // namespace zb::rest
