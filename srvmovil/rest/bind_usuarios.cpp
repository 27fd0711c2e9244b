/*
 * Publishes the user and permission bindings; each name must match the registry's exactly, as
 * findBinding compares names case-sensitively.
 */
#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Server users and permissions.
std::span<const Binding> usuariosBindings() {
  static constexpr Binding list[] = {
      bind<&TMetodosZB::GetUsuario>("GetUsuario"),
      bind<&TMetodosZB::ListaPermisos>("ListaPermisos"),
      bind<&TMetodosZB::CrearModificaUsuario>("CrearModificaUsuario"),
      bind<&TMetodosZB::CrearPermisos>("CrearPermisos"),
  };
  return list;
}

}  // namespace zb::rest
