/*
 * Publishes the catalogue family's bindings: each entry ties a method name to the TMetodosZB
 * member that runs it, with wire types deduced from that member's signature.
 */
#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Article catalogue, codes, pictures and label requests.
std::span<const Binding> catalogoBindings() {
  // Static storage: allBindings keeps pointers into this array for the program's life.
  static constexpr Binding list[] = {
      bind<&TMetodosZB::ListaArticulosJSON>("ListaArticulosJSON"),
      bind<&TMetodosZB::ListaClaves>("ListaClaves"),
      bind<&TMetodosZB::RolesClaveArticulo>("RolesClaveArticulo"),
      bind<&TMetodosZB::LocalizaClaveNombreArticulo>("LocalizaClaveNombreArticulo"),
      bind<&TMetodosZB::addClaveArticulo>("addClaveArticulo"),
      bind<&TMetodosZB::uploadIMGArt>("uploadIMGArt"),
      bind<&TMetodosZB::SetClaveArticulo>("SetClaveArticulo"),
      bind<&TMetodosZB::SolicitaEtiqueta>("SolicitaEtiqueta"),
  };
  return list;
}

}  // namespace zb::rest
