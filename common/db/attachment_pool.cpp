#include "common/db/attachment_pool.h"

#include <exception>
#include <iterator>
#include <string>
#include <utility>

namespace zb::db {

using Clock = std::chrono::steady_clock;

AttachmentPool::AttachmentPool(Opener opener) : AttachmentPool(std::move(opener), Options{}) {}

AttachmentPool::AttachmentPool(Opener opener, Options options)
    : opener_(std::move(opener)), options_(options), reaper_([this] { reap(); }) {}

AttachmentPool::~AttachmentPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  reaper_.join();
  closeAll();
}

std::string AttachmentPool::keyOf(const ConnectParams& p) {
  // NUL cannot occur in any attribute, so the joined text is unambiguous.
  std::string key;
  for (const std::string* part :
       {&p.database, &p.server, &p.user, &p.password, &p.role, &p.charset})
    key.append(*part).push_back('\0');
  // The connect timeout only bounds the opening: an attachment serves any caller after it.
  for (int n : {static_cast<int>(p.local), p.localPort, p.dialect, p.forcedWrites ? 1 : 0})
    key.append(std::to_string(n)).push_back('\0');
  return key;
}

AttachmentPool::Lease AttachmentPool::acquire(const ConnectParams& params, const Watch& watch,
                                              Take take) {
  Lease lease;
  lease.key = keyOf(params);
  while (take != Take::New) {
    Attachment candidate;
    {
      std::lock_guard lock(mutex_);
      // The most recently returned one first: it is the likeliest to still be warm.
      auto [first, last] = idle_.equal_range(lease.key);
      if (first == last) break;
      auto newest = std::prev(last);
      candidate = std::move(newest->second.attachment);
      idle_.erase(newest);
    }
    // Its file deleted or replaced while it waited: what a call wrote through it would be
    // lost with it. Dropped, so the call opens the path anew (and fails when nothing is there).
    if (candidate.fileGone()) continue;
    if (watch) watch(candidate);
    bool answered = take == Take::Unproven;
    if (!answered) {
      try {
        firstUse(candidate, [&] { candidate.ping(); });
        answered = true;
      } catch (const std::exception&) {
      }
    }
    if (answered) {
      lease.attachment = std::move(candidate);
      lease.reused = true;
      return lease;
    }
    // Broken while it waited, or no answer in time: dropped (its handle is released without a
    // word to the server that no longer knows it), and the next one is tried.
  }
  if (watch) watch(Attachment());
  lease.attachment = opener_(params);
  if (options_.statementsKept > 0)
    lease.attachment.keepStatements(options_.statementsKept, options_.statementMaxAge);
  return lease;
}

void AttachmentPool::firstUse(const Attachment& attachment,
                              const std::function<void()>& roundTrip) {
  // The engine in this process cannot freeze apart from the process itself.
  if (attachment.inProcess()) return roundTrip();
  std::list<Ping>::iterator ping;
  {
    std::lock_guard lock(mutex_);
    ping = pings_.insert(pings_.end(),
                         Ping{attachment.canceller(), Clock::now() + options_.pingTimeout, false});
    if (ping->deadline < reaperWakes_) wake_.notify_all();
  }
  std::exception_ptr failure;
  try {
    roundTrip();
  } catch (...) {
    failure = std::current_exception();
  }
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    cut = ping->cut;
    pings_.erase(ping);
  }
  // Cut, even just as its answer came: the connection is gone all the same.
  if (cut)
    throw Error("connection lost to database: no answer within " +
                    std::to_string(options_.pingTimeout.count()) + " ms",
                {codes::networkError});
  if (failure) std::rethrow_exception(failure);
}

void AttachmentPool::giveBack(Lease lease) {
  if (!lease.attachment.isOpen()) return;
  const auto timeout =
      lease.attachment.inProcess() ? options_.inProcessIdleTimeout : options_.idleTimeout;
  Attachment surplus;  // closed outside the lock: a detach waits for the server
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || options_.maxIdle == 0) {
      surplus = std::move(lease.attachment);
    } else {
      if (idle_.size() >= options_.maxIdle) {
        auto oldest = idle_.begin();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
          if (it->second.expires < oldest->second.expires) oldest = it;
        surplus = std::move(oldest->second.attachment);
        idle_.erase(oldest);
      }
      const auto now = Clock::now();
      idle_.emplace(std::move(lease.key), Idle{std::move(lease.attachment), now + timeout,
                                               now + options_.statementIdleTimeout});
    }
  }
  wake_.notify_all();
}

void AttachmentPool::closeAll() {
  std::multimap<std::string, Idle> all;
  {
    std::unique_lock lock(mutex_);
    all.swap(idle_);
    ++closings_;  // those the reaper holds at this moment are closed, not given back
    reaped_.wait(lock, [this] { return !reaping_; });
  }
  // Destroying a handle detaches it; a broken one is released quietly.
}

std::size_t AttachmentPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void AttachmentPool::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto next = Clock::time_point::max();
    for (const auto& [key, idle] : idle_) {
      next = std::min(next, idle.expires);
      if (idle.attachment.keptStatements() > 0) next = std::min(next, idle.statementsExpire);
    }
    for (const Ping& p : pings_)
      if (!p.cut) next = std::min(next, p.deadline);
    reaperWakes_ = next;
    if (next == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next);
    reaperWakes_ = Clock::time_point::min();  // awake: a new ping need not wake it
    // A ping past its deadline has its connection cut, so it fails at once. The cancel is a
    // local call on the client side and does not wait for the server.
    const auto woke = Clock::now();
    for (Ping& p : pings_) {
      if (p.cut || p.deadline > woke) continue;
      p.canceller.cancel(Attachment::Canceller::Mode::Abort);
      p.cut = true;
    }
    std::vector<Attachment> expired;
    std::vector<std::pair<std::string, Idle>> unused;  // their kept statements are freed
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->second.expires <= now) {
        expired.push_back(std::move(it->second.attachment));
        it = idle_.erase(it);
      } else if (it->second.statementsExpire <= now && it->second.attachment.keptStatements() > 0) {
        unused.emplace_back(it->first, std::move(it->second));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty() && unused.empty()) continue;
    // Outside the lock: a server that stopped answering must not hold up the calls.
    const unsigned closings = closings_;
    reaping_ = true;
    lock.unlock();
    expired.clear();
    for (auto& [key, idle] : unused) idle.attachment.releaseStatements();
    lock.lock();
    for (auto& entry : unused) {
      if (closings != closings_ || idle_.size() >= options_.maxIdle)
        expired.push_back(std::move(entry.second.attachment));
      else
        idle_.insert(std::move(entry));
    }
    lock.unlock();
    expired.clear();
    lock.lock();
    reaping_ = false;
    reaped_.notify_all();
  }
}

}  // namespace zb::db
