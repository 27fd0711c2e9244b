// Upload of 2,000 verified units for one receipt (RM_InsertaVerificados) set against the least
// any upload of the same rows costs through our Firebird layer: one prepared INSERT executed
// per row in one transaction. Over loopback TCP when the private server of the test script
// runs (ZB_FB_PORT, ZB_FB_PASSWORD), else through the embedded engine.

#include <benchmark/benchmark.h>

#include "bench/bench_base.h"
#include "srvmovil/metodos/metodos_zb.h"

namespace {

using namespace zb;

constexpr int kUnidades = 2'000;
constexpr std::int64_t kRecepcion = 100;  // the seed's open receipt

struct Entorno {
  bench::Base base;
  DataSet verificados;
};

DataSet verificados() {
  DataSet ds("fdMemRecepcion");
  auto col = [&](const char* name, FieldType type) {
    Column c;
    c.name = name;
    c.type = type;
    ds.addColumn(c);
  };
  col("RECEPCION_ID", FieldType::Int32);
  col("ARTICULO_ID", FieldType::Int32);
  col("UNIDAD_VERIFICADA", FieldType::Double);
  ds.reserve(kUnidades);
  for (int i = 0; i < kUnidades; ++i)
    ds.appendRow(RowState::Inserted).values = {kRecepcion, std::int64_t{1001 + i % 30},
                                               1.0 + i % 4 * 0.5};
  return ds;
}

Entorno& entorno() {
  static Entorno* e = [] {
    auto* env = new Entorno;
    env->base = bench::prepararBase("recepcion");
    TMetodosZB m;
    if (m.RM_ValidaMetadatos() != 101) throw std::runtime_error("schema not installed");
    // The verification record the units belong to.
    if (!m.RM_GetDetalleRecepcion(kRecepcion, "BENCH", "N"))
      throw std::runtime_error("receipt not opened");
    env->verificados = verificados();
    return env;
  }();
  return *e;
}

void borrar() {
  bench::vaciar(entorno().base, "ZEBRIK_RM_VERIFICADOS");
}

void BM_InsertaVerificados(benchmark::State& state) {
  Entorno& env = entorno();
  const DataSetList list{env.verificados};
  TMetodosZB m;
  for (auto _ : state) {
    if (m.RM_InsertaVerificados(list) != 100) state.SkipWithError("RM_InsertaVerificados failed");
    state.PauseTiming();
    borrar();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUnidades);
  state.SetLabel(env.base.label());
}

// The floor: one statement prepared once, executed per row, one commit; connect included as
// the method connects too.
void BM_InsercionPreparada(benchmark::State& state) {
  Entorno& env = entorno();
  for (auto _ : state) {
    db::Attachment att = db::Attachment::open(env.base.params);
    db::Transaction tr = att.begin();
    db::Statement ins =
        att.prepare(tr,
                    "INSERT INTO ZEBRIK_RM_VERIFICADOS (VERIFICADO_ID, RECEPCION_ID, ARTICULO_ID, "
                    "UNIDAD_VERIFICADA) VALUES (-1, :R, :A, :U)");
    for (const Row& r : env.verificados.rows()) {
      ins.set("R", r.values[0]).set("A", r.values[1]).set("U", r.values[2]);
      ins.execute(tr);
    }
    tr.commit();
    att.close();
    state.PauseTiming();
    borrar();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUnidades);
  state.SetLabel(env.base.label());
}

BENCHMARK(BM_InsertaVerificados)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_InsercionPreparada)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
