#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Goods receiving (with its schema validator).
std::span<const Binding> recepcionBindings() {
  static constexpr Binding list[] = {
      bind<&TMetodosZB::RM_ValidaMetadatos>("RM_ValidaMetadatos"),
      bind<&TMetodosZB::RM_GetListaRecepciones>("RM_GetListaRecepciones"),
      bind<&TMetodosZB::RM_GetDetalleRecepcion>("RM_GetDetalleRecepcion"),
      bind<&TMetodosZB::RM_GetDetalleClave>("RM_GetDetalleClave"),
      bind<&TMetodosZB::RM_SetCreaRecepcion>("RM_SetCreaRecepcion"),
      bind<&TMetodosZB::RM_GetClaveArticulo>("RM_GetClaveArticulo"),
      bind<&TMetodosZB::RM_GetDetalleIncide>("RM_GetDetalleIncide"),
      bind<&TMetodosZB::RM_SetIncidenciaDocto>("RM_SetIncidenciaDocto"),
      bind<&TMetodosZB::RM_CancelarVerificacion>("RM_CancelarVerificacion"),
      bind<&TMetodosZB::RM_GetSetEstatusDocto>("RM_GetSetEstatusDocto"),
      bind<&TMetodosZB::RM_InsertaVerificados>("RM_InsertaVerificados"),
      bind<&TMetodosZB::RM_SemaforoCierre>("RM_SemaforoCierre"),
      bind<&TMetodosZB::RM_GeneraDocumento>("RM_GeneraDocumento"),
      bind<&TMetodosZB::RM_Autenticacion>("RM_Autenticacion"),
      bind<&TMetodosZB::RM_Usuarios>("RM_Usuarios"),
      bind<&TMetodosZB::RM_EliminaPermisos>("RM_EliminaPermisos"),
      bind<&TMetodosZB::RM_EliminaUsuario>("RM_EliminaUsuario"),
      bind<&TMetodosZB::RM_Terminales>("RM_Terminales"),
  };
  return list;
}

}  // namespace zb::rest
