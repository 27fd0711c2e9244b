// The stop of the REST service with work in flight: every request that was read gets its
// answer, what it committed stays, what sessions held is rolled back, and a call stuck on
// the database is cancelled after the grace instead of holding the stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "srvmovil/rest/rest_server.h"
#include "tests/srvmovil/metodos/erp_rest_fixture.h"
#include "tests/support/call_gate.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool listening(unsigned short port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

class ServiceStop : public ErpRestFixture {
 protected:
  void SetUp() override {
    ErpRestFixture::SetUp();
    installServerTables();
  }
  void start(rest::ServerOptions options) {
    options.address = "127.0.0.1";
    options.port = 0;
    // As the service does: its stop closes the idle attachments.
    options.afterSessionsEnd = [] { attachmentPool().closeAll(); };
    server_ = std::make_unique<rest::RestServer>(std::move(options));
    server_->start();
  }
  // Stops on another thread once a call is inside; returns when the listener is closed.
  std::future<void> stopInBackground() {
    auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
    const auto until = Clock::now() + 10s;
    while (listening(server_->port()) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return stopped;
  }
  // Another program holds the user's row, as a long edit would: a call updating it waits.
  struct HeldRow {
    db::Attachment attachment;
    db::Transaction transaction;
  };
  HeldRow holdUserRow(std::int64_t id) {
    HeldRow held{db_->open(), {}};
    held.transaction = held.attachment.begin();
    held.attachment
        .prepare(held.transaction,
                 "UPDATE ZEBRIK_SRVAPP_USUARIOS SET PASS = 'otra' WHERE USUARIO_ID = :ID")
        .set("ID", id)
        .execute(held.transaction);
    return held;
  }
  std::int64_t count(const std::string& sql) {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    return std::get<std::int64_t>(att.prepare(tr, sql).query(tr).rows().at(0).values.at(0));
  }
};

TEST_F(ServiceStop, ACallInFlightIsAnsweredAndKeepsItsWorkWhatSessionsHeldIsRolledBack) {
  CallGate gate;
  rest::ServerOptions options;
  options.beforeCall = [&](std::string_view name) {
    if (name == "CrearModificaUsuario") gate.pass();
  };
  start(options);
  Handheld holder(server_->port());
  holder.get("IniciarPV");  // keeps its transaction for the next call

  Handheld uploader(server_->port());
  auto reply = std::async(std::launch::async, [&] {
    return uploader.call(Handheld::Verb::get, "CrearModificaUsuario/nuevo/clave/0");
  });
  gate.waitEntered(1);
  std::future<void> stopped = stopInBackground();
  EXPECT_FALSE(listening(server_->port()));
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "did not wait for the call";
  gate.release();

  const auto [status, result] = reply.get();
  EXPECT_EQ(status, 200u) << boost::json::serialize(result);
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ZEBRIK_SRVAPP_USUARIOS WHERE USUARIO = 'nuevo'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                  "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION"),
            0);
  EXPECT_EQ(attachmentPool().idleCount(), 0u);
}

TEST_F(ServiceStop, ACallWaitingOnARowLockIsCancelledAfterTheGraceAndAnswered) {
  rest::ServerOptions options;
  options.stopGrace = 500ms;
  options.abortAfter = 1s;
  start(options);
  Handheld handheld(server_->port());
  const std::int64_t id = handheld.get("CrearModificaUsuario/bloqueado/uno/0").at(0).as_int64();

  HeldRow held = holdUserRow(id);

  auto reply = std::async(std::launch::async, [&] {
    return handheld.call(Handheld::Verb::get,
                         "CrearModificaUsuario/bloqueado/dos/" + std::to_string(id));
  });
  // Let the call reach the lock.
  EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout);
  const auto began = Clock::now();
  server_->stop();
  EXPECT_LT(Clock::now() - began, 10s);
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  const auto [status, body] = reply.get();
  EXPECT_EQ(status, 500u);
  EXPECT_NE(boost::json::serialize(body).find("cancel"), std::string::npos)
      << boost::json::serialize(body);
  held.transaction.rollback();
}

// A stop while the database server accepted connections and answered none once ran for
// minutes: an attachment being opened cannot be cancelled. The stop now gives up after its
// bound, names the call in the log and says so.
TEST_F(ServiceStop, AStopGivesUpOnACallStuckOpeningItsAttachmentAndNamesIt) {
  // A "server" that takes the connection and never says a word.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  configure({{"Tipo", "0"},
             {"Servidor", "127.0.0.1/" + std::to_string(silent.local_endpoint().port())},
             {"Carpeta", db_->path().parent_path().string() + "/"}});
  rest::ServerOptions options;
  options.stopGrace = 300ms;
  options.abortAfter = 300ms;
  options.stopCleanup = 1s;
  start(options);
  Handheld handheld(server_->port());
  auto reply = std::async(std::launch::async, [&] {
    return handheld.call(Handheld::Verb::get, "CrearModificaUsuario/nuevo/clave/0");
  });
  std::this_thread::sleep_for(500ms);  // the call waits for the silent server
  const auto began = Clock::now();
  EXPECT_FALSE(server_->stop());
  EXPECT_LT(Clock::now() - began, 5s);
  const auto logged = lines();
  EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                         [](const std::string& l) {
                           return l.starts_with(
                               "ServidorREST\tLlamada sin terminar al detener el servicio: "
                               "CrearModificaUsuario\tZEBRIK\t");
                         }),
            logged.end());
  // The attachment's own timeout ends the call at last: destroying the server waits for it.
  reply.wait();
  server_.reset();
}

// A call that touches nothing is answered on the connection's thread, unless a call of its
// session is running: then it waits for that one on a worker, and no other connection waits.
TEST_F(ServiceStop, AQuickCallOfABusySessionWaitsOnAWorkerAndHoldsUpNoOtherConnection) {
  start({});
  Handheld handheld(server_->port());
  const std::int64_t id = handheld.get("CrearModificaUsuario/ocupado/uno/0").at(0).as_int64();
  HeldRow held = holdUserRow(id);
  auto blocked = std::async(std::launch::async, [&] {
    return handheld.call(Handheld::Verb::get,
                         "CrearModificaUsuario/ocupado/dos/" + std::to_string(id));
  });
  ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout);

  // As many as there are connection threads.
  Handheld sameSession[] = {handheld, handheld};
  std::future<boost::json::value> quick[2];
  for (int i = 0; i < 2; ++i)
    quick[i] =
        std::async(std::launch::async, [&, i] { return sameSession[i].get("VersionColectora"); });
  EXPECT_EQ(quick[1].wait_for(300ms), std::future_status::timeout);
  for (int i = 0; i < 8; ++i) {  // new connections, spread over the connection threads
    auto elsewhere = std::async(std::launch::async,
                                [&] { return Handheld(server_->port()).get("VersionColectora"); });
    ASSERT_EQ(elsewhere.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(elsewhere.get(), boost::json::parse("[7]"));
  }

  held.transaction.rollback();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get().first, 200u);
  for (auto& q : quick) {
    ASSERT_EQ(q.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(q.get(), boost::json::parse("[7]"));
  }
}

}  // namespace
}  // namespace zb::test
