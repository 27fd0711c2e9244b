// Full catalogue download of the large stand-in (100,000 articles, 300,000 codes):
// ListaArticulosJSON and ListaClaves with a moment before every change, measured as
// download_bench.h describes.

#include "bench/download_bench.h"
#include "srvmovil/metodos/catalogo.h"
#include "srvmovil/rest/dispatch.h"

namespace {

using namespace zb;

const Timestamp kAntesDeTodo{Date::fromYmd(2000, 1, 1), Time{}};

std::function<db::Statement(TMetodosZB&)> statement(const char* sql) {
  return [sql](TMetodosZB& m) {
    db::Statement q = m.fdConexion.prepare(m.trans(), sql);
    q.set("ULTIMA_MODIF", kAntesDeTodo);
    return q;
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Only the catalogue counts matter here, so no customers or movements are generated.
  devdb::Options options;
  options.size = devdb::Size::Large;
  options.counts.customers = 0;
  options.counts.movements = 0;
  bench::useLargeDatabase("catalogo", options);
  const std::vector<bench::Download> downloads = {
      {"ListaArticulosJSON", "fdArticulos",
       [](TMetodosZB& m) { return rest::resultEnvelope(m.ListaArticulosJSON(kAntesDeTodo)); },
       statement(catalogo::kSqlArticulos)},
      {"ListaClaves", "fdVarias",
       [](TMetodosZB& m) { return rest::resultEnvelope(m.ListaClaves(kAntesDeTodo)); },
       statement(catalogo::kSqlClaves)},
  };
  return bench::runDownloads(argc, argv, downloads);
}
