/*
 * Counts request memory against one budget. A reservation takes bytes through a compare-and-swap
 * loop and gives them back on shrink, reset or destruction. A call scope publishes itself in a
 * thread-local pointer, so charges made through the allocator on that thread reach its
 * reservation.
 */
#include "common/memory_budget.h"

#include <algorithm>

namespace zb {
namespace {

thread_local CallMemoryScope* callScope = nullptr;

}  // namespace

bool MemoryBudget::tryTake(std::uint64_t bytes) {
  std::uint64_t used = used_.load();
  do {
    // The limit is checked before subtracting, so limit - bytes cannot wrap: with limit 100 and
    // used 90, taking 20 fails since 90 > 80.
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

void MemoryReservation::shrinkTo(std::uint64_t total) {
  if (budget_ && total < bytes_) budget_->give(std::exchange(bytes_, total) - total);
}

void MemoryReservation::reset() {
  if (budget_ && bytes_) budget_->give(std::exchange(bytes_, 0));
}

// Without prepaid bytes the scope opens an empty reservation on `budget` to grow.
CallMemoryScope::CallMemoryScope(MemoryBudget& budget, MemoryReservation prepaid,
                                 std::uint64_t used)
    : reservation_(prepaid.bytes() ? std::move(prepaid) : MemoryReservation(budget)),
      floor_(reservation_.bytes()),
      used_(used),
      peak_(used) {
  callScope = this;
}

CallMemoryScope::~CallMemoryScope() {
  callScope = nullptr;
}

void chargeCallMemory(std::uint64_t bytes) {
  CallMemoryScope* scope = callScope;
  if (!scope) return;
  const std::uint64_t used = scope->used_ + bytes;
  if (!scope->reservation_.growTo(used)) throw MemoryBudgetExceeded();
  scope->used_ = used;
  scope->peak_ = std::max(scope->peak_, used);
}

void releaseCallMemory(std::uint64_t bytes) {
  CallMemoryScope* scope = callScope;
  if (!scope) return;
  // Freed memory that was never charged (made before the call) takes nothing off.
  scope->used_ -= std::min(bytes, scope->used_);
  // Never below floor_, so prepaid bytes stay held until the scope ends.
  scope->reservation_.shrinkTo(std::max(scope->used_, scope->floor_));
}

}  // namespace zb
