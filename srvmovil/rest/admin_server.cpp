#include "srvmovil/rest/admin_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/connection_settings.h"
#include "common/metrics.h"
#include "common/text.h"
#include "srvmovil/rest/dispatch.h"
#include "srvmovil/rest/request_metrics.h"
#include "srvmovil/rest/status_page.h"

namespace zb::rest {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A monitoring system needs few connections, small requests and no patience.
constexpr std::size_t kMaxConnections = 16;
constexpr auto kReadTimeout = 10s;
constexpr std::uint32_t kHeaderLimit = 8 << 10;
constexpr std::uint64_t kBodyLimit = 8 << 10;
// After a failed accept (no descriptor left, say), the pause before the next one.
constexpr auto kAcceptRetry = 100ms;

constexpr std::string_view kReadyQuery = "SELECT 1 FROM RDB$DATABASE";
// The whole check is meant to take a second at most.
constexpr int kReadyConnectTimeoutSeconds = 1;
// How long a stop waits for a cancelled check to end.
constexpr auto kCheckEndWait = 2s;

using Verdict = std::optional<std::string>;

// Runs one readiness check at a time, on a thread of its own (a database that does not answer
// must hold neither the listener nor the REST workers); requests arriving while it runs wait
// for its verdict instead of starting another. Verdicts are handed over only while the
// listener is open. Each check's thread is joined by the next check or, at the latest, when
// this goes.
class Probe {
 public:
  using Waiter = std::function<void(const Verdict&)>;
  explicit Probe(ReadinessCheck check) : check_(std::move(check)) {}
  ~Probe() {
    if (thread_.joinable()) thread_.join();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // `waiter` runs on the check's thread and must only hand the verdict over.
  void join(Waiter waiter) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    waiters_.push_back(std::move(waiter));
    if (running_) return;
    running_ = true;
    cancellation_ = std::make_shared<CheckCancellation>();
    // The previous check has handed its verdict over (under this lock) and is ending.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this, c = cancellation_] { run(*c); });
    } catch (const std::system_error& e) {
      running_ = false;
      cancellation_.reset();
      hand(Verdict("the readiness check could not start: " + std::string(e.what())));
    }
  }

  // A waiter's time is over: the running check has had it too.
  void cancelRunning() {
    std::shared_ptr<CheckCancellation> running;
    {
      std::lock_guard lock(mutex_);
      running = cancellation_;
    }
    if (running) running->cancel();
  }

  // No verdict is handed over any more; a running check is cancelled and waited for up to
  // `limit`, so it rarely outlives the listener (the destructor joins one that does).
  void close(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters_.clear();
    }
    cancelRunning();
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [this] { return !running_; });
  }

 private:
  void run(CheckCancellation& cancellation) {
    Verdict verdict;
    try {
      verdict = check_(cancellation);
    } catch (const std::exception& e) {
      verdict = e.what();
    }
    // The reply's body is one line, whatever the reason's text held.
    if (verdict) verdict = oneLine(*verdict);
    if (verdict && verdict->empty()) verdict = "not ready";
    std::lock_guard lock(mutex_);
    running_ = false;
    cancellation_.reset();
    hand(verdict);
    ended_.notify_all();
  }

  // With the lock held, so close() cannot return while a verdict is being handed over.
  void hand(const Verdict& verdict) {
    for (Waiter& w : waiters_) w(verdict);
    waiters_.clear();
  }

  const ReadinessCheck check_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Waiter> waiters_;
  std::shared_ptr<CheckCancellation> cancellation_;  // of the running check
  std::thread thread_;                               // of the running or the last check
  bool running_ = false;
  bool closed_ = false;
};

class AdminConnection;

}  // namespace

AdminEndpoint parseAdminEndpoint(std::string_view text) {
  const auto fail = [&](std::string_view why) -> AdminEndpoint {
    throw std::invalid_argument("'" + std::string(text) + "' " + std::string(why) +
                                " (expected ADDRESS:PORT, such as 127.0.0.1:9100 or [::1]:9100)");
  };
  std::string_view host, portText;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("has no closing bracket");
    host = text.substr(1, close - 1);
    if (text.substr(close + 1).size() < 1 || text[close + 1] != ':')
      return fail("has no port after the address");
    portText = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("has no port");
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("needs its IPv6 address in brackets");
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (host.empty() || ec) return fail("does not start with an IP address");
  if (text.starts_with('[') != address.is_v6()) return fail("has brackets around an IPv4 address");
  const std::optional<int> port = parseInteger(portText);
  if (portText.empty() || !std::isdigit(static_cast<unsigned char>(portText.front())) || !port ||
      *port < 1 || *port > 65535)
    return fail("has no port from 1 to 65535");
  return {std::string(host), static_cast<unsigned short>(*port)};
}

std::string toString(const AdminEndpoint& endpoint) {
  const bool v6 = endpoint.address.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.address + "]" : endpoint.address) + ":" +
         std::to_string(endpoint.port);
}

void CheckCancellation::onCancel(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  stop_ = std::move(stop);
  if (cancelled_ && stop_) stop_();
}

void CheckCancellation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (stop_) stop_();
}

bool CheckCancellation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::optional<std::string> checkDatabaseReadiness(CheckCancellation& cancellation) {
  const ConnectionSettings settings = leerClavesConexion();
  if (settings.Tipo != "0") {
    // A database of this machine: the file itself must be there (no server in between
    // would notice a file removed under an open attachment).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(settings.databasePath(), ec))
      return "the database file " + settings.databasePath() + " does not exist";
  }
  try {
    db::ConnectParams params = settings.connectParams(true);
    params.connectTimeoutSeconds = kReadyConnectTimeoutSeconds;
    db::Attachment attachment = openDatabase(params);
    // A server that stopped answering may not hear a cancel: the client's side is cut.
    cancellation.onCancel([canceller = attachment.canceller()] {
      canceller.cancel(db::Attachment::Canceller::Mode::Abort);
    });
    db::Transaction tr = attachment.begin({.readOnly = true});
    attachment.prepare(tr, kReadyQuery).execute(tr);
    tr.commit();
    cancellation.onCancel({});
    attachment.close();
  } catch (const std::exception& e) {
    cancellation.onCancel({});
    return e.what();
  }
  return std::nullopt;
}

struct AdminServer::Impl {
  explicit Impl(AdminOptions o) : options(std::move(o)), probe(options.readiness) {}

  void accept();

  AdminOptions options;
  Probe probe;
  bool started = false;
  bool stopped = false;
  unsigned short boundPort = 0;
  std::atomic<unsigned short> restPort{0};
  // Touched on the I/O thread only.
  std::unordered_map<AdminConnection*, std::weak_ptr<AdminConnection>> connections;

  std::thread thread;
  // After the members above: pending handlers still reach them while the context goes.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
};

namespace {

class AdminConnection : public std::enable_shared_from_this<AdminConnection> {
 public:
  AdminConnection(tcp::socket socket, AdminServer::Impl& server)
      : stream_(std::move(socket)), readyTimer_(stream_.get_executor()), server_(server) {}

  ~AdminConnection() { server_.connections.erase(this); }

  void run() {
    server_.connections.emplace(this, weak_from_this());
    read();
  }

  void close() {
    beast::error_code ignored;
    readyTimer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // One deadline for the whole request: a client that dribbles it is cut off.
    stream_.expires_after(kReadTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) {
      stream_.close();
      return;
    }
    stream_.expires_never();
    request_ = parser_->release();
    const Target target = splitTarget(request_.target());
    const std::string_view path = target.path;
    if (path != "/live" && path != "/ready" && path != "/metrics" && path != "/" &&
        path != "/status.json")
      return answer(http::status::not_found, "not found\n");
    if (request_.method() != http::verb::get && request_.method() != http::verb::head)
      return answer(http::status::method_not_allowed, "only GET and HEAD\n");
    if (path == "/live") return answer(http::status::ok, "ok\n");
    if (path == "/metrics")
      return answer(http::status::ok, metrics::registry().render(), kMetricsContentType);
    if (path == "/ready") {
      onVerdict_ = [this](const Verdict& verdict) {
        if (verdict)
          answer(http::status::service_unavailable, *verdict + "\n");
        else
          answer(http::status::ok, "ready\n");
      };
    } else {
      // The page and its twin show the verdict; they are answered whatever it is.
      const bool page = path == "/";
      const int aplicacion = statusApplication(target.query);
      onVerdict_ = [this, page, aplicacion](const Verdict& verdict) {
        const StatusFigures figures = collectStatus(verdict, server_.restPort.load());
        if (page)
          answer(http::status::ok, statusPage(figures, aplicacion), "text/html; charset=utf-8");
        else
          answer(http::status::ok, statusJson(figures, aplicacion), "application/json");
      };
    }
    ready();
  }

  // The verdict of the running (or a new) check, or the wait's end, goes to onVerdict_.
  void ready() {
    const std::uint64_t request = ++readyRequest_;
    auto self = shared_from_this();
    server_.probe.join([self, request](const Verdict& verdict) {
      asio::post(self->stream_.get_executor(),
                 [self, request, verdict] { self->readyVerdict(request, verdict); });
    });
    readyTimer_.expires_after(server_.options.readyTimeout);
    readyTimer_.async_wait([self, request](beast::error_code ec) {
      if (!ec) self->readyTimedOut(request);
    });
  }

  void readyTimedOut(std::uint64_t request) {
    if (request != readyRequest_ || answered_ == request) return;
    server_.probe.cancelRunning();
    const double seconds = std::chrono::duration<double>(server_.options.readyTimeout).count();
    readyVerdict(request,
                 "the database did not answer within " + metrics::formatValue(seconds) + " s");
  }

  void readyVerdict(std::uint64_t request, const Verdict& verdict) {
    if (request != readyRequest_ || answered_ == request) return;
    answered_ = request;
    readyTimer_.cancel();
    std::function<void(const Verdict&)> onVerdict = std::move(onVerdict_);
    onVerdict(verdict);
  }

  void answer(http::status status, std::string body,
              std::string_view contentType = "text/plain; charset=utf-8") {
    auto res = std::make_shared<http::response<http::string_body>>(status, request_.version());
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    res->keep_alive(request_.keep_alive());
    res->body() = std::move(body);
    res->prepare_payload();
    if (request_.method() == http::verb::head) res->body().clear();  // the length stays
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || res->need_eof()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          self->stream_.close();
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  asio::steady_timer readyTimer_;
  std::function<void(const Verdict&)> onVerdict_;  // what the request waiting for a verdict gets
  std::uint64_t readyRequest_ = 0;
  std::uint64_t answered_ = 0;
  AdminServer::Impl& server_;
};

}  // namespace

void AdminServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again shortly instead of spinning.
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](beast::error_code ec) {
        if (!ec) accept();
      });
      return;
    }
    if (connections.size() < kMaxConnections)
      std::make_shared<AdminConnection>(std::move(socket), *this)->run();
    accept();  // a connection over the bound is closed as `socket` goes
  });
}

AdminServer::AdminServer(AdminOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  registerServerGauges();
}

AdminServer::~AdminServer() {
  stop();
}

void AdminServer::start() {
  Impl& d = *impl_;
  if (d.started) return;
  const tcp::endpoint endpoint(asio::ip::make_address(d.options.endpoint.address),
                               d.options.endpoint.port);
  d.acceptor.open(endpoint.protocol());
  d.acceptor.set_option(asio::socket_base::reuse_address(true));
  // Exactly the address given: "::" does not take IPv4 connections as well.
  if (endpoint.address().is_v6()) d.acceptor.set_option(asio::ip::v6_only(true));
  d.acceptor.bind(endpoint);
  d.acceptor.listen(asio::socket_base::max_listen_connections);
  d.boundPort = d.acceptor.local_endpoint().port();
  d.started = true;
  d.accept();
  d.thread = std::thread([&d] { d.ioc.run(); });
}

void AdminServer::stop() {
  Impl& d = *impl_;
  if (!d.started || d.stopped) return;
  d.stopped = true;
  d.probe.close(kCheckEndWait);
  asio::post(d.ioc, [&d] {
    beast::error_code ignored;
    d.acceptor.close(ignored);
    d.acceptRetry.cancel();
    std::vector<std::shared_ptr<AdminConnection>> open;
    for (auto& [raw, weak] : d.connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    for (auto& c : open) c->close();
    d.ioc.stop();
  });
  d.thread.join();
}

unsigned short AdminServer::port() const {
  return impl_->boundPort;
}

void AdminServer::setRestPort(unsigned short port) {
  impl_->restPort = port;
}

}  // namespace zb::rest
