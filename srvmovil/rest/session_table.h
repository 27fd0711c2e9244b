#pragma once
// The REST sessions: each has its own TMetodosZB, found by the id the caller sends with
// every call, and ends when left unused, when the table is full, or when the REST
// credentials change.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/metrics.h"
#include "srvmovil/metodos/metodos_zb.h"

namespace zb::rest {

struct Session {
  using Clock = std::chrono::steady_clock;

  Session(std::string id, std::string user, std::vector<std::string> roles,
          std::uint64_t generation)
      : id(std::move(id)), user(std::move(user)), roles(std::move(roles)), generation(generation) {}

  const std::string id;
  const std::string user;
  const std::vector<std::string> roles;
  const std::uint64_t generation;  // of the REST credentials it was opened with
  TMetodosZB metodos;              // its call lock makes the calls of one session run one at a time
  // Guarded by the session table's mutex.
  Clock::time_point lastUsed = Clock::now();
  int busy = 0;
  const metrics::GaugeHold counted{metrics::serverMetrics().sessionsOpen};
  std::list<Session*>::iterator recency;  // its place in the table's order of use
};
using SessionPtr = std::shared_ptr<Session>;

// Sessions by id, in the order of their last use (most recent first), at most `capacity`.
// Sessions leave it returned to the caller, to be ended (their TMetodosZB destroyed) outside
// its lock.
class SessionTable {
 public:
  SessionTable(std::chrono::milliseconds timeout, std::size_t capacity);

  // The live session `id`, marked as used and busy, or nullptr.
  SessionPtr acquire(const std::string& id);
  // Whether `id` names a live session (nothing is marked).
  bool contains(const std::string& id) const;

  struct Created {
    SessionPtr session;
    SessionPtr evicted;  // the idle session that made room, if any: to be ended
  };
  // A new session opened with the credentials of `generation`. When the table is full, the
  // idle session used least recently leaves it; when none is idle (every one in a call, so
  // only with a capacity below the request bound) the table grows past its capacity.
  Created create(std::string user, std::vector<std::string> roles, bool busy,
                 std::uint64_t generation);

  // Ends a call; returns the milliseconds until the session expires if left unused.
  long long release(const SessionPtr& session);

  std::vector<SessionPtr> takeExpired();
  // Follows the credentials' generation: when it moved, every session leaves the table.
  std::vector<SessionPtr> renew(std::uint64_t generation);
  std::vector<SessionPtr> takeAll();

  std::size_t size() const;

 private:
  using Clock = Session::Clock;
  using Map = std::unordered_map<std::string, SessionPtr>;

  bool live(const Session& s, Clock::time_point now) const { return now - s.lastUsed <= timeout_; }
  void touch(Session& s, Clock::time_point now);
  // Removes the session `it` names and returns it, to be ended outside the lock; `next`
  // receives the place after it in the order of use.
  SessionPtr erase(Map::iterator it, std::list<Session*>::iterator* next = nullptr);

  const std::chrono::milliseconds timeout_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Map sessions_;
  std::list<Session*> order_;
  std::uint64_t generation_ = 0;
};

}  // namespace zb::rest
