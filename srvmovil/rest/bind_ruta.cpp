#include "srvmovil/rest/binding.h"

namespace zb::rest {

// Sales route: catalogues and customer registration.
std::span<const Binding> rutaBindings() {
  static constexpr Binding list[] = {
      bind<&TMetodosZB::RT_ConfigDispositivosJSON>("RT_ConfigDispositivosJSON"),
      bind<&TMetodosZB::MotivosInefecJSON>("MotivosInefecJSON"),
      bind<&TMetodosZB::GetArticulos>("GetArticulos"),
      bind<&TMetodosZB::GetPreciosArt>("GetPreciosArt"),
      bind<&TMetodosZB::getSaldos>("getSaldos"),
      bind<&TMetodosZB::getSaldosCancel>("getSaldosCancel"),
      bind<&TMetodosZB::getSaldosDelete>("getSaldosDelete"),
      bind<&TMetodosZB::GetCondicionesPagoCP>("GetCondicionesPagoCP"),
      bind<&TMetodosZB::GetProveedores>("GetProveedores"),
      bind<&TMetodosZB::GetAlmacenes>("GetAlmacenes"),
      bind<&TMetodosZB::ZonasJSON>("ZonasJSON"),
      bind<&TMetodosZB::CiudadesJSON>("CiudadesJSON"),
      bind<&TMetodosZB::TiposClientesJSON>("TiposClientesJSON"),
      bind<&TMetodosZB::PreciosEmpresaJSON>("PreciosEmpresaJSON"),
      bind<&TMetodosZB::ExisteCliente>("ExisteCliente"),
      bind<&TMetodosZB::ExisteClave>("ExisteClave"),
      bind<&TMetodosZB::RT_ClientesRutaJSON>("RT_ClientesRutaJSON"),
      bind<&TMetodosZB::RT_DirsClientesRutaJSON>("RT_DirsClientesRutaJSON"),
      bind<&TMetodosZB::SetClientesRuta>("SetClientesRuta"),
  };
  return list;
}

}  // namespace zb::rest
