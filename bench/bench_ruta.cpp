// The route handheld's first synchronisation against the large stand-in (100,000 articles
// with their prices, 50,000 customers with an address and an invoice each, all of one
// seller): each download that grows with the customer's data, from the zero moment,
// measured as download_bench.h describes.

#include "bench/download_bench.h"
#include "srvmovil/metodos/ruta.h"
#include "srvmovil/rest/dispatch.h"

namespace {

using namespace zb;

// The handheld's first synchronisation: the zero moment.
const Timestamp kSinFecha{Date::fromYmd(1899, 12, 30), Time{}};
constexpr std::int32_t kVendedor = 1;
constexpr std::int32_t kAlmacen = 19;

// The method's statement bound as the method binds it.
std::function<db::Statement(TMetodosZB&)> statement(
    const char* sql, std::vector<std::pair<std::string, Value>> params) {
  return [sql, params](TMetodosZB& m) {
    db::Statement q = m.fdConexion.prepare(m.trans(), sql);
    for (const auto& [name, value] : params) q.set(name, value);
    return q;
  };
}

}  // namespace

int main(int argc, char** argv) {
  // The route procedures compute stock from movements; without movements their own cost is
  // the least, so the comparison with the raw fetch is the strictest.
  devdb::Options options;
  options.size = devdb::Size::Large;
  options.counts.codes = options.counts.articles;  // the principal codes only
  options.counts.movements = 0;
  bench::useLargeDatabase("ruta", options);
  const Value vendedor = std::int64_t{kVendedor};
  const std::vector<bench::Download> downloads = {
      {"GetArticulos", "fdVarias",
       [](TMetodosZB& m) {
         return rest::resultEnvelope(m.GetArticulos(kVendedor, kAlmacen, kSinFecha));
       },
       statement(ruta::kSqlArticulos, {{"n_Vendedor_id", vendedor},
                                       {"n_Almacen_id", std::int64_t{kAlmacen}},
                                       {"f_UltimaModificacion", kSinFecha}})},
      {"GetPreciosArt", "fdVarias",
       [](TMetodosZB& m) { return rest::resultEnvelope(m.GetPreciosArt(kVendedor, kSinFecha)); },
       statement(ruta::kSqlPreciosArt,
                 {{"n_Vendedor_id", vendedor}, {"f_UltimaModificacion", kSinFecha}})},
      {"RT_ClientesRutaJSON", "fdVarias",
       [](TMetodosZB& m) {
         return rest::resultEnvelope(m.RT_ClientesRutaJSON(kVendedor, false, "", kSinFecha));
       },
       statement(ruta::kSqlClientes, {{"n_Vendedor_id", vendedor},
                                      {"c_Supervisor", false},
                                      {"c_Client_asig", std::string()},
                                      {"f_UltimaModificacion", kSinFecha}})},
      {"RT_DirsClientesRutaJSON", "fdVarias",
       [](TMetodosZB& m) {
         return rest::resultEnvelope(m.RT_DirsClientesRutaJSON(kVendedor, false, "", kSinFecha));
       },
       statement(ruta::kSqlDirsClientes, {{"n_Vendedor_id", vendedor},
                                          {"c_Supervisor", std::string("N")},
                                          {"Client_asig", std::string()},
                                          {"f_UltimaModificacion", kSinFecha}})},
      {"getSaldos", "fdVarias",
       [](TMetodosZB& m) {
         return rest::resultEnvelope(m.getSaldos(kVendedor, false, "", kSinFecha));
       },
       statement(ruta::kSqlSaldos, {{"N_VENDEDOR_ID", vendedor},
                                    {"C_SUPERVISOR", std::string("N")},
                                    {"C_CLIENTE_ASIG", std::string()},
                                    {"f_UltimaModificacion", kSinFecha}})},
  };
  return bench::runDownloads(argc, argv, downloads);
}
