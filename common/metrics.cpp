/*
 * Implements the metric kinds, a registry that writes them as Prometheus text, and the server's
 * own families. Every registering method finds or creates a family by name through family() under
 * the registry's mutex and refuses a second kind under a name, so a family holds at most one kind;
 * render() walks the families in registration order under that mutex. The registry and server
 * families live in one function-local Process, built on the first call to registry(),
 * serverMetrics() or uptimeSeconds(). RecentReplies keeps a per-minute ring of outcomes apart from
 * the exposition.
 */
#include "common/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zb::metrics {

namespace {

// The first character is a letter or underscore, or a colon for a metric name; label names take no
// colon, so "_a:b" passes only as a metric name and "9x" never.
bool validName(std::string_view name, bool colonAllowed) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !(letter(name[0]) || (colonAllowed && name[0] == ':'))) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || (colonAllowed && c == ':');
  });
}

// HELP text escapes only backslash and line feed.
std::string escapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Pairs names[i] with values[i], which LabelledCounter::add keeps equal in count, then the extra
// pair: {method, code} with {login, 200} give {method="login",code="200"}; no pairs give an empty
// string and a bare sample name.
std::string labelSet(const std::vector<std::string>& names, const std::vector<std::string>& values,
                     std::string_view extraName = {}, std::string_view extraValue = {}) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (out.empty() ? "" : ",") + names[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
  if (!extraName.empty())
    out += (out.empty() ? "" : ",") + std::string(extraName) + "=\"" +
           escapeLabelValue(extraValue) + "\"";
  return out.empty() ? out : "{" + out + "}";
}

// The fallback is reached only by a value outside the enumerators.
const char* typeName(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

// Label values are quoted, so unlike HELP text the double quote is escaped too: a"b becomes a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits; plain decimals in the usual range ("0.0005", not "5e-04").
  const double magnitude = std::fabs(value);
  // Zero and magnitudes from 0.0001 to below 1e21 take fixed notation, so 1 gives 1; 0.00001 or
  // 1e21 switch to scientific.
  const auto format = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e21)
                          ? std::chars_format::fixed
                          : std::chars_format::scientific;
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

// ---------------------------------------------------------------- LabelledCounter

void LabelledCounter::add(const std::vector<std::string>& labelValues, std::uint64_t n) {
  // A mismatch throws before the map is touched; labelSet pairs names and values by position.
  if (labelValues.size() != labelNames_.size())
    throw std::logic_error("wrong number of label values");
  // Only the lookup is locked: counters sit behind unique_ptr and are never erased, so the pointer
  // stays valid after the lock is dropped and the addition runs lock-free.
  Counter* counter;
  {
    std::lock_guard lock(mutex_);
    auto& slot = counters_[labelValues];
    if (!slot) slot = std::make_unique<Counter>();
    counter = slot.get();
  }
  counter->add(n);
}

std::uint64_t LabelledCounter::value(const std::vector<std::string>& labelValues) const {
  std::lock_guard lock(mutex_);
  auto it = counters_.find(labelValues);
  return it == counters_.end() ? 0 : it->second->value();
}

// Copied under the mutex, ordered as std::map orders the value vectors, lexicographically.
std::vector<std::pair<std::vector<std::string>, std::uint64_t>> LabelledCounter::samples() const {
  std::vector<std::pair<std::vector<std::string>, std::uint64_t>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [values, counter] : counters_) out.emplace_back(values, counter->value());
  return out;
}

// ---------------------------------------------------------------- Histogram

Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  // {2, 1} fails the sort check, {1, 1} the duplicate check, and an infinite bound is refused
  // because the extra last bucket already stands for +Inf.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end() ||
      std::any_of(bounds_.begin(), bounds_.end(), [](double b) { return !std::isfinite(b); }))
    throw std::logic_error("histogram bounds must be finite and increasing");
}

void Histogram::observe(double seconds) {
  // A NaN counts nowhere; a negative duration counts as zero, in the first bucket.
  if (std::isnan(seconds)) return;
  seconds = std::max(seconds, 0.0);
  // A bucket counts the observations up to and including its bound.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  // Kept in whole nanoseconds so one atomic integer addition records it: 0.0025 s adds 2,500,000.
  sumNanoseconds_.fetch_add(static_cast<std::uint64_t>(std::llround(seconds * 1e9)),
                            std::memory_order_relaxed);
}

// Per-bucket counts {1, 3, 0} give cumulative {1, 4, 4}.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.upperBounds = bounds_;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Read after the buckets, so an observation racing the snapshot may be in its bucket and not yet
  // in the sum.
  s.sum = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// ---------------------------------------------------------------- Registry

struct Registry::Family {
  std::string name, help;
  Type type = Type::Gauge;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<LabelledCounter> labelled;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::function<double()> read;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Called with mutex_ held by each registering method.
Registry::Family& Registry::family(std::string_view name, std::string_view help, Type type) {
  if (!validName(name, true))
    throw std::logic_error("invalid metric name '" + std::string(name) + "'");
  // Linear search by name; the help text of the first registration stays, later help is ignored.
  for (auto& f : families_) {
    if (f->name != name) continue;
    if (f->type != type)
      throw std::logic_error("metric " + f->name + " registered with another type");
    return *f;
  }
  auto f = std::make_unique<Family>();
  f->name = name;
  f->help = help;
  f->type = type;
  families_.push_back(std::move(f));
  return *families_.back();
}

Counter& Registry::counter(std::string_view name, std::string_view help) {
  std::lock_guard lock(mutex_);
  Family& f = family(name, help, Type::Counter);
  if (f.labelled || f.read) throw std::logic_error("metric " + f.name + " registered otherwise");
  if (!f.counter) f.counter = std::make_unique<Counter>();
  return *f.counter;
}

LabelledCounter& Registry::labelledCounter(std::string_view name, std::string_view help,
                                           std::initializer_list<std::string_view> labelNames) {
  std::vector<std::string> names;
  for (std::string_view n : labelNames) {
    if (!validName(n, false) || n.starts_with("__") || n == "le")
      throw std::logic_error("invalid label name '" + std::string(n) + "'");
    names.emplace_back(n);
  }
  std::lock_guard lock(mutex_);
  Family& f = family(name, help, Type::Counter);
  // The same label names in the same order return the existing counter; any other list throws.
  if (f.counter || f.read || (f.labelled && f.labelled->labelNames() != names))
    throw std::logic_error("metric " + f.name + " registered otherwise");
  if (!f.labelled) f.labelled = std::make_unique<LabelledCounter>(std::move(names));
  return *f.labelled;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help) {
  std::lock_guard lock(mutex_);
  Family& f = family(name, help, Type::Gauge);
  if (f.read) throw std::logic_error("metric " + f.name + " registered otherwise");
  if (!f.gauge) f.gauge = std::make_unique<Gauge>();
  return *f.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               std::vector<double> upperBounds) {
  std::lock_guard lock(mutex_);
  Family& f = family(name, help, Type::Histogram);
  // A later registration gets the first histogram; the bounds it passes are ignored.
  if (!f.histogram) f.histogram = std::make_unique<Histogram>(std::move(upperBounds));
  return *f.histogram;
}

void Registry::callback(std::string_view name, std::string_view help, Type type,
                        std::function<double()> read) {
  if (type == Type::Histogram) throw std::logic_error("a histogram cannot be read by a callback");
  std::lock_guard lock(mutex_);
  Family& f = family(name, help, type);
  // A name held by a stored counter, labelled counter or gauge cannot take a reader.
  if (f.counter || f.labelled || f.gauge)
    throw std::logic_error("metric " + f.name + " registered otherwise");
  f.read = std::move(read);
}

// The lock is held while readers run, so a callback reader must not call into the registry, or it
// would take the mutex this thread already holds.
std::string Registry::render() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto& f : families_) {
    out += "# HELP " + f->name + " " + escapeHelp(f->help) + "\n";
    out += "# TYPE " + f->name + " " + typeName(f->type) + "\n";
    if (f->counter) {
      out += f->name + " " + std::to_string(f->counter->value()) + "\n";
    } else if (f->labelled) {
      // Only combinations already added appear, one line each.
      for (const auto& [values, n] : f->labelled->samples())
        out +=
            f->name + labelSet(f->labelled->labelNames(), values) + " " + std::to_string(n) + "\n";
    } else if (f->gauge) {
      out += f->name + " " + std::to_string(f->gauge->value()) + "\n";
    } else if (f->histogram) {
      const Histogram::Snapshot s = f->histogram->snapshot();
      for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
        // The count past the last bound is written as le="+Inf": bounds {0.5, 1} give le="0.5",
        // le="1" and le="+Inf".
        const std::string le = i < s.upperBounds.size() ? formatValue(s.upperBounds[i]) : "+Inf";
        out += f->name + "_bucket" + labelSet({}, {}, "le", le) + " " +
               std::to_string(s.cumulative[i]) + "\n";
      }
      out += f->name + "_sum " + formatValue(s.sum) + "\n";
      out += f->name + "_count " + std::to_string(s.count()) + "\n";
    } else if (f->read) {
      double value;
      // A throwing reader does not stop the rendering; its sample is written as NaN.
      try {
        value = f->read();
      } catch (...) {
        value = std::nan("");
      }
      out += f->name + " " + formatValue(value) + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------- the process's families

namespace {

// Registry is declared first, so it exists when the initialisers of server register their families
// in it.
struct Process {
  Registry registry;
  ServerMetrics server{
      registry.labelledCounter("srvmovil_requests_total",
                               "HTTP requests answered, by published method and status code "
                               "(\"web\": outside the REST context, \"other\": no such method).",
                               {"method", "code"}),
      registry.histogram("srvmovil_request_duration_seconds",
                         "Time from a request read whole to its reply handed over.",
                         {kLatencyBuckets.begin(), kLatencyBuckets.end()}),
      registry.gauge("srvmovil_sessions_open", "REST sessions open."),
      registry.gauge("srvmovil_transactions_held_across_calls",
                     "Sessions keeping a database transaction open from one call to the next."),
      registry.labelledCounter("srvmovil_database_errors_total",
                               "Database errors: failed connects, and calls that ended in one.",
                               {"operation"}),
  };
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const double startedUnix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  Process() {
    // Both kinds show from the start, at zero, so a rate over them needs no first error.
    for (const char* operation : {"connect", "call"}) server.databaseErrors.add({operation}, 0);
    // The readers capture this, valid while the function-local Process lives.
    registry.callback(
        "srvmovil_uptime_seconds", "Seconds since the process started.", Type::Gauge, [this] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        });
    registry.callback("srvmovil_process_start_time_seconds",
                      "Start of the process in seconds since the Unix epoch.", Type::Gauge,
                      [this] { return startedUnix; });
  }
};

// Built once on the first call; a function-local static's initialisation is thread-safe.
Process& process() {
  static Process p;
  return p;
}

}  // namespace

Registry& registry() {
  return process().registry;
}

double uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - process().started)
      .count();
}

namespace {
// Whole minutes since the steady clock's epoch, truncated: 60 s and 119 s are both minute 1.
std::int64_t minuteOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
}
}  // namespace

void RecentReplies::add(Outcome outcome, std::chrono::steady_clock::time_point now) {
  const std::int64_t minute = minuteOf(now);
  // Minute 1000 uses slot 1000 % 15 = 10, which minute 985 used before it.
  Slot& slot = slots_[static_cast<std::size_t>(minute % kMinutes)];
  std::int64_t seen = slot.minute.load(std::memory_order_relaxed);
  // Only the thread whose compare-exchange moves the slot to the new minute zeroes its counts; one
  // that loses finds the minute taken over and just adds.
  if (seen != minute && slot.minute.compare_exchange_strong(seen, minute))
    for (auto& c : slot.counts) c.store(0, std::memory_order_relaxed);
  slot.counts[outcome].fetch_add(1, std::memory_order_relaxed);
}

std::array<RecentReplies::Minute, RecentReplies::kMinutes> RecentReplies::perMinute(
    std::chrono::steady_clock::time_point now) const {
  std::array<Minute, kMinutes> out{};
  const std::int64_t last = minuteOf(now);
  for (int i = 0; i < kMinutes; ++i) {
    const std::int64_t minute = last - (kMinutes - 1 - i);
    const Slot& slot = slots_[static_cast<std::size_t>(minute % kMinutes)];
    // A slot holding another minute recorded no reply in the asked-for one, which stays at zero;
    // for minute 1000, i = 0 asks for 986.
    if (slot.minute.load(std::memory_order_relaxed) != minute) continue;
    for (int o = 0; o < outcomes; ++o) out[i][o] = slot.counts[o].load(std::memory_order_relaxed);
  }
  return out;
}

RecentReplies& recentReplies() {
  static RecentReplies replies;
  return replies;
}

// Finds the first bucket whose cumulative count reaches q times the total and interpolates between
// the previous bound, 0 for the first, and its own.
double quantile(const Histogram::Snapshot& s, double q) {
  const std::uint64_t total = s.count();
  if (total == 0) return std::numeric_limits<double>::quiet_NaN();
  const double rank = q * static_cast<double>(total);
  for (std::size_t i = 0; i < s.upperBounds.size(); ++i) {
    if (static_cast<double>(s.cumulative[i]) < rank) continue;
    const double low = i == 0 ? 0 : s.upperBounds[i - 1];
    const double below = i == 0 ? 0 : static_cast<double>(s.cumulative[i - 1]);
    const double in = static_cast<double>(s.cumulative[i]) - below;
    // Bounds {1, 2}, cumulative {2, 6, 6}, q = 0.5: rank 3 skips bucket 0 (2 < 3); in bucket 1
    // below = 2 and in = 4, so 1 + (2 - 1) × (3 - 2) / 4 = 1.25.
    return in == 0 ? s.upperBounds[i] : low + (s.upperBounds[i] - low) * (rank - below) / in;
  }
  return s.upperBounds.back();  // beyond the last bound: all that can be said
}

ServerMetrics& serverMetrics() {
  return process().server;
}

void registerLogGauges(std::function<double()> written, std::function<double()> waiting,
                       std::function<double()> dropped) {
  // Registered through callback, so calling this again replaces the three readers.
  registry().callback("srvmovil_log_lines_written_total",
                      "Lines written to the activity log's file.", Type::Counter,
                      std::move(written));
  registry().callback("srvmovil_log_lines_waiting",
                      "Lines handed to the activity log and not yet written to its file.",
                      Type::Gauge, std::move(waiting));
  registry().callback("srvmovil_log_lines_dropped_total",
                      "Lines the activity log could not write to its file (a full disk, a file "
                      "that cannot be opened).",
                      Type::Counter, std::move(dropped));
}

}  // namespace zb::metrics
