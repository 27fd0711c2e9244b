// The download benchmarks' one way of measuring a download against the least any reply of
// the same rows costs (heap and clock accounting from heap_peak).

#include "bench/download_bench.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <tuple>

#include "bench/heap_peak.h"
#include "common/activity_log.h"
#include "common/config_bd.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/test_database.h"

namespace zb::bench {
namespace fs = std::filesystem;
namespace {

// Connect, fetch every row through the cursor (values dropped), disconnect.
std::size_t fetchOnly(const Download& d) {
  // The cursor lives in its own block so that it is closed before Desconectar ends the connection.
  TMetodosZB m;
  m.Conectar();
  db::Statement q = d.prepare(m);
  std::size_t rows = 0;
  {
    db::Cursor c = q.open(m.fdTrans);
    std::vector<Value> values;
    while (c.next(values)) ++rows;
  }
  m.Desconectar();
  return rows;
}

DataSet fetchAll(const Download& d) {
  TMetodosZB m;
  m.Conectar();
  db::Statement q = d.prepare(m);
  DataSet ds = q.query(m.fdTrans, d.dataSetName);
  m.Desconectar();
  return ds;
}

// One method's row of the printed table. The Seconds fields stay at their 1e30 default until they
// are measured.
struct Figures {
  std::string method;
  std::size_t rows = 0;
  std::size_t reply = 0;
  std::size_t storage = 0;
  Seconds server, fetch, zlib;
  std::int64_t peak = 0, peakHeld = 0;
};

// Each step uses its own TMetodosZB. `peakHeld` must come before the zlib timing, because it fills
// `storage`, which that timing compresses.
Figures measure(const Download& d) {
  Figures f;
  f.method = d.method;
  std::string reply;
  f.server = bestSeconds(3, [&] {
    TMetodosZB m;
    reply = d.call(m);
  });
  f.reply = reply.size();
  // Swapping with an empty string frees the buffer, which clear would keep, so this reply is not
  // counted among the live bytes of the next measurement.
  std::string().swap(reply);
  f.peak = heapPeak([&] {
    TMetodosZB m;
    reply = d.call(m);
  });
  std::string().swap(reply);
  f.fetch = bestSeconds(3, [&] { f.rows = fetchOnly(d); });
  // The floor's zlib part, on the storage bytes of the same rows.
  std::string storage;
  f.peakHeld = heapPeak([&] {
    // For comparison: the same reply from rows held as a data set, encoded whole.
    const DataSet ds = fetchAll(d);
    storage = encodeStorage(ds);
    benchmark::DoNotOptimize(base64Encode(zlibCompress(storage)).size());
  });
  f.storage = storage.size();
  f.zlib = bestSeconds(3, [&] { benchmark::DoNotOptimize(zlibCompress(storage).size()); });
  return f;
}

void printFigures(const std::vector<Download>& downloads) {
  std::vector<Figures> figures;
  for (const Download& d : downloads) figures.push_back(measure(d));
  std::printf("\n%-24s %8s %10s %10s %10s %6s %10s\n", "method", "rows", "reply B", "storage B",
              "heap peak", "/reply", "rows held");
  for (const Figures& f : figures) {
    std::printf("%-24s %8zu %10zu %10zu %10lld %6.2f %10lld\n", f.method.c_str(), f.rows, f.reply,
                f.storage, static_cast<long long>(f.peak),
                static_cast<double>(f.peak) / static_cast<double>(f.reply),
                static_cast<long long>(f.peakHeld));
    // A ratio above 1.00 means the method takes longer than fetching and compressing the same
    // rows.
    for (const auto& [clock, server, fetch, zlib] :
         {std::tuple{"cpu", f.server.cpu, f.fetch.cpu, f.zlib.cpu},
          std::tuple{"wall", f.server.wall, f.fetch.wall, f.zlib.wall}})
      std::printf("    %-5s server %.3f s, fetch %.3f s + zlib %.3f s, ratio %.2f\n", clock, server,
                  fetch, zlib, server / (fetch + zlib));
  }
  // `ru_maxrss` is the process's peak resident size over its whole run, counted in kilobytes on
  // Linux, hence the KiB label.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("process max RSS %ld KiB (includes the embedded engine's page cache)\n",
              usage.ru_maxrss);
}

// `d` points into the vector given to runDownloads, which stays alive until all benchmarks have
// run.
void BM_Download(benchmark::State& state, const Download* d) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    TMetodosZB m;
    bytes = d->call(m).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

}  // namespace

void useLargeDatabase(const std::string& name, const devdb::Options& options) {
  // The file name carries the options key, so each set of options gets its own file, and a later
  // run with the same options reuses it.
  const fs::path file = test::dataDir() / (name + "-" + devdb::optionsKey(options) + ".fdb");
  if (!fs::exists(file)) {
    // The database is built under a ".building" name and renamed only when complete, so an
    // interrupted build never leaves a file under the final name. The next run removes the
    // leftover and builds again.
    const fs::path building = file.string() + ".building";
    fs::remove(building);
    db::ConnectParams p;
    p.database = building.string();
    std::fprintf(stderr, "Creating %s (once)...\n", file.c_str());
    devdb::createDatabase(p, options);
    fs::rename(building, file);
  }
  // The settings in a per-bench scratch folder point this process's connections at the file: its
  // folder with a trailing slash and its name without extension.
  const fs::path dir = test::scratchDir("bench_" + name);
  setSettingsFile(dir / "config.xml");
  settingsStore().ConfigIni_strW("ConexionBD", "Carpeta", file.parent_path().string() + "/");
  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", file.stem().string());
  settingsStore().ConfigIni_strW("ConexionBD", "Tipo", "1");
  ActivityLog::instance().setProgramPath(dir / "srvmovil");
}

int runDownloads(int argc, char** argv, const std::vector<Download>& downloads) {
  // Benchmarks are registered before Initialize so that the command line's filter can choose among
  // them.
  for (const Download& d : downloads)
    benchmark::RegisterBenchmark(d.method.c_str(), BM_Download, &d)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The comparison table measures every download again, after the library's report.
  printFigures(downloads);
  return 0;
}

}  // namespace zb::bench
