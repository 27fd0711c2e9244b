// Full catalogue download of the large stand-in (100,000 articles, 300,000 codes):
// ListaArticulosJSON and ListaClaves with a moment before every change, set against what
// any reply of the same rows costs at least (fetching them through our Firebird layer and
// zlib of their storage bytes), with the heap peak of each call next to its reply size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <tuple>

#include "common/activity_log.h"
#include "common/config_bd.h"
#include "devdb/devdb.h"
#include "srvmovil/metodos/catalogo.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/dispatch.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/test_database.h"

// ---- Heap accounting: live bytes through operator new, and their peak ----

namespace {
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* allocate(std::size_t n) {
  // The size is kept in front of the block so that delete can count it back.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::int64_t now = liveBytes += static_cast<std::int64_t>(n);
  std::int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

void release(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - 16;
  liveBytes -= static_cast<std::int64_t>(*static_cast<std::size_t*>(block));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

namespace {

using namespace zb;
namespace fs = std::filesystem;

// The peak of live heap bytes while `fn` runs, above what was live when it started.
template <class Fn>
std::int64_t heapPeak(Fn&& fn) {
  const std::int64_t base = liveBytes.load();
  peakBytes = base;
  fn();
  return peakBytes.load() - base;
}

// Wall and processor seconds (all threads, the embedded engine's included); the machine may be
// shared, so the processor time is the steadier figure.
struct Seconds {
  double wall = 1e30, cpu = 1e30;
};

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The best of `runs` runs, for each clock.
template <class Fn>
Seconds bestSeconds(int runs, Fn&& fn) {
  Seconds best;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuNow();
    fn();
    best.cpu = std::min(best.cpu, cpuNow() - c0);
    best.wall = std::min(
        best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The large stand-in, made once into a file kept under the bench data folder. Only the
// catalogue counts matter here, so no customers or movements are generated.
const fs::path& largeDatabase() {
  static const fs::path path = [] {
    devdb::Options options;
    options.size = devdb::Size::Large;
    options.counts.customers = 0;
    options.counts.movements = 0;
    const fs::path file = test::dataDir() / ("catalogo-" + devdb::optionsKey(options) + ".fdb");
    if (!fs::exists(file)) {
      const fs::path building = file.string() + ".building";
      fs::remove(building);
      db::ConnectParams p;
      p.database = building.string();
      std::fprintf(stderr, "Creating %s (once)...\n", file.c_str());
      devdb::createDatabase(p, options);
      fs::rename(building, file);
    }
    return file;
  }();
  return path;
}

void configure() {
  static bool done = false;
  if (done) return;
  done = true;
  const fs::path dir = test::scratchDir("bench_catalogo");
  setSettingsFile(dir / "config.xml");
  const fs::path db = largeDatabase();
  settingsStore().ConfigIni_strW("ConexionBD", "Carpeta", db.parent_path().string() + "/");
  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", db.stem().string());
  settingsStore().ConfigIni_strW("ConexionBD", "Tipo", "1");
  ActivityLog::instance().setProgramPath(dir / "srvmovil");
}

const Timestamp kAntesDeTodo{Date::fromYmd(2000, 1, 1), Time{}};

using catalogo::kSqlArticulos;
using catalogo::kSqlClaves;

// Connect, fetch every row through the cursor (values dropped), disconnect.
std::size_t fetchOnly(const char* sql) {
  TMetodosZB m;
  m.Conectar();
  db::Statement q = m.fdConexion.prepare(m.trans(), sql);
  q.set("ULTIMA_MODIF", kAntesDeTodo);
  db::Cursor c = q.open(m.fdTrans);
  std::vector<Value> values;
  std::size_t rows = 0;
  while (c.next(values)) ++rows;
  m.Desconectar();
  return rows;
}

DataSet fetchAll(const char* sql, const char* name) {
  TMetodosZB m;
  m.Conectar();
  db::Statement q = m.fdConexion.prepare(m.trans(), sql);
  q.set("ULTIMA_MODIF", kAntesDeTodo);
  DataSet ds = q.query(m.fdTrans, name);
  m.Desconectar();
  return ds;
}

void BM_ListaArticulosJSON(benchmark::State& state) {
  configure();
  std::size_t bytes = 0;
  for (auto _ : state) {
    TMetodosZB m;
    bytes = rest::resultEnvelope(m.ListaArticulosJSON(kAntesDeTodo)).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListaArticulosJSON)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListaClaves(benchmark::State& state) {
  configure();
  std::size_t bytes = 0;
  for (auto _ : state) {
    TMetodosZB m;
    bytes = rest::resultEnvelope(m.ListaClaves(kAntesDeTodo)).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListaClaves)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Figures {
  const char* method;
  std::size_t rows = 0;
  std::size_t reply = 0;
  std::size_t storage = 0;
  Seconds server, fetch, zlib;
  std::int64_t peak = 0, peakHeld = 0;
};

template <class Method>
Figures measure(const char* name, const char* sql, const char* dataSetName, Method&& method) {
  Figures f;
  f.method = name;
  std::string reply;
  f.server = bestSeconds(3, [&] {
    TMetodosZB m;
    reply = method(m);
  });
  f.reply = reply.size();
  std::string().swap(reply);
  f.peak = heapPeak([&] {
    TMetodosZB m;
    reply = method(m);
  });
  f.fetch = bestSeconds(3, [&] { f.rows = fetchOnly(sql); });
  // The floor's zlib part, on the storage bytes of the same rows.
  std::string storage;
  f.peakHeld = heapPeak([&] {
    // For comparison: the same reply from rows held as a data set, encoded whole.
    const DataSet ds = fetchAll(sql, dataSetName);
    storage = encodeStorage(ds);
    benchmark::DoNotOptimize(base64Encode(zlibCompress(storage)).size());
  });
  f.storage = storage.size();
  f.zlib = bestSeconds(3, [&] { benchmark::DoNotOptimize(zlibCompress(storage).size()); });
  return f;
}

void printFigures() {
  configure();
  const Figures figures[] = {
      measure(
          "ListaArticulosJSON", kSqlArticulos, "fdArticulos",
          [](TMetodosZB& m) { return rest::resultEnvelope(m.ListaArticulosJSON(kAntesDeTodo)); }),
      measure("ListaClaves", kSqlClaves, "fdVarias",
              [](TMetodosZB& m) { return rest::resultEnvelope(m.ListaClaves(kAntesDeTodo)); }),
  };
  std::printf("\n%-20s %8s %10s %10s %10s %6s %10s %8s %10s\n", "method", "rows", "reply B",
              "storage B", "heap peak", "/reply", "rows held", "clock", "server s");
  for (const Figures& f : figures) {
    std::printf("%-20s %8zu %10zu %10zu %10lld %6.2f %10lld\n", f.method, f.rows, f.reply,
                f.storage, static_cast<long long>(f.peak),
                static_cast<double>(f.peak) / static_cast<double>(f.reply),
                static_cast<long long>(f.peakHeld));
    for (const auto& [clock, server, fetch, zlib] :
         {std::tuple{"cpu", f.server.cpu, f.fetch.cpu, f.zlib.cpu},
          std::tuple{"wall", f.server.wall, f.fetch.wall, f.zlib.wall}})
      std::printf("    %-5s server %.3f s, fetch %.3f s + zlib %.3f s, ratio %.2f\n", clock, server,
                  fetch, zlib, server / (fetch + zlib));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("process max RSS %ld KiB (includes the embedded engine's page cache)\n",
              usage.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printFigures();
  return 0;
}
