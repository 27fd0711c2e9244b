/*
 * Publishes the inventory family's bindings for allBindings to gather. Each bind call deduces the
 * parameter and result wire types from the member's signature, for the registry test to compare
 * with the method's registry entry.
 */
#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Inventory counting: schema, count sessions, uploads, locations and stock.
std::span<const Binding> inventarioBindings() {
  // A name not listed here makes findBinding return nullptr, and the call is answered as not
  // available in this version of the server.
  static constexpr Binding list[] = {
      bind<&TMetodosZB::IN_ValidarMetadatos>("IN_ValidarMetadatos"),
      bind<&TMetodosZB::GetConteos>("GetConteos"),
      bind<&TMetodosZB::GetDetalleConteos>("GetDetalleConteos"),
      bind<&TMetodosZB::BorrarConteoPrevio>("BorrarConteoPrevio"),
      bind<&TMetodosZB::ConfigAppInventarios>("ConfigAppInventarios"),
      bind<&TMetodosZB::CrearConteoNuevo>("CrearConteoNuevo"),
      bind<&TMetodosZB::InsertaConteo>("InsertaConteo"),
      bind<&TMetodosZB::InsertaDiscretos>("InsertaDiscretos"),
      bind<&TMetodosZB::DisponibleArt>("DisponibleArt"),
      bind<&TMetodosZB::InsertaLocalizaciones>("InsertaLocalizaciones"),
      bind<&TMetodosZB::ExistenciasPorAlmacen>("ExistenciasPorAlmacen"),
      bind<&TMetodosZB::NivelesInventario>("NivelesInventario"),
      bind<&TMetodosZB::GetNivelesInventario>("GetNivelesInventario"),
      bind<&TMetodosZB::getInfoExistencia>("getInfoExistencia"),
  };
  return list;
}

}  // namespace zb::rest
