// The admin listener over real HTTP on loopback: its address, /live, /ready against real
// databases, /metrics counting real REST calls, the status page and its JSON twin, and its
// independence from the REST slots.

#include "srvmovil/rest/admin_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/system.h"
#include "common/text.h"
#include "srvmovil/rest/rest_server.h"
#include "srvmovil/rest/rest_service.h"
#include "tests/support/call_gate.h"
#include "tests/support/exposition.h"
#include "tests/support/free_port.h"
#include "tests/support/http_client.h"
#include "tests/support/rest_fixture.h"
#include "tests/support/silent_server.h"
#include "tests/support/test_database.h"
#include "tests/support/wait_until.h"

namespace zb::rest {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::HttpHeaders;
using test::HttpReply;
using test::httpRequest;
using test::sessionOf;

const std::string kCredentials = test::handheldAuthorization();
// The REST call most tests make; /metrics and the status page count it under the method label
// "VersionColectora".
const std::string kVersionPath = "/zebrik/rest/TMetodosZB/VersionColectora";

// A readiness check that holds until released (or cancelled, when it listens), counting how
// often it ran.
struct HeldCheck {
  // Guards every counter and flag below: the check runs on the admin server's thread, and the test
  // reads these fields from its own.
  std::mutex mutex;
  std::condition_variable changed;
  // started counts runs that began, finished counts runs that returned, and cancelled counts
  // cancel callbacks that fired.
  int started = 0, finished = 0, cancelled = 0;
  // Set by release() and never reset, so every later run returns at once with a ready verdict.
  bool open = false;
  // With false, no cancel callback is installed, so a run waits for release() or its 20 s limit
  // whatever the server asks.
  bool hearsCancel = false;  // else it hangs like a connect that the client cannot stop

  // The lambda captures this, so the HeldCheck must outlive every run the admin server starts with
  // it.
  ReadinessCheck check() {
    return [this](CheckCancellation& cancellation) {
      // Local to one run; the cancel callback writes it through the reference, which is why the
      // callback is replaced before the frame ends.
      bool stopped = false;
      if (hearsCancel)
        cancellation.onCancel([&] {
          std::lock_guard lock(mutex);
          stopped = true;
          ++cancelled;
          changed.notify_all();
        });
      {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        // Ends on release(), on cancellation, or after 20 s; a run that merely times out still
        // reports ready.
        changed.wait_for(lock, 20s, [&] { return open || stopped; });
      }
      // Installs an empty callback, so a cancel arriving after this point no longer reaches
      // `stopped`, which dies with this frame.
      cancellation.onCancel({});
      std::lock_guard lock(mutex);
      ++finished;
      changed.notify_all();
      // nullopt is the ready verdict; "cancelled" becomes the not-ready reason of a run that was
      // stopped.
      return stopped ? std::optional<std::string>("cancelled") : std::nullopt;
    };
  }
  // ASSERT_TRUE inside a void helper ends only this helper on failure; the test goes on and fails
  // later.
  void waitStarted(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started >= n; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void waitFinished(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return finished >= n; }));
  }
  // Counts runs that began rather than ended, so a check still held counts as one run.
  int runs() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// The admin listener, and the REST server beside it where a test needs one.
class AdminServerTest : public test::RestFixture {
 protected:
  // Stops the admin listener before the fixture tears down the REST server and the settings it
  // reads.
  void TearDown() override {
    if (admin_) admin_->stop();
    RestFixture::TearDown();
  }

  // Defaults only the address; the port actually bound is read back through port(), so tests never
  // pick one.
  void startAdmin(AdminOptions options = {}) {
    if (options.endpoint.address.empty()) options.endpoint.address = "127.0.0.1";
    admin_ = std::make_unique<AdminServer>(std::move(options));
    admin_->start();
  }
  HttpReply admin(const std::string& target, http::verb verb = http::verb::get) {
    return httpRequest(admin_->port(), verb, target);
  }
  // Uses EXPECT rather than ASSERT, so a bad scrape is reported but the caller still gets whatever
  // was parsed.
  test::Exposition metrics() {
    const HttpReply r = admin("/metrics");
    EXPECT_EQ(r.status, 200u);
    test::Exposition e = test::readExposition(r.body);
    EXPECT_EQ(e.problems, std::vector<std::string>{}) << r.body;
    return e;
  }

  std::unique_ptr<AdminServer> admin_;
};

// The parse must round-trip: each accepted text gives the same address back after toString() and a
// second parse.
TEST(AdminOptionTest, AddressAndPortAreReadExactlyOrRefused) {
  struct Good {
    std::string text, address;
    unsigned short port;
  };
  for (const Good& g : std::vector<Good>{
           {"127.0.0.1:9100", "127.0.0.1", 9100},
           {"0.0.0.0:1", "0.0.0.0", 1},
           {"[::1]:9100", "::1", 9100},
           {"[::]:65535", "::", 65535},
           {"192.168.10.4:09100", "192.168.10.4", 9100},
       }) {
    const AdminEndpoint e = parseAdminEndpoint(g.text);
    EXPECT_EQ(e.address, g.address) << g.text;
    EXPECT_EQ(e.port, g.port) << g.text;
    EXPECT_EQ(parseAdminEndpoint(toString(e)).address, g.address);
  }
  // Refused: a missing address or port, port 0 or 65536, a signed, padded or suffixed port, a host
  // name, an octet over 255, IPv6 without brackets, IPv4 or nothing inside brackets.
  for (const char* bad : {"", "9100", ":9100", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0",
                          "127.0.0.1:65536", "127.0.0.1:+80", "127.0.0.1:-80", "127.0.0.1:80x",
                          "127.0.0.1: 80", "localhost:9100", "256.0.0.1:80", "::1:9100",
                          "[::1]9100", "[::1:9100", "[::1]:", "[127.0.0.1]:9100", "[]:9100"}) {
    EXPECT_THROW(parseAdminEndpoint(bad), std::invalid_argument) << bad;
  }
  try {
    parseAdminEndpoint("localhost:9100");
  } catch (const std::invalid_argument& e) {
    // The message quotes the input and shows both accepted forms.
    EXPECT_EQ(std::string(e.what()),
              "'localhost:9100' does not start with an IP address (expected ADDRESS:PORT, such as "
              "127.0.0.1:9100 or [::1]:9100)");
  }
  // The option on the program's command line: tests/srvmovil/commands/command_line_test.cpp.
}

TEST_F(AdminServerTest, AnswersGetAndHeadOnItsPathsOnly) {
  // A readiness check that always reports ready, so /ready answers 200 with no database set up.
  startAdmin({.readiness = [](CheckCancellation&) { return std::optional<std::string>(); }});
  struct Case {
    http::verb verb;
    std::string target;
    unsigned status;
    std::string body;
  };
  // The path is checked before the verb: POST /nothing is 404, while POST / is 405 because / is a
  // served path (the status page). A query string is ignored, but a trailing slash is not.
  for (const Case& c : std::vector<Case>{
           {http::verb::get, "/live", 200, "ok\n"},
           {http::verb::get, "/live?x=1", 200, "ok\n"},
           {http::verb::head, "/live", 200, ""},
           {http::verb::get, "/ready", 200, "ready\n"},
           {http::verb::head, "/ready", 200, ""},
           {http::verb::post, "/live", 405, "only GET and HEAD\n"},
           {http::verb::delete_, "/metrics", 405, "only GET and HEAD\n"},
           {http::verb::get, "/index.html", 404, "not found\n"},
           {http::verb::post, "/", 405, "only GET and HEAD\n"},
           {http::verb::get, "/live/", 404, "not found\n"},
           {http::verb::get, "/zebrik/rest/TMetodosZB/VersionColectora", 404, "not found\n"},
           {http::verb::post, "/nothing", 404, "not found\n"},
       }) {
    const HttpReply r = admin(c.target, c.verb);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Allow appears only on 405 answers.
    EXPECT_EQ(r.header("Allow"), c.status == 405 ? "GET, HEAD" : "") << c.target;
  }
  // HEAD reports the length GET would send: "ok\n" is 3 bytes.
  EXPECT_EQ(admin("/live", http::verb::head).header("Content-Length"), "3");

  const HttpReply m = admin("/metrics");
  EXPECT_EQ(m.status, 200u);
  // Version 0.0.4 of the Prometheus text exposition format.
  EXPECT_EQ(m.header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(test::readExposition(m.body).problems, std::vector<std::string>{}) << m.body;
  const HttpReply head = admin("/metrics", http::verb::head);
  EXPECT_EQ(head.body, "");
  EXPECT_GT(std::stoul(head.header("Content-Length")), 0u);
}

// Bound exactly where the option says: an IPv6 loopback listener takes no IPv4 connection,
// and the other way round.
TEST_F(AdminServerTest, ListensOnlyOnTheAddressGiven) {
  startAdmin();
  EXPECT_EQ(httpRequest(admin_->port(), http::verb::get, "/live").status, 200u);
  EXPECT_THROW(httpRequest(admin_->port(), http::verb::get, "/live", {}, {}, "::1"),
               boost::system::system_error);
  admin_->stop();
  // Binding ::1 fails where the host has no IPv6 loopback, which skips the rest rather than
  // failing it.
  try {
    startAdmin({.endpoint = {"::1", 0}});
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(httpRequest(admin_->port(), http::verb::get, "/live", {}, {}, "::1").status, 200u);
  EXPECT_THROW(httpRequest(admin_->port(), http::verb::get, "/live"), boost::system::system_error);
}

// Every figure is compared before and after the calls, so only what this test adds is checked.
TEST_F(AdminServerTest, MetricsCountRealRestCalls) {
  const test::TempDatabase db = test::emptyDatabase();
  test::configureConnection(dir_, db.params());
  startServer();
  startAdmin();
  const test::Exposition before = metrics();
  auto count = [](const test::Exposition& e, const std::string& method, const std::string& code) {
    // Clamped at zero, so a negative result from value() for a series counts as no requests.
    return std::max(0.0, e.value("srvmovil_requests_total", {{"method", method}, {"code", code}}));
  };
  auto rest = [&](const std::string& target, const std::string& session = {}) {
    return httpRequest(server_->port(), http::verb::get, target,
                       session.empty() ? HttpHeaders{{"Authorization", kCredentials}}
                                       : HttpHeaders{{"Pragma", "dssession=" + session}});
  };
  // Eight REST requests follow: three VersionColectora at 200, an unknown method at 500 (labelled
  // "other"), DatosEmpresa at 500, VersionColectora without credentials at 401, /favicon.ico at
  // 404 (labelled "web"), and ConexionBD at 200. That gives 8 durations.
  const HttpReply first = rest(kVersionPath);
  ASSERT_EQ(first.status, 200u);
  const std::string session = sessionOf(first);
  EXPECT_EQ(rest(kVersionPath, session).status, 200u);
  EXPECT_EQ(rest(kVersionPath, session).status, 200u);
  EXPECT_EQ(rest("/zebrik/rest/TMetodosZB/NoSuchMethod", session).status, 500u);
  // Fails inside the database, which adds the one "call" database error checked below.
  EXPECT_EQ(rest("/zebrik/rest/TMetodosZB/DatosEmpresa", session).status, 500u);  // no such table
  EXPECT_EQ(httpRequest(server_->port(), http::verb::get, kVersionPath).status, 401u);
  EXPECT_EQ(httpRequest(server_->port(), http::verb::get, "/favicon.ico").status, 404u);
  // Pointing BaseDatos at a missing file makes ConexionBD answer false and adds the one "connect"
  // error.
  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", "no_existe");
  EXPECT_EQ(rest("/zebrik/rest/TMetodosZB/ConexionBD", session).body, R"({"result":[false]})");

  // Flushing first is what lets the log counters below show the lines written and none waiting.
  ActivityLog::instance().flush();
  const test::Exposition after = metrics();
  EXPECT_GE(after.value("srvmovil_log_lines_written_total") -
                before.value("srvmovil_log_lines_written_total"),
            3);  // "VersionColectora\t7" at least
  EXPECT_EQ(after.value("srvmovil_log_lines_waiting"), 0);
  struct Expected {
    std::string method, code;
    double added;
  };
  for (const Expected& x : std::vector<Expected>{{"VersionColectora", "200", 3},
                                                 {"VersionColectora", "401", 1},
                                                 {"other", "500", 1},
                                                 {"DatosEmpresa", "500", 1},
                                                 {"ConexionBD", "200", 1},
                                                 {"web", "404", 1}})
    EXPECT_EQ(count(after, x.method, x.code) - count(before, x.method, x.code), x.added)
        << x.method << " " << x.code;
  EXPECT_EQ(after.value("srvmovil_request_duration_seconds_count") -
                before.value("srvmovil_request_duration_seconds_count"),
            8);
  EXPECT_GT(after.value("srvmovil_request_duration_seconds_sum"),
            before.value("srvmovil_request_duration_seconds_sum"));
  // Only the first call opened a session; the 401 and 404 requests opened none.
  EXPECT_EQ(after.value("srvmovil_sessions_open") - before.value("srvmovil_sessions_open"), 1);
  auto dbErrors = [](const test::Exposition& e, const std::string& operation) {
    return std::max(0.0, e.value("srvmovil_database_errors_total", {{"operation", operation}}));
  };
  EXPECT_EQ(dbErrors(after, "call") - dbErrors(before, "call"), 1);
  EXPECT_EQ(dbErrors(after, "connect") - dbErrors(before, "connect"), 1);
  EXPECT_GE(after.value("srvmovil_uptime_seconds"), 0);

  // Stopping the REST server ends its session, so the gauge returns to where it started.
  server_->stop();  // ends the session
  EXPECT_EQ(metrics().value("srvmovil_sessions_open"), before.value("srvmovil_sessions_open"));
}

// The page and its twin show what /metrics counts, the panel's QR payloads and the log's end,
// and no secret: neither the passwords of the settings nor a session's id.
TEST_F(AdminServerTest, StatusPageAndItsTwinShowTheFiguresWithoutSecrets) {
  const test::TempDatabase db = test::emptyDatabase();
  test::configureConnection(dir_, db.params());
  settingsStore().ConfigIni_strW("ConexionBD", "Pass", "clave-secreta-bd");
  // These settings only feed the QR payloads below; the REST server itself listens on
  // server_->port().
  settingsStore().ConfigIni_strW("ConexionBD", "PuertoREST", "8211");
  settingsStore().ConfigIni_strW("ConexionBD", "DDNS", "tienda.example.net");
  startServer();
  startAdmin({.readiness = [](CheckCancellation&) { return std::optional<std::string>(); }});
  // Tells the admin listener which REST port to report as rest_port.
  admin_->setRestPort(server_->port());
  const HttpReply first = httpRequest(server_->port(), http::verb::get, kVersionPath,
                                      {{"Authorization", kCredentials}});
  ASSERT_EQ(first.status, 200u);
  const std::string session = sessionOf(first);
  EXPECT_EQ(httpRequest(server_->port(), http::verb::get, kVersionPath,
                        {{"Pragma", "dssession=" + session}})
                .status,
            200u);
  // A call without credentials, so the per-minute figures count one refused request next to the
  // successful ones.
  EXPECT_EQ(httpRequest(server_->port(), http::verb::get, kVersionPath).status, 401u);
  ActivityLog::instance().flush();

  // The query string is ignored here too.
  const HttpReply twin = admin("/status.json?app=1");
  ASSERT_EQ(twin.status, 200u);
  EXPECT_EQ(twin.header("Content-Type"), "application/json");
  const test::Exposition m = metrics();
  // Each figure the JSON twin shares with /metrics must equal it exactly.
  const boost::json::object s = boost::json::parse(twin.body).as_object();
  EXPECT_TRUE(s.at("ready").as_bool());
  EXPECT_EQ(s.at("rest_port").to_number<int>(), server_->port());
  EXPECT_EQ(s.at("sessions_open").to_number<double>(), m.value("srvmovil_sessions_open"));
  EXPECT_EQ(s.at("database_attachments").to_number<double>(),
            m.value("srvmovil_database_attachments"));
  EXPECT_EQ(s.at("transactions_held_across_calls").to_number<double>(),
            m.value("srvmovil_transactions_held_across_calls"));
  const boost::json::array& busiest = s.at("busiest_methods").as_array();
  ASSERT_FALSE(busiest.empty());
  // A method's request count adds all its status codes: here the 200s and the 401 of
  // VersionColectora.
  EXPECT_EQ(busiest[0].at("method").as_string(), "VersionColectora");
  EXPECT_EQ(
      busiest[0].at("requests").to_number<double>(),
      m.value("srvmovil_requests_total", {{"method", "VersionColectora"}, {"code", "200"}}) +
          m.value("srvmovil_requests_total", {{"method", "VersionColectora"}, {"code", "401"}}));
  // Fifteen one-minute buckets, the current one last; the last two are summed because the calls
  // may straddle a minute boundary.
  const boost::json::array& minutes = s.at("requests_per_minute").as_array();
  ASSERT_EQ(minutes.size(), 15u);
  EXPECT_GE(
      minutes.back().at("success").to_number<int>() + minutes[13].at("success").to_number<int>(),
      2);
  EXPECT_GE(
      minutes.back().at("refused").to_number<int>() + minutes[13].at("refused").to_number<int>(),
      1);
  EXPECT_GT(s.at("latency_p99_seconds").to_number<double>(), 0);
  const std::vector<std::string> addresses = localIPv4Addresses();
  // Built from the first local IPv4 address, or the configured DDNS name, and the configured
  // PuertoREST, not from the port the REST server is using.
  EXPECT_EQ(s.at("qr_local").as_string(), addresses.front() + "@8211@19");
  EXPECT_EQ(s.at("qr_internet").as_string(), "tienda.example.net@8211@19");
  EXPECT_EQ(s.at("database").as_string(), db.path().string());
  bool logged = false;
  for (const auto& line : s.at("log").as_array())
    logged = logged || std::string_view(line.as_string()).ends_with("VersionColectora\t7");
  EXPECT_TRUE(logged) << twin.body;

  const HttpReply page = admin("/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("http-equiv=\"refresh\""), std::string::npos);
  // The page shows the address and port without the payload's last field.
  EXPECT_NE(page.body.find("<code>" + addresses.front() + "@8211</code>"), std::string::npos);
  EXPECT_NE(page.body.find("<code>tienda.example.net@8211</code>"), std::string::npos);
  // The page loads nothing else: no src or href attribute at all.
  EXPECT_EQ(page.body.find("src="), std::string::npos) << "everything inline";
  EXPECT_EQ(page.body.find("href="), std::string::npos) << "everything inline";
  // Neither the page nor the twin may carry the database password, the session id, or the other
  // fixed strings listed.
  for (const HttpReply& r : {page, twin})
    for (const std::string& secret :
         {std::string("clave-secreta-bd"), std::string("807915"), session, std::string("ZEBRIK:")})
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  EXPECT_EQ(admin("/", http::verb::head).body, "");

  // Not ready: the page says why, and still answers.
  admin_->stop();
  startAdmin({.readiness = [](CheckCancellation&) {
    return std::optional<std::string>("the database file /x.fdb does not exist");
  }});
  const HttpReply notReady = admin("/");
  EXPECT_EQ(notReady.status, 200u);
  EXPECT_NE(notReady.body.find("no listo</span>: the database file /x.fdb does not exist"),
            std::string::npos);
  EXPECT_FALSE(boost::json::parse(admin("/status.json").body).at("ready").as_bool());
}

// A ticket keeps its transaction, and its attachment, from one call to the next.
TEST_F(AdminServerTest, MetricsShowTransactionsHeldAcrossCallsAndAttachments) {
  const test::TempDatabase db = test::emptyDatabase();
  test::configureConnection(dir_, db.params());
  startServer();
  startAdmin();
  const test::Exposition before = metrics();
  const HttpReply opened =
      httpRequest(server_->port(), http::verb::get, "/zebrik/rest/TMetodosZB/IniciarPV",
                  {{"Authorization", kCredentials}});
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const test::Exposition during = metrics();
  EXPECT_EQ(during.value("srvmovil_transactions_held_across_calls") -
                before.value("srvmovil_transactions_held_across_calls"),
            1);
  EXPECT_EQ(
      during.value("srvmovil_database_attachments") - before.value("srvmovil_database_attachments"),
      1);
  // Stopping the REST server brings both gauges back to their starting values.
  server_->stop();  // rolls the ticket back and detaches
  const test::Exposition after = metrics();
  EXPECT_EQ(after.value("srvmovil_transactions_held_across_calls"),
            before.value("srvmovil_transactions_held_across_calls"));
  EXPECT_EQ(after.value("srvmovil_database_attachments"),
            before.value("srvmovil_database_attachments"));
}

TEST_F(AdminServerTest, ReadyWhenTheDatabaseAnswers) {
  const test::TempDatabase db = test::emptyDatabase();
  test::configureConnection(dir_, db.params());
  // No REST server is started: /ready runs its own database check from the connection settings.
  startAdmin();
  HttpReply r = admin("/ready");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "ready\n");

  const auto server = test::tcpServer();
  // The TCP case needs a database server given by the environment; without one the test ends here
  // as skipped.
  if (!server) GTEST_SKIP() << "no Firebird server for the TCP case (ZB_FB_PORT)";
  db::ConnectParams overTcp = db.params();
  overTcp.server = server->server();
  overTcp.password = server->password;
  test::configureConnection(dir_, overTcp);
  r = admin("/ready");
  EXPECT_EQ(r.status, 200u) << r.body;
}

TEST_F(AdminServerTest, NotReadyWithTheReasonOnOneLine) {
  const test::TempDatabase db = test::emptyDatabase();
  startAdmin();
  // A port with nothing listening, so the connect is refused at once.
  const unsigned short closedPort = test::freePort();
  struct Case {
    std::string name;
    std::function<void()> settings;
    std::string reasonStart;
  };
  const auto server = test::tcpServer();
  // Each case rewrites the connection settings; the next /ready reads them afresh and reports the
  // database's own message as the reason.
  std::vector<Case> cases = {
      {"file missing",
       [&] {
         test::configureConnection(dir_, db.params());
         settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", "no_existe");
       },
       "the database file " + (db.path().parent_path() / "no_existe.fdb").string() +
           " does not exist"},
      {"port closed",
       [&] {
         db::ConnectParams p = db.params();
         p.server = "127.0.0.1/" + std::to_string(closedPort);
         p.password = "secreto-que-no-sale";
         test::configureConnection(dir_, p);
       },
       "Unable to complete network request to host"},
  };
  // The server-side cases run only when a database server is reachable over TCP.
  if (server) {
    cases.push_back({"no such database on the server",
                     [&] {
                       db::ConnectParams p = db.params();
                       p.database = (dir_ / "no_existe.fdb").string();
                       p.server = server->server();
                       p.password = server->password;
                       test::configureConnection(dir_, p);
                     },
                     "I/O error during \"open\" operation for file"});
    cases.push_back({"wrong password",
                     [&] {
                       db::ConnectParams p = db.params();
                       p.server = server->server();
                       p.password = "secreto-que-no-sale";
                       test::configureConnection(dir_, p);
                     },
                     "Your user name and password are not defined"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.settings();
    const HttpReply r = admin("/ready");
    EXPECT_EQ(r.status, 503u);
    EXPECT_TRUE(r.body.starts_with(c.reasonStart)) << r.body;
    // The first newline is the last byte, so the reason fills exactly one line.
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;  // one line
    // The wrong passwords set above must never show up in the reason.
    EXPECT_EQ(r.body.find("secreto"), std::string::npos) << r.body;
  }
  // The database back where it is: ready again, without a restart.
  test::configureConnection(dir_, db.params());
  // Putting the right settings back is enough; the listener needs no restart.
  EXPECT_EQ(admin("/ready").status, 200u);
}

// Requests that arrive while a check runs wait for its verdict instead of starting others.
TEST_F(AdminServerTest, ConcurrentReadyRequestsShareOneCheck) {
  HeldCheck held;
  // The 10 s wait outlasts the hold, so every request gets the check's own verdict.
  startAdmin({.readyTimeout = 10s, .readiness = held.check()});
  std::vector<std::future<HttpReply>> replies;
  replies.push_back(std::async(std::launch::async, [&] { return admin("/ready"); }));
  // The first request must be inside the check before the other five are sent; otherwise one of
  // them could start it.
  held.waitStarted(1);
  for (int i = 0; i < 5; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return admin("/ready"); }));
  std::this_thread::sleep_for(300ms);  // the five reach the listener meanwhile
  held.release();
  // All six requests get the one verdict: the check ran once.
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200u);
  EXPECT_EQ(held.runs(), 1);
}

// A check that hangs: /ready answers 503 when its wait is over, and asks no second check
// while the first still runs; once it ends the next request checks again.
TEST_F(AdminServerTest, AHangingCheckAnswers503InTimeAndDoesNotPileUp) {
  HeldCheck held;
  // The wait of 300ms is also what the 503 body shows as "0.3 s".
  startAdmin({.readyTimeout = 300ms, .readiness = held.check()});
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpReply r = admin("/ready");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "the database did not answer within 0.3 s\n");
  }
  // Three 503s, yet only the first request started a check: the later two found it still running
  // and asked for no other.
  EXPECT_EQ(held.runs(), 1);
  held.release();
  held.waitFinished(1);
  // A request may still meet the first check on its way out (and share its verdict).
  test::waitUntil(
      [&] {
        EXPECT_EQ(admin("/ready").status, 200u);
        return held.runs() >= 2;
      },
      1s);
  EXPECT_EQ(held.runs(), 2);
}

// A check that outlives its wait is cancelled: it ends at once, and the next request checks
// anew.
TEST_F(AdminServerTest, ACheckPastItsWaitIsCancelled) {
  HeldCheck held;
  // This run installs a cancel callback, so the server's cancellation ends it instead of leaving
  // it to hang.
  held.hearsCancel = true;
  startAdmin({.readyTimeout = 300ms, .readiness = held.check()});
  const HttpReply r = admin("/ready");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "the database did not answer within 0.3 s\n");
  held.waitFinished(1);
  // The first check was cancelled when its wait ran out and has ended by now.
  EXPECT_EQ(held.cancelled, 1);
  // A new check starts and is cancelled in the same way; held.open is still false.
  EXPECT_EQ(admin("/ready").status, 503u);
  EXPECT_EQ(held.runs(), 2);
  held.waitFinished(2);
  // Once released, the third check returns at once, so /ready answers 200.
  held.release();
  EXPECT_EQ(admin("/ready").status, 200u);
}

// Whatever a check's reason holds, the answer is one line.
TEST_F(AdminServerTest, TheReasonIsOneLine) {
  struct Case {
    std::string reason, body;
  };
  // Line breaks become "; " and a leading '-' on a line is dropped: "a", "-b", "-c" give "a; b;
  // c". A reason that is empty or holds only line breaks becomes "not ready".
  for (const Case& c : std::vector<Case>{
           {"a\n-b\r\n-c", "a; b; c\n"},
           {"", "not ready\n"},
           {"\n\n", "not ready\n"},
       }) {
    AdminOptions options;
    // The check reads c by reference, so each listener is stopped before the loop moves on to the
    // next case.
    options.readiness = [&](CheckCancellation&) { return std::optional<std::string>(c.reason); };
    startAdmin(options);
    const HttpReply r = admin("/ready");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, c.body);
    admin_->stop();
  }
}

// A server that takes the connection and never answers (a frozen one): /ready says so within
// its second or two, and the check has ended by then, so the next one runs as well.
TEST_F(AdminServerTest, AServerThatNeverAnswersIsNotReadyInTime) {
  // Accepts connections and never sends a byte, so only a connect timeout can end the check.
  test::SilentServer silent;
  const test::TempDatabase db = test::emptyDatabase();
  db::ConnectParams p = db.params();
  p.server = "127.0.0.1/" + std::to_string(silent.port());
  test::configureConnection(dir_, p);
  startAdmin();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpReply r = admin("/ready");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << r.body;
    // The connect timeout has ended the check.
    EXPECT_TRUE(test::waitUntil([&] { return silent.open() == 0; }, 5s));
  }
}

TEST_F(AdminServerTest, AnswersWhileEveryRestSlotIsBusy) {
  test::CallGate gate;
  ServerOptions options;
  // Every REST call waits at the gate, so each caller keeps its slot until release().
  options.beforeCall = [&](std::string_view) { gate.pass(); };
  startServer(options);
  startAdmin({.readiness = [](CheckCancellation&) { return std::optional<std::string>(); }});
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kMaxConcurrentRequests; ++i)
    callers.emplace_back([&] {
      EXPECT_EQ(httpRequest(server_->port(), http::verb::get, kVersionPath,
                            {{"Authorization", kCredentials}})
                    .status,
                200u);
    });
  // All slots are taken once this many calls are waiting at the gate.
  gate.waitEntered(static_cast<int>(kMaxConcurrentRequests));
  // One more call is turned away with kTooManyRequests.
  EXPECT_EQ(
      httpRequest(server_->port(), http::verb::get, kVersionPath, {{"Authorization", kCredentials}})
          .body,
      kTooManyRequests);  // the REST interface is full
  EXPECT_EQ(admin("/live").status, 200u);
  EXPECT_EQ(admin("/ready").status, 200u);
  // Each held call opened its own session with the credentials, so the gauge is at least the slot
  // count.
  EXPECT_GE(metrics().value("srvmovil_sessions_open"), double(kMaxConcurrentRequests));
  gate.release();
  for (auto& t : callers) t.join();
}

// The service starts its admin listener with it (after the database test, before the REST
// port) and stops it with it; a listener that cannot bind stops the start.
TEST_F(AdminServerTest, TheServiceStartsAndStopsItsAdminListener) {
  const test::TempDatabase db = test::emptyDatabase();
  test::configureConnection(dir_, db.params());
  {
    // Creates and fills VERSIONES_DB before the service starts, since its start runs a database
    // test against this database.
    db::Attachment a = db.open();
    db::Transaction t = a.begin();
    a.execute(t, "CREATE TABLE VERSIONES_DB (VERSION_DB INTEGER)");
    t.commit();
    t = a.begin();
    a.execute(t, "INSERT INTO VERSIONES_DB VALUES (1240)");
    t.commit();
  }
  RestService service(webExtrasHandler(dir_));
  // Port 0 lets the system pick a free port; it is read back below through admin()->port().
  service.setAdminEndpoint(AdminEndpoint{"127.0.0.1", 0});
  service.start("0", "127.0.0.1");
  ASSERT_TRUE(service.active());
  ASSERT_NE(service.admin(), nullptr);
  const unsigned short port = service.admin()->port();
  EXPECT_EQ(httpRequest(port, http::verb::get, "/live").status, 200u);
  EXPECT_EQ(httpRequest(port, http::verb::get, "/ready").status, 200u);
  service.stop();
  // Stopping the service also drops its admin listener, and the port refuses connections
  // afterwards.
  EXPECT_EQ(service.admin(), nullptr);
  EXPECT_THROW(httpRequest(port, http::verb::get, "/live"), boost::system::system_error);

  // Its address taken: the start fails as a whole, before "InicioServicio".
  asio::io_context ioc;
  // Kept open through the failed start, so the admin listener cannot bind its port.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  service.setAdminEndpoint(AdminEndpoint{"127.0.0.1", taken.local_endpoint().port()});
  // Cleared so that only the lines of the failed start are checked.
  log_.clear();
  try {
    service.start("0", "127.0.0.1");
    ADD_FAILURE() << "started";
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()), "The admin listener cannot listen on 127.0.0.1:" +
                                         std::to_string(taken.local_endpoint().port()) +
                                         ": Address already in use");
  }
  // Nothing of the service is left running after the failure.
  EXPECT_FALSE(service.active());
  for (const std::string& line : log_.lines()) EXPECT_FALSE(line.starts_with("InicioServicio"));
}

}  // namespace
}  // namespace zb::rest
