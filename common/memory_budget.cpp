#include "common/memory_budget.h"

namespace zb {
namespace {

thread_local MemoryReservation* callReservation = nullptr;

}  // namespace

bool MemoryBudget::tryTake(std::uint64_t bytes) {
  std::uint64_t used = used_.load();
  do {
    if (bytes > limit_.load() || used > limit_.load() - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

MemoryBudget& requestMemory() {
  static MemoryBudget budget(std::uint64_t{512} << 20);
  return budget;
}

bool MemoryReservation::grow(std::uint64_t more) {
  if (!budget_ || !budget_->tryTake(more)) return false;
  bytes_ += more;
  return true;
}

void MemoryReservation::reset() {
  if (budget_ && bytes_) budget_->give(std::exchange(bytes_, 0));
}

CallMemoryScope::CallMemoryScope(MemoryBudget& budget) : reservation_(budget) {
  callReservation = &reservation_;
}

CallMemoryScope::~CallMemoryScope() {
  callReservation = nullptr;
}

void chargeCallMemory(std::uint64_t bytes) {
  if (callReservation && !callReservation->grow(bytes)) throw MemoryBudgetExceeded();
}

}  // namespace zb
