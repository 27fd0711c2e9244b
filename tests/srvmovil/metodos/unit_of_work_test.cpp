#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/activity_log.h"
#include "common/config_bd.h"
#include "common/db/script.h"
#include "srvmovil/metodos/connect_failures.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

const char* schema =
    "CREATE ROLE USUARIO_MICROSIP;\n"
    "GRANT USUARIO_MICROSIP TO SYSDBA;\n"
    "CREATE TABLE VERSIONES_DB (VERSION_DB INTEGER);\n"
    "INSERT INTO VERSIONES_DB VALUES (1240);\n"
    "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, N VARCHAR(10));\n";

// A database and a config.xml that points at it; log lines are collected.
class UnitOfWork : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(test::freshDatabase("unitofwork-v1", [](db::Attachment& att) {
      db::Transaction tr;
      ASSERT_EQ(db::runScript(att, tr, schema).failed, 0);
    }));
    dir_ = test::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setSettingsFile(dir_ / "config.xml");
    const fs::path p = db_->path();
    configure({{"Carpeta", p.parent_path().string() + "/"},
               {"BaseDatos", p.stem().string()},
               {"Tipo", "1"}});
    ActivityLog::instance().setProgramPath(dir_ / "srvmovil");
    ActivityLog::instance().setSubscriber(
        [this](const std::string& l) { lines_.push_back(test::messageOf(l)); });
  }
  void TearDown() override {
    ActivityLog::instance().setSubscriber({});
    setSettingsFile("config.xml");
  }
  void configure(const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [k, v] : keys) settingsStore().ConfigIni_strW("ConexionBD", k, v);
  }
  std::int64_t countRows() {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin(db::TransactionOptions{.wait = false});
    db::Statement s = att.prepare(tr, "SELECT COUNT(*) FROM T");
    s.execute(tr);
    return std::get<std::int64_t>(s.returned().at(0));
  }
  std::string currentRole(TMetodosZB& m) {
    db::Statement s = m.fdConexion.prepare(m.trans(), "SELECT CURRENT_ROLE FROM RDB$DATABASE");
    s.execute(m.trans());
    return std::get<std::string>(s.returned().at(0));
  }

  std::optional<test::TempDatabase> db_;
  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(UnitOfWork, ConexionBDConnectsAndLeavesTheConnectionClosed) {
  TMetodosZB m;
  EXPECT_TRUE(m.ConexionBD());
  EXPECT_FALSE(m.fdConexion.isOpen());
  EXPECT_TRUE(lines_.empty());
}

// With no Firebird server on this machine the file opens in this process, and the log says
// so once.
TEST_F(UnitOfWork, WithoutALocalServerTheDatabaseOpensInThisProcessSayingSoOnce) {
  setLocalFallbackNoticePending(true);
  ::setenv(localServerPortVariable, "1", 1);  // nobody listens there
  TMetodosZB m;
  EXPECT_TRUE(m.ConexionBD());
  ASSERT_TRUE(m.Conectar());
  db::Statement s = m.fdConexion.prepare(
      m.trans(),
      "SELECT COALESCE(MON$REMOTE_PROTOCOL, 'en proceso') FROM MON$ATTACHMENTS "
      "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
  s.execute(m.trans());
  EXPECT_EQ(valueToText(s.returned().at(0)), "en proceso");
  EXPECT_TRUE(TMetodosZB().ConexionBD());
  ::unsetenv(localServerPortVariable);
  EXPECT_EQ(lines_, std::vector<std::string>{lineaSinServidorLocal});
}

TEST_F(UnitOfWork, ConexionBDFailsAndLogsTheCompany) {
  configure({{"BaseDatos", "NO_EXISTE"}});
  TMetodosZB m;
  EXPECT_FALSE(m.ConexionBD());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "Error de Conexion BD,NO_EXISTE");
  // The database's own reason on the next line.
  EXPECT_TRUE(lines_[1].starts_with("Error de Conexion BD\tNO_EXISTE\tI/O error during \"open\""))
      << lines_[1];
}

// An outage once wrote a line per failed call and no reason: a few minutes of it rotated the
// log's whole history away. A run of the same failure writes its line for the first ten
// failures of each minute, then one count with the database's reason; a different failure or
// a success ends the run.
TEST_F(UnitOfWork, ARunOfFailedConnectionsLogsItsReasonOnceThenACountAMinute) {
  const std::string company = db_->path().stem().string();
  auto now = std::chrono::steady_clock::now();
  connectFailures().setClock([&now] { return now; });
  const auto fail = [](int times) {
    for (int i = 0; i < times; ++i) EXPECT_FALSE(TMetodosZB().ConexionBD());
  };
  configure({{"BaseDatos", "NO_EXISTE"}});
  fail(30);
  now += std::chrono::seconds(61);
  fail(12);                               // the first of a new minute writes the count
  configure({{"BaseDatos", "TAMPOCO"}});  // a different failure: a run of its own
  fail(1);
  configure({{"BaseDatos", company}});  // it recovers: nothing left to count
  EXPECT_TRUE(TMetodosZB().ConexionBD());
  configure({{"BaseDatos", "NO_EXISTE"}});
  fail(3);
  configure({{"BaseDatos", company}});  // it recovers: the rest of the run is counted
  EXPECT_TRUE(TMetodosZB().ConexionBD());
  connectFailures().setClock({});

  ASSERT_EQ(lines_.size(), 9u) << ::testing::PrintToString(lines_);
  const std::string reason = "Error de Conexion BD\tNO_EXISTE\tI/O error during \"open\"";
  const std::string count = "Error de Conexion BD\tNO_EXISTE\tintentos fallidos: ";
  EXPECT_EQ(lines_[0], "Error de Conexion BD,NO_EXISTE");
  EXPECT_TRUE(lines_[1].starts_with(reason)) << lines_[1];
  EXPECT_EQ(lines_[1].find('\n'), std::string::npos) << "the reason on one line";
  EXPECT_TRUE(lines_[2].starts_with(count + "30 más, 31 seguidos\tI/O error")) << lines_[2];
  EXPECT_TRUE(lines_[3].starts_with(count + "11 más, 42 seguidos\t")) << lines_[3];
  EXPECT_EQ(lines_[4], "Error de Conexion BD,TAMPOCO");
  EXPECT_TRUE(lines_[5].starts_with("Error de Conexion BD\tTAMPOCO\tI/O error")) << lines_[5];
  EXPECT_EQ(lines_[6], "Error de Conexion BD,NO_EXISTE");
  EXPECT_TRUE(lines_[7].starts_with(reason)) << lines_[7];
  EXPECT_TRUE(lines_[8].starts_with(count + "2 más, 3 seguidos\t")) << lines_[8];
}

// A database file deleted while the service ran once went on taking uploads in this process,
// answered as stored, until the stop lost them all: an idle attachment whose path no longer
// names its file is not used again, so the next call fails instead.
TEST_F(UnitOfWork, AnAttachmentWhoseFileWasDeletedOrMovedIsNotUsedAgain) {
  ::setenv(localServerPortVariable, "1", 1);  // nobody listens there: opened in this process
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    TMetodosZB m;
    ASSERT_TRUE(m.Conectar());
    m.fdConexion.execute(m.trans(), std::string("INSERT INTO T (ID, N) VALUES (") +
                                        (moved ? "1" : "2") + ", 'antes')");
    m.Desconectar();
    ASSERT_EQ(attachmentPool().idleCount(), 1u);
    const fs::path file = db_->path();
    const fs::path aside = file.string() + ".aparte";
    if (moved)
      fs::rename(file, aside);
    else
      fs::remove(file);
    lines_.clear();
    EXPECT_FALSE(m.Conectar());
    EXPECT_EQ(lines_.front(), "Error de Conexion BD," + file.stem().string());
    EXPECT_EQ(attachmentPool().idleCount(), 0u);
    if (moved) fs::rename(aside, file);
  }
  ::unsetenv(localServerPortVariable);
}

// A ticket's transaction is kept from one call to the next. Once went on into a database
// file deleted or replaced meanwhile, and its commit was answered though nothing of it was
// in the file at the path: the next call gives it up instead.
TEST_F(UnitOfWork, AKeptTransactionIsGivenUpWhenItsFileWasReplaced) {
  ::setenv(localServerPortVariable, "1", 1);  // nobody listens there: opened in this process
  const fs::path file = db_->path();
  const fs::path aside = file.string() + ".aparte";
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced by a copy" : "moved away");
    TMetodosZB m;
    ASSERT_TRUE(m.Conectar());
    m.beginFresh();
    m.fdConexion.execute(m.fdTrans, "INSERT INTO T (ID, N) VALUES (7, 'ticket')");
    m.keepTransactionForNextCall();
    m.endCall();
    fs::rename(file, aside);
    if (replaced) fs::copy_file(aside, file);

    m.beginCall(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_FALSE(m.holdsTransaction());
    EXPECT_FALSE(m.fdTrans.active());
    EXPECT_FALSE(m.fdConexion.isOpen());
    m.endCall();
    if (replaced)
      fs::remove(aside);
    else
      fs::rename(aside, file);
    EXPECT_EQ(countRows(), 0);
  }
  ::unsetenv(localServerPortVariable);
}

// A kept attachment is not pinged before use: the call's first transaction proves it, and one
// an administrator ended while it waited gives way to a new one before any work is done on it.
TEST_F(UnitOfWork, AnAttachmentEndedWhileIdleGivesWayToANewOneBeforeTheWork) {
  auto connectionOf = [](TMetodosZB& m) {
    db::Statement s =
        m.fdConexion.prepare(m.trans(), "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    s.execute(m.fdTrans);
    return std::get<std::int64_t>(s.returned().at(0));
  };
  TMetodosZB m;
  ASSERT_TRUE(m.Conectar());
  const std::int64_t ended = connectionOf(m);
  m.Desconectar();
  ASSERT_EQ(attachmentPool().idleCount(), 1u);
  {
    db::Attachment admin = db_->open();
    db::Transaction tr = admin.begin();
    admin.prepare(tr, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :ID")
        .set("ID", ended)
        .execute(tr);
    tr.commit();
  }

  ASSERT_TRUE(m.Conectar());
  m.beginFresh();
  m.fdConexion.execute(m.fdTrans, "INSERT INTO T VALUES (1, 'a')");
  EXPECT_NE(connectionOf(m), ended);
  m.Desconectar();
  EXPECT_EQ(countRows(), 1);
  EXPECT_EQ(lines_, std::vector<std::string>{});
  EXPECT_EQ(attachmentPool().idleCount(), 1u);
}

TEST_F(UnitOfWork, RoleIsTakenUnlessTheUserIsExactlySYSDBA) {
  TMetodosZB m;
  ASSERT_TRUE(m.Conectar());
  EXPECT_EQ(currentRole(m), "NONE");
  configure({{"Usuario", "sysdba"}});
  ASSERT_TRUE(m.Conectar());
  EXPECT_EQ(currentRole(m), "USUARIO_MICROSIP");
}

TEST_F(UnitOfWork, PendingWorkIsRolledBackAtCallEndAndAtReconnect) {
  TMetodosZB m;
  // A failed call leaves an insert pending: the end of the call undoes it.
  ASSERT_TRUE(m.Conectar());
  m.beginFresh();
  m.fdConexion.execute(m.fdTrans, "INSERT INTO T VALUES (1, 'a')");
  m.endCall();
  EXPECT_EQ(countRows(), 0);  // neither there nor locked (the count does not wait)

  // Without the call end (a kept transaction), the next Conectar rolls it back.
  m.beginFresh();
  m.fdConexion.execute(m.fdTrans, "INSERT INTO T VALUES (2, 'b')");
  m.keepTransactionForNextCall();
  m.endCall();
  ASSERT_TRUE(m.Conectar());
  EXPECT_EQ(countRows(), 0);

  // Desconectar commits.
  m.beginFresh();
  m.fdConexion.execute(m.fdTrans, "INSERT INTO T VALUES (3, 'c')");
  m.Desconectar();
  EXPECT_EQ(countRows(), 1);
}

TEST_F(UnitOfWork, RefusedCachedChangesAreLoggedAndTheOthersApplied) {
  TMetodosZB m;
  ASSERT_TRUE(m.Conectar());
  m.beginFresh();
  m.fdConexion.execute(m.fdTrans, "INSERT INTO T VALUES (10, 'viejo')");
  DataSet ds("fdVarias");
  for (auto [name, type] :
       {std::pair{"ID", FieldType::Int32}, std::pair{"N", FieldType::AnsiString}}) {
    Column c;
    c.name = name;
    c.type = type;
    ds.addColumn(c);
  }
  auto add = [&](RowState st, std::int64_t id, std::string n) {
    Row& r = ds.appendRow(st);
    r.values = {id, std::move(n)};
  };
  add(RowState::Inserted, 1, "uno");
  add(RowState::Inserted, 1, "duplicado");  // refused: key exists
  add(RowState::Inserted, 2, "dos");
  add(RowState::Modified, 10, "nuevo");
  add(RowState::Unchanged, 99, "nada");
  EXPECT_EQ(m.applyCachedChanges("InsertaConteo", "T", ds, {"ID"}), 1);
  m.Desconectar();
  EXPECT_EQ(countRows(), 3);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("InsertaConteo\tError:", 0), 0u) << lines_[0];
}

TEST_F(UnitOfWork, VersionCheckAcceptsOnlyTheSupportedRange) {
  ConfigBD cfg;
  ASSERT_TRUE(cfg.ProbarConexion());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "ConexionBD\t" + db_->path().string());
  for (auto [version, ok] : std::vector<std::pair<int, bool>>{
           {1234, false}, {1235, true}, {1240, true}, {1242, true}, {1243, false}}) {
    cfg.fdConexion().execute(cfg.fdTrans(),
                             "UPDATE VERSIONES_DB SET VERSION_DB = " + std::to_string(version));
    EXPECT_EQ(cfg.ValidarVersion(), ok) << version;
  }
  cfg.close();
  configure({{"BaseDatos", "NO_EXISTE"}});
  EXPECT_FALSE(cfg.ProbarConexion());
  EXPECT_EQ(lines_.back(),
            "Error al conectar\t" + db_->path().parent_path().string() + "/NO_EXISTE.fdb");
  EXPECT_THROW(cfg.ValidarVersion(), db::Error);
}

// Over TCP with the private server: a wrong password is refused.
TEST_F(UnitOfWork, WrongPasswordOverTcp) {
  const auto server = test::tcpServer();
  if (!server) GTEST_SKIP() << "no private Firebird server (run through scripts/test)";
  configure({{"Tipo", "0"}, {"Servidor", server->server()}, {"Pass", server->password}});
  TMetodosZB m;
  EXPECT_TRUE(m.ConexionBD()) << (lines_.empty() ? "" : lines_.back());
  configure({{"Pass", "equivocada"}});
  EXPECT_FALSE(m.ConexionBD());
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[lines_.size() - 2], "Error de Conexion BD," + db_->path().stem().string());
}

}  // namespace
}  // namespace zb
