// The cost of a call that touches the database against one that does not, through the whole
// REST path on loopback with reused sessions: VersionColectora (no database), ConexionBD
// (connect and disconnect) and LocalizaClaveNombreArticulo("cafe") (one short query), set
// against the same query run through one open attachment per thread with its statement
// prepared once. Through the embedded engine, and over the private loopback server when the
// bench script runs one (ZB_FB_PORT, ZB_FB_PASSWORD), side by side in one run.

#include <benchmark/benchmark.h>

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "bench/bench_base.h"
#include "bench/load.h"
#include "common/connection_settings.h"
#include "srvmovil/metodos/catalogo.h"
#include "srvmovil/rest/rest_server.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"

namespace {

namespace http = boost::beast::http;
using namespace zb;

constexpr auto kRunFor = std::chrono::seconds(2);
const std::string kPrefix = "/zebrik/rest/TMetodosZB/";

// One stand-in database per way of reaching it, made once.
const bench::Base& base(bool tcp) {
  static std::map<bool, bench::Base> bases;
  auto it = bases.find(tcp);
  if (it == bases.end()) {
    bench::Base b;
    const std::string name = tcp ? "hot_path_tcp" : "hot_path";
    const std::filesystem::path dir = test::scratchDir("bench_" + name);
    b.params.database = (dir / (name + ".fdb")).string();
    b.params.forcedWrites = false;
    if (tcp) {
      const auto server = test::tcpServer();
      b.tcp = true;
      b.params.server = server->server();
      b.params.password = server->password;
    }
    devdb::createDatabase(b.params, devdb::Options{});
    it = bases.emplace(tcp, b).first;
  }
  // The settings (and the log) of the process point at this database from now on.
  const std::filesystem::path dir = std::filesystem::path(it->second.params.database).parent_path();
  test::configureConnection(dir, it->second.params);
  ActivityLog::instance().setProgramPath(dir / "srvmovil");
  attachmentPool().closeAll();
  return it->second;
}

bool skipWithoutServer(benchmark::State& state, bool tcp) {
  if (!tcp || test::tcpServer()) return false;
  state.SkipWithError("no loopback server (ZB_FB_PORT)");
  return true;
}

std::string newSession(unsigned short port) {
  return test::sessionOf(test::httpRequest(port, http::verb::get, kPrefix + "VersionColectora",
                                           {{"Authorization", test::handheldAuthorization()}}));
}

// `connections` handhelds, each with its own session and keep-alive connection.
void restLoad(benchmark::State& state, const std::string& method, bool tcp) {
  if (skipWithoutServer(state, tcp)) return;
  base(tcp);
  const auto server = test::startLoopbackServer();
  const unsigned short port = server->port();
  for (auto _ : state) {
    bench::report(
        state, bench::runLoad(static_cast<int>(state.range(0)), kRunFor, [&](int) -> bench::Call {
          const test::HttpHeaders session = {{"Pragma", "dssession=" + newSession(port)}};
          auto c = std::make_shared<test::HttpConnection>(port);
          return [c, session, target = kPrefix + method] {
            const test::HttpReply res = c->send(http::verb::get, target, session);
            return res.status == 200 && res.body.find("\"error\"") == std::string::npos;
          };
        }));
  }
  server->stop();
}

// The floor: the method's query through an attachment each thread keeps open, prepared once,
// in a transaction per call as the method runs it.
void directQuery(benchmark::State& state, bool tcp) {
  if (skipWithoutServer(state, tcp)) return;
  const bench::Base& b = base(tcp);
  struct Worker {
    db::Attachment att;
    db::Transaction tr;
    std::optional<db::Statement> q;
  };
  for (auto _ : state) {
    bench::report(
        state, bench::runLoad(static_cast<int>(state.range(0)), kRunFor, [&](int) -> bench::Call {
          auto w = std::make_shared<Worker>();
          w->att = db::Attachment::open(b.params);
          w->tr = w->att.begin();
          w->q.emplace(w->att.prepare(w->tr, catalogo::kSqlBusqueda));
          w->tr.commit();
          return [w] {
            w->tr = w->att.begin();
            w->q->set("FILTRO", std::string("A"));
            w->q->set("NOMBRE", std::string("cafe"));
            w->q->set("CLAVE", std::string("cafe"));
            const DataSet rows = w->q->query(w->tr, "fdVarias");
            w->tr.commit();
            return rows.rowCount() > 0;
          };
        }));
  }
}

void BM_VersionColectora(benchmark::State& s, bool tcp) {
  restLoad(s, "VersionColectora", tcp);
}
void BM_ConexionBD(benchmark::State& s, bool tcp) {
  restLoad(s, "ConexionBD", tcp);
}
void BM_LocalizaClaveNombreArticulo(benchmark::State& s, bool tcp) {
  restLoad(s, "LocalizaClaveNombreArticulo/cafe", tcp);
}
void BM_SameQueryOwnAttachment(benchmark::State& s, bool tcp) {
  directQuery(s, tcp);
}

#define HOT_PATH(fn)                           \
  BENCHMARK_CAPTURE(fn, embedded, false)       \
      ->Arg(1)                                 \
      ->Arg(8)                                 \
      ->Iterations(1)                          \
      ->UseRealTime()                          \
      ->Unit(benchmark::kSecond);              \
  BENCHMARK_CAPTURE(fn, loopback_server, true) \
      ->Arg(1)                                 \
      ->Arg(8)                                 \
      ->Iterations(1)                          \
      ->UseRealTime()                          \
      ->Unit(benchmark::kSecond)

HOT_PATH(BM_VersionColectora);
HOT_PATH(BM_ConexionBD);
HOT_PATH(BM_LocalizaClaveNombreArticulo);
HOT_PATH(BM_SameQueryOwnAttachment);

}  // namespace

BENCHMARK_MAIN();
