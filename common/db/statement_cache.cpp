#include "common/db/statement_cache.h"

#include <iterator>
#include <utility>

#include "common/db/firebird_internal.h"

namespace zb::db {

Prepared::~Prepared() {
  if (inMeta) inMeta->release();
  if (outMeta) outMeta->release();
  if (stmt) {
    // A statement may end on another thread than the one closing its attachment.
    std::lock_guard lock(handle->cancelMutex);
    Status st;
    if (handle->att) stmt->free(st.get());
    if (!handle->att || st.failed()) stmt->release();
  }
}

void StatementCache::configure(std::size_t count, std::chrono::seconds maxAge) {
  std::vector<std::shared_ptr<Prepared>> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  count_ = count;
  maxAge_ = maxAge;
  while (kept_.size() > count) {
    dropped.push_back(std::move(kept_.front()));
    kept_.erase(kept_.begin());
  }
}

std::shared_ptr<Prepared> StatementCache::take(std::string_view sql) {
  std::shared_ptr<Prepared> stale;  // freed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if ((*it)->sql != sql) continue;
    std::shared_ptr<Prepared> p = std::move(*it);
    kept_.erase(std::next(it).base());
    if (p->schemaGeneration != generation_ ||
        std::chrono::steady_clock::now() - p->preparedAt > maxAge_) {
      stale = std::move(p);
      return nullptr;  // prepared again, so that it sees today's definitions
    }
    return p;
  }
  return nullptr;
}

void StatementCache::put(std::shared_ptr<Prepared> p, bool attached) {
  std::shared_ptr<Prepared> dropped;  // freed outside the lock, as `p` is when not kept
  std::lock_guard lock(mutex_);
  if (count_ == 0 || !attached || !p->keep || p->schemaGeneration != generation_) return;
  if (kept_.size() >= count_) {
    dropped = std::move(kept_.front());
    kept_.erase(kept_.begin());
  }
  kept_.push_back(std::move(p));
}

std::vector<std::shared_ptr<Prepared>> StatementCache::release() {
  std::lock_guard lock(mutex_);
  return std::exchange(kept_, {});
}

std::size_t StatementCache::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

unsigned StatementCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void StatementCache::schemaChanged() {
  std::vector<std::shared_ptr<Prepared>> stale;  // freed outside the lock
  std::lock_guard lock(mutex_);
  ++generation_;
  stale.swap(kept_);
}

}  // namespace zb::db
