#pragma once
// Measuring a download: the heap peak of a call (every allocation through operator new is
// counted while the program runs) and the best wall and processor seconds of some runs.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zb::bench {

// Live heap bytes now, and the peak since the last resetPeak().
std::int64_t liveHeapBytes();
std::int64_t peakHeapBytes();
void resetPeak();

// The peak of live heap bytes while `fn` runs, above what was live when it started.
template <class Fn>
std::int64_t heapPeak(Fn&& fn) {
  const std::int64_t base = liveHeapBytes();
  resetPeak();
  fn();
  return peakHeapBytes() - base;
}

// Wall and processor seconds (all threads, the embedded engine's included); the machine may be
// shared, so the processor time is the steadier figure.
struct Seconds {
  double wall = 1e30, cpu = 1e30;
};

inline double cpuNow() {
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

}  // namespace zb::bench
