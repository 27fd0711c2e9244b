#pragma once
// Process-wide counters, gauges and a latency histogram, written out in the Prometheus text
// format (version 0.0.4). Updates are lock-free (atomics), so the request workers pay almost
// nothing for them; only a labelled counter takes a mutex, around its map of label values.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zb::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A counter per combination of label values, in the order of the family's label names.
class LabelledCounter {
 public:
  explicit LabelledCounter(std::vector<std::string> labelNames)
      : labelNames_(std::move(labelNames)) {}
  // Callers keep the set of values small (names from a fixed table, status codes).
  void add(const std::vector<std::string>& labelValues, std::uint64_t n = 1);
  std::uint64_t value(const std::vector<std::string>& labelValues) const;

  const std::vector<std::string>& labelNames() const { return labelNames_; }
  // Every combination seen so far with its count, in label order.
  std::vector<std::pair<std::vector<std::string>, std::uint64_t>> samples() const;

 private:
  const std::vector<std::string> labelNames_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> counters_;
};

// A value that goes up and down (sessions open, transactions held).
class Gauge {
 public:
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counts its owner in a gauge while it lives.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(gauge) { gauge_.add(1); }
  ~GaugeHold() { gauge_.add(-1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
};

// Counts its owner in a gauge while it is raised (and lowers it when the owner goes).
class GaugeFlag {
 public:
  explicit GaugeFlag(Gauge& gauge) : gauge_(gauge) {}
  ~GaugeFlag() { set(false); }
  GaugeFlag(const GaugeFlag&) = delete;
  GaugeFlag& operator=(const GaugeFlag&) = delete;
  void set(bool raised) {
    if (raised != raised_) gauge_.add(raised ? 1 : -1);
    raised_ = raised;
  }
  bool raised() const { return raised_; }

 private:
  Gauge& gauge_;
  bool raised_ = false;
};

// Observations (in seconds) counted in fixed buckets. Each observation lands in one bucket;
// the cumulative counts are made when the histogram is written, so they never decrease and
// the last one is the total count, however observations race with the writing.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upperBounds);
  void observe(double seconds);
  void observe(std::chrono::steady_clock::duration elapsed) {
    observe(std::chrono::duration<double>(elapsed).count());
  }

  struct Snapshot {
    std::vector<double> upperBounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
    std::uint64_t count() const { return cumulative.back(); }
  };
  Snapshot snapshot() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<std::uint64_t> sumNanoseconds_{0};
};

// Request latencies from half a millisecond to ten seconds.
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

enum class Type { Counter, Gauge, Histogram };

// Families in the order they were registered. Registering a name again returns the metric
// registered under it (same type and labels), so independent parts may ask for it in any
// order; a different type or label set under the same name is a programming error.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& counter(std::string_view name, std::string_view help);
  LabelledCounter& labelledCounter(std::string_view name, std::string_view help,
                                   std::initializer_list<std::string_view> labelNames);
  Gauge& gauge(std::string_view name, std::string_view help);
  Histogram& histogram(std::string_view name, std::string_view help,
                       std::vector<double> upperBounds);
  // A value read when the families are written (on the writer's thread: keep it cheap and
  // thread-safe). Registering the name again replaces the reader.
  void callback(std::string_view name, std::string_view help, Type type,
                std::function<double()> read);

  // The text exposition format 0.0.4.
  std::string render() const;

 private:
  struct Family;
  Family& family(std::string_view name, std::string_view help, Type type);
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The process-wide registry, holding the server's families (below) from the first use.
Registry& registry();

// The server's own families. Values whose owners live elsewhere (database attachments, the
// log's lines) are read through callbacks registered with the registry.
struct ServerMetrics {
  LabelledCounter& requests;        // srvmovil_requests_total{method,code}
  Histogram& requestDuration;       // srvmovil_request_duration_seconds
  Gauge& sessionsOpen;              // srvmovil_sessions_open
  Gauge& transactionsHeld;          // srvmovil_transactions_held_across_calls
  LabelledCounter& databaseErrors;  // srvmovil_database_errors_total{operation}
};
ServerMetrics& serverMetrics();

// Replies per minute over the last quarter of an hour, by outcome, for a person's view (the
// counters above serve the monitoring system). A reply costs a relaxed addition; a minute's
// slot is taken over by the first reply of a new minute, so a reply racing that takeover may
// be lost: a figure for reading, not for accounting.
class RecentReplies {
 public:
  enum Outcome { success, refused, error, outcomes };
  static constexpr int kMinutes = 15;
  using Minute = std::array<std::uint64_t, outcomes>;

  void add(Outcome outcome, std::chrono::steady_clock::time_point now);
  // The last kMinutes minutes, oldest first; the running minute last.
  std::array<Minute, kMinutes> perMinute(std::chrono::steady_clock::time_point now) const;

 private:
  struct Slot {
    std::atomic<std::int64_t> minute{-1};
    std::array<std::atomic<std::uint64_t>, outcomes> counts{};
  };
  std::array<Slot, kMinutes> slots_;
};
RecentReplies& recentReplies();
// Seconds since the process started.
double uptimeSeconds();
// The value under which a share `q` (0 to 1) of the observations lie, interpolated within
// its bucket as monitoring systems do; NaN without observations.
double quantile(const Histogram::Snapshot& snapshot, double q);

// The activity log's counts: lines written to the file so far, lines waiting to be, and lines
// dropped because they could not be.
void registerLogGauges(std::function<double()> written, std::function<double()> waiting,
                       std::function<double()> dropped);

// Escapes a label value: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view value);
// A sample value as the format writes it (shortest round-trip form; NaN, +Inf, -Inf).
std::string formatValue(double value);

}  // namespace zb::metrics
