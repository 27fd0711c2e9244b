#pragma once
// The listener's insides, shared by the files of its roles: the connection (connection.cpp:
// socket, reads, writes, deadlines), admission of a request header (admission.cpp), the call
// pipeline (call_pipeline.cpp: a request in, a reply out, no socket) and the listener itself
// with its timers and its stop (rest_server.cpp).

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/memory_budget.h"
#include "srvmovil/rest/binding.h"
#include "srvmovil/rest/dispatch.h"
#include "srvmovil/rest/login_throttle.h"
#include "srvmovil/rest/rest_credentials.h"
#include "srvmovil/rest/rest_server.h"
#include "srvmovil/rest/session_table.h"

namespace zb::rest {

using Clock = std::chrono::steady_clock;

// A call without session id whose Basic credentials matched those of `generation`.
struct Login {
  std::string user;
  std::uint64_t generation = 0;
};

// What a request's header alone decides, before any of its body is read.
struct Admission {
  std::optional<HttpResponse> refusal;  // answered (after `delay`) instead of reading the body
  std::chrono::milliseconds delay{0};
  bool bodyWanted = true;  // false: whatever answers it reads no body, which stays unread
  std::string sessionId;   // the one it names, if any
  std::optional<Login> login;
  bool quick = false;  // a method that touches nothing: answered on the connection's thread
};

// A request read whole, with what its header decided: all the call pipeline needs of it.
struct CallRequest {
  HttpRequest message;
  ParsedTarget target;
  std::string sessionId;
  std::optional<Login> login;
  MemoryReservation bodyMemory;  // the body's hold on the memory budget, the call's from now
};

HttpResponse textResponse(boost::beast::http::status status, std::string_view text);
HttpResponse jsonResponse(boost::beast::http::status status, std::string body);
// A session id that names no live session.
HttpResponse sessionExpired();
// 401 with the Basic challenge when no user name was sent, else 403.
HttpResponse loginRefused(bool userSent);
bool isRestVerb(boost::beast::http::verb verb);

class Connection;

struct RestServer::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        sessions(options.sessionTimeout, options.maxSessions),
        throttle(options.failedLogins),
        workers(options.workerThreads),
        acceptor(ioc),
        sweepTimer(ioc),
        deadlineTimer(ioc),
        acceptRetry(ioc) {}

  using Done = std::function<void(ServerReply)>;

  // The listener (rest_server.cpp).
  void start();
  bool stop();
  void accept();
  void pauseAccepting();
  void connectionOpened() { ++openConnections; }
  void connectionClosed();
  bool makeRoom();
  void scheduleSweep();
  void scheduleDeadlineCheck();
  // Cancels the database work of calls past their deadline (or of every call, at the stop),
  // and cuts the connection of those still running `abortAfter` after that.
  void checkDeadlines(bool cancelEveryCall);
  void logStuck(bool workersEnded);
  void replyHandedOver() {
    std::lock_guard lock(repliesMutex);
    ++pendingReplies;
  }
  void replyWritten() {
    std::lock_guard lock(repliesMutex);
    if (--pendingReplies == 0) repliesDone.notify_all();
  }
  bool waitForReplies(std::chrono::milliseconds limit) {
    std::unique_lock lock(repliesMutex);
    return repliesDone.wait_for(lock, limit, [this] { return pendingReplies == 0; });
  }
  bool tryEnter() {
    std::size_t n = inFlight.load();
    do {
      if (n >= options.maxConcurrentRequests) return false;
    } while (!inFlight.compare_exchange_weak(n, n + 1));
    return true;
  }
  void leave() { --inFlight; }
  void endSessions(std::vector<SessionPtr> ended);

  // Admission (admission.cpp): who calls, and whether a body is wanted.
  Admission admit(const HttpRequest::header_type& req, const ParsedTarget& target,
                  const std::string& address);

  // The call pipeline (call_pipeline.cpp): `done` receives the reply, on a worker or, for a
  // quick call, on the caller's thread.
  void handle(CallRequest request, bool quick, Done done);
  void process(std::shared_ptr<CallRequest> request, bool onConnectionThread, Done done);
  void call(const SessionPtr& session, MethodHandler handler, std::shared_ptr<CallRequest> request,
            bool onConnectionThread, Done done);
  void finish(const SessionPtr& session, ServerReply reply, const Done& done);

  ServerOptions options;
  SessionTable sessions;
  RestCredentials credentials;
  LoginThrottle throttle;
  MemoryBudget& memory = requestMemory();
  std::atomic<std::size_t> inFlight{0};
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;

  std::mutex connectionsMutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Connections that have not sent a whole request header yet, oldest first. At the cap the
  // oldest makes room for a new one: sockets opened and left idle must not keep every
  // handheld waiting in the backlog.
  std::list<std::weak_ptr<Connection>> waitingForHeader;
  std::atomic<std::size_t> openConnections{0};
  std::size_t connectionCap = 0;  // set by start
  std::atomic<bool> acceptPaused{false};
  bool outOfDescriptors = false;  // only the accept loop touches it

  // Requests read and not yet answered on the wire: the stop waits for them.
  std::mutex repliesMutex;
  std::condition_variable repliesDone;
  std::size_t pendingReplies = 0;

  // Calls running on the workers (one per session at most: its call lock), for the deadline.
  struct RunningCall {
    SessionPtr session;
    std::string_view method;
    Clock::time_point started;
    Clock::time_point cancelled;  // when its database work was cancelled
    enum class Stage { Running, Cancelled, Aborted } stage = Stage::Running;
  };
  std::mutex runningMutex;
  std::unordered_map<const Session*, RunningCall> running;
  bool cancelEveryCall = false;  // guarded by runningMutex: the stop's grace is over

  boost::asio::thread_pool workers;
  // Declared last so it goes first: pending handlers still reach the members above.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer sweepTimer;
  boost::asio::steady_timer deadlineTimer;
  boost::asio::steady_timer acceptRetry;
  std::vector<std::thread> ioThreads;
  unsigned short boundPort = 0;

  // The end of the workers, then the sessions' rollbacks and the owner's clean-up, on a
  // thread of their own so that the stop waits for them a bounded while.
  std::thread finisher;
  std::mutex finishMutex;
  std::condition_variable finishProgress;
  bool workersEnded = false, finished = false;  // guarded by finishMutex
  bool stuck = false;                           // the stop gave up on something
};

}  // namespace zb::rest
