// Detail download of an invoice of 2,000 lines (VDGetDetalleDocto, opening the verification)
// set against what any reply of the same rows costs at least: fetching them from the detail
// procedure through our Firebird layer and zlib of their storage bytes. The heap peak of the
// call and of writing its reply is set next to the reply's size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "bench/heap_peak.h"
#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/wire/dataset_stream.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/erp_database.h"

namespace {

using namespace zb;
using bench::bestSeconds;
using bench::heapPeak;
using bench::Seconds;
namespace fs = std::filesystem;

constexpr int kLineas = 2000;
const char* const kZBFolio = "FFB0000001";

// The seeded stand-in with the verification objects and an invoice of 2,000 lines, each of
// its own article with a principal code; every tenth article has a 4 KB picture.
void prepare() {
  // Static, so the database is created and seeded only once per process. Both the registered
  // benchmark and printFigures call prepare, and the second call returns here.
  static std::optional<test::TempDatabase> db;
  if (db) return;
  db.emplace(test::erpDatabase());
  const fs::path dir = test::scratchDir("bench_verificacion");
  // The settings file in the scratch folder points the methods' connections at the seeded file,
  // giving its folder with a trailing slash and its name without extension.
  setSettingsFile(dir / "config.xml");
  settingsStore().ConfigIni_strW("ConexionBD", "Carpeta", db->path().parent_path().string() + "/");
  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", db->path().stem().string());
  settingsStore().ConfigIni_strW("ConexionBD", "Tipo", "1");
  ActivityLog::instance().setProgramPath(dir / "srvmovil");
  // Any result other than 101 aborts the run before anything is seeded or measured.
  if (TMetodosZB().VDValidarMetadatos() != 101) std::abort();

  db::Attachment att = db->open();
  db::Transaction tr = att.begin();
  att.execute(tr,
              "INSERT INTO DOCTOS_VE (DOCTO_VE_ID, TIPO_DOCTO, SUCURSAL_ID, FOLIO, FECHA, HORA, "
              "CLIENTE_ID, ALMACEN_ID, ESTATUS, IMPORTE_NETO, TOTAL_IMPUESTOS) VALUES (7900, 'F', "
              "1, 'FB0000001', '2024-07-01', '10:00:00', 3002, 19, 'N', 100000, 16000)");
  att.execute(tr,
              "EXECUTE BLOCK AS DECLARE I INTEGER = 0; DECLARE A INTEGER; BEGIN "
              "WHILE (I < " +
                  std::to_string(kLineas) +
                  ") DO BEGIN "
                  "A = 500000 + I; "
                  "INSERT INTO ARTICULOS (ARTICULO_ID, NOMBRE, UNIDAD_VENTA, UNIDAD_COMPRA) "
                  "VALUES (:A, 'Artículo de prueba número ' || :A, 'PZA', 'CAJA'); "
                  "INSERT INTO CLAVES_ARTICULOS (CLAVE_ARTICULO_ID, CLAVE_ARTICULO, ARTICULO_ID, "
                  "ROL_CLAVE_ART_ID) VALUES (-1, 'B' || :A, :A, 17); "
                  "IF (MOD(I, 10) = 0) THEN INSERT INTO IMAGENES_ARTICULOS (IMAGEN_ARTICULO_ID, "
                  "ARTICULO_ID, ROL_IMAGEN_ART_ID, IMAGEN) VALUES (-1, :A, 64, "
                  "CAST(LPAD('', 4096, 'x' || :A) AS BLOB SUB_TYPE 0)); "
                  "INSERT INTO DOCTOS_VE_DET (DOCTO_VE_DET_ID, DOCTO_VE_ID, CLAVE_ARTICULO, "
                  "ARTICULO_ID, UNIDADES, PRECIO_UNITARIO, PRECIO_TOTAL_NETO, ROL) VALUES "
                  "(600000 + :I, 7900, 'B' || :A, :A, MOD(:I, 7) + 1, 50 + MOD(:I, 13), "
                  "(MOD(:I, 7) + 1) * (50 + MOD(:I, 13)), 'N'); "
                  "I = I + 1; END END");
  // The seed is committed so that the methods' own connections can see it.
  tr.commit();
}

EncodedDataSetList detalle() {
  TMetodosZB m;
  std::optional<EncodedDataSetList> r = m.VDGetDetalleDocto(kZBFolio, "HH-BENCH", "N");
  // A missing result, or a first data set without all 2,000 rows, aborts the run, so no timing is
  // taken over a short reply.
  if (!r || r->front().rowCount != kLineas) std::abort();
  return std::move(*r);
}

// What the REST layer sends for the result.
std::string reply(const EncodedDataSetList& list) {
  JsonWriter out;
  // The buffer is sized up front from each data set's member size plus 64 bytes. Writing then does
  // not grow the string by reallocation, which would briefly hold both the old and new buffers and
  // raise the heap peak.
  std::size_t size = 64;
  for (const EncodedDataSet& d : list) size += jsonMemberSize(d);
  out.reserve(size);
  writeEncodedDataSetList(out, list);
  return out.take();
}

constexpr const char* kSqlDetalle =
    "SELECT * FROM ZEBRIK_VD_GETDOCTO_DET('F', 'FB0000001', 'HH-BENCH', TRUE)";

// The fetch part of the floor: every row passes through the cursor into one reused vector and is
// dropped, so only fetching is timed.
std::size_t fetchOnly() {
  TMetodosZB m;
  m.Conectar();
  db::Statement q = m.fdConexion.prepare(m.trans(), kSqlDetalle);
  db::Cursor c = q.open(m.fdTrans);
  std::vector<Value> values;
  std::size_t rows = 0;
  while (c.next(values)) ++rows;
  m.Desconectar();
  return rows;
}

// The whole result held in one data set, for the held-rows comparison in printFigures.
DataSet fetchAll() {
  TMetodosZB m;
  m.Conectar();
  db::Statement q = m.fdConexion.prepare(m.trans(), kSqlDetalle);
  DataSet ds = q.query(m.fdTrans, "fdVarias");
  m.Desconectar();
  return ds;
}

void BM_VDGetDetalleDocto(benchmark::State& state) {
  prepare();
  std::size_t bytes = 0;
  // Only the last iteration's reply size is kept for the counter.
  for (auto _ : state) bytes = reply(detalle()).size();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VDGetDetalleDocto)->Unit(benchmark::kMillisecond)->Iterations(5);

void printFigures() {
  prepare();
  std::size_t replyBytes = 0;
  // The order matters: `peakHeld` fills `storage`, and the zlib timing then compresses it.
  const Seconds server = bestSeconds(5, [&] { replyBytes = reply(detalle()).size(); });
  const std::int64_t peak = heapPeak([&] { benchmark::DoNotOptimize(reply(detalle()).size()); });
  std::size_t rows = 0;
  const Seconds fetch = bestSeconds(5, [&] { rows = fetchOnly(); });
  std::string storage;
  const std::int64_t peakHeld = heapPeak([&] {
    // For comparison: the same rows held as a data set and encoded whole.
    const DataSet ds = fetchAll();
    storage = encodeStorage(ds);
    benchmark::DoNotOptimize(base64Encode(zlibCompress(storage)).size());
  });
  const Seconds zlib =
      bestSeconds(5, [&] { benchmark::DoNotOptimize(zlibCompress(storage).size()); });

  std::printf("\n%-18s %6s %10s %10s %10s %6s %10s\n", "method", "rows", "reply B", "storage B",
              "heap peak", "/reply", "rows held");
  // The /reply column is the heap peak divided by the reply size; a peak of 6,000,000 bytes for a
  // 2,000,000-byte reply prints 3.00.
  std::printf("%-18s %6zu %10zu %10zu %10lld %6.2f %10lld\n", "VDGetDetalleDocto", rows, replyBytes,
              storage.size(), static_cast<long long>(peak),
              static_cast<double>(peak) / static_cast<double>(replyBytes),
              static_cast<long long>(peakHeld));
  // The ratio sets the server time against the floor. For example, 0.30 s of server time over 0.10
  // s of fetch plus 0.05 s of zlib prints 2.00.
  for (const auto& [clock, s, f, z] : {std::tuple{"cpu", server.cpu, fetch.cpu, zlib.cpu},
                                       std::tuple{"wall", server.wall, fetch.wall, zlib.wall}})
    std::printf("    %-5s server %.4f s, fetch %.4f s + zlib %.4f s, ratio %.2f\n", clock, s, f, z,
                s / (f + z));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after Shutdown, so the table follows the library's own report.
  printFigures();
  return 0;
}
