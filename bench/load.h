#pragma once
// Load from several callers at once for a fixed time: requests per second and latency
// percentiles, for the benchmarks that set a path through the server against a bare one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace zb::bench {

struct LoadResult {
  double perSecond = 0, p50us = 0, p99us = 0;
  std::size_t failures = 0;
};

// One call of a caller; false when it failed.
using Call = std::function<bool()>;

// `makeCaller(i)` runs on caller i's own thread before the clock starts (connections, sessions)
// and returns what that caller repeats until `runFor` has passed.
inline LoadResult runLoad(int callers, std::chrono::steady_clock::duration runFor,
                          const std::function<Call(int)>& makeCaller) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<std::size_t> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point until;
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      const Call call = makeCaller(c);
      ++ready;
      while (!go) std::this_thread::yield();
      while (Clock::now() < until) {
        const auto start = Clock::now();
        const bool ok = call();
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) ++failures;
      }
    });
  while (ready < callers) std::this_thread::yield();
  until = Clock::now() + runFor;
  go = true;
  for (auto& t : threads) t.join();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.failures = failures;
  if (all.empty()) return r;
  r.perSecond = static_cast<double>(all.size()) / std::chrono::duration<double>(runFor).count();
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

inline void report(benchmark::State& state, const LoadResult& r) {
  state.counters["req_per_s"] = r.perSecond;
  state.counters["p50_us"] = r.p50us;
  state.counters["p99_us"] = r.p99us;
  state.counters["failures"] = static_cast<double>(r.failures);
}

}  // namespace zb::bench
