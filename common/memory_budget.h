#pragma once
// The memory that requests in flight may hold at once: their bodies and the data sets
// inflated from them. One budget for the whole process, so a handful of large uploads
// cannot together take the machine's memory; what does not fit is refused, not queued.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zb {

inline constexpr std::string_view kMemoryBudgetExceeded =
    "Not enough memory for the request at this moment.  Please try again later";

// Thrown where a charge does not fit; its message is kMemoryBudgetExceeded.
class MemoryBudgetExceeded : public std::runtime_error {
 public:
  MemoryBudgetExceeded() : std::runtime_error(std::string(kMemoryBudgetExceeded)) {}
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

  // Takes `bytes` when they fit under the limit; false otherwise (nothing taken).
  bool tryTake(std::uint64_t bytes);
  void give(std::uint64_t bytes) { used_.fetch_sub(bytes); }

  std::uint64_t used() const { return used_.load(); }
  std::uint64_t limit() const { return limit_.load(); }
  void setLimit(std::uint64_t limit) { limit_.store(limit); }

 private:
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> limit_;
};

// The process's budget (512 MiB until the listener sets its own).
MemoryBudget& requestMemory();

// Bytes held from a budget until destroyed. Move-only.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  explicit MemoryReservation(MemoryBudget& budget) : budget_(&budget) {}
  MemoryReservation(MemoryReservation&& other) noexcept
      : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryReservation& operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = other.budget_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~MemoryReservation() { reset(); }

  // Holds `more` bytes besides those held; false (nothing changed) when they do not fit.
  bool grow(std::uint64_t more);
  // Holds at least `total` bytes in all.
  bool growTo(std::uint64_t total) { return total <= bytes_ || grow(total - bytes_); }
  void reset();
  std::uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// While one lives on a thread, chargeCallMemory() on that thread adds to its reservation,
// which is given back when the scope ends: a call's inflated data sets count while the call
// runs. Scopes do not nest.
class CallMemoryScope {
 public:
  explicit CallMemoryScope(MemoryBudget& budget);
  ~CallMemoryScope();
  CallMemoryScope(const CallMemoryScope&) = delete;
  CallMemoryScope& operator=(const CallMemoryScope&) = delete;

 private:
  MemoryReservation reservation_;
};

// Charges `bytes` to the call running on this thread; throws MemoryBudgetExceeded when they
// do not fit. Without a call scope (tools, tests of the codec) nothing is charged.
void chargeCallMemory(std::uint64_t bytes);

}  // namespace zb
