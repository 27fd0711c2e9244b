#pragma once
// The HTTP listener of the REST interface: connections, the table of REST sessions (each
// with its own TMetodosZB), authentication and role checks, and the dispatch of method
// calls to a bounded pool of workers, so the I/O threads never wait for the database.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_stream.h"
#include "srvmovil/rest/login_throttle.h"

namespace zb::rest {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A reply: status, headers and a body in memory, or the same with an open file sent as the
// body (read in chunks while it is written, so no reply holds a whole video in memory).
struct ServerReply {
  ServerReply() = default;
  ServerReply(HttpResponse m) : message(std::move(m)) {}  // NOLINT: a plain reply converts
  HttpResponse message;
  std::shared_ptr<FileStream> openFile;  // when set: its whole content is the body
};

// Answers the requests outside the REST context (static files, pages), whatever their verb;
// for HEAD only the headers are sent. It runs on a worker thread and must not keep the
// request.
using WebHandler = std::function<ServerReply(const HttpRequest&)>;

inline constexpr std::size_t kMaxConcurrentRequests = 32;
// Answered with status 503 and "Retry-After: 1".
inline constexpr std::string_view kTooManyRequests =
    "Maximum number of concurrent connections exceeded.  Please try again later";

struct ServerOptions {
  std::string address = "0.0.0.0";  // every local IPv4 address
  unsigned short port = 211;        // 0: any free port (see RestServer::port)
  std::size_t maxConcurrentRequests = kMaxConcurrentRequests;
  std::size_t workerThreads = kMaxConcurrentRequests;  // database calls block a worker each
  std::size_t ioThreads = 2;
  std::uint64_t bodyLimit = std::uint64_t{256} << 20;  // a catalogue-sized upload
  // All requests in flight together: their bodies and the data sets inflated from them.
  // Beyond it a request is refused with the error envelope.
  std::uint64_t memoryBudget = std::uint64_t{512} << 20;
  std::uint32_t headerLimit = 64 << 10;
  // Longest wait for a request header, and for each further piece of a body.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // The whole body must arrive within bodyTimeout plus the time its bytes so far take at
  // minBodyRate (bytes a second): a slow network gets its time, a dribble is cut.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  std::uint64_t minBodyRate = 16 << 10;
  // Open connections at most (kept below the open-file limit as well); beyond, new ones wait
  // in the listen backlog until one closes, and one waiting there makes the oldest connection
  // that has not sent a request header yet give way.
  std::size_t maxConnections = 1000;
  // Sessions at most; a new one beyond it ends the idle session used least recently.
  std::size_t maxSessions = 10000;
  LoginThrottleOptions failedLogins;
  std::chrono::milliseconds sessionTimeout = std::chrono::minutes(20);
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(30);
  // A call still running this long has its database work cancelled (the database's own
  // error then ends it); one that still runs `abortAfter` later has its database connection
  // cut, for a server that no longer answers at all.
  std::chrono::milliseconds callDeadline = std::chrono::seconds(60);
  std::chrono::milliseconds abortAfter = std::chrono::seconds(5);
  // At the stop, how long requests in flight may take to finish before they are cancelled.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
  // After the grace and the cut (`abortAfter`), how long the stop waits for what still holds
  // a worker and for the sessions' rollbacks and the pool's closing; what is left then is
  // named in the log and the stop gives up on it.
  std::chrono::milliseconds stopCleanup = std::chrono::seconds(5);
  // Runs at the stop once every session has ended, within that bounded wait: the owner of
  // the process's database attachments (`attachmentPool()`) closes the idle ones there.
  std::function<void()> afterSessionsEnd;
  WebHandler webHandler;  // empty: 404 for everything outside the context
  // Runs on the worker just before a method runs, with the session's call lock held. A seam
  // for tests that need calls to overlap.
  std::function<void(std::string_view method)> beforeCall;
};

class RestServer {
 public:
  explicit RestServer(ServerOptions options);
  ~RestServer();  // stops
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // Binds and starts listening; throws std::system_error when the port cannot be bound.
  void start();
  // Stops accepting and closes idle connections; requests in flight finish and their replies
  // are written (after `stopGrace` their database work is cancelled, so they end with the
  // database's error). Then every session ends (destroying its TMetodosZB, which rolls back
  // what it left open) and `afterSessionsEnd` runs. Returns false when some
  // of that was still stuck `stopCleanup` after the cut (it is named in the log): the process
  // should then end, as the destructor waits for it.
  bool stop();

  unsigned short port() const;  // the bound port
  std::size_t sessionCount() const;
  std::size_t connectionCount() const;  // open connections

  // Whether a no-op posted to the request workers ran within `timeout`: the service's
  // watchdog proof that calls are still being served, not only that the process lives.
  bool workersAnswer(std::chrono::milliseconds timeout);

  // A session created by other means than a Basic login (tools and tests): its id.
  std::string openSession(std::string user, std::vector<std::string> roles);

  struct Impl;  // the listener's insides, shared by its connections, admission and calls

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zb::rest
