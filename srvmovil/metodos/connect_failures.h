#pragma once
// The lines failed connections write. An outage of minutes fails every call of every
// handheld: a line per call would rotate the log's whole history away, so a run of the same
// failure writes its line for the first few failures of each minute only, and then one count
// with the database's reason.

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
  static constexpr int kLinesPerPeriod = 10;  // failures of a period logged one by one

 private:
  void writeCount();  // with mutex_ held

  std::mutex mutex_;
  std::function<Clock::time_point()> now_;
  bool inRun_ = false;
  std::string company_, reason_;
  std::uint64_t failures_ = 0;   // in the run so far
  std::uint64_t uncounted_ = 0;  // failures without a line of their own since the last count
  int logged_ = 0;               // lines of their own in this period
  Clock::time_point periodStart_;
};

// The one of this process.
ConnectFailures& connectFailures();

}  // namespace zb
