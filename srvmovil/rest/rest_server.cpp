#include "srvmovil/rest/rest_server.h"

#include <sys/random.h>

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
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/metrics.h"
#include "common/text.h"
#include "srvmovil/rest/dispatch.h"
#include "srvmovil/rest/request_metrics.h"
#include "srvmovil/wire/envelope.h"

namespace zb::rest {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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
bool authenticate(const BasicCredentials& given) {
  bool valid = false;
  try {
    const ConnectionSettings settings = leerClavesConexion();
    valid = given.user == settings.UsuarioREST && sameSecret(given.password, settings.PassREST);
  } catch (const std::exception&) {
    valid = false;
  }
  if (!valid)
    log("Error al autentificar usuario:\x13" + printable(given.user) +
        "\x13"
        "Desconocido");
  return valid;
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

struct Session {
  Session(std::string id, std::string user, std::vector<std::string> roles)
      : id(std::move(id)), user(std::move(user)), roles(std::move(roles)) {}

  const std::string id;
  const std::string user;
  const std::vector<std::string> roles;
  TMetodosZB metodos;  // its call lock makes the calls of one session run one at a time
  // Guarded by the session table's mutex.
  Clock::time_point lastUsed = Clock::now();
  int busy = 0;
  const metrics::GaugeHold counted{metrics::serverMetrics().sessionsOpen};
};
using SessionPtr = std::shared_ptr<Session>;

class SessionTable {
 public:
  explicit SessionTable(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // The live session `id`, marked as used and busy, or nullptr.
  SessionPtr acquire(const std::string& id) {
    SessionPtr expired;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    const auto now = Clock::now();
    if (it->second->busy == 0 && now - it->second->lastUsed > timeout_) {
      expired = std::move(it->second);
      sessions_.erase(it);
      return nullptr;
    }
    ++it->second->busy;
    it->second->lastUsed = now;
    return it->second;
  }

  SessionPtr create(std::string user, std::vector<std::string> roles, bool busy) {
    auto session = std::make_shared<Session>(newSessionId(), std::move(user), std::move(roles));
    session->busy = busy ? 1 : 0;
    std::lock_guard lock(mutex_);
    sessions_.emplace(session->id, session);
    return session;
  }

  // Ends a call; returns the milliseconds until the session expires if left unused.
  long long release(const SessionPtr& session) {
    std::lock_guard lock(mutex_);
    --session->busy;
    session->lastUsed = Clock::now();
    return timeout_.count();
  }

  std::vector<SessionPtr> takeExpired() {
    std::vector<SessionPtr> expired;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->busy == 0 && now - it->second->lastUsed > timeout_) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    return expired;
  }

  std::vector<SessionPtr> takeAll() {
    std::vector<SessionPtr> all;
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : sessions_) all.push_back(std::move(s));
    sessions_.clear();
    return all;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SessionPtr> sessions_;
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
        sessions(options.sessionTimeout),
        workers(options.workerThreads),
        acceptor(ioc),
        sweepTimer(ioc),
        deadlineTimer(ioc) {}

  using Done = std::function<void(ServerReply)>;

  void start();
  void stop();
  void accept();
  void scheduleSweep();
  void scheduleDeadlineCheck();
  // Cancels the database work of calls past their deadline (or of every call, at the stop),
  // and cuts the connection of those still running `abortAfter` after that.
  void checkDeadlines(bool cancelEveryCall);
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
  void handle(HttpRequest request, Done done);
  void process(std::shared_ptr<HttpRequest> request, Done done);
  void call(const SessionPtr& session, const MethodSpec& published, MethodHandler handler,
            std::shared_ptr<HttpRequest> request, std::vector<std::string> pathArgs,
            bool streamAsJson, std::vector<QueryParam> query, Done done);
  void finish(const SessionPtr& session, ServerReply reply, const Done& done) {
    const long long expiresIn = sessions.release(session);
    reply.message.set(http::field::pragma, "dssession=" + session->id +
                                               ",dssessionexpires=" + std::to_string(expiresIn));
    done(std::move(reply));
  }

  ServerOptions options;
  SessionTable sessions;
  std::atomic<std::size_t> inFlight{0};
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;

  std::mutex connectionsMutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  // Requests read and not yet answered on the wire: the stop waits for them.
  std::mutex repliesMutex;
  std::condition_variable repliesDone;
  std::size_t pendingReplies = 0;

  // Calls running on the workers (one per session at most: its call lock), for the deadline.
  struct RunningCall {
    SessionPtr session;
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
  std::vector<std::thread> ioThreads;
  unsigned short boundPort = 0;
};

// A call registered for the deadline check while it runs.
class RunningCallScope {
 public:
  RunningCallScope(RestServer::Impl& server, const SessionPtr& session)
      : server_(server), session_(session.get()) {
    std::lock_guard lock(server_.runningMutex);
    auto& call = server_.running[session_];
    call = {session, Clock::now(), {}, RestServer::Impl::RunningCall::Stage::Running};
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
      : stream_(std::move(socket)), server_(server) {}

  ~Connection() {
    std::lock_guard lock(server_.connectionsMutex);
    server_.connections.erase(this);
  }

  void run() {
    {
      std::lock_guard lock(server_.connectionsMutex);
      server_.connections.emplace(this, weak_from_this());
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }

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
    // The header must arrive within the read timeout; a body may take longer as long as
    // it keeps coming (a catalogue upload over a slow wireless network).
    stream_.expires_after(server_.options.readTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // A client that asks with "Expect: 100-continue" waits for the interim answer before it
  // sends its body (or stalls a while, then sends it anyway): it gets the answer at once.
  void onHeader(beast::error_code ec) {
    if (!ec && !parser_->is_done() && parser_->get().version() >= 11) {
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
      stream_.expires_after(server_.options.readTimeout);
      http::async_read_some(
          stream_, buffer_, *parser_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onPart(ec); });
      return;
    }
    onRead(ec);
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
      write(std::move(res), false);
      return;
    }
    if (ec) {
      stream_.close();
      return;
    }
    HttpRequest request = parser_->release();
    stream_.expires_never();
    const Clock::time_point readAt = Clock::now();
    std::string method = metricsMethodOf(request);
    const bool keepAlive = request.keep_alive();
    const unsigned version = request.version();
    if (server_.stopping || !server_.tryEnter()) {
      HttpResponse res = textResponse(http::status::internal_server_error, kTooManyRequests);
      res.version(version);
      res.keep_alive(keepAlive);
      res.prepare_payload();
      recordReply(method, res.result_int(), Clock::now() - readAt);
      write(std::move(res), false);
      return;
    }
    const bool head = request.method() == http::verb::head;
    answering_ = true;
    server_.replyHandedOver();
    server_.handle(std::move(request), [self = shared_from_this(), keepAlive, version, head,
                                        method = std::move(method), readAt](ServerReply reply) {
      recordReply(method, reply.message.result_int(), Clock::now() - readAt);
      reply.message.version(version);
      reply.message.keep_alive(keepAlive && !self->server_.stopping);
      asio::post(self->stream_.get_executor(), [self, reply = std::move(reply), head]() mutable {
        self->send(std::move(reply), head);
      });
    });
  }

  // A file body is opened here, on the connection (or was opened by the method), and read
  // while it is written.
  void send(ServerReply reply, bool head) {
    if (reply.file.empty() && !reply.openFile) {
      if (head) {
        reply.message.content_length(reply.message.body().size());
        reply.message.body().clear();
      } else {
        reply.message.prepare_payload();
      }
      write(std::move(reply.message), true);
      return;
    }
    http::response<http::file_body> res;
    res.base() = reply.message.base();
    beast::error_code ec;
    if (reply.openFile) {
      beast::file opened;
      opened.native_handle(reply.openFile->releaseDescriptor());
      res.body().reset(std::move(opened), ec);
    } else {
      res.body().open(reply.file.c_str(), beast::file_mode::scan, ec);
    }
    if (ec) {
      HttpResponse failed = textResponse(http::status::internal_server_error, ec.message());
      failed.version(reply.message.version());
      failed.keep_alive(reply.message.keep_alive());
      failed.prepare_payload();
      write(std::move(failed), true);
      return;
    }
    res.prepare_payload();
    if (head) {
      HttpResponse headers;
      headers.base() = res.base();
      write(std::move(headers), true);
      return;
    }
    write(std::move(res), true);
  }

  template <class Body>
  void write(http::response<Body> res, bool counted) {
    auto message = std::make_shared<http::response<Body>>(std::move(res));
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message, counted](beast::error_code ec, std::size_t) {
          if (counted) {
            self->server_.leave();
            self->answering_ = false;
            self->server_.replyWritten();
          }
          if (ec || message->need_eof() || self->closing_) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->stream_.close();
            return;
          }
          self->read();
        });
  }

  void shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool answering_ = false;  // a request was handed over and its reply is not written yet
  bool closing_ = false;
  std::optional<http::request_parser<http::string_body>> parser_;
  RestServer::Impl& server_;
};

void RestServer::Impl::start() {
  const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  boundPort = acceptor.local_endpoint().port();
  started = true;
  accept();
  scheduleSweep();
  scheduleDeadlineCheck();
  const std::size_t n = std::max<std::size_t>(1, options.ioThreads);
  for (std::size_t i = 0; i < n; ++i) ioThreads.emplace_back([this] { ioc.run(); });
}

void RestServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), *this)->run();
    }
    accept();
  });
}

void RestServer::Impl::scheduleSweep() {
  sweepTimer.expires_after(options.sweepInterval);
  sweepTimer.async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    std::vector<SessionPtr> expired = sessions.takeExpired();
    // Ending a session may roll back a transaction: that waits for the database, so it
    // happens on a worker.
    if (!expired.empty()) asio::post(workers, [expired = std::move(expired)] {});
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

void RestServer::Impl::stop() {
  if (!started || stopped) return;
  stopped = true;
  stopping = true;
  asio::post(ioc, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    sweepTimer.cancel();
  });
  auto openConnections = [this] {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(connectionsMutex);
    for (auto& [raw, weak] : connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    return open;
  };
  for (auto& c : openConnections()) c->closeWhenIdle();
  // Requests in flight finish and are answered: a handheld that got no answer would send its
  // upload again. Past the grace their database work is cancelled, so they end with an error
  // the handheld sees, and a server that no longer answers has its connections cut.
  if (!waitForReplies(options.stopGrace)) {
    checkDeadlines(true);
    if (!waitForReplies(options.abortAfter)) {
      std::this_thread::sleep_for(options.abortAfter);  // let the deadline check cut them
      checkDeadlines(true);
    }
  }
  workers.join();
  // The last replies are on their way to slow readers; they get a short while.
  waitForReplies(std::chrono::seconds(2));
  for (auto& c : openConnections()) c->close();
  sessions.takeAll();  // destroys every TMetodosZB: what a session held is rolled back
  attachmentPool().closeAll();
  asio::post(ioc, [this] { deadlineTimer.cancel(); });
  ioc.stop();
  for (std::thread& t : ioThreads) t.join();
  ioThreads.clear();
}

void RestServer::Impl::handle(HttpRequest request, Done done) {
  asio::post(workers, [this, request = std::make_shared<HttpRequest>(std::move(request)),
                       done = std::move(done)]() mutable {
    try {
      process(std::move(request), done);
    } catch (const std::exception& e) {
      done(textResponse(http::status::internal_server_error, e.what()));
    }
  });
}

void RestServer::Impl::process(std::shared_ptr<HttpRequest> request, Done done) {
  const HttpRequest& req = *request;
  const Target target = splitTarget(req.target());
  RestPath path = splitRestPath(target.path);
  if (path.kind == RestPath::Kind::NotContext) {
    done(options.webHandler ? options.webHandler(req)
                            : ServerReply(textResponse(http::status::not_found, "Not Found")));
    return;
  }
  const http::verb verb = req.method();
  if (verb != http::verb::get && verb != http::verb::post && verb != http::verb::put &&
      verb != http::verb::delete_) {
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
  std::string sessionId;
  bool streamAsJson = false;
  for (const QueryParam& p : query) {
    if ((equalsNoCase(p.name, "SESSIONID") || equalsNoCase(p.name, "sid")) && sessionId.empty())
      sessionId = p.value;
    else if (equalsNoCase(p.name, "json"))
      streamAsJson = equalsNoCase(trim(p.value), "true");
  }
  if (sessionId.empty()) {
    // Pragma: a comma-separated list whose item "dssession" carries the id.
    for (auto it = req.find(http::field::pragma); it != req.end() && sessionId.empty(); ++it) {
      if (it->name() != http::field::pragma) break;
      std::string_view items = it->value();
      while (!items.empty()) {
        const std::size_t comma = items.find(',');
        std::string_view item = trim(items.substr(0, comma));
        items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && equalsNoCase(trim(item.substr(0, eq)), "dssession")) {
          sessionId = std::string(trim(item.substr(eq + 1)));
          break;
        }
      }
    }
  }

  SessionPtr session;
  if (!sessionId.empty()) {
    session = sessions.acquire(sessionId);
    if (!session) {
      HttpResponse res = jsonResponse(http::status::forbidden, std::string(kSessionExpiredBody));
      res.reason("Session has expired");
      done(std::move(res));
      return;
    }
  } else {
    auto auth = req.find(http::field::authorization);
    const BasicCredentials credentials = parseBasicAuthorization(
        auth == req.end() ? std::string_view() : std::string_view(auth->value()));
    if (!authenticate(credentials)) {
      if (credentials.user.empty()) {
        HttpResponse res{http::status::unauthorized, 11};
        res.set(http::field::www_authenticate, "Basic realm=\"REST\"");
        done(std::move(res));
      } else {
        done(HttpResponse{http::status::forbidden, 11});
      }
      return;
    }
    session = sessions.create(credentials.user, {std::string(rolIdentificado)}, true);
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
       std::move(query), std::move(done));
}

void RestServer::Impl::call(const SessionPtr& session, const MethodSpec& published,
                            MethodHandler handler, std::shared_ptr<HttpRequest> request,
                            std::vector<std::string> pathArgs, bool streamAsJson,
                            std::vector<QueryParam> query, Done done) {
  ServerReply reply;
  HttpResponse& res = reply.message;
  {
    std::lock_guard lock(session->metodos.callLock());
    session->metodos.beginCall();
    RunningCallScope scope(*this, session);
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
  finish(session, std::move(reply), done);
}

RestServer::RestServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

RestServer::~RestServer() {
  stop();
}

void RestServer::start() {
  impl_->start();
}
void RestServer::stop() {
  impl_->stop();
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

std::string RestServer::openSession(std::string user, std::vector<std::string> roles) {
  return impl_->sessions.create(std::move(user), std::move(roles), false)->id;
}

}  // namespace zb::rest
