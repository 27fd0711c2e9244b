// Upload of 10,000 scans into a count (InsertaConteo, log lines included) set against the
// least any upload of the same rows costs through our Firebird layer: one prepared INSERT
// executed per row in one transaction. Over loopback TCP when the private server of the test
// script runs (ZB_FB_PORT, ZB_FB_PASSWORD), else through the embedded engine.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "common/activity_log.h"
#include "devdb/devdb.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "tests/support/test_database.h"

namespace {

using namespace zb;
namespace fs = std::filesystem;

constexpr int kScans = 10'000;
constexpr std::int64_t kConteo = 700;

struct Entorno {
  db::ConnectParams params;
  DataSet scans;
  bool tcp = false;
};

DataSet escaneos() {
  DataSet ds("fdMemConteo");
  auto col = [&](const char* name, FieldType type, int size = 0, int precision = 0, int scale = 0) {
    Column c;
    c.name = name;
    c.type = type;
    c.size = size;
    c.precision = precision;
    c.scale = scale;
    ds.addColumn(c);
  };
  col("ZEBRIK_RAPCNT_ID", FieldType::Int32);
  col("RAPCNT_EXT_ID", FieldType::Int32);
  col("DISPOSITIVO", FieldType::AnsiString, 20);
  col("CLAVE_ARTICULO", FieldType::AnsiString, 20);
  col("ARTICULO_ID", FieldType::Int32);
  col("UNIDAD", FieldType::FmtBCD, 0, 18, 5);
  col("USUARIO", FieldType::AnsiString, 31);
  col("FECHA", FieldType::Date);
  col("HORA", FieldType::Time);
  col("CONTEO", FieldType::AnsiString, 1);
  ds.reserve(kScans);
  for (int i = 0; i < kScans; ++i) {
    Row& r = ds.appendRow(RowState::Inserted);
    const std::int64_t a = 1001 + i % 30;
    r.values = {kConteo,
                std::int64_t{i},
                std::string("00:11:22:33:44:55"),
                std::string("P").append(std::to_string(a)),
                a,
                Decimal{100000 + i % 7 * 50000, 5},
                std::string("ALMACENISTA"),
                Date::fromYmd(2024, 7, 1),
                Time::fromHms(8 + i / 3600 % 10, i / 60 % 60, i % 60),
                std::string("1")};
  }
  return ds;
}

Entorno& entorno() {
  static Entorno* e = [] {
    auto* env = new Entorno;
    const fs::path dir = test::scratchDir("bench_inventario");
    const fs::path file = dir / "inventario.fdb";
    env->params.database = file.string();
    env->params.forcedWrites = false;
    if (auto tcp = test::tcpServer()) {
      env->tcp = true;
      env->params.server = tcp->server();
      env->params.password = tcp->password;
    }
    devdb::createDatabase(env->params, devdb::Options{});

    test::configureConnection(dir, env->params);
    ActivityLog::instance().setProgramPath(dir / "srvmovil");
    if (TMetodosZB().IN_ValidarMetadatos() != 101) throw std::runtime_error("schema not installed");
    env->scans = escaneos();
    return env;
  }();
  return *e;
}

void borrar() {
  db::Attachment att = db::Attachment::open(entorno().params);
  db::Transaction tr = att.begin();
  att.execute(tr, "DELETE FROM ZEBRIK_RAPICONT_EXT");
  tr.commit();
  // Sweep the deleted versions now, not inside the next measurement.
  db::Transaction tr2 = att.begin();
  att.execute(tr2, "SELECT COUNT(*) FROM ZEBRIK_RAPICONT_EXT");
  tr2.commit();
}

void BM_InsertaConteo(benchmark::State& state) {
  Entorno& env = entorno();
  const DataSetList list{env.scans};
  TMetodosZB m;
  for (auto _ : state) {
    if (m.InsertaConteo(list) != 100) state.SkipWithError("InsertaConteo failed");
    state.PauseTiming();
    borrar();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kScans);
  state.SetLabel(env.tcp ? "loopback TCP" : "embedded");
}

// The floor: one statement prepared once, executed per row, one commit; connect included as
// the method connects too.
void BM_InsercionPreparada(benchmark::State& state) {
  Entorno& env = entorno();
  const DataSet& ds = env.scans;
  for (auto _ : state) {
    db::Attachment att = db::Attachment::open(env.params);
    db::Transaction tr = att.begin();
    db::Statement ins = att.prepare(
        tr,
        "INSERT INTO ZEBRIK_RAPICONT_EXT (RAPCNT_EXT_ID, ZEBRIK_RAPCNT_ID, CLAVE_ARTICULO, "
        "ARTICULO_ID, UNIDAD, USUARIO, FECHA, HORA, CONTEO, RAPCNT_EXT_ID_DISP, DISPOSITIVO) "
        "VALUES (-1, :C, :K, :A, :U, :S, :F, :H, :N, :D, :V)");
    for (const Row& r : ds.rows()) {
      const auto& v = r.values;
      ins.set("C", v[0]).set("D", v[1]).set("V", v[2]).set("K", v[3]).set("A", v[4]);
      ins.set("U", v[5]).set("S", v[6]).set("F", v[7]).set("H", v[8]).set("N", v[9]);
      ins.execute(tr);
    }
    tr.commit();
    att.close();
    state.PauseTiming();
    borrar();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kScans);
  state.SetLabel(env.tcp ? "loopback TCP" : "embedded");
}

// What the upload's per-row log lines cost on their own (one "InsertaConteo, Clave:..." line
// per scan, each through the activity log's file lock).
void BM_LineasDeLog(benchmark::State& state) {
  Entorno& env = entorno();
  for (auto _ : state)
    for (const Row& r : env.scans.rows())
      log("InsertaConteo, Clave:" + valueToText(r.values[3]) +
          ", Unidades:" + valueToText(r.values[5]));
  state.SetItemsProcessed(state.iterations() * kScans);
}

BENCHMARK(BM_InsertaConteo)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_InsercionPreparada)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_LineasDeLog)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
