// A local connection (`Tipo` "1") with the ERP's own kind of Firebird server on this machine:
// a private server in Super mode, started by the test on a free loopback port, holds the
// database, so only a connection through that server can reach it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

#include "common/activity_log.h"
#include "common/config_bd.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/rest_service.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/handheld.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "local-pw";

class LocalServer : public test::ErpFixture {
 protected:
  static void SetUpTestSuite() {
    serverDir_ = test::scratchDir("fbserver-super");
    port_ = test::freePort();
    started_ = startServer();
  }
  static bool startServer() {
    const std::string start = std::string(ZB_SOURCE_DIR) + "/scripts/fbserver start " +
                              serverDir_.string() + " " + std::to_string(port_) + " " + kPassword +
                              " Super > " + (serverDir_ / "start.log").string() + " 2>&1";
    return std::system(start.c_str()) == 0;
  }
  // Ends the server as a crash would, without a word to its clients.
  void killServer() {
    int pid = 0;
    std::ifstream(serverDir_ / "server.pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    holder_ = db::Attachment();
  }
  static void TearDownTestSuite() {
    if (!started_) return;
    const std::string stop =
        std::string(ZB_SOURCE_DIR) + "/scripts/fbserver stop " + serverDir_.string();
    EXPECT_EQ(std::system(stop.c_str()), 0);
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << "the private server did not start; see " << serverDir_ / "start.log";
    ErpFixture::SetUp();
    configure({{"Pass", kPassword}, {"Servidor", "otro-servidor"}});
    setLocalFallbackNoticePending(true);
    ::setenv(localServerPortVariable, std::to_string(port_).c_str(), 1);

    // The server holds the database, as the ERP's server does while the ERP is in use, and
    // knows the ERP's user.
    db::ConnectParams p = db_->params();
    p.server = "127.0.0.1/" + std::to_string(port_);
    p.password = kPassword;
    holder_ = db::Attachment::open(p);
    db::Transaction tr = holder_.begin();
    holder_.execute(tr, "CREATE OR ALTER USER " + std::string(devdb::testUser) + " PASSWORD '" +
                            std::string(devdb::testPassword) + "'");
    tr.commit();
  }
  void TearDown() override {
    ::unsetenv(localServerPortVariable);
    setLocalFallbackNoticePending(false);
    if (holder_.isOpen()) holder_.close();
    ErpFixture::TearDown();
  }

  // The network protocol of every attachment but the holder's, as the server reports them.
  std::vector<std::string> otherAttachments() {
    db::Transaction tr = holder_.begin();
    db::Statement s = holder_.prepare(tr,
                                      "SELECT COALESCE(MON$REMOTE_PROTOCOL, 'en proceso') "
                                      "FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                                      "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
    std::vector<std::string> protocols;
    const DataSet rows = s.query(tr);
    for (const Row& r : rows.rows()) protocols.push_back(valueToText(r.values.at(0)));
    return protocols;
  }

  static inline fs::path serverDir_;
  static inline int port_ = 0;
  static inline bool started_ = false;

  db::Attachment holder_;
};

TEST_F(LocalServer, ALocalConnectionGoesThroughTheServerThatHoldsTheDatabase) {
  TMetodosZB m;
  ASSERT_TRUE(m.Conectar()) << (lines().empty() ? "" : lines().back());
  m.beginFresh();
  EXPECT_EQ(otherAttachments(), std::vector<std::string>{"TCPv4"});
  m.Desconectar();
  EXPECT_TRUE(m.ConexionBD());

  // The ERP's own user starts the service (its version check reads what the ERP grants to
  // its role) and is served.
  settingsStore().ConfigIni_strW(seccionConexion, "Usuario", std::string(devdb::testUser));
  settingsStore().ConfigIni_strW(seccionConexion, "Pass", std::string(devdb::testPassword));
  rest::RestService service(rest::webExtrasHandler(dir_));
  EXPECT_NO_THROW(service.start("0", "127.0.0.1"));
  EXPECT_TRUE(service.active());
  service.stop();
  EXPECT_TRUE(TMetodosZB().ConexionBD());
  EXPECT_EQ(lines(), (std::vector<std::string>{"ConexionBD\t" + db_->path().string(),
                                               "InicioServicio\t127.0.0.1\tPuerto:0",
                                               "FinServicio\tPuerto:0"}));
}

// The server checks the password: a wrong one fails the test of the connection, the start
// of the service and ConexionBD, and the file is not opened behind the server's back.
TEST_F(LocalServer, AWrongPasswordIsRefused) {
  settingsStore().ConfigIni_strW(seccionConexion, "Pass", "equivocada");
  const std::string empresa = db_->path().stem().string();
  EXPECT_FALSE(TMetodosZB().ConexionBD());
  EXPECT_FALSE(ConfigBD().ProbarConexion());
  rest::RestService service(rest::webExtrasHandler(dir_));
  EXPECT_THROW(service.start("0", "127.0.0.1"), rest::ServiceError);
  EXPECT_FALSE(service.active());
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 4u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[0], "Error de Conexion BD," + empresa);
  EXPECT_TRUE(l[1].starts_with("Error de Conexion BD\t" + empresa + "\t")) << l[1];
  EXPECT_NE(l[1].find("password"), std::string::npos) << "the server's reason: " << l[1];
  EXPECT_EQ(l[2], "Error al conectar\t" + db_->path().string());
  EXPECT_EQ(l[3], "Error al conectar\t" + db_->path().string());
  EXPECT_EQ(otherAttachments(), std::vector<std::string>{});
}

// A server that stops answering (frozen, not gone) holds a call only until its deadline; a new
// attachment gives up after the connect timeout; calls that need no database go on all along;
// and once the server answers again, or comes back after a restart, the next call is served.
TEST_F(LocalServer, AFrozenOrRestartedServerHoldsCallsOnlyBrieflyAndIsUsedAgainAtOnce) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  rest::RestService service(rest::webExtrasHandler(dir_));
  service.setOptionsHook([](rest::ServerOptions& o) {
    o.callDeadline = 1s;
    o.abortAfter = 1s;
  });
  service.start("0", "127.0.0.1");
  test::Handheld pooled(service.port()), fresh(service.port()), other(service.port());
  EXPECT_EQ(pooled.get("ConexionBD").at(0), true);  // leaves an idle attachment behind

  auto serverPid = [] {
    int pid = 0;
    std::ifstream(serverDir_ / "server.pid") >> pid;
    return pid;
  };
  const int pid = serverPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  auto timed = [](test::Handheld& h, const std::string& path) {
    const auto began = Clock::now();
    auto [status, result] = h.call(test::Handheld::Verb::get, path);
    return std::tuple(status, boost::json::serialize(result), Clock::now() - began);
  };
  // The idle attachment's check is cancelled at the deadline, its connection then cut.
  auto stuck = std::async(std::launch::async, [&] { return timed(pooled, "ConexionBD"); });
  auto [vStatus, vBody, vTook] = timed(other, "VersionColectora");
  EXPECT_EQ(vBody, "[7]");
  EXPECT_LT(vTook, 1s);
  auto [sStatus, sBody, sTook] = stuck.get();
  EXPECT_EQ(sBody, "[false]");
  EXPECT_LT(sTook, 6s);
  // A new attachment waits for the connect timeout at most.
  auto [fStatus, fBody, fTook] = timed(fresh, "ConexionBD");
  EXPECT_EQ(fBody, "[false]");
  EXPECT_LT(fTook, 20s);

  ::kill(pid, SIGCONT);
  EXPECT_EQ(pooled.get("ConexionBD").at(0), true);

  // A restart breaks every attachment the pool keeps: none is handed out again.
  EXPECT_EQ(pooled.get("ConexionBD").at(0), true);
  const std::string script = std::string(ZB_SOURCE_DIR) + "/scripts/fbserver ";
  ASSERT_EQ(std::system((script + "stop " + serverDir_.string()).c_str()), 0);
  holder_ = db::Attachment();
  ASSERT_EQ(std::system((script + "start " + serverDir_.string() + " " + std::to_string(port_) +
                         " " + kPassword + " Super > /dev/null")
                            .c_str()),
            0);
  const auto back = Clock::now();
  EXPECT_EQ(pooled.get("ConexionBD").at(0), true);
  const auto recovery = Clock::now() - back;
  EXPECT_LT(recovery, 2s);
  std::printf("first good call %.3f s after the server was back\n",
              std::chrono::duration<double>(recovery).count());
  service.stop();
}

// The pool hands out its attachments unpinged: after the server was killed and started again
// between two calls, the second call's first transaction finds its attachment dead and the
// call goes on, before any work, on a new one; the method sees no error.
TEST_F(LocalServer, AfterTheServerWasKilledAndStartedAgainTheNextCallIsServed) {
  TMetodosZB m;
  auto attachmentOfACall = [&m] {
    EXPECT_TRUE(m.Conectar());
    db::Statement s =
        m.fdConexion.prepare(m.trans(), "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    s.execute(m.fdTrans);
    const Value id = s.returned().at(0);
    m.Desconectar();
    return std::get<std::int64_t>(id);
  };
  const std::int64_t before = attachmentOfACall();
  ASSERT_EQ(attachmentPool().idleCount(), 1u);

  killServer();
  ASSERT_TRUE(startServer());
  clearLines();
  const std::int64_t after = attachmentOfACall();
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
  EXPECT_EQ(lines(), std::vector<std::string>{});
  EXPECT_EQ(attachmentPool().idleCount(), 1u);
}

// Kept attachments are proven by their first use, so a server gone while they waited does not
// fail their Conectar: each call finds its own attachment broken and fails to open a new one.
// That is still one run of the same failure, logged once, not two lines for each call.
TEST_F(LocalServer, CallsMeetingKeptAttachmentsOfAGoneServerLogTheOutageOnce) {
  // Through the server by name: without it nothing is opened in this process.
  settingsStore().ConfigIni_strW(seccionConexion, "Tipo", "0");
  settingsStore().ConfigIni_strW(seccionConexion, "Servidor", "127.0.0.1/" + std::to_string(port_));
  {
    std::vector<TMetodosZB> calls(3);
    for (TMetodosZB& m : calls) {
      ASSERT_TRUE(m.Conectar());
      m.trans();
    }
    for (TMetodosZB& m : calls) m.Desconectar();
  }
  ASSERT_EQ(attachmentPool().idleCount(), 3u);
  killServer();
  clearLines();
  for (int i = 0; i < 3; ++i) {
    TMetodosZB m;
    EXPECT_TRUE(m.Conectar());  // a kept attachment, not yet asked
    EXPECT_THROW(m.trans(), std::exception);
  }
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 2u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[0], "Error de Conexion BD," + db_->path().stem().string());
  EXPECT_EQ(attachmentPool().idleCount(), 0u);
  ASSERT_TRUE(startServer());
}

// With the default deadline a pooled attachment's ping once held its call for the whole minute,
// and a new attachment waited for its 10 s connect timeout whatever the call's deadline: the
// ping gives up after 2 s (the call then opens a new attachment), the open by the deadline.
TEST_F(LocalServer, AFrozenServerHoldsACallForTheBoundedPingAndTheDeadlineAtMost) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  int pid = 0;
  std::ifstream(serverDir_ / "server.pid") >> pid;
  ASSERT_GT(pid, 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  auto timed = [](test::Handheld& h) {
    const auto began = Clock::now();
    const auto [status, result] = h.call(test::Handheld::Verb::get, "ConexionBD");
    return std::pair(boost::json::serialize(result), Clock::now() - began);
  };
  struct Case {
    std::chrono::milliseconds callDeadline;
    bool pooled;  // an idle attachment waits in the pool when the server freezes
    Clock::duration bound;
  };
  for (const Case& c : {Case{60s, true, 15s}, Case{3s, false, 6s}}) {
    SCOPED_TRACE(c.callDeadline.count());
    rest::RestService service(rest::webExtrasHandler(dir_));
    service.setOptionsHook([&c](rest::ServerOptions& o) { o.callDeadline = c.callDeadline; });
    service.start("0", "127.0.0.1");
    test::Handheld handheld(service.port());
    if (c.pooled) {
      EXPECT_EQ(handheld.get("ConexionBD").at(0), true);
    }
    EXPECT_EQ(attachmentPool().idleCount(), c.pooled ? 1u : 0u);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto [body, took] = timed(handheld);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(body, "[false]");
    EXPECT_LT(took, c.bound);
    service.stop();
  }
}

}  // namespace
}  // namespace zb
