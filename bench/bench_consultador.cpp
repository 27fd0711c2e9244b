// The price checker's look-up at 1, 8 and 32 devices at once against the large stand-in
// (100,000 articles, 300,000 codes, 1,000,000 stock movements): requests per second and
// p50/p99 latency of ConsultadorPrecios through the whole REST path (a session per device,
// dispatch, the method's own connection, the procedure check, the look-up procedure, the
// envelope and the log line), next to the same procedure called directly through our
// Firebird layer by as many threads, each call on a connection of its own as the method's,
// and, for reference, on a connection held open. Over loopback TCP when the private server of
// the test script runs (ZB_FB_PORT, ZB_FB_PASSWORD), else through the embedded engine.

#include <benchmark/benchmark.h>

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "bench/load.h"
#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "devdb/devdb.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/rest_server.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_database.h"

namespace {

using namespace zb;
namespace fs = std::filesystem;
namespace http = boost::beast::http;

constexpr auto kRunFor = std::chrono::seconds(4);
constexpr int kArticles = 100'000;
constexpr std::string_view kLookUp =
    "SELECT * FROM ZEBRIK_CONS_PRE_APP(:C_CLAVE, :C_ID_DISPOSITIVO)";

struct Environment {
  db::ConnectParams params;
  bool tcp = false;
};

std::string device(int i) {
  return "BENCH-" + std::to_string(i);
}

// The large stand-in, made once into a file kept under the bench data folder, with the price
// checker's schema and the 32 devices registered.
const Environment& environment() {
  static const Environment env = [] {
    Environment e;
    devdb::Options options;
    options.size = devdb::Size::Large;
    options.counts.customers = 0;  // the look-up reads no customer
    const fs::path dir = test::dataDir();
    const fs::path file = dir / ("consultador-" + devdb::optionsKey(options) + ".fdb");
    e.params.database = file.string();
    e.params.forcedWrites = false;
    if (auto server = test::tcpServer()) {
      e.tcp = true;
      e.params.server = server->server();
      e.params.password = server->password;
    }
    if (!fs::exists(file)) {
      db::ConnectParams building = e.params;
      building.database = file.string() + ".building";
      fs::remove(building.database);
      std::fprintf(stderr, "Creating %s (once, about 90 s)...\n", file.c_str());
      devdb::createDatabase(building, options);
      fs::rename(building.database, file);
    }

    const fs::path scratch = test::scratchDir("bench_consultador");
    test::configureConnection(scratch, e.params);
    ActivityLog::instance().setProgramPath(scratch / "srvmovil");
    const std::int32_t schema = TMetodosZB().ConsultadorPreciosMETADATOS();
    if (schema != 100 && schema != 101) throw std::runtime_error("price checker schema missing");
    for (int i = 0; i < 32; ++i)
      if (!TMetodosZB().ConsultadorPreciosCONFIG(device(i)))
        throw std::runtime_error("device not registered");
    return e;
  }();
  return env;
}

using bench::Call;
using bench::runLoad;

void reportLoad(benchmark::State& state, const bench::LoadResult& r) {
  bench::report(state, r);
  state.SetLabel(environment().tcp ? "loopback TCP" : "embedded");
}

// Random article codes, the same sequence for every kind of caller of one index.
class Codes {
 public:
  explicit Codes(int caller) : random_(static_cast<unsigned>(caller) * 7919u + 1u) {}
  std::string next() { return "L" + std::to_string(article_(random_)); }

 private:
  std::mt19937 random_;
  std::uniform_int_distribution<int> article_{1, kArticles};
};

bool oneRow(const DataSet& rows) {
  return rows.rowCount() == 1;
}

// A REST client of one device: its own keep-alive connection and session.
class DeviceClient {
 public:
  DeviceClient(unsigned short port, std::string device)
      : device_(std::move(device)), connection_(port) {}
  // The reply's body; empty unless the status is 200.
  std::string lookUp(const std::string& code) {
    test::HttpReply res = connection_.send(
        http::verb::get, "/zebrik/rest/TMetodosZB/ConsultadorPrecios/" + device_ + "/" + code,
        session_.empty() ? test::HttpHeaders{{"Authorization", test::handheldAuthorization()}}
                         : test::HttpHeaders{{"Pragma", "dssession=" + session_}});
    if (session_.empty()) session_ = test::sessionOf(res);
    return res.status == 200 ? std::move(res.body) : std::string();
  }

 private:
  std::string device_;
  test::HttpConnection connection_;
  std::string session_;
};

void BM_RestConsultadorPrecios(benchmark::State& state) {
  environment();
  const auto server = test::startLoopbackServer();
  // Every code exists: a reply decoded once shows the one row, the load counts statuses.
  const std::string probe = DeviceClient(server->port(), device(0)).lookUp("L1");
  const DataSetList list = readDataSetList(boost::json::parse(probe).at("result").at(0));
  if (list.size() != 1 || list.front().rowCount() != 1)
    state.SkipWithError("the look-up does not answer one row");
  for (auto _ : state)
    reportLoad(state, runLoad(static_cast<int>(state.range(0)), kRunFor, [&](int t) -> Call {
                 auto client = std::make_shared<DeviceClient>(server->port(), device(t));
                 // A device logs in once and then looks up all day: its first call (the
                 // session made, perhaps an attachment opened) is not one of the look-ups timed.
                 client->lookUp("L1");
                 auto codes = std::make_shared<Codes>(t);
                 return [client, codes] { return !client->lookUp(codes->next()).empty(); };
               }));
  server->stop();
}

// What the method does against the database, nothing else: connect, the look-up, disconnect.
void BM_DirectPerCallConnection(benchmark::State& state) {
  const Environment& env = environment();
  for (auto _ : state)
    reportLoad(state, runLoad(static_cast<int>(state.range(0)), kRunFor, [&](int t) -> Call {
                 auto codes = std::make_shared<Codes>(t);
                 return [&env, t, codes] {
                   db::Attachment att = db::Attachment::open(env.params);
                   db::Transaction tr = att.begin();
                   db::Statement q = att.prepare(tr, kLookUp);
                   q.set("C_CLAVE", codes->next()).set("C_ID_DISPOSITIVO", device(t));
                   const bool ok = oneRow(q.query(tr, "fdVarias"));
                   tr.commit();
                   att.close();
                   return ok;
                 };
               }));
}

// For reference: the look-up alone, on a connection and statement each caller keeps.
void BM_DirectHeldConnection(benchmark::State& state) {
  const Environment& env = environment();
  struct Held {
    db::Attachment att;
    std::optional<db::Transaction> tr;
    std::optional<db::Statement> q;
  };
  for (auto _ : state)
    reportLoad(state, runLoad(static_cast<int>(state.range(0)), kRunFor, [&](int t) -> Call {
                 auto held = std::make_shared<Held>();
                 held->att = db::Attachment::open(env.params);
                 held->tr.emplace(held->att.begin());
                 held->q.emplace(held->att.prepare(*held->tr, kLookUp));
                 auto codes = std::make_shared<Codes>(t);
                 return [held, t, codes] {
                   held->q->set("C_CLAVE", codes->next()).set("C_ID_DISPOSITIVO", device(t));
                   const bool ok = oneRow(held->q->query(*held->tr, "fdVarias"));
                   held->tr->commitRetaining();
                   return ok;
                 };
               }));
}

BENCHMARK(BM_RestConsultadorPrecios)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_DirectPerCallConnection)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_DirectHeldConnection)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
