#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Document verification (with its schema validator).
std::span<const Binding> verificacionBindings() {
  static constexpr Binding list[] = {
      bind<&TMetodosZB::VDValidarMetadatos>("VDValidarMetadatos"),
      bind<&TMetodosZB::VDGetEstatusDocto>("VDGetEstatusDocto"),
      bind<&TMetodosZB::VDGetDetalleDocto>("VDGetDetalleDocto"),
      bind<&TMetodosZB::VDGetDetalleClave>("VDGetDetalleClave"),
      bind<&TMetodosZB::VDSetEstatusDocto>("VDSetEstatusDocto"),
      bind<&TMetodosZB::VDSetIncidenciaDocto>("VDSetIncidenciaDocto"),
      bind<&TMetodosZB::VDGetDetalleIncide>("VDGetDetalleIncide"),
      bind<&TMetodosZB::VDCancelarVerificacion>("VDCancelarVerificacion"),
      bind<&TMetodosZB::VDEliminaValidacion>("VDEliminaValidacion"),
      bind<&TMetodosZB::VDAutenticacion>("VDAutenticacion"),
      bind<&TMetodosZB::VDUsuarios>("VDUsuarios"),
      bind<&TMetodosZB::VDEliminaPermisos>("VDEliminaPermisos"),
      bind<&TMetodosZB::VDEliminaUsuario>("VDEliminaUsuario"),
  };
  return list;
}

}  // namespace zb::rest
