// The REST interface over real HTTP: a Beast client against the listener on loopback.

#include "srvmovil/rest/rest_server.h"

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/file_stream.h"
#include "common/files.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/rest/binding.h"
#include "srvmovil/rest/registry.h"
#include "srvmovil/rest/rest_service.h"
#include "srvmovil/web/web.h"
#include "tests/support/call_gate.h"
#include "tests/support/erp_database.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_client.h"
#include "tests/support/read_file.h"
#include "tests/support/rest_fixture.h"
#include "tests/support/test_database.h"

namespace zb::rest {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::basicAuthorization;
using test::HttpHeaders;
using test::HttpReply;
using test::httpRequest;
using test::sessionOf;

// The call used throughout: it has no parameters and answers 7 in these tests, so only session,
// routing and transport behaviour varies.
const std::string kVersionPath = "/zebrik/rest/TMetodosZB/VersionColectora";
// The Authorization value the fixture's settings accept.
const std::string kGoodCredentials = test::handheldAuthorization();

// Calls as the handheld does: with its credentials unless told otherwise.
class RestServerTest : public test::RestFixture {
 protected:
  HttpReply get(const std::string& target,
                const HttpHeaders& headers = {{"Authorization", kGoodCredentials}}) {
    return httpRequest(port(), http::verb::get, target, headers);
  }
  std::string newSession() {
    const HttpReply r = get(kVersionPath);
    EXPECT_EQ(r.status, 200u);
    return sessionOf(r);
  }
  // Looks the line up in the fixture's activity log, which collects every line the server writes.
  bool logged(const std::string& line) const { return log_.contains(line); }
};

TEST_F(RestServerTest, FirstCallWithCredentialsOpensASessionThatLaterCallsReuse) {
  startServer();
  const HttpReply first = get(kVersionPath);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"result":[7]})");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  const std::string id = sessionOf(first);
  ASSERT_FALSE(id.empty()) << first.header("Pragma");
  EXPECT_EQ(first.header("Pragma"), "dssession=" + id + ",dssessionexpires=1200000");
  // The activity log records the method name and its result, separated by a tab.
  EXPECT_TRUE(logged("VersionColectora\t7"));

  // The id alone identifies the caller, by Pragma or by query parameter (either case).
  for (const auto& [target, headers] : std::vector<std::pair<std::string, HttpHeaders>>{
           {kVersionPath, {{"Pragma", "dssession=" + id}}},
           {kVersionPath, {{"Pragma", "no-cache, dssession=" + id + ", dssessionexpires=5"}}},
           {kVersionPath + "?SESSIONID=" + id, {}},
           {kVersionPath + "?sessionid=" + id, {}},
           {kVersionPath + "?sid=" + id + "&json=true", {}},
           {kVersionPath + "?SID=" + id, {{"Pragma", "dssession=WRONG"}}},
       }) {
    const HttpReply r = get(target, headers);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, R"({"result":[7]})") << target;
    EXPECT_EQ(sessionOf(r), id) << target;
  }
  // None of these calls opened a second session.
  EXPECT_EQ(server_->sessionCount(), 1u);
}

TEST_F(RestServerTest, UnknownSessionIdIsRefusedAsExpiredEvenWithCredentials) {
  startServer();
  for (const HttpHeaders& headers : std::vector<HttpHeaders>{
           {{"Pragma", "dssession=0123456789ABCDEF0123456789ABCDEF"}},
           {{"Pragma", "dssession=nope"}, {"Authorization", kGoodCredentials}},
       }) {
    const HttpReply r = get(kVersionPath, headers);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.reason, "Session has expired");
    EXPECT_EQ(
        r.body,
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
    EXPECT_EQ(r.header("Pragma"), "");
  }
  EXPECT_EQ(server_->sessionCount(), 0u);
}

// Timeout 300 ms, sweep every 50 ms. The kept session is used at about 150, 300, 450 and 600 ms,
// so no gap reaches 300 ms. The dropped session sits idle about 600 ms.
TEST_F(RestServerTest, IdleSessionExpiresAndTheSweeperReclaimsIt) {
  ServerOptions options;
  options.sessionTimeout = 300ms;
  options.sweepInterval = 50ms;
  startServer(options);
  const std::string kept = newSession();
  const std::string dropped = newSession();
  for (int i = 0; i < 4; ++i) {  // used every 150 ms: never idle long enough
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + kept}}).status, 200u);
  }
  // Checked before the dropped id is presented again, so the count shows the sweeper removed that
  // session, not the lookup of an expired id.
  EXPECT_EQ(server_->sessionCount(), 1u);  // the sweeper has ended the idle one
  const HttpReply r = get(kVersionPath, {{"Pragma", "dssession=" + dropped}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.reason, "Session has expired");
}

// A missing or non-Basic Authorization header gets 401 with a Basic challenge. A Basic header with
// a wrong user or password gets 403 and no challenge. The log line names the user, never the
// password.
TEST_F(RestServerTest, RefusedLoginsAnswer401Or403AndLogTheUserNeverThePassword) {
  startServer();
  struct Case {
    HttpHeaders headers;
    unsigned status;
    std::string logLine;
  };
  const std::string line = "Error al autentificar usuario:\x13";
  for (const Case& c : std::vector<Case>{
           {{},
            401,
            line + "\x13"
                   "Desconocido"},
           {{{"Authorization", "Bearer xyz"}},
            401,
            line + "\x13"
                   "Desconocido"},
           {{{"Authorization", basicAuthorization("zebrik", "807915")}},
            403,
            line + "zebrik\x13"
                   "Desconocido"},
           {{{"Authorization", basicAuthorization("ZEBRIK", "")}},
            403,
            line + "ZEBRIK\x13"
                   "Desconocido"},
           {{{"Authorization", basicAuthorization("ZEBRIK", "807916")}},
            403,
            line + "ZEBRIK\x13"
                   "Desconocido"},
           {{{"Authorization", basicAuthorization("a\r\nb", "x")}},
            403,
            line + "a??b\x13"
                   "Desconocido"},
       }) {
    // Cleared so that lines() holds only this case's output. Each refusal writes exactly one line.
    log_.clear();
    const HttpReply r = get(kVersionPath, c.headers);
    EXPECT_EQ(r.status, c.status) << c.logLine;
    EXPECT_EQ(r.body, "");
    // Only 401 carries the WWW-Authenticate challenge.
    EXPECT_EQ(r.header("WWW-Authenticate"), c.status == 401 ? "Basic realm=\"REST\"" : "");
    EXPECT_EQ(r.header("Pragma"), "");
    // The CR and LF in the user name each show as "?", so a name cannot break the log into extra
    // lines.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{c.logLine});
  }
  EXPECT_EQ(server_->sessionCount(), 0u);
}

// New credentials are the only ones that log in, and the sessions of the old ones end.
TEST_F(RestServerTest, ChangedCredentialsApplyToNewSessionsAndEndTheOldOnes) {
  // Credentials are read from the settings store at login time, so editing them takes effect
  // without a restart.
  startServer();
  const std::string id = newSession();
  settingsStore().ConfigIni_strW("ConexionBD", "UsuarioREST", "OTRO");
  settingsStore().ConfigIni_strW("ConexionBD", "PassREST", "secreto");
  EXPECT_EQ(get(kVersionPath).status, 403u);
  const std::string renewed =
      sessionOf(get(kVersionPath, {{"Authorization", basicAuthorization("OTRO", "secreto")}}));
  EXPECT_FALSE(renewed.empty());
  // The session opened under the old credentials is ended, while the one opened under the new
  // credentials works.
  EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + id}}).status, 403u);
  EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + renewed}}).status, 200u);
}

// All of these replies are JSON and keep the same session id, so neither a routing error nor a
// method error ends the session.
TEST_F(RestServerTest, DispatchRulesAndTheirErrorEnvelopes) {
  startServer();
  const std::string id = newSession();
  const HttpHeaders session = {{"Pragma", "dssession=" + id}};
  struct Case {
    http::verb verb;
    std::string target;
    std::string body;
    unsigned status;
    std::string expected;
  };
  const std::string notFound = " method not found in the server method list\"}";
  // Context and protocol match in any case, and a trailing slash is ignored. POST, PUT and DELETE
  // on a bare name look up a prefixed name that does not exist. A double-quoted name skips the
  // prefix, and PUT then answers 201. The method name is case-sensitive. In the surplus counts,
  // "/a/" gives one argument and "/a//" gives two. A body is parsed only after the path is used
  // up, and surplus elements of "_parameters" are ignored.
  for (
      const Case& c : std::vector<Case>{
          {http::verb::get, "/ZEBRIK/REST/TMetodosZB/VersionColectora", "", 200,
           R"({"result":[7]})"},
          {http::verb::get, "/zebrik/Rest/TMetodosZB/VersionColectora/", "", 200,
           R"({"result":[7]})"},
          {http::verb::post, "/zebrik/rest/TMetodosZB/VersionColectora", "", 500,
           R"({"error":"updateVersionColectora)" + notFound},
          {http::verb::put, "/zebrik/rest/TMetodosZB/VersionColectora", "", 500,
           R"({"error":"acceptVersionColectora)" + notFound},
          {http::verb::delete_, "/zebrik/rest/TMetodosZB/VersionColectora", "", 500,
           R"({"error":"cancelVersionColectora)" + notFound},
          {http::verb::delete_, "/zebrik/rest/TMetodosZB/'VersionColectora'", "", 500,
           R"({"error":"'VersionColectora')" + notFound},
          {http::verb::post, "/zebrik/rest/TMetodosZB/%22VersionColectora%22", "", 200,
           R"({"result":[7]})"},
          {http::verb::put, "/zebrik/rest/TMetodosZB/%22VersionColectora%22", "", 201,
           R"({"result":[7]})"},
          {http::verb::delete_, "/zebrik/rest/TMetodosZB/%22VersionColectora%22", "", 200,
           R"({"result":[7]})"},
          {http::verb::get, "/zebrik/rest/TMetodosZB/versioncolectora", "", 500,
           R"({"error":"versioncolectora)" + notFound},
          // Surplus path arguments; an encoded "/" stays inside its argument.
          {http::verb::get, kVersionPath + "/a%2Fb", "", 500,
           R"({"error":"Server method VersionColectora consumed only 0 input parameters out of 1. Either call with more parameters or change method definition."})"},
          {http::verb::get, kVersionPath + "/a/", "", 500,
           R"({"error":"Server method VersionColectora consumed only 0 input parameters out of 1. Either call with more parameters or change method definition."})"},
          {http::verb::get, kVersionPath + "/a//", "", 500,
           R"({"error":"Server method VersionColectora consumed only 0 input parameters out of 2. Either call with more parameters or change method definition."})"},
          // Output is ASCII only: "ñ" and "/" escaped.
          {http::verb::get, "/zebrik/rest/Ma%C3%B1ana%2Fx/VersionColectora", "", 500,
           R"({"error":"Ma\u00F1ana\/x class not found in the server class list"})"},
          {http::verb::get, "/zebrik/rest/TMetodosZB", "", 500,
           R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
          {http::verb::get, "/zebrik/rest/TMetodosZB/", "", 500,
           R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
          {http::verb::get, "/zebrik/rest//VersionColectora", "", 500,
           R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})"},
          // The body is parsed as JSON once the path arguments are used up.
          {http::verb::post, "/zebrik/rest/TMetodosZB/%22VersionColectora%22", "{", 500,
           R"({"error":"Message content is not a valid JSON value."})"},
          {http::verb::post, "/zebrik/rest/TMetodosZB/%22VersionColectora%22",
           R"({"_parameters":[3,"X"]})", 200, R"({"result":[7]})"},
      }) {
    const HttpReply r = httpRequest(port(), c.verb, c.target, session, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.expected) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(sessionOf(r), id) << c.target;
  }
}

// Unsupported verbs and protocol segments answer 501 with a plain-text reason. The HEAD body is
// not checked because a reply to HEAD carries none.
TEST_F(RestServerTest, Answers501ForOtherVerbsAndProtocols) {
  startServer();
  struct Case {
    http::verb verb;
    std::string target;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {http::verb::patch, kVersionPath,
            "Command PATCH in request is not supported. Accepted commands are: GET, POST, PUT and "
            "DELETE"},
           {http::verb::head, kVersionPath,
            "Command HEAD in request is not supported. Accepted commands are: GET, POST, PUT and "
            "DELETE"},
           {http::verb::get, "/zebrik/cache/x",
            "Specified protocol in request cache is not supported. Current supported protocols "
            "are: rest, json, tunnel"},
       }) {
    const HttpReply r =
        httpRequest(port(), c.verb, c.target, {{"Authorization", kGoodCredentials}});
    EXPECT_EQ(r.status, 501u) << c.target;
    if (c.verb != http::verb::head) {
      EXPECT_EQ(r.body, c.expected);
    }
  }
}

TEST_F(RestServerTest, PathsOutsideTheContextGoToTheWebHandler) {
  ServerOptions options;
  // Echoes the target, so each reply proves which request reached the handler.
  options.webHandler = [](const HttpRequest& req) {
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html");
    res.body() = "page " + std::string(req.target());
    return res;
  };
  startServer(options);
  for (const std::string target :
       {"/", "/index", "/zebrik", "/zebrikx/rest/TMetodosZB/VersionColectora"}) {
    const HttpReply r = get(target, {});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "page " + target);
    EXPECT_EQ(r.header("Pragma"), "");
  }
}

// A reply with openFile set streams that file as its body. The reply to HEAD gives the file's size
// in Content-Length and sends no body.
TEST_F(RestServerTest, WebRepliesMayStreamAFileAndAnswerHeadWithHeadersOnly) {
  const std::string content = std::string(200000, 'x') + "fin";
  { std::ofstream(dir_ / "pagina.html", std::ios::binary) << content; }
  ServerOptions options;
  options.webHandler = [this](const HttpRequest&) {
    ServerReply reply(HttpResponse{http::status::ok, 11});
    reply.message.set(http::field::content_type, "text/html");
    reply.openFile = std::make_shared<FileStream>(FileStream::openInFolder(dir_, "pagina.html"));
    return reply;
  };
  startServer(options);
  HttpReply r = get("/pagina.html", {});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  r = httpRequest(port(), http::verb::head, "/pagina.html");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(r.body, "");
}

// The handler serves files from the css folder. Any other target gets the built-in index page with
// status 200, including parent references written raw, percent-encoded or double-encoded,
// backslashes, the templates folder in any spelling, absolute-looking paths and unknown names. The
// file above the root is never returned, and neither is the template "plantilla".
TEST_F(RestServerTest, TraversalAttemptsOnTheFileDispatcherGetTheDefaultPage) {
  const auto root = dir_ / "raiz";
  std::filesystem::create_directories(root / "templates");
  std::filesystem::create_directories(root / "css");
  std::ofstream(root / "css" / "estilo.css") << "body{}";
  std::ofstream(root / "templates" / "index.html") << "plantilla";
  std::ofstream(dir_ / "secreto.html") << "secreto";
  ServerOptions options;
  options.webHandler = webExtrasHandler(root);
  startServer(options);

  const HttpReply css = get("/css/estilo.css", {});
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header("Content-Type"), "text/css");
  const std::string index = std::string(web::indexPage());
  // "/index" is included to show that an ordinary unknown name gets the same page.
  for (const std::string target :
       {"/../secreto.html", "/%2e%2e/secreto.html", "/%2E%2E%2Fsecreto.html",
        "/css/..%2F..%2Fsecreto.html", "/css%2F..%2F..%2Fsecreto.html", "/..%5Csecreto.html",
        "/templates/index.html", "/TEMPLATES/index.html", "/%74emplates/index.html",
        "/css/../templates/index.html", "//etc/passwd", "/%252e%252e/secreto.html",
        "/c:/secreto.html", "/index"}) {
    const HttpReply r = get(target, {});
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.body, index) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html") << target;
  }
}

TEST_F(RestServerTest, RoleCheckRefusesASessionWithoutTheRoleButNotOpenMethods) {
  startServer();
  // Opens a session directly on the server with an empty role set, bypassing login.
  const std::string id = server_->openSession("invitado", {});
  const HttpHeaders session = {{"Pragma", "dssession=" + id}};
  // A method that needs a role is refused with 500 and a named error. The handler does not run, so
  // no result line is logged.
  HttpReply r = get(kVersionPath, session);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"invitado is not authorized to perform the requested action."})");
  EXPECT_FALSE(logged("VersionColectora\t7"));
  // The database name is changed so that ConexionBD, which every session may call, has something
  // to report: it runs and answers false.
  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", "no_existe");
  r = get("/zebrik/rest/TMetodosZB/ConexionBD", session);  // open to every session
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"result":[false]})");
  EXPECT_EQ(sessionOf(r), id);  // the session stays valid
}

TEST_F(RestServerTest, ServiceStartsOnlyOnAReachableDatabaseOfASupportedVersion) {
  const test::TempDatabase db = test::erpDatabase();
  // Each start below goes through the same service object. A failed start must leave it inactive
  // and able to start again.
  RestService service(webExtrasHandler(dir_));
  auto startError = [&] {
    try {
      // Port "0" lets the system pick a free port, read back through service.port(). The address
      // appears in the start log line.
      service.start("0", "192.168.1.10");
    } catch (const ServiceError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", "no_existe");
  EXPECT_EQ(startError(), "No se pudo conectar a la base de datos, verifique la conexion");
  EXPECT_FALSE(service.active());

  test::configureConnection(dir_, db.params());
  {
    db::Attachment a = db.open();
    db::Transaction t = a.begin();
    // Any other version value than the one accepted below is refused with "Version de BD no
    // compatible", and no start line is logged.
    a.execute(t, "UPDATE VERSIONES_DB SET VERSION_DB = 1243");
    t.commit();
  }
  EXPECT_EQ(startError(), "Version de BD no compatible");
  EXPECT_FALSE(service.active());
  EXPECT_FALSE(logged("InicioServicio\t192.168.1.10\tPuerto:0"));

  {
    db::Attachment a = db.open();
    db::Transaction t = a.begin();
    a.execute(t, "UPDATE VERSIONES_DB SET VERSION_DB = 1242");
    t.commit();
  }
  // An empty string means start threw nothing.
  EXPECT_EQ(startError(), "");
  ASSERT_TRUE(service.active());
  EXPECT_TRUE(logged("InicioServicio\t192.168.1.10\tPuerto:0"));
  const HttpReply r = httpRequest(service.port(), http::verb::get, kVersionPath,
                                  {{"Authorization", kGoodCredentials}});
  EXPECT_EQ(r.body, R"({"result":[7]})");
  const std::string id = sessionOf(r);
  // The same session calls a method that needs no role and returns a data-set list.
  const HttpReply empresa =
      httpRequest(service.port(), http::verb::get, "/zebrik/rest/TMetodosZB/DatosEmpresa",
                  {{"Pragma", "dssession=" + id}});
  EXPECT_EQ(empresa.status, 200u);
  // DatosEmpresa is open to every session and returns a data-set list. Only the start of the
  // serialized list is checked.
  EXPECT_TRUE(empresa.body.starts_with(
      R"({"result":[{"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":{"fdVarias":")"))
      << empresa.body.substr(0, 200);
  EXPECT_EQ(sessionOf(empresa), id);

  // "Detener" and "Iniciar" again: the handheld must log in again.
  service.stop();
  EXPECT_FALSE(service.active());
  // After stop and a new start, the earlier session id gets 403, so sessions do not outlive a
  // stop.
  service.start("0", "192.168.1.10");
  EXPECT_EQ(
      httpRequest(service.port(), http::verb::get, kVersionPath, {{"Pragma", "dssession=" + id}})
          .status,
      403u);
}

// The listener's own setting is optional: a start reads it without adding it to the file the
// configuration program shares, and refuses a value that is not a number of MiB by name.
TEST_F(RestServerTest, AStartReadsTheBodyLimitWithoutWritingItAndRefusesANonNumber) {
  const test::TempDatabase db = test::emptyDatabase();
  test::configureConnection(dir_, db.params());
  {
    db::Attachment a = db.open();
    db::Transaction t = a.begin();
    // A database holding only the version table is enough for a start to pass its checks.
    a.execute(t, "CREATE TABLE VERSIONES_DB (VERSION_DB INTEGER)");
    t.commit();
    t = a.begin();
    a.execute(t, "INSERT INTO VERSIONES_DB VALUES (1240)");
    t.commit();
  }
  // Reads the file again on each call, so the check after a start sees what that start wrote.
  auto file = [&] { return test::readFile(dir_ / "config.xml"); };

  RestService service(webExtrasHandler(dir_));
  std::uint64_t limit = 0;
  // The hook receives the options the service hands to the server, which exposes the computed body
  // limit.
  service.setOptionsHook([&](ServerOptions& o) { limit = o.bodyLimit; });
  service.start("0", "127.0.0.1");
  ASSERT_TRUE(service.active());
  // Default of 256 MiB (256 shifted left by 20 bits) when the setting is absent.
  EXPECT_EQ(limit, std::uint64_t{256} << 20);
  service.stop();
  // Reading a missing optional setting must not add a ServidorREST section to the shared file.
  EXPECT_EQ(file().find("ServidorREST"), std::string::npos) << file();

  settingsStore().ConfigIni_strW("ServidorREST", "LimiteCuerpoMB", "8");
  service.start("0", "127.0.0.1");
  ASSERT_TRUE(service.active());
  EXPECT_EQ(limit, std::uint64_t{8} << 20);
  service.stop();

  log_.clear();

  // Text, empty, zero, negative and a value with a unit are all refused. The error names the file,
  // the key, the allowed range and the value as written.
  for (const char* wrong : {"abc", "", "0", "-5", "12MB"}) {
    SCOPED_TRACE(wrong);
    settingsStore().ConfigIni_strW("ServidorREST", "LimiteCuerpoMB", wrong);
    try {
      service.start("0", "127.0.0.1");
      ADD_FAILURE() << "started";
    } catch (const ServiceError& e) {
      EXPECT_EQ(std::string(e.what()),
                (dir_ / "config.xml").string() +
                    ": LimiteCuerpoMB of ServidorREST is the largest request body in MiB, a whole "
                    "number from 1 to 1048576, not '" +
                    wrong + "'");
    }
    EXPECT_FALSE(service.active());
  }
  // Nothing is logged, which shows the setting is checked before the database connection is tried.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});  // refused before the database is tried
}

TEST_F(RestServerTest, VideoStreamSendsTheFileOrRefusesTheName) {
  startServer();
  setVideosFolder(dir_);
  std::string video(200000, '\0');
  // The bytes vary with position, so a reordered or truncated transfer cannot pass by chance.
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(dir_ / "promo.mp4", std::ios::binary) << video;
  const HttpReply r = get("/zebrik/rest/TMetodosZB/VideoStream/caja1/promo.mp4");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // Uses EXPECT_TRUE rather than EXPECT_EQ so a failure prints only the size instead of 200000
  // bytes.
  EXPECT_TRUE(r.body == video) << r.body.size();
  // An encoded "../" in the file name is refused with an error envelope instead of reaching a file
  // outside the videos folder.
  const HttpReply bad = get("/zebrik/rest/TMetodosZB/VideoStream/caja1/..%2Fconfig.xml");
  EXPECT_EQ(bad.status, 500u);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":)")) << bad.body;
  // Clears the folder so later tests start without it.
  setVideosFolder({});
}

// The video is sent from the file the method opened and logged as sent: a file removed once
// it is open still goes out whole; one gone before it could be opened gets the protocol's
// error envelope in its session, and no "Enviado".
TEST_F(RestServerTest, VideoStreamOfAFileRemovedMeanwhile) {
  startServer();
  setVideosFolder(dir_);
  const std::string video(300000, 'v');
  std::string removeAt;  // the log line at which the file goes
  // Deletes the video the moment a log line beginning with removeAt is written. This puts the
  // removal at a chosen step inside the call.
  log_.alsoCall([&](const std::string& message) {
    if (!removeAt.empty() && message.starts_with(removeAt))
      std::filesystem::remove(dir_ / "promo.mp4");
  });
  const std::string session = newSession();
  const HttpHeaders inSession = {{"Pragma", "dssession=" + session}};

  // "Enviado" is logged after the file is open, so deleting it then must not shorten the body.
  removeAt = "VideoStream\tcaja1\tEnviado";
  std::ofstream(dir_ / "promo.mp4", std::ios::binary) << video;
  HttpReply r = get("/zebrik/rest/TMetodosZB/VideoStream/caja1/promo.mp4", inSession);
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body == video) << r.body.substr(0, 200);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "promo.mp4"));

  // "Ruta:" is logged before the file is opened, so the call finds no file. It must answer the
  // JSON error and keep the session, and must not log "Enviado".
  removeAt = "VideoStream\tcaja2\tRuta:";
  std::ofstream(dir_ / "promo.mp4", std::ios::binary) << video;
  r = get("/zebrik/rest/TMetodosZB/VideoStream/caja2/promo.mp4", inSession);
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(sessionOf(r), session);
  EXPECT_FALSE(logged("VideoStream\tcaja2\tEnviado..."));
  EXPECT_TRUE(logged("VideoStream\tcaja1\tEnviado..."));
  setVideosFolder({});
}

// A client that announces its body with "Expect: 100-continue" hears "100 Continue" before
// it sends the body, then the answer.
TEST_F(RestServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  startServer();
  test::RawClient client(port());
  const std::string body = R"({"_parameters":[]})";
  // Only the request head is sent. The body waits until the interim reply arrives.
  client.send(
      "POST /zebrik/rest/TMetodosZB/VersionColectora HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nAuthorization: " +
      kGoodCredentials + "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  // Waits for the interim answer a little (the server must not wait for the body).
  EXPECT_EQ(client.readUntil("\r\n\r\n", 3s), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(body);
  const HttpReply res = client.answer(10s);
  EXPECT_EQ(res.status, 500u);  // POST asks for "updateVersionColectora"
  EXPECT_TRUE(res.body.starts_with(R"({"error":)")) << res.body;
}

// The headless program has no "Guardar": its start installs the server's own tables.
TEST_F(RestServerTest, AStartMayInstallTheServerTablesAfterItsConnectionTest) {
  const test::TempDatabase db = test::erpDatabase();
  test::configureConnection(dir_, db.params());
  RestService service(webExtrasHandler(dir_));
  // Runs after the connection test on each start, and installs the server's tables in a database
  // that lacks them.
  service.setAfterConnectionTest([](ConfigBD& config) { CargarMetadatosServidor(config); });
  service.start("0", "127.0.0.1");
  EXPECT_TRUE(logged("Se cargo Metadatos del servidor."));
  auto tables = [&] {
    db::Attachment a = db.open();
    db::Transaction t = a.begin();
    // Counts the server's tables in the Firebird system relation list by their name prefix.
    db::Statement s = a.prepare(t,
                                "SELECT COUNT(*) FROM RDB$RELATIONS "
                                "WHERE RDB$RELATION_NAME STARTING WITH 'ZEBRIK_SRVAPP_'");
    s.execute(t);
    return std::get<std::int64_t>(s.returned().at(0));
  };
  service.stop();
  // The first start created three tables, and a second start finds them and creates none.
  EXPECT_EQ(tables(), 3);
  // Once installed, a start changes nothing.
  service.start("0", "127.0.0.1");
  service.stop();
  EXPECT_EQ(tables(), 3);
}

// ConexionBD reads the database setting at call time. It answers true for a reachable database,
// false after the name changes, and logs the name it failed on.
TEST_F(RestServerTest, ConexionBDReportsWhetherTheDatabaseIsReachable) {
  const test::TempDatabase db = test::emptyDatabase();
  test::configureConnection(dir_, db.params());
  startServer();
  const std::string id = newSession();
  const HttpHeaders session = {{"Pragma", "dssession=" + id}};
  HttpReply r = get("/zebrik/rest/TMetodosZB/ConexionBD", session);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"result":[true]})");

  settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", "no_existe");
  r = get("/zebrik/rest/TMetodosZB/ConexionBD", session);
  EXPECT_EQ(r.body, R"({"result":[false]})");
  EXPECT_TRUE(logged("Error de Conexion BD,no_existe"));
}

// A catalogue download without its moment, or with null, asks for everything changed since
// the zero date-time, and its log line shows that moment.
TEST_F(RestServerTest, ADownloadWithoutItsMomentStartsAtTheZeroDateTime) {
  const test::TempDatabase db = test::erpDatabase();
  test::configureConnection(dir_, db.params());
  startServer();
  for (const char* target :
       {"/zebrik/rest/TMetodosZB/ListaClaves", "/zebrik/rest/TMetodosZB/ListaArticulosJSON/null"}) {
    SCOPED_TRACE(target);
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 200u) << r.body.substr(0, 200);
  }
  const auto lines = log_.lines();
  const auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // The catalogue method with no argument and the one given "null" both log the zero date-time as
  // the moment they start from. ListaArticulosJSON logs under "ListaArticulosObjeto".
  ASSERT_NE(at("ListaClaves\t"), lines.end());
  EXPECT_TRUE(at("ListaClaves\t")->starts_with("ListaClaves\t[30 Dec 1899, 00:00] \tRegistros:"))
      << *at("ListaClaves\t");
  ASSERT_NE(at("ListaArticulosObjeto\t"), lines.end());
  EXPECT_TRUE(at("ListaArticulosObjeto\t")
                  ->starts_with("ListaArticulosObjeto\t[30 Dec 1899, 00:00] \tRegistros:"))
      << *at("ListaArticulosObjeto\t");
}

TEST_F(RestServerTest, The33rdConcurrentRequestIsRefused) {
  test::CallGate gate;
  ServerOptions options;
  // Each call blocks in the gate before its handler runs, holding its request slot until release.
  options.beforeCall = [&](std::string_view) { gate.pass(); };
  startServer(options);
  std::vector<HttpReply> replies(kMaxConcurrentRequests);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kMaxConcurrentRequests; ++i)
    callers.emplace_back([&, i] { replies[i] = get(kVersionPath); });
  // Waits until every slot is occupied, so the extra request below meets a full server.
  gate.waitEntered(static_cast<int>(kMaxConcurrentRequests));

  // The refusal carries Retry-After: 1 and the kTooManyRequests body. No session is opened.
  const HttpReply refused = get(kVersionPath);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(refused.body, kTooManyRequests);
  EXPECT_EQ(refused.header("Pragma"), "");

  gate.release();
  for (auto& t : callers) t.join();
  for (const HttpReply& r : replies) EXPECT_EQ(r.body, R"({"result":[7]})");
  // Released calls give back their slots, so a new call succeeds.
  EXPECT_EQ(get(kVersionPath).status, 200u);  // the slots are free again
}

TEST_F(RestServerTest, CallsOfOneSessionRunOneAfterTheOtherOthersInParallel) {
  test::CallGate gate;
  // With the gate open, each call passes after holding 200 ms, and gate.most records the largest
  // number of calls inside at once.
  gate.open = true;
  gate.hold = 200ms;
  ServerOptions options;
  options.beforeCall = [&](std::string_view) { gate.pass(); };
  startServer(options);
  const std::string a = newSession(), b = newSession();

  auto together = [&](const std::string& first, const std::string& second) {
    // Reset so that each pair is measured on its own.
    gate.most = 0;
    std::thread t1([&] {
      EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + first}}).status, 200u);
    });
    std::thread t2([&] {
      EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + second}}).status, 200u);
    });
    t1.join();
    t2.join();
    return gate.most;
  };
  // Two calls on one session never overlap, while calls on two sessions do.
  EXPECT_EQ(together(a, a), 1);
  EXPECT_EQ(together(a, b), 2);
}

TEST_F(RestServerTest, StopEndsEverySession) {
  startServer();
  const std::string id = newSession();
  // Stopping the server ends all sessions at once, and a new start does not restore them.
  server_->stop();
  EXPECT_EQ(server_->sessionCount(), 0u);
  startServer();
  EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + id}}).status, 403u);
}

TEST_F(RestServerTest, OversizedBodiesAndSilentClientsAreCutOff) {
  ServerOptions options;
  // A 1024-byte body limit against a 4096-byte body gives 413. With a 200 ms read timeout, a
  // connection that sends nothing must be closed well within 5 s.
  options.bodyLimit = 1024;
  options.readTimeout = 200ms;
  startServer(options);
  const HttpReply r =
      httpRequest(port(), http::verb::post, "/zebrik/rest/TMetodosZB/%22VersionColectora%22",
                  {{"Authorization", kGoodCredentials}}, std::string(4096, ' '));
  EXPECT_EQ(r.status, 413u);

  test::RawClient silent(port());
  const auto closed = silent.closedWithin(5s);
  ASSERT_TRUE(closed) << "the server should close an idle connection";
  EXPECT_LT(*closed, 5s);
}

TEST_F(RestServerTest, ABodyThatKeepsComingMayTakeLongerThanTheReadTimeout) {
  ServerOptions options;
  // The read timeout limits the gap between bytes, not the whole body. A 300 ms limit with a byte
  // every 100 ms still completes.
  options.readTimeout = 300ms;
  startServer(options);
  test::RawClient client(port());
  const std::string body = R"({"_parameters":[]})";
  client.send(test::requestHead(
      "POST", "/zebrik/rest/TMetodosZB/%22VersionColectora%22",
      {"Authorization: " + kGoodCredentials, "Content-Length: " + std::to_string(body.size())}));
  for (char c : body) {  // one byte every 100 ms: 1.8 s in all
    std::this_thread::sleep_for(100ms);
    client.send(std::string_view(&c, 1));
  }
  const HttpReply res = client.answer(10s);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"result":[7]})");
}

// The service's watchdog asks this: a worker must be free to run a no-op.
TEST_F(RestServerTest, WorkersAnswerOnlyWhileOneIsFreeAndNotAfterTheStop) {
  test::CallGate gate;
  ServerOptions options;
  // With one worker, blocking its only call in the gate leaves none free, so workersAnswer times
  // out. It answers again after release, and never after stop.
  options.workerThreads = 1;
  options.beforeCall = [&](std::string_view) { gate.pass(); };
  startServer(options);
  EXPECT_TRUE(server_->workersAnswer(5s));

  std::thread caller([&] { EXPECT_EQ(get(kVersionPath).status, 200u); });
  gate.waitEntered(1);
  EXPECT_FALSE(server_->workersAnswer(300ms));
  gate.release();
  caller.join();
  EXPECT_TRUE(server_->workersAnswer(5s));

  server_->stop();
  EXPECT_FALSE(server_->workersAnswer(300ms));
}

}  // namespace
}  // namespace zb::rest
