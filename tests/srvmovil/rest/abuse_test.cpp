// The listener under abuse: what a hostile or broken client can make it spend (memory,
// descriptors, threads, time, log lines) stays bounded, and honest callers still get in.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/connection_settings.h"
#include "common/files.h"
#include "common/memory_budget.h"
#include "common/metrics.h"
#include "srvmovil/rest/rest_server.h"
#include "srvmovil/rest/rest_service.h"
#include "srvmovil/web/web.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_client.h"
#include "tests/support/rest_fixture.h"
#include "tests/support/wait_until.h"

namespace zb::rest {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::basicAuthorization;
using test::HttpHeaders;
using test::HttpReply;
using test::httpRequest;
using test::RawClient;
using test::requestHead;
using test::sessionOf;
using test::waitUntil;

const std::string kVersionPath = "/zebrik/rest/TMetodosZB/VersionColectora";

const std::string kGood = test::handheldAuthorization();

class Abuse : public test::RestFixture {
 protected:
  void TearDown() override {
    RestFixture::TearDown();
    setVideosFolder({});
  }
  HttpReply get(const std::string& target,
                const HttpHeaders& headers = {{"Authorization", kGood}}) {
    return httpRequest(port(), http::verb::get, target, headers);
  }
  // `n` connections that send nothing, once the listener holds `held` connections.
  std::vector<std::unique_ptr<RawClient>> idleClients(int n, std::size_t held) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < n; ++i) idle.push_back(std::make_unique<RawClient>(port()));
    EXPECT_TRUE(waitUntil([&] { return server_->connectionCount() >= held; }, 5s));
    return idle;
  }
  // Waits until the listener holds exactly `n` connections.
  void waitForConnections(std::size_t n) {
    ASSERT_TRUE(waitUntil([&] { return server_->connectionCount() == n; }, 5s))
        << server_->connectionCount();
  }
  std::string newSession() { return newSessionAs("ZEBRIK", "807915"); }
  std::string newSessionAs(std::string_view user, std::string_view password) {
    const HttpReply r = get(kVersionPath, {{"Authorization", basicAuthorization(user, password)}});
    EXPECT_EQ(r.status, 200u);
    return sessionOf(r);
  }
};

// Three 200 MB bodies without credentials once made the server read them all before its
// 401: the header decides now, and nothing of the body is read or held.
TEST_F(Abuse, TheHeaderIsJudgedBeforeAnyBodyIsRead) {
  ServerOptions options;
  options.memoryBudget = 1 << 20;
  startServer(options);
  const std::string id = newSession();
  struct Case {
    std::vector<std::string> headers;
    unsigned status;
    std::string body;
  };
  const std::string big = "Content-Length: 200000000";
  const std::string post = "/zebrik/rest/TMetodosZB/%22CrearConteoNuevo%22";
  for (
      const Case& c : std::vector<Case>{
          {{big}, 401, ""},
          {{big, "Authorization: " + basicAuthorization("ZEBRIK", "mal")}, 403, ""},
          {{big, "Pragma: dssession=0123456789ABCDEF0123456789ABCDEF"},
           403,
           R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})"},
          // Let in, but more than the memory left for bodies: refused from its length.
          {{big, "Authorization: " + kGood},
           500,
           R"({"error":")" + std::string(kMemoryBudgetExceeded) + R"("})"},
          {{big, "Pragma: dssession=" + id},
           500,
           R"({"error":")" + std::string(kMemoryBudgetExceeded) + R"("})"},
      }) {
    SCOPED_TRACE(c.headers.back());
    RawClient client(port());
    client.send(requestHead("POST", post, c.headers));
    client.send(std::string(64 << 10, 'x'));  // the start of a body, never read
    const HttpReply r = client.answer();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(client.closedWithin(5000ms).has_value()) << "the unread body ends the connection";
    EXPECT_EQ(requestMemory().used(), 0u);
  }
  // Outside the REST context no body is read either, and a small body of a call still goes
  // through.
  RawClient page(port());
  page.send(requestHead("POST", "/index", {big}));
  EXPECT_EQ(page.answer().status, 404u);
  EXPECT_TRUE(page.closedWithin(5000ms).has_value());
  EXPECT_EQ(httpRequest(port(), http::verb::post, "/zebrik/rest/TMetodosZB/%22VersionColectora%22",
                        {{"Authorization", kGood}}, R"({"_parameters":[]})")
                .body,
            R"({"result":[7]})");
}

std::string inflatingList(std::size_t bytes) {
  return R"({"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":{"x":")" +
         base64Encode(zlibCompress(std::string(bytes, 'x')), false) + R"("}}})";
}

// Four data sets that inflated to 250 MB each once took 1.9 GB: inflation is charged to the
// one budget that the bodies of every request in flight share.
TEST_F(Abuse, InflatedDataSetsShareTheBudgetWithEveryRequestInFlight) {
  ServerOptions options;
  options.memoryBudget = 6 << 20;
  startServer(options);
  const std::string id = newSession();
  const auto post = [&](std::size_t inflated) {
    return httpRequest(port(), http::verb::post, "/zebrik/rest/TMetodosZB/%22CrearConteoNuevo%22",
                       {{"Pragma", "dssession=" + id}}, inflatingList(inflated));
  };
  const std::string refused = R"({"error":")" + std::string(kMemoryBudgetExceeded) + R"("})";
  HttpReply r = post(8 << 20);  // alone above the budget
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, refused);
  EXPECT_EQ(sessionOf(r), id);

  r = post(2 << 20);  // fits: refused later, for not being a data set
  EXPECT_NE(r.body, refused);
  {
    MemoryReservation others(requestMemory());  // what other requests hold meanwhile
    ASSERT_TRUE(others.grow(5 << 20));
    EXPECT_EQ(post(2 << 20).body, refused);
  }
  EXPECT_NE(post(2 << 20).body, refused);
  // Given back as the worker lets the request go, just after the reply.
  waitUntil([] { return requestMemory().used() == 0; }, 2s);
  EXPECT_EQ(requestMemory().used(), 0u);
}

// A 60 MB upload once held some 165 MB the budget did not see: its parsed JSON and the
// decoded Base64. The parse counts now, and a body of small values, which takes many times
// its size once parsed, is refused instead of taking the machine's memory.
TEST_F(Abuse, TheParsedBodyCountsAgainstTheBudget) {
  ServerOptions options;
  options.memoryBudget = 6 << 20;
  startServer(options);
  const std::string id = newSession();
  const auto post = [&](const std::string& body) {
    return httpRequest(port(), http::verb::post, "/zebrik/rest/TMetodosZB/%22CrearConteoNuevo%22",
                       {{"Pragma", "dssession=" + id}}, body);
  };
  std::string zeros = R"({"_parameters":[[0)";
  for (int i = 0; i < 500'000; ++i) zeros += ",0";  // 1 MB of text, 8 MB and more parsed
  zeros += "]]}";
  HttpReply r = post(zeros);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":")" + std::string(kMemoryBudgetExceeded) + R"("})");
  EXPECT_EQ(sessionOf(r), id);
  // A body is held twice from its length, as received and as parsed: 4 MB cannot come in.
  RawClient client(port());
  client.send(requestHead("POST", "/zebrik/rest/TMetodosZB/%22CrearConteoNuevo%22",
                          {"Pragma: dssession=" + id, "Content-Length: 4194304"}));
  EXPECT_EQ(client.answer().body, R"({"error":")" + std::string(kMemoryBudgetExceeded) + R"("})");
  // Under the budget the same kind of body is parsed and bound as before.
  r = post(R"({"_parameters":[[0,0,0]]})");
  EXPECT_NE(r.body.find("expects a JSON value"), std::string::npos) << r.body;
  waitUntil([] { return requestMemory().used() == 0; }, 2s);
  EXPECT_EQ(requestMemory().used(), 0u);
}

// A body dribbled a byte at a time once kept its connection for ever, as each byte restarted
// the read timeout: the whole body has a deadline now.
TEST_F(Abuse, ADribbledBodyIsCutAtItsDeadline) {
  ServerOptions options;
  options.readTimeout = 1s;
  options.bodyTimeout = 800ms;
  startServer(options);
  RawClient client(port());
  client.send(requestHead("POST", "/zebrik/rest/TMetodosZB/%22VersionColectora%22",
                          {"Authorization: " + kGood, "Content-Length: 100"}));
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done) {
      client.send("{");
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto closed = client.closedWithin(6000ms);
  done = true;
  dribble.join();
  ASSERT_TRUE(closed.has_value()) << "still reading the dribble";
  EXPECT_LT(*closed, 3s);
  EXPECT_GE(*closed, 700ms);
}

// The descriptors this process has open.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// With the open-file limit reached the accept loop once spun at a whole core: it waits now,
// and serves again once descriptors are free.
TEST_F(Abuse, TheAcceptLoopWaitsWhileDescriptorsRunOutAndRecovers) {
  ServerOptions options;
  options.readTimeout = 500ms;
  startServer(options);
  const unsigned short serverPort = port();
  // The undefined-behaviour checker verifies a type the first time it meets it, and needs two
  // descriptors to do so: the errors this test provokes at the limit (a read timeout, a
  // client gone) are met once before.
  for (bool waitForTimeout : {true, false}) {
    auto client = std::make_unique<RawClient>(serverPort);
    waitForConnections(1);
    if (!waitForTimeout) client.reset();  // else the read timeout ends it
    waitForConnections(0);
  }
  // A first call also opens what every later call keeps (the watches on the settings file).
  ASSERT_EQ(get(kVersionPath).status, 200);
  waitForConnections(0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = openDescriptors() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // Another process holds many connections, so this one's descriptors run out on accepting.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int i = 0; i < 40; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(serverPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    }
    [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
    ::sleep(10);  // killed long before, unless the test failed on its way
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const std::string& l : log_.lines())
          if (l.starts_with("ServidorREST\tSin descriptores libres")) return true;
        return false;
      },
      5s));
  const double before = cpuSeconds();
  std::this_thread::sleep_for(1s);
  const double spent = cpuSeconds() - before;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_LT(spent, 0.3) << "CPU seconds in one second with no descriptor left";

  // The holder's connections close; the server takes calls again, still under the low limit.
  waitForConnections(0);
  HttpReply r;
  for (auto until = Clock::now() + 5s; r.status != 200 && Clock::now() < until;) {
    try {
      // Raw: a server that took the call and never answered would not hold the test.
      RawClient client(port());
      client.send(requestHead("GET", kVersionPath, {"Authorization: " + kGood}));
      r = client.answer(10s);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"result":[7]})");
}

TEST_F(Abuse, OpenConnectionsAreCappedAndTheNextWaitsForAFreeOne) {
  ServerOptions options;
  options.maxConnections = 3;
  options.readTimeout = 600ms;
  startServer(options);
  const auto idle = idleClients(6, 3);
  EXPECT_EQ(server_->connectionCount(), 3u);
  // The idle ones are cut after the read timeout, and the waiting ones get their turn.
  const auto start = Clock::now();
  const HttpReply r = get(kVersionPath);
  EXPECT_EQ(r.body, R"({"result":[7]})");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_LE(server_->connectionCount(), 3u);
}

// Sockets opened up to the cap and left idle once kept every new client in the backlog until
// their read timeout, wave after wave: at the cap the oldest that never sent a request header
// makes room. A handheld that is between calls keeps its connection.
TEST_F(Abuse, IdleSocketsAtTheCapMakeRoomOldestFirst) {
  ServerOptions options;
  options.maxConnections = 4;
  startServer(options);
  RawClient handheld(port());  // has made a call, keeps its connection for the next
  handheld.send(requestHead("GET", kVersionPath, {"Authorization: " + kGood}));
  ASSERT_EQ(handheld.answer().status, 200u);
  const auto idle = idleClients(20, 4);
  EXPECT_LE(server_->connectionCount(), 4u);
  const auto began = Clock::now();
  EXPECT_EQ(get(kVersionPath).body, R"({"result":[7]})");
  EXPECT_LT(Clock::now() - began, 3s);
  // The oldest idle ones were closed, the newest still wait; the handheld's stays.
  EXPECT_TRUE(idle.front()->closedWithin(1000ms).has_value());
  EXPECT_FALSE(idle.back()->closedWithin(200ms).has_value());
  handheld.send(requestHead("GET", kVersionPath, {"Authorization: " + kGood}));
  EXPECT_EQ(handheld.answer().status, 200u);
}

// Malformed framing was once met with a silent close: clients and proxies expect an answer,
// and nothing sent after the broken request may be read as a request of its own.
TEST_F(Abuse, MalformedFramingIsAnsweredAndEndsTheConnection) {
  startServer();
  const std::string next = requestHead("GET", kVersionPath, {"Authorization: " + kGood});
  const std::string post =
      "POST /zebrik/rest/TMetodosZB/%22VersionColectora%22 HTTP/1.1\r\nHost: x\r\n"
      "Authorization: " +
      kGood + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
  };
  for (const Case& c : std::vector<Case>{
           {"two lengths", post + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}" + next, 400},
           {"a length and chunked",
            post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 400},
           {"chunked and a length",
            post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next, 400},
           {"a coding other than chunked last", post + "Transfer-Encoding: gzip\r\n\r\n" + next,
            400},
           {"a bad chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + next, 400},
           {"bare line feeds", "GET " + kVersionPath + " HTTP/1.1\nHost: x\n\n" + next, 400},
           {"a bare line feed in a field", post + "Content-Length: 0\n\r\n" + next, 400},
           {"an unknown version", "GET " + kVersionPath + " HTTP/9.9\r\nHost: x\r\n\r\n" + next,
            505},
           {"a broken version", "GET " + kVersionPath + " HTTP/1.x\r\nHost: x\r\n\r\n" + next, 400},
           {"a TLS hello",
            std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                std::string(64, '\x00'),
            400},
       }) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    client.send(c.bytes);
    const HttpReply r = client.answer();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(http::field::connection), "close");
    EXPECT_EQ(client.answer(500ms).status, 0u) << "what followed was read as a request";
    EXPECT_TRUE(client.closedWithin(5000ms).has_value());
  }
  // A sound request on a new connection is still served.
  EXPECT_EQ(get(kVersionPath).body, R"({"result":[7]})");
}

// A symbolic link in "Videos" once served the file it pointed to, and error texts showed the
// server's folders.
TEST_F(Abuse, VideosAndStaticFilesRefuseSymbolicLinksAndHideTheFolders) {
  const fs::path videos = dir_ / "Videos";
  fs::create_directories(videos / "sub");
  std::ofstream(dir_ / "secreto.mp4") << "SECRETO";
  std::ofstream(videos / "promo.mp4") << "PROMO";
  fs::create_symlink(dir_ / "secreto.mp4", videos / "fuera.mp4");
  fs::create_symlink(videos / "promo.mp4", videos / "dentro.mp4");
  setVideosFolder(videos);
  const fs::path root = dir_ / "raiz";
  fs::create_directories(root / "css");
  std::ofstream(root / "css" / "a.css") << "A{}";
  fs::create_symlink(root / "css" / "a.css", root / "css" / "enlace.css");
  fs::create_directory_symlink(root / "css", root / "estilos");
  ServerOptions options;
  options.webHandler = webExtrasHandler(root);
  startServer(options);

  const std::string id = newSession();
  const HttpHeaders session = {{"Pragma", "dssession=" + id}};
  const std::string video = "/zebrik/rest/TMetodosZB/VideoStream/caja1/";
  EXPECT_EQ(get(video + "promo.mp4", session).body, "PROMO");
  for (const char* name : {"fuera.mp4", "dentro.mp4", "no_existe.mp4", "sub"}) {
    SCOPED_TRACE(name);
    const HttpReply r = get(video + name, session);
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(
        r.body.starts_with(R"({"error":"No se puede abrir el archivo \")" + std::string(name)))
        << r.body;
    EXPECT_EQ(r.body.find("SECRETO"), std::string::npos);
    EXPECT_EQ(r.body.find(dir_.filename().string()), std::string::npos) << r.body;
  }
  EXPECT_EQ(
      get(video + "fuera.mp4", session).body,
      R"({"error":"No se puede abrir el archivo \"fuera.mp4\". Es un enlace simb\u00F3lico"})");

  EXPECT_EQ(get("/css/a.css", {}).body, "A{}");
  for (const char* target : {"/css/enlace.css", "/estilos/a.css"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target, {}).body, web::indexPage());
  }
}

TEST_F(Abuse, SessionsAreCappedAndTheIdleOneUsedLeastRecentlyGoesFirst) {
  ServerOptions options;
  options.maxSessions = 3;
  startServer(options);
  const std::string a = newSession(), b = newSession(), c = newSession();
  EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + a}}).status, 200u);  // b is now oldest
  const std::string d = newSession();
  EXPECT_EQ(server_->sessionCount(), 3u);
  EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + b}}).status, 403u);
  for (const std::string& kept : {a, c, d})
    EXPECT_EQ(get(kVersionPath, {{"Pragma", "dssession=" + kept}}).status, 200u);
}

// A changed REST password once left the sessions of the old one working.
TEST_F(Abuse, AChangeOfTheRestCredentialsEndsEverySession) {
  startServer();
  struct Case {
    const char* key;
    const char* value;
    bool ends;
  };
  for (const Case& c : {Case{"PassREST", "807915", false}, Case{"PassREST", "otra", true},
                        Case{"UsuarioREST", "OTRO", true}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const ConnectionSettings now = leerClavesConexion();
    const std::string user = now.UsuarioREST, pass = now.PassREST;
    const std::string id = newSessionAs(user, pass);
    settingsStore().ConfigIni_strW("ConexionBD", c.key, c.value);
    const HttpReply r = get(kVersionPath, {{"Pragma", "dssession=" + id}});
    EXPECT_EQ(r.status, c.ends ? 403u : 200u);
    if (c.ends) {
      EXPECT_EQ(server_->sessionCount(), 0u);
    }
  }
}

// Failed logins once ran unthrottled and their lines rotated the log's history away: beyond
// the first ones of a window they are answered later and later, and counted in one line.
TEST_F(Abuse, FailedLoginsBeyondTheFirstAreSlowedAndCountedNotLoggedOneByOne) {
  ServerOptions options;
  options.failedLogins = {2000ms, 5, 40ms, 600ms};
  options.sweepInterval = 50ms;
  options.ioThreads = 1;
  options.workerThreads = 1;
  startServer(options);
  const HttpHeaders wrong = {{"Authorization", basicAuthorization("ZEBRIK", "mal")}};
  std::vector<Clock::duration> took;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(get(kVersionPath, wrong).status, 403u);
    took.push_back(Clock::now() - t0);
  }
  for (int i = 0; i < 5; ++i) EXPECT_LT(took[i], 300ms) << i;
  EXPECT_GE(took[5], 40ms);
  EXPECT_GE(took[8], 320ms);  // 40, 80, 160, 320

  // The right password is never refused, and a delayed answer holds no thread: with one I/O
  // thread and one worker, calls go through while refusals wait.
  waitForConnections(0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.emplace_back([&] { EXPECT_EQ(get(kVersionPath, wrong).status, 403u); });
  // The three refusals wait at the server (on a loaded machine the first may be answered
  // before the last arrives: the call below still meets the others waiting).
  waitUntil([&] { return server_->connectionCount() >= 3; }, 2s);
  const auto t0 = Clock::now();
  EXPECT_EQ(get(kVersionPath).status, 200u);
  EXPECT_LT(Clock::now() - t0, 400ms);  // each refusal waits 600 ms
  for (auto& t : waiting) t.join();

  const std::string line =
      "Error al autentificar usuario:\x13ZEBRIK\x13"
      "Desconocido";
  const std::string count = "Error al autentificar usuario: 7 intentos fallidos desde 127.0.0.1";
  waitUntil([&] { return log_.contains(count); }, 3s);
  std::vector<std::string> refusals;
  for (const std::string& l : log_.lines())
    if (l.starts_with("Error al autentificar")) refusals.push_back(l);
  EXPECT_EQ(refusals, (std::vector<std::string>{line, line, line, line, line, count}));
}

// A slot once stayed taken until its reply was written: 32 callers slow to read their
// downloads kept every other request out. It is free once the reply is handed over.
TEST_F(Abuse, ASlotIsFreeOnceItsReplyIsHandedOverNotWhenWritten) {
  { std::ofstream big(dir_ / "grande.png", std::ios::binary); }
  fs::resize_file(dir_ / "grande.png", 64 << 20);  // more than the sockets buffer
  ServerOptions options;
  options.webHandler = [this](const HttpRequest&) {
    ServerReply reply(HttpResponse{http::status::ok, 11});
    reply.openFile = std::make_shared<FileStream>(FileStream::openInFolder(dir_, "grande.png"));
    return reply;
  };
  startServer(options);
  const auto handedOver = [] { return metrics::serverMetrics().requests.value({"web", "200"}); };
  const std::uint64_t before = handedOver();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (std::size_t i = 0; i < kMaxConcurrentRequests; ++i) {
    slow.push_back(std::make_unique<RawClient>(port()));
    slow.back()->send(requestHead("GET", "/grande.png", {}));
  }
  // Every download is being written, none read.
  ASSERT_TRUE(waitUntil([&] { return handedOver() - before == kMaxConcurrentRequests; }, 10s));
  const HttpReply r = get(kVersionPath);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"result":[7]})");
}

}  // namespace
}  // namespace zb::rest
