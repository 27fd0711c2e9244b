#pragma once
// The lines failed connections write. An outage of minutes fails every call of every
// handheld: a line per call would rotate the log's whole history away. So the first failure
// of a run writes its line and the database's reason; while the same failure repeats, a count
// once a minute; a different failure starts a run of its own, and a success ends the run
// with the count of what is left.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zb {

class ConnectFailures {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection to `company` failed for `reason`.
  void failed(std::string_view company, std::string_view reason);
  // A connection succeeded: the run ends, with the count of its last period if any.
  void succeeded();

  // The clock runs are timed by; empty: the steady clock. For tests, which cannot wait a
  // period of a minute.
  void setClock(std::function<Clock::time_point()> now);

  static constexpr auto kPeriod = std::chrono::minutes(1);

 private:
  void writeCount();  // with mutex_ held

  std::mutex mutex_;
  std::function<Clock::time_point()> now_;
  bool inRun_ = false;
  std::string company_, reason_;
  std::uint64_t failures_ = 0;   // in the run so far
  std::uint64_t uncounted_ = 0;  // failures since the last line
  Clock::time_point lastLine_;
};

// The one of this process.
ConnectFailures& connectFailures();

}  // namespace zb
