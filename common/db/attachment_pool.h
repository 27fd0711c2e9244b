#pragma once
// Idle database attachments kept for the next call that connects with the same attributes.
// Opening an attachment costs milliseconds (the server's handshake and metadata loaded anew)
// where a short query costs microseconds; a call that connects takes an idle one instead.
//
// What a caller sees does not change: it asks with the attributes of its moment and gets an
// attachment for exactly those, with no transaction open; one that stopped working (network
// failure, server restarted or shut down, a database file of this process deleted or
// replaced) is never used for work: a ping drops it before it is handed out, or, taken
// unproven, its first round trip (firstUse) fails before anything was done on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/db/firebird.h"

namespace zb::db {

class AttachmentPool {
 public:
  using Opener = std::function<Attachment(const ConnectParams&)>;

  struct Options {
    std::size_t maxIdle = 32;  // across every key
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // An attachment opened in this process holds the database file, so that no other
    // program reaches it without a server: it is kept only briefly.
    std::chrono::milliseconds inProcessIdleTimeout = std::chrono::seconds(5);
    // Queries prepared to be kept (Attachment::prepareKept) on a pooled attachment serve the
    // next call that prepares the same text. They hold the engine's lock on the tables they
    // name (another program's drop of one waits meanwhile), so an idle attachment frees them
    // soon, and each is prepared anew after `statementMaxAge` to pick up definitions changed
    // while the pool was busy.
    std::size_t statementsKept = 16;  // per attachment; 0 keeps none
    std::chrono::milliseconds statementIdleTimeout = std::chrono::seconds(2);
    std::chrono::seconds statementMaxAge = std::chrono::seconds(10);
    // An idle attachment whose first round trip (a ping, or the caller's first use) has no
    // answer within this is cut and counted as broken: a frozen server must not hold the call
    // that wanted it.
    std::chrono::milliseconds pingTimeout = std::chrono::seconds(2);
  };

  // A taken attachment and what it must be given back under.
  struct Lease {
    Attachment attachment;
    std::string key;
    bool reused = false;  // came from the pool rather than opened now
  };

  // Which attachment acquire hands out.
  enum class Take {
    Pinged,    // an idle one that answered a ping, else a new one
    Unproven,  // an idle one as it is, proven by its first use (firstUse), else a new one
    New,       // a newly opened one
  };

  explicit AttachmentPool(Opener opener);
  AttachmentPool(Opener opener, Options options);
  ~AttachmentPool();  // closes every idle attachment
  AttachmentPool(const AttachmentPool&) = delete;
  AttachmentPool& operator=(const AttachmentPool&) = delete;

  // Sees each idle attachment before it is handed out or pinged (and a closed one before a new
  // attachment is opened), so that the caller can cancel the ping of a server that stopped
  // answering; it may throw to give up.
  using Watch = std::function<void(const Attachment&)>;

  // An attachment for `params` as `take` says (a failure to open one is thrown).
  Lease acquire(const ConnectParams& params, const Watch& watch = {}, Take take = Take::Pinged);
  // Runs the first round trip of an attachment taken idle: one that does not answer within
  // the ping's time is cut, and this fails as a lost connection. A ping costs a round trip
  // of its own, where the work's first one proves the attachment as well.
  void firstUse(const Attachment& attachment, const std::function<void()>& roundTrip);
  // Takes back an attachment whose transactions have all ended. Beyond the idle limit the
  // longest idle one is closed.
  void giveBack(Lease lease);
  // Closes every idle attachment (the service stops, or the tests want a clean slate).
  void closeAll();

  std::size_t idleCount() const;

  // Everything that tells two sets of attributes apart, the password included.
  static std::string keyOf(const ConnectParams& params);

 private:
  struct Idle {
    Attachment attachment;
    std::chrono::steady_clock::time_point expires;
    std::chrono::steady_clock::time_point statementsExpire;
  };
  void reap();

  // A first round trip in flight, cut by the reaper once past its deadline; its caller
  // removes it.
  struct Ping {
    Attachment::Canceller canceller;
    std::chrono::steady_clock::time_point deadline;
    bool cut = false;
  };

  const Opener opener_;
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::multimap<std::string, Idle> idle_;
  std::list<Ping> pings_;
  std::chrono::steady_clock::time_point reaperWakes_ = std::chrono::steady_clock::time_point::max();
  unsigned closings_ = 0;  // closeAll calls so far
  bool reaping_ = false;   // the reaper closes or tidies attachments outside the lock
  std::condition_variable reaped_;
  std::thread reaper_;  // last: it uses the members above
};

}  // namespace zb::db
