// The cost of one activity-log line to the thread that logs it, with one thread and with
// several logging at once, the file in a scratch folder (no memo subscriber, as the headless
// service runs).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/activity_log.h"

namespace {

void prepareLog() {
  static const bool done = [] {
    const char* env = std::getenv("ZB_TEST_DATA_DIR");
    const auto dir = std::filesystem::path(env && *env ? env : "/tmp") / "bench_log";
    std::filesystem::create_directories(dir);
    zb::ActivityLog::instance().setProgramPath(dir / "srvmovil");
    return true;
  }();
  (void)done;
}

// A line as a server method writes it: its name, a tab and a short text.
void BM_LogLine(benchmark::State& state) {
  prepareLog();
  const std::string message = "InsertaConteo\tClave:7501234567890 Cantidad:3 Almacen:1";
  for (auto _ : state) zb::log(message);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) zb::ActivityLog::instance().flush();
}
BENCHMARK(BM_LogLine)->ThreadRange(1, 4)->UseRealTime();

// The time of one call alone, measured around it (pausing the benchmark's own timers costs
// more than a line).
template <typename Before>
void timeLinesAlone(benchmark::State& state, Before before) {
  prepareLog();
  const std::string message = "VersionColectora\t7";
  for (auto _ : state) {
    before();
    const auto start = std::chrono::steady_clock::now();
    zb::log(message);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  zb::ActivityLog::instance().flush();
}

// A line logged while nothing else is queued and the writer is still awake from the line
// before (a server answering calls one after another).
void BM_LogLineAlone(benchmark::State& state) {
  timeLinesAlone(state, [] { zb::ActivityLog::instance().flush(); });
}
BENCHMARK(BM_LogLineAlone)->Iterations(20000)->UseManualTime();

// The first line after a quiet spell, when the writer sleeps until a line wakes it.
void BM_LogLineAfterSilence(benchmark::State& state) {
  timeLinesAlone(state, [] {
    zb::ActivityLog::instance().flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });
}
BENCHMARK(BM_LogLineAfterSilence)->Iterations(20)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
