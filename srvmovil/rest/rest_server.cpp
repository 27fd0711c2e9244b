#include "srvmovil/rest/rest_server.h"

#include <sys/random.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/memory_budget.h"
#include "common/metrics.h"
#include "common/text.h"
#include "srvmovil/rest/dispatch.h"
#include "srvmovil/rest/request_metrics.h"
#include "srvmovil/rest/rest_credentials.h"
#include "srvmovil/wire/envelope.h"

namespace zb::rest {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long the accept loop waits when the process has no descriptor left for a connection.
constexpr std::chrono::milliseconds kAcceptRetry{100};

constexpr std::string_view kStopping = "The service is stopping";

constexpr std::string_view kSessionExpiredBody =
    R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})";

// 128 bits from the kernel's secure generator: after the first call the id is the caller's
// only credential.
std::string newSessionId() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// Compares without stopping at the first difference, so timing tells nothing of the secret.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// A user name goes into the log as sent, except that control characters could forge lines.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

// Authenticate: the credentials of the settings file at this moment, compared exactly.
bool authenticate(const BasicCredentials& given, const RestCredentials::Current& settings) {
  return settings.readable && given.user == settings.user &&
         sameSecret(given.password, settings.password);
}

std::string refusedLoginLine(std::string_view user) {
  return "Error al autentificar usuario:\x13" + printable(user) +
         "\x13"
         "Desconocido";
}

// The answer to a request whose framing the parser refused, or nullopt for an error that
// leaves nothing to answer (the peer gone, a timeout). `head` is what was received of it: a
// well-formed request line of a version other than 1.0 and 1.1 gets 505, anything else 400.
std::optional<http::status> malformedStatus(beast::error_code ec, std::string_view head) {
  if (ec.category() != make_error_code(http::error::bad_version).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_version: {
      std::string_view line = head.substr(0, head.find('\n'));
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::string_view version = line.substr(line.rfind(' ') + 1);
      const auto digit = [](char c) { return c >= '0' && c <= '9'; };
      const bool wellFormed = line.find(' ') != std::string_view::npos && version.size() == 8 &&
                              version.starts_with("HTTP/") && digit(version[5]) &&
                              version[6] == '.' && digit(version[7]);
      // 1.0 and 1.1 refused here had a bad line ending.
      if (wellFormed && version != "HTTP/1.0" && version != "HTTP/1.1")
        return http::status::http_version_not_supported;
      return http::status::bad_request;
    }
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
      return http::status::bad_request;
    default:
      return std::nullopt;
  }
}

HttpResponse textResponse(http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

HttpResponse jsonResponse(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

HttpResponse sessionExpired() {
  HttpResponse res = jsonResponse(http::status::forbidden, std::string(kSessionExpiredBody));
  res.reason("Session has expired");
  return res;
}

// 401 with the Basic challenge when no user name was sent, else 403.
HttpResponse loginRefused(bool userSent) {
  if (userSent) return HttpResponse{http::status::forbidden, 11};
  HttpResponse res{http::status::unauthorized, 11};
  res.set(http::field::www_authenticate, "Basic realm=\"REST\"");
  return res;
}

bool isRestVerb(http::verb verb) {
  return verb == http::verb::get || verb == http::verb::post || verb == http::verb::put ||
         verb == http::verb::delete_;
}

// The session id of a request: query parameter "SESSIONID" or "sid" first, else the item
// "dssession" of the Pragma header (a comma-separated list).
std::string sessionIdOf(const http::request_header<>& req, const std::vector<QueryParam>& query) {
  for (const QueryParam& p : query)
    if ((equalsNoCase(p.name, "SESSIONID") || equalsNoCase(p.name, "sid")) && !p.value.empty())
      return p.value;
  for (auto it = req.find(http::field::pragma); it != req.end(); ++it) {
    if (it->name() != http::field::pragma) break;
    std::string_view items = it->value();
    while (!items.empty()) {
      const std::size_t comma = items.find(',');
      std::string_view item = trim(items.substr(0, comma));
      items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
      const std::size_t eq = item.find('=');
      if (eq != std::string_view::npos && equalsNoCase(trim(item.substr(0, eq)), "dssession"))
        return std::string(trim(item.substr(eq + 1)));
    }
  }
  return {};
}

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
  std::optional<Login> login;
  bool quick = false;  // a method that touches nothing: answered on the connection's thread
};

struct Session {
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
class SessionTable {
 public:
  SessionTable(std::chrono::milliseconds timeout, std::size_t capacity)
      : timeout_(timeout), capacity_(std::max<std::size_t>(1, capacity)) {}

  // The live session `id`, marked as used and busy, or nullptr.
  SessionPtr acquire(const std::string& id) {
    SessionPtr expired;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    const auto now = Clock::now();
    // A session of older credentials still in a call leaves the table after it.
    const bool idle = it->second->busy == 0;
    if (it->second->generation != generation_ || (idle && !live(*it->second, now))) {
      if (idle) expired = erase(it);
      return nullptr;
    }
    ++it->second->busy;
    touch(*it->second, now);
    return it->second;
  }

  // Whether `id` names a live session (nothing is marked).
  bool contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    return it != sessions_.end() && (it->second->busy > 0 || live(*it->second, Clock::now())) &&
           it->second->generation == generation_;
  }

  struct Created {
    SessionPtr session;
    SessionPtr evicted;  // the idle session that made room, if any: to be ended
  };
  // A new session opened with the credentials of `generation`. When the table is full, the
  // idle session used least recently leaves it; when none is idle (every one in a call, so
  // only with a capacity below the request bound) the table grows past its capacity.
  Created create(std::string user, std::vector<std::string> roles, bool busy,
                 std::uint64_t generation) {
    Created created;
    created.session =
        std::make_shared<Session>(newSessionId(), std::move(user), std::move(roles), generation);
    created.session->busy = busy ? 1 : 0;
    std::lock_guard lock(mutex_);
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

  // Ends a call; returns the milliseconds until the session expires if left unused.
  long long release(const SessionPtr& session) {
    std::lock_guard lock(mutex_);
    --session->busy;
    if (sessions_.contains(session->id)) touch(*session, Clock::now());
    return timeout_.count();
  }

  std::vector<SessionPtr> takeExpired() {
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

  // Follows the credentials' generation: when it moved, every session leaves the table.
  std::vector<SessionPtr> renew(std::uint64_t generation) {
    {
      std::lock_guard lock(mutex_);
      if (generation == generation_) return {};
      generation_ = generation;
    }
    return takeAll();
  }

  std::vector<SessionPtr> takeAll() {
    std::vector<SessionPtr> all;
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
    order_.clear();
    return all;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  using Map = std::unordered_map<std::string, SessionPtr>;

  bool live(const Session& s, Clock::time_point now) const { return now - s.lastUsed <= timeout_; }
  void touch(Session& s, Clock::time_point now) {
    s.lastUsed = now;
    order_.splice(order_.begin(), order_, s.recency);
  }
  // Removes the session `it` names and returns it, to be ended outside the lock; `next`
  // receives the place after it in the order of use.
  SessionPtr erase(Map::iterator it, std::list<Session*>::iterator* next = nullptr) {
    SessionPtr session = std::move(it->second);
    const auto after = order_.erase(session->recency);
    if (next) *next = after;
    sessions_.erase(it);
    return session;
  }

  const std::chrono::milliseconds timeout_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Map sessions_;
  std::list<Session*> order_;
  std::uint64_t generation_ = 0;
};

}  // namespace

BasicCredentials parseBasicAuthorization(std::string_view header) {
  header = trim(header);
  if (header.size() < 6 || !startsWithNoCase(header, "Basic ")) return {};
  std::string decoded;
  try {
    decoded = base64Decode(trim(header.substr(6)));
  } catch (const std::exception&) {
    return {};
  }
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return {decoded, {}};
  return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

class Connection;
class RunningCallScope;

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
  Admission admit(const http::request_header<>& req, const std::string& address);
  void endSessions(std::vector<SessionPtr> ended) {
    // Ending a session may roll back a transaction: that waits for the database, so it
    // happens on a worker.
    if (!ended.empty()) asio::post(workers, [ended = std::move(ended)] {});
  }
  void handle(HttpRequest request, std::optional<Login> login, MemoryReservation body, bool quick,
              Done done);
  void process(std::shared_ptr<HttpRequest> request, const std::optional<Login>& login,
               bool onConnectionThread, Done done);
  void call(const SessionPtr& session, const MethodSpec& published, MethodHandler handler,
            std::shared_ptr<HttpRequest> request, std::vector<std::string> pathArgs,
            bool streamAsJson, std::vector<QueryParam> query, bool onConnectionThread, Done done);
  void finish(const SessionPtr& session, ServerReply reply, const Done& done) {
    const long long expiresIn = sessions.release(session);
    reply.message.set(http::field::pragma, "dssession=" + session->id +
                                               ",dssessionexpires=" + std::to_string(expiresIn));
    done(std::move(reply));
  }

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

  asio::thread_pool workers;
  // Declared last so it goes first: pending handlers still reach the members above.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer sweepTimer;
  asio::steady_timer deadlineTimer;
  asio::steady_timer acceptRetry;
  std::vector<std::thread> ioThreads;
  unsigned short boundPort = 0;

  // The end of the workers, then the sessions' rollbacks and the pool's closing, on a thread
  // of their own so that the stop waits for them a bounded while.
  std::thread finisher;
  std::mutex finishMutex;
  std::condition_variable finishProgress;
  bool workersEnded = false, finished = false;  // guarded by finishMutex
  bool stuck = false;                           // the stop gave up on something
};

// A call registered for the deadline check while it runs.
class RunningCallScope {
 public:
  RunningCallScope(RestServer::Impl& server, const SessionPtr& session, std::string_view method)
      : server_(server), session_(session.get()) {
    std::lock_guard lock(server_.runningMutex);
    auto& call = server_.running[session_];
    call = {session, method, Clock::now(), {}, RestServer::Impl::RunningCall::Stage::Running};
    // Past the stop's grace, a call that begins is cancelled at once.
    if (server_.cancelEveryCall) {
      call.stage = RestServer::Impl::RunningCall::Stage::Cancelled;
      call.cancelled = call.started;
      session->metodos.cancelRunningCall(false);
    }
  }
  ~RunningCallScope() {
    std::lock_guard lock(server_.runningMutex);
    server_.running.erase(session_);
  }
  RunningCallScope(const RunningCallScope&) = delete;
  RunningCallScope& operator=(const RunningCallScope&) = delete;

 private:
  RestServer::Impl& server_;
  const Session* session_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, RestServer::Impl& server)
      : stream_(std::move(socket)), server_(server), delay_(stream_.get_executor()) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) address_ = peer.address().to_string();
    server_.connectionOpened();
  }

  ~Connection() {
    {
      std::lock_guard lock(server_.connectionsMutex);
      server_.connections.erase(this);
      if (waiting_) server_.waitingForHeader.erase(waitingAt_);
    }
    server_.connectionClosed();
  }

  void run() {
    {
      std::lock_guard lock(server_.connectionsMutex);
      server_.connections.emplace(this, weak_from_this());
      waitingAt_ =
          server_.waitingForHeader.insert(server_.waitingForHeader.end(), weak_from_this());
      waiting_ = true;
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // Closes it to make room for a new connection, unless it sent a request header meanwhile;
  // with connectionsMutex held.
  void evict() {
    server_.waitingForHeader.erase(waitingAt_);
    waiting_ = false;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->headerSeen_) self->shutdown();
    });
  }

  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }
  // Only once no I/O thread runs.
  void closeNow() { shutdown(); }

  // At the stop: a connection waiting for a request closes now; one whose request is being
  // answered closes once the reply is written.
  void closeWhenIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->answering_) self->shutdown();
    });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(server_.options.headerLimit);
    parser_->body_limit(server_.options.bodyLimit);
    login_.reset();
    quick_ = false;
    body_ = MemoryReservation(server_.memory);
    bodySkipped_ = false;
    // The header must arrive within the read timeout; a body may take longer as long as
    // it keeps coming (a catalogue upload over a slow wireless network).
    stream_.expires_after(server_.options.readTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // The header decides first: who calls, and whether a body is wanted and fits. Nothing of
  // a body is read for a caller that is refused.
  void onHeader(beast::error_code ec) {
    if (!ec && !headerSeen_) {
      headerSeen_ = true;
      std::lock_guard lock(server_.connectionsMutex);
      if (waiting_) server_.waitingForHeader.erase(waitingAt_);
      waiting_ = false;
    }
    if (ec) return onRead(ec);
    // A transfer coding other than chunked last leaves the body's end unknown: read as
    // having no body, its bytes would be taken for the next request.
    if (parser_->get().count(http::field::transfer_encoding) > 0 && !parser_->chunked())
      return onRead(http::error::bad_transfer_encoding);
    Admission admission = server_.admit(parser_->get(), address_);
    if (admission.refusal) return refuse(std::move(*admission.refusal), admission.delay);
    login_ = std::move(admission.login);
    quick_ = admission.quick;
    if (parser_->is_done()) return onRead(ec);
    if (!admission.bodyWanted) {
      bodySkipped_ = true;
      return onRead(ec);
    }
    // A body announced by its length is held from the budget whole before it is read.
    if (const auto length = parser_->content_length(); length && !body_.grow(*length))
      return refuse(memoryRefusal(), {});
    bodyStart_ = Clock::now();
    // A client that asks with "Expect: 100-continue" waits for the interim answer before it
    // sends its body (or stalls a while, then sends it anyway): it gets the answer at once.
    if (parser_->get().version() >= 11) {
      const auto expect = parser_->get()[http::field::expect];
      if (equalsNoCase(trim(std::string_view(expect.data(), expect.size())), "100-continue")) {
        auto interim =
            std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        http::async_write(stream_, *interim,
                          [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                            self->onPart(ec);
                          });
        return;
      }
    }
    onPart(ec);
  }

  void onPart(beast::error_code ec) {
    if (!ec && !parser_->is_done()) {
      // A chunked body is held from the budget as it grows.
      const std::uint64_t received = parser_->get().body().size();
      if (!body_.growTo(received)) return refuse(memoryRefusal(), {});
      const auto now = Clock::now();
      const auto deadline = bodyDeadline(received);
      if (now >= deadline) {
        stream_.close();
        return;
      }
      stream_.expires_after(std::min<Clock::duration>(server_.options.readTimeout, deadline - now));
      http::async_read_some(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onPart(ec); });
      return;
    }
    onRead(ec);
  }

  // The whole body's deadline: bodyTimeout from its start, plus the time the bytes received
  // so far take at the least rate allowed.
  Clock::time_point bodyDeadline(std::uint64_t received) const {
    const ServerOptions& o = server_.options;
    if (o.minBodyRate == 0) return Clock::time_point::max();
    return bodyStart_ + o.bodyTimeout + std::chrono::milliseconds(received * 1000 / o.minBodyRate);
  }

  static HttpResponse memoryRefusal() {
    return jsonResponse(http::status::internal_server_error, errorEnvelope(kMemoryBudgetExceeded));
  }

  // Answers from the header alone, after `delay` (a timer: no thread waits). A body still
  // coming is not read; the connection closes after the answer.
  void refuse(HttpResponse res, std::chrono::milliseconds delay) {
    const bool bodyPending = !parser_->is_done();
    res.version(parser_->get().version());
    res.keep_alive(!bodyPending && parser_->get().keep_alive());
    res.prepare_payload();
    lingerOnClose_ = bodyPending;
    body_.reset();
    recordReply(metricsMethodOf(parser_->get()), res.result_int(),
                std::max(delay, std::chrono::milliseconds(0)));
    if (delay <= std::chrono::milliseconds(0)) return write(std::move(res));
    stream_.expires_never();
    delay_.expires_after(delay);
    delay_.async_wait(
        [self = shared_from_this(), res = std::move(res)](beast::error_code ec) mutable {
          if (!ec) self->write(std::move(res));
        });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      HttpResponse res = textResponse(ec == http::error::body_limit
                                          ? http::status::payload_too_large
                                          : http::status::request_header_fields_too_large,
                                      ec.message());
      res.keep_alive(false);
      lingerOnClose_ = true;
      write(std::move(res));
      return;
    }
    if (ec) {
      const auto pending = buffer_.data();
      const auto status = malformedStatus(
          ec, std::string_view(static_cast<const char*>(pending.data()), pending.size()));
      if (!status) {
        stream_.close();
        return;
      }
      // Clients and proxies expect an answer; whatever follows on the connection cannot be
      // told apart from the broken request, so nothing more of it is read as a request.
      HttpResponse res = textResponse(*status, ec.message());
      res.keep_alive(false);
      res.prepare_payload();
      body_.reset();
      lingerOnClose_ = true;
      recordReply(parser_->is_header_done() ? metricsMethodOf(parser_->get()) : "other",
                  res.result_int(), std::chrono::milliseconds(0));
      write(std::move(res));
      return;
    }
    HttpRequest request = parser_->release();
    stream_.expires_never();
    const Clock::time_point readAt = Clock::now();
    std::string method = metricsMethodOf(request);
    const bool keepAlive = request.keep_alive() && !bodySkipped_;
    lingerOnClose_ = bodySkipped_;
    const unsigned version = request.version();
    if (server_.stopping || !server_.tryEnter()) {
      body_.reset();
      HttpResponse res = textResponse(http::status::service_unavailable,
                                      server_.stopping ? kStopping : kTooManyRequests);
      res.set(http::field::retry_after, "1");
      res.version(version);
      res.keep_alive(keepAlive && !server_.stopping);
      res.prepare_payload();
      recordReply(method, res.result_int(), Clock::now() - readAt);
      write(std::move(res));
      return;
    }
    const bool head = request.method() == http::verb::head;
    answering_ = true;
    server_.replyHandedOver();
    server_.handle(std::move(request), std::move(login_), std::move(body_), quick_,
                   [self = shared_from_this(), keepAlive, version, head, method = std::move(method),
                    readAt](ServerReply reply) {
                     // Handed over: the request's slot is free for the next one.
                     self->server_.leave();
                     recordReply(method, reply.message.result_int(), Clock::now() - readAt);
                     reply.message.version(version);
                     reply.message.keep_alive(keepAlive && !self->server_.stopping);
                     // At once when the call ran on this connection's own thread.
                     asio::dispatch(self->stream_.get_executor(),
                                    [self, reply = std::move(reply), head]() mutable {
                                      self->send(std::move(reply), head);
                                    });
                   });
  }

  // A file body was opened by the method or the web handler, and is read while it is
  // written.
  void send(ServerReply reply, bool head) {
    if (!reply.openFile) {
      if (head) {
        reply.message.content_length(reply.message.body().size());
        reply.message.body().clear();
      } else {
        reply.message.prepare_payload();
      }
      write(std::move(reply.message));
      return;
    }
    http::response<http::file_body> res;
    res.base() = reply.message.base();
    beast::error_code ec;
    beast::file opened;
    opened.native_handle(reply.openFile->releaseDescriptor());
    res.body().reset(std::move(opened), ec);
    if (ec) {
      HttpResponse failed = textResponse(http::status::internal_server_error, ec.message());
      failed.version(reply.message.version());
      failed.keep_alive(reply.message.keep_alive());
      failed.prepare_payload();
      write(std::move(failed));
      return;
    }
    res.prepare_payload();
    if (head) {
      HttpResponse headers;
      headers.base() = res.base();
      write(std::move(headers));
      return;
    }
    write(std::move(res));
  }

  template <class Body>
  void write(http::response<Body> res) {
    auto message = std::make_shared<http::response<Body>>(std::move(res));
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                        if (self->answering_) {
                          self->answering_ = false;
                          self->server_.replyWritten();
                        }
                        if (ec || message->need_eof() || self->closing_) {
                          if (!ec && self->lingerOnClose_) return self->linger();
                          self->shutdown();
                          return;
                        }
                        self->read();
                      });
  }

  void shutdown() {
    beast::error_code ignored;
    delay_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }
  // After an answer given without reading the body: closing at once with unread bytes
  // would reset the connection and could destroy the answer before the client reads it, so
  // the rest is read and dropped for a short while first.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }
  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16 << 10),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->stream_.close();
                                return;
                              }
                              self->drain();
                            });
  }
  static constexpr std::chrono::seconds kLinger{2};

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool answering_ = false;  // a request was handed over and its reply is not written yet
  bool closing_ = false;
  std::optional<http::request_parser<http::string_body>> parser_;
  RestServer::Impl& server_;
  asio::steady_timer delay_;
  std::string address_;
  std::optional<Login> login_;
  bool quick_ = false;
  MemoryReservation body_;  // the request body's share of the memory budget
  Clock::time_point bodyStart_;
  bool bodySkipped_ = false;
  bool lingerOnClose_ = false;
  bool headerSeen_ = false;  // a whole request header arrived once
  // Its place among the connections waiting for a first header (guarded by connectionsMutex).
  std::list<std::weak_ptr<Connection>>::iterator waitingAt_;
  bool waiting_ = false;
};

void RestServer::Impl::start() {
  const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  boundPort = acceptor.local_endpoint().port();
  memory.setLimit(options.memoryBudget);
  // Connections stay below the open-file limit, leaving room for the database, the log and
  // the files the calls open.
  connectionCap = std::max<std::size_t>(1, options.maxConnections);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t reserve = std::min<rlim_t>(256, files.rlim_cur / 4);
    connectionCap =
        std::min<std::size_t>(connectionCap, std::max<rlim_t>(1, files.rlim_cur - reserve));
  }
  started = true;
  accept();
  scheduleSweep();
  scheduleDeadlineCheck();
  const std::size_t n = std::max<std::size_t>(1, options.ioThreads);
  for (std::size_t i = 0; i < n; ++i) ioThreads.emplace_back([this] { ioc.run(); });
}

// One accept at a time; the next is started by the handler of the last, by the retry timer,
// or by the connection whose close lifts a pause.
void RestServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || stopping) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // The connection stays in the backlog and would be reported again at once: spinning
      // on it would take a core and starve the calls. Wait, then try again.
      if (!outOfDescriptors)
        log("ServidorREST\tSin descriptores libres para conexiones nuevas: " + ec.message());
      outOfDescriptors = true;
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](beast::error_code ec) {
        if (!ec && acceptor.is_open() && !stopping) accept();
      });
      return;
    }
    if (!ec) {
      outOfDescriptors = false;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), *this)->run();
    }
    if (openConnections.load() >= connectionCap) return pauseAccepting();
    accept();
  });
}

// The connection waiting longest for its first request header is closed; its close lets the
// next one in.
bool RestServer::Impl::makeRoom() {
  std::shared_ptr<Connection> oldest;  // let go after the lock: it may be the last owner
  std::lock_guard lock(connectionsMutex);
  // One that is on its way out already leaves the list itself.
  for (const std::weak_ptr<Connection>& waiting : waitingForHeader) {
    if ((oldest = waiting.lock())) {
      oldest->evict();
      return true;
    }
  }
  return false;
}

// At the cap new connections wait in the backlog; the first close lets the next in. One
// waiting there makes the oldest connection without a request header give way.
void RestServer::Impl::pauseAccepting() {
  acceptPaused = true;
  // A connection may have closed meanwhile, before there was a pause to lift.
  if (openConnections.load() < connectionCap && acceptPaused.exchange(false)) return accept();
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (!ec && !stopping && acceptPaused) makeRoom();
  });
}

void RestServer::Impl::connectionClosed() {
  if (--openConnections < connectionCap && !stopping && acceptPaused.exchange(false))
    asio::post(ioc, [this] {
      if (acceptor.is_open() && !stopping) accept();
    });
}

void RestServer::Impl::scheduleSweep() {
  sweepTimer.expires_after(options.sweepInterval);
  sweepTimer.async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    endSessions(sessions.takeExpired());
    throttle.flush();
    scheduleSweep();
  });
}

void RestServer::Impl::scheduleDeadlineCheck() {
  const auto tick =
      std::clamp<std::chrono::milliseconds>(std::min(options.callDeadline, options.abortAfter) / 4,
                                            std::chrono::milliseconds(10), std::chrono::seconds(1));
  deadlineTimer.expires_after(tick);
  deadlineTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    checkDeadlines(false);
    scheduleDeadlineCheck();
  });
}

void RestServer::Impl::checkDeadlines(bool cancelAll) {
  const auto now = Clock::now();
  std::lock_guard lock(runningMutex);
  if (cancelAll) cancelEveryCall = true;
  for (auto& [raw, call] : running) {
    if (call.stage == RunningCall::Stage::Running &&
        (cancelEveryCall || now - call.started >= options.callDeadline)) {
      call.stage = RunningCall::Stage::Cancelled;
      call.cancelled = now;
      call.session->metodos.cancelRunningCall(false);
    } else if (call.stage == RunningCall::Stage::Cancelled &&
               now - call.cancelled >= options.abortAfter) {
      call.stage = RunningCall::Stage::Aborted;
      call.session->metodos.cancelRunningCall(true);
    }
  }
}

bool RestServer::Impl::stop() {
  if (!started || stopped) return !stuck;
  stopped = true;
  stopping = true;
  asio::post(ioc, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    sweepTimer.cancel();
  });
  auto liveConnections = [this] {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(connectionsMutex);
    for (auto& [raw, weak] : connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    return open;
  };
  for (auto& c : liveConnections()) c->closeWhenIdle();
  // Requests in flight finish and are answered: a handheld that got no answer would send its
  // upload again. Past the grace their database work is cancelled, so they end with an error
  // the handheld sees, and a server that no longer answers has its connections cut.
  if (!waitForReplies(options.stopGrace)) {
    checkDeadlines(true);
    // The wait has let `abortAfter` pass: what still runs has its connection cut.
    if (!waitForReplies(options.abortAfter)) checkDeadlines(true);
  }
  // A call that not even the cut ends (an attachment being opened to a server that accepts
  // and never answers cannot be cancelled) must not hold the stop for ever.
  finisher = std::thread([this] {
    workers.join();
    {
      std::lock_guard lock(finishMutex);
      workersEnded = true;
    }
    finishProgress.notify_all();
    sessions.takeAll();  // destroys every TMetodosZB: what a session held is rolled back
    attachmentPool().closeAll();
    {
      std::lock_guard lock(finishMutex);
      finished = true;
    }
    finishProgress.notify_all();
  });
  const auto giveUpAt = Clock::now() + options.stopCleanup;
  bool callsEnded;
  {
    std::unique_lock lock(finishMutex);
    callsEnded = finishProgress.wait_until(lock, giveUpAt, [this] { return workersEnded; });
  }
  // The last replies are on their way to slow readers; they get a short while.
  if (callsEnded) waitForReplies(std::chrono::seconds(2));
  for (auto& c : liveConnections()) c->close();
  {
    std::unique_lock lock(finishMutex);
    if (!finishProgress.wait_until(lock, giveUpAt, [this] { return finished; })) {
      stuck = true;
      logStuck(workersEnded);
    }
  }
  asio::post(ioc, [this] { deadlineTimer.cancel(); });
  ioc.stop();
  for (std::thread& t : ioThreads) t.join();
  ioThreads.clear();
  // A connection whose call the stop gave up on may not have run its close before the I/O
  // threads ended; with none running any more it is closed from here.
  for (auto& c : liveConnections()) c->closeNow();
  return !stuck;
}

// Names what a stop gave up on: each call still running, else the clean-up after them.
void RestServer::Impl::logStuck(bool workersEnded) {
  std::vector<std::string> lines;
  if (!workersEnded) {
    const auto now = Clock::now();
    std::lock_guard lock(runningMutex);
    for (const auto& [raw, call] : running)
      lines.push_back(
          "ServidorREST\tLlamada sin terminar al detener el servicio: " + std::string(call.method) +
          "\t" + printable(call.session->user) + "\t" +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(now - call.started).count()) +
          " s");
    if (lines.empty())
      lines.push_back(
          "ServidorREST\tSin terminar al detener el servicio: el fin de una sesión en un hilo "
          "de llamadas");
  } else {
    lines.push_back(
        "ServidorREST\tSin terminar al detener el servicio: deshacer lo pendiente de las "
        "sesiones y cerrar las conexiones a la base de datos");
  }
  ActivityLog::instance().log(lines);
}

Admission RestServer::Impl::admit(const http::request_header<>& req, const std::string& address) {
  Admission admission;
  const Target target = splitTarget(req.target());
  const RestPath path = splitRestPath(target.path);
  // Pages, files and the 501 answers read no body.
  if (path.kind != RestPath::Kind::Rest || !isRestVerb(req.method())) {
    admission.bodyWanted = false;
    return admission;
  }
  // A hook may block: with one, every call goes to a worker.
  if (!options.beforeCall && path.segments.size() >= 2 && path.segments[0] == kClassName) {
    const MethodSpec* published =
        findMethod(methodNameForVerb(req.method(), path.segments[0], path.segments[1]));
    const Binding* binding = published ? findBinding(published->name) : nullptr;
    admission.quick = binding && binding->quick;
  }
  // A change of the REST credentials ends every session; the settings file's watch tells
  // whether there was one.
  const RestCredentials::Current current = credentials.current();
  endSessions(sessions.renew(current.generation));

  const std::string sessionId = sessionIdOf(req, parseQuery(target.query));
  if (!sessionId.empty()) {
    if (!sessions.contains(sessionId)) admission.refusal = sessionExpired();
    return admission;
  }
  auto auth = req.find(http::field::authorization);
  BasicCredentials given = parseBasicAuthorization(
      auth == req.end() ? std::string_view() : std::string_view(auth->value()));
  if (authenticate(given, current)) {
    admission.login = Login{std::move(given.user), current.generation};
    return admission;
  }
  const LoginThrottle::Verdict verdict = throttle.failed(address);
  if (verdict.logLine) log(refusedLoginLine(given.user));
  admission.refusal = loginRefused(!given.user.empty());
  admission.delay = verdict.delay;
  return admission;
}

void RestServer::Impl::handle(HttpRequest request, std::optional<Login> login,
                              MemoryReservation body, bool quick, Done done) {
  auto run = [this, request = std::make_shared<HttpRequest>(std::move(request)),
              login = std::move(login), body = std::move(body),
              done = std::move(done)](bool onConnectionThread) mutable {
    try {
      process(std::move(request), login, onConnectionThread, done);
    } catch (const std::exception& e) {
      done(textResponse(http::status::internal_server_error, e.what()));
    }
  };
  // Handing a call that touches nothing to a worker and its reply back would cost more than
  // the call itself.
  if (quick)
    run(true);
  else
    asio::post(workers, [run = std::move(run)]() mutable { run(false); });
}

void RestServer::Impl::process(std::shared_ptr<HttpRequest> request,
                               const std::optional<Login>& login, bool onConnectionThread,
                               Done done) {
  const HttpRequest& req = *request;
  const Target target = splitTarget(req.target());
  RestPath path = splitRestPath(target.path);
  if (path.kind == RestPath::Kind::NotContext) {
    done(options.webHandler ? options.webHandler(req)
                            : ServerReply(textResponse(http::status::not_found, "Not Found")));
    return;
  }
  const http::verb verb = req.method();
  if (!isRestVerb(verb)) {
    done(textResponse(http::status::not_implemented,
                      "Command " + std::string(req.method_string()) +
                          " in request is not supported. Accepted commands are: GET, POST, PUT "
                          "and DELETE"));
    return;
  }
  if (path.kind == RestPath::Kind::OtherProtocol) {
    done(textResponse(http::status::not_implemented,
                      "Specified protocol in request " + path.protocol +
                          " is not supported. Current supported protocols are: rest, json, "
                          "tunnel"));
    return;
  }

  std::vector<QueryParam> query = parseQuery(target.query);
  bool streamAsJson = false;
  for (const QueryParam& p : query)
    if (equalsNoCase(p.name, "json")) streamAsJson = equalsNoCase(trim(p.value), "true");
  const std::string sessionId = sessionIdOf(req, query);

  // The header has been judged already (admit): the id named a live session, or the
  // credentials passed. Both are checked again here, as the body may have taken a while.
  SessionPtr session;
  if (!sessionId.empty()) {
    session = sessions.acquire(sessionId);
    if (!session) {
      done(sessionExpired());
      return;
    }
  } else {
    if (!login || login->generation != credentials.current().generation) {
      done(loginRefused(true));
      return;
    }
    SessionTable::Created created =
        sessions.create(login->user, {std::string(rolIdentificado)}, true, login->generation);
    session = std::move(created.session);
    if (created.evicted) endSessions({std::move(created.evicted)});
  }

  auto fail = [&](const std::string& message) {
    finish(session, jsonResponse(http::status::internal_server_error, errorEnvelope(message)),
           done);
  };
  if (path.segments.size() < 2 || path.segments[0].empty() || path.segments[1].empty())
    return fail("Invalid request format. /className/methodName and eventual parameters expected.");
  const std::string& className = path.segments[0];
  if (className != kClassName) return fail(className + " class not found in the server class list");
  const std::string methodName = methodNameForVerb(verb, className, path.segments[1]);
  const MethodSpec* published = findMethod(methodName);
  if (!published) return fail(methodName + " method not found in the server method list");

  // Authorize: only "Identificado" is ever declared, and no method denies a role.
  if (published->requiresRole && std::find(session->roles.begin(), session->roles.end(),
                                           rolIdentificado) == session->roles.end())
    return fail(session->user + " is not authorized to perform the requested action.");

  const Binding* binding = findBinding(published->name);
  if (!binding)
    return fail(std::string(published->name) + " is not available in this version of the server");

  std::vector<std::string> pathArgs(std::make_move_iterator(path.segments.begin() + 2),
                                    std::make_move_iterator(path.segments.end()));
  // Runs here, on this worker: a second hand-over would cost more than the rare wait for
  // another call of the same session, which the instance's lock serialises.
  call(session, *published, binding->handler, std::move(request), std::move(pathArgs), streamAsJson,
       std::move(query), onConnectionThread, std::move(done));
}

void RestServer::Impl::call(const SessionPtr& session, const MethodSpec& published,
                            MethodHandler handler, std::shared_ptr<HttpRequest> request,
                            std::vector<std::string> pathArgs, bool streamAsJson,
                            std::vector<QueryParam> query, bool onConnectionThread, Done done) {
  std::unique_lock lock(session->metodos.callLock(), std::defer_lock);
  if (onConnectionThread && !lock.try_lock()) {
    // Another call of the session runs: waiting for it is a worker's job.
    asio::post(workers, [this, session, method = &published, handler, request = std::move(request),
                         pathArgs = std::move(pathArgs), streamAsJson, query = std::move(query),
                         done = std::move(done)]() mutable {
      call(session, *method, handler, std::move(request), std::move(pathArgs), streamAsJson,
           std::move(query), false, std::move(done));
    });
    return;
  }
  if (!lock.owns_lock()) lock.lock();
  ServerReply reply;
  HttpResponse& res = reply.message;
  {
    session->metodos.beginCall(Clock::now() + options.callDeadline);
    RunningCallScope scope(*this, session, published.name);
    // Data sets inflated from the body count against the memory budget while the call runs.
    CallMemoryScope memoryScope(memory);
    try {
      if (options.beforeCall) options.beforeCall(published.name);
      auto contentType = request->find(http::field::content_type);
      const std::string body =
          effectiveBody(request->method(), std::move(request->body()),
                        contentType == request->end() ? std::string_view()
                                                      : std::string_view(contentType->value()),
                        query);
      const MethodArgs args = bindArguments(published, pathArgs, body);
      MethodResult result = handler(session->metodos, args);
      session->metodos.endCall();
      const http::status ok =
          request->method() == http::verb::put ? http::status::created : http::status::ok;
      if (auto* stream = std::get_if<StreamBytes>(&result); stream && !streamAsJson) {
        res = HttpResponse{ok, 11};
        res.set(http::field::content_type, "application/octet-stream");
        res.body() = std::move(stream->bytes);
      } else if (auto* file = std::get_if<StreamFile>(&result); file && !streamAsJson) {
        res = HttpResponse{ok, 11};
        res.set(http::field::content_type, "application/octet-stream");
        reply.openFile = std::move(file->file);
      } else {
        res = jsonResponse(ok, resultEnvelope(result));
      }
    } catch (const std::exception& e) {
      recordCallFailure(e);
      session->metodos.endCall();
      res = jsonResponse(http::status::internal_server_error, errorEnvelope(e.what()));
    }
  }
  lock.unlock();
  finish(session, std::move(reply), done);
}

RestServer::RestServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

RestServer::~RestServer() {
  stop();
  // After a stop that gave up, this waits for what was stuck.
  if (impl_->finisher.joinable()) impl_->finisher.join();
}

void RestServer::start() {
  impl_->start();
}
bool RestServer::stop() {
  return impl_->stop();
}
unsigned short RestServer::port() const {
  return impl_->boundPort;
}
std::size_t RestServer::sessionCount() const {
  return impl_->sessions.size();
}

bool RestServer::workersAnswer(std::chrono::milliseconds timeout) {
  if (!impl_->started || impl_->stopping) return false;
  // Shared, so a no-op that runs after the wait gave up still has its promise.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> answered = ran->get_future();
  asio::post(impl_->workers, [ran] { ran->set_value(); });
  return answered.wait_for(timeout) == std::future_status::ready;
}

std::size_t RestServer::connectionCount() const {
  return impl_->openConnections.load();
}

std::string RestServer::openSession(std::string user, std::vector<std::string> roles) {
  SessionTable::Created created = impl_->sessions.create(std::move(user), std::move(roles), false,
                                                         impl_->credentials.current().generation);
  if (created.evicted) impl_->endSessions({std::move(created.evicted)});
  return created.session->id;
}

}  // namespace zb::rest
