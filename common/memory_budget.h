#pragma once
// The memory that requests in flight may hold at once: their bodies, the JSON parsed from
// them, and the data sets decoded and inflated from that. One budget for the whole process, so a
// handful of large uploads cannot together take the machine's memory; what does not fit is refused,
// not queued.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Gives back what is held beyond `total`.
  void shrinkTo(std::uint64_t total);
  void reset();
  std::uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// While one lives on a thread, the memory a call takes on that thread is counted against
// its reservation: chargeCallMemory() adds, releaseCallMemory() takes off, and whatever is
// still held is given back when the scope ends. Scopes do not nest.
class CallMemoryScope {
 public:
  // `prepaid`: bytes held for the call before it began (its body and the room to parse it),
  // of which `used` are taken already; charges draw on the rest first, and the call keeps
  // them until it ends.
  explicit CallMemoryScope(MemoryBudget& budget, MemoryReservation prepaid = {},
                           std::uint64_t used = 0);
  ~CallMemoryScope();
  CallMemoryScope(const CallMemoryScope&) = delete;
  CallMemoryScope& operator=(const CallMemoryScope&) = delete;

  // The most the call held at once.
  std::uint64_t peak() const { return peak_; }

 private:
  friend void chargeCallMemory(std::uint64_t bytes);
  friend void releaseCallMemory(std::uint64_t bytes);

  MemoryReservation reservation_;
  std::uint64_t floor_ = 0;  // held until the end whatever is released
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
};

// Charges `bytes` to the call running on this thread; throws MemoryBudgetExceeded when they
// do not fit. Without a call scope (tools, tests of the codec) nothing is charged.
void chargeCallMemory(std::uint64_t bytes);
// Gives back `bytes` charged before, once they are freed.
void releaseCallMemory(std::uint64_t bytes);

// An allocator that charges what it holds to the call in progress: a buffer made from outside
// input counts exactly, its growth's passing copies included, and leaves the count as it is
// freed.
template <class T>
struct CallMemoryAllocator {
  using value_type = T;
  CallMemoryAllocator() = default;
  template <class U>
  CallMemoryAllocator(const CallMemoryAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    chargeCallMemory(n * sizeof(T));
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      releaseCallMemory(n * sizeof(T));
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::allocator<T>().deallocate(p, n);
    releaseCallMemory(n * sizeof(T));
  }
  template <class U>
  bool operator==(const CallMemoryAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes held on behalf of the call in progress.
using CallBuffer = std::basic_string<char, std::char_traits<char>, CallMemoryAllocator<char>>;

}  // namespace zb
