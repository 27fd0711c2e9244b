#include "srvmovil/rest/rest_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <future>

#include "common/activity_log.h"
#include "common/system.h"
#include "srvmovil/rest/connection.h"
#include "srvmovil/rest/rest_server_impl.h"

namespace zb::rest {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A block this large or larger is mapped on its own.
constexpr std::size_t kLargeBlock = 4 << 20;

// How long the accept loop waits when the process has no descriptor left for a connection.
constexpr std::chrono::milliseconds kAcceptRetry{100};

}  // namespace

void RestServer::Impl::start() {
  const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  boundPort = acceptor.local_endpoint().port();
  memory.setLimit(options.memoryBudget);
  // The large buffers of a request (bodies, parsed and inflated data sets) go back to the
  // system when it ends; the small ones of every call stay in the heap for the next.
  mapLargeAllocations(kLargeBlock);
  // Connections stay below the open-file limit, leaving room for the database, the log and
  // the files the calls open.
  connectionCap = std::max<std::size_t>(1, options.maxConnections);
  if (const std::optional<std::uint64_t> files = openFileLimit()) {
    const std::uint64_t reserve = std::min<std::uint64_t>(256, *files / 4);
    connectionCap =
        std::min<std::size_t>(connectionCap, std::max<std::uint64_t>(1, *files - reserve));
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

void RestServer::Impl::endSessions(std::vector<SessionPtr> ended) {
  // Ending a session may roll back a transaction: that waits for the database, so it
  // happens on a worker.
  if (!ended.empty()) asio::post(workers, [ended = std::move(ended)] {});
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
    if (options.afterSessionsEnd) options.afterSessionsEnd();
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
          "\t" + printableUser(call.session->user) + "\t" +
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
