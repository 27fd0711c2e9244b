// Load on loopback: requests per second and p50/p99 latency of VersionColectora through the
// whole REST path (session look-up, dispatch, worker pool, envelope, log line) with a reused
// session, against a bare Beast handler that answers a fixed body; and the memory that 1,000
// idle sessions hold.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/load.h"
#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "srvmovil/rest/rest_server.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each load run lasts this long; with Iterations(1), every Arg below is one run of two seconds.
constexpr auto kRunFor = std::chrono::seconds(2);
const std::string kTarget = "/zebrik/rest/TMetodosZB/VersionColectora";

// The scratch folder is under ZB_TEST_DATA_DIR when it is set and non-empty, else under /tmp, and
// is created if missing.
std::filesystem::path benchDir() {
  const char* env = std::getenv("ZB_TEST_DATA_DIR");
  auto dir = std::filesystem::path(env && *env ? env : "/tmp") / "bench_rest";
  std::filesystem::create_directories(dir);
  return dir;
}

// Points the settings file and the activity log at the scratch folder only on the first call, so
// later benchmarks in the process reuse the same files.
void prepareProcess() {
  static bool done = false;
  if (done) return;
  done = true;
  const auto dir = benchDir();
  zb::setSettingsFile(dir / "config.xml");
  zb::ActivityLog::instance().setProgramPath(dir / "srvmovil");
}

// The bare comparison: one Beast connection loop answering every request with a fixed body.
class BareServer {
 public:
  // Port 0 lets the system pick a free loopback port, which port() reads back; accept() is queued
  // before the threads start, so run() has work and does not return at once.
  BareServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // stop() makes run() return in both threads; without it the joins would wait forever.
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each handler captures a shared pointer to its connection, which keeps the connection alive
  // between its reads and writes; it is freed once a read or write fails and no handler holds it.
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    void read() {
      // Clears the previous request before the next one is read on the same keep-alive connection.
      req = {};
      http::async_read(
          stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            // 11 is the HTTP/1.1 version number.
            self->res = {http::status::ok, 11};
            self->res.set(http::field::content_type, "application/json");
            self->res.body() = R"({"result":[7]})";
            self->res.keep_alive(self->req.keep_alive());
            self->res.prepare_payload();
            http::async_write(self->stream, self->res, [self](beast::error_code ec, std::size_t) {
              if (!ec) self->read();
            });
          });
    }
  };
  void accept() {
    // Each connection gets a strand of its own, so its handlers never run at once on the two
    // threads; the loop re-arms after every accept and ends at the first error.
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Conn>(std::move(s))->read();
      accept();
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

using zb::bench::LoadResult;
using zb::bench::report;

// `connections` clients, each on its own keep-alive connection, for a fixed time.
LoadResult runLoad(unsigned short port, int connections, const std::string& session) {
  const zb::test::HttpHeaders headers =
      session.empty() ? zb::test::HttpHeaders{}
                      : zb::test::HttpHeaders{{"Pragma", "dssession=" + session}};
  // The factory runs once per client connection, and the shared pointer keeps that connection open
  // across calls; a call counts as successful only on status 200.
  return zb::bench::runLoad(connections, kRunFor, [&](int) -> zb::bench::Call {
    auto client = std::make_shared<zb::test::HttpConnection>(port);
    return
        [client, headers] { return client->send(http::verb::get, kTarget, headers).status == 200; };
  });
}

// A GET with the handheld's Authorization opens a new session, whose id sessionOf reads from the
// reply.
std::string openSession(unsigned short port) {
  return zb::test::sessionOf(zb::test::httpRequest(
      port, http::verb::get, kTarget, {{"Authorization", zb::test::handheldAuthorization()}}));
}

void BM_RestVersionColectora(benchmark::State& state) {
  prepareProcess();
  const auto server = zb::test::startLoopbackServer();
  // The session is opened before timing and shared by every client, so creating it is not part of
  // the figure.
  const std::string session = openSession(server->port());
  for (auto _ : state)
    report(state, runLoad(server->port(), static_cast<int>(state.range(0)), session));
  server->stop();
}
BENCHMARK(BM_RestVersionColectora)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_BareBeast(benchmark::State& state) {
  BareServer server;
  for (auto _ : state) report(state, runLoad(server.port(), static_cast<int>(state.range(0)), ""));
}
BENCHMARK(BM_BareBeast)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// One activity-log line, which every VersionColectora call writes: part of the REST figure.
void BM_ActivityLogLine(benchmark::State& state) {
  prepareProcess();
  for (auto _ : state) zb::log("VersionColectora\t7");
}
BENCHMARK(BM_ActivityLogLine);

double residentMiB() {
  // The second field of statm is resident pages; e.g. 25,600 pages of 4,096 bytes give 100 MiB. If
  // the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Each new session holds its own TMetodosZB and strand; none holds a connection when idle.
void BM_IdleSessionsMemory(benchmark::State& state) {
  prepareProcess();
  for (auto _ : state) {
    const auto server = zb::test::startLoopbackServer();
    openSession(server->port());  // warm: first session, settings file, log file
    const double before = residentMiB();
    // 999 more sessions make 1,000 with the warm one; a growth of 10 MiB gives 10 × 1024 / 999 ≈
    // 10.25 KiB per session.
    for (int i = 0; i < 999; ++i) openSession(server->port());
    const double after = residentMiB();
    state.counters["sessions"] = static_cast<double>(server->sessionCount());
    state.counters["process_rss_MiB"] = after;
    state.counters["sessions_MiB"] = after - before;
    state.counters["per_session_KiB"] = (after - before) * 1024 / 999;
    server->stop();
  }
}
BENCHMARK(BM_IdleSessionsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
