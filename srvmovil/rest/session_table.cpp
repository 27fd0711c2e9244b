/*
 * Keeps the REST sessions by id, plus a recency list of raw pointers with the most recent use at
 * the front. Each session holds its own iterator into that list, so touch and erase need no
 * search. A busy count marks sessions in a call: acquire raises it and release lowers it, and a
 * busy session is never evicted or expired. Sessions of an older credential generation are
 * refused, and renewing the generation empties the table. Removed sessions are returned as owning
 * pointers, so their destruction happens outside the mutex.
 */
#include "srvmovil/rest/session_table.h"

#include <algorithm>

#include "common/system.h"

namespace zb::rest {
namespace {

// 128 bits from the system's secure generator: after the first call the id is the caller's
// only credential.
std::string newSessionId() {
  // The 16 bytes become 32 uppercase hex characters, high nibble first; for example, byte 0xA7
  // gives "A7".
  unsigned char bytes[16];
  secureRandomBytes(bytes);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

}  // namespace

// A capacity of 0 becomes 1.
SessionTable::SessionTable(std::chrono::milliseconds timeout, std::size_t capacity)
    : timeout_(timeout), capacity_(std::max<std::size_t>(1, capacity)) {}

SessionPtr SessionTable::acquire(const std::string& id) {
  // Declared before the lock, so a session erased here is destroyed after the mutex is released.
  SessionPtr expired;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  const auto now = Clock::now();
  // A session of older credentials still in a call leaves the table after it.
  const bool idle = it->second->busy == 0;
  // A session of another generation is refused even while busy, but it is erased only once idle. A
  // busy session of the current generation is never checked for timeout.
  if (it->second->generation != generation_ || (idle && !live(*it->second, now))) {
    if (idle) expired = erase(it);
    return nullptr;
  }
  // Each successful acquire must be paired with a release.
  ++it->second->busy;
  touch(*it->second, now);
  return it->second;
}

bool SessionTable::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && (it->second->busy > 0 || live(*it->second, Clock::now())) &&
         it->second->generation == generation_;
}

SessionTable::Created SessionTable::create(std::string user, std::vector<std::string> roles,
                                           bool busy, std::uint64_t generation) {
  Created created;
  created.session =
      std::make_shared<Session>(newSessionId(), std::move(user), std::move(roles), generation);
  created.session->busy = busy ? 1 : 0;
  std::lock_guard lock(mutex_);
  // At capacity, the walk starts from the least recently used end and evicts the first idle
  // session. If every session is busy, none is evicted and the table grows past capacity.
  if (sessions_.size() >= capacity_) {
    for (auto at = order_.rbegin(); at != order_.rend(); ++at) {
      if ((*at)->busy == 0) {
        created.evicted = erase(sessions_.find((*at)->id));
        break;
      }
    }
  }
  order_.push_front(created.session.get());
  created.session->recency = order_.begin();
  sessions_.emplace(created.session->id, created.session);
  return created;
}

// The session may already have left the table (through renew or takeAll) during its call; it is
// then not touched.
long long SessionTable::release(const SessionPtr& session) {
  std::lock_guard lock(mutex_);
  --session->busy;
  if (sessions_.contains(session->id)) touch(*session, Clock::now());
  return timeout_.count();
}

std::vector<SessionPtr> SessionTable::takeExpired() {
  std::vector<SessionPtr> expired;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Oldest use first; busy sessions are passed over, the first recent one ends the walk.
  for (auto at = order_.end(); at != order_.begin();) {
    Session& s = **--at;
    if (live(s, now)) break;
    if (s.busy > 0) continue;
    expired.push_back(erase(sessions_.find(s.id), &at));
  }
  return expired;
}

// A new generation takes every session, busy ones included, so acquire and contains find none of
// them afterwards.
std::vector<SessionPtr> SessionTable::renew(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation == generation_) return {};
    generation_ = generation;
  }
  return takeAll();
}

std::vector<SessionPtr> SessionTable::takeAll() {
  std::vector<SessionPtr> all;
  std::lock_guard lock(mutex_);
  for (auto& [id, s] : sessions_) all.push_back(std::move(s));
  sessions_.clear();
  order_.clear();
  return all;
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// splice moves the node to the front without invalidating the session's stored iterator.
void SessionTable::touch(Session& s, Clock::time_point now) {
  s.lastUsed = now;
  order_.splice(order_.begin(), order_, s.recency);
}

// When `next` is given, it receives the list position after the removed node, so takeExpired's
// backward walk continues from there.
SessionPtr SessionTable::erase(Map::iterator it, std::list<Session*>::iterator* next) {
  SessionPtr session = std::move(it->second);
  const auto after = order_.erase(session->recency);
  if (next) *next = after;
  sessions_.erase(it);
  return session;
}

}  // namespace zb::rest
