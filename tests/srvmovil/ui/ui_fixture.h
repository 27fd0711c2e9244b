#pragma once
// A test database with the ERP's version table, a config.xml pointing at it, a log beside
// a program in a scratch folder, and message boxes recorded instead of shown.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/db/script.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"
#include "uishared/message_box.h"

namespace zb::ui::test {

struct Aviso {
  QMessageBox::Icon icon;
  std::string text;
  bool operator==(const Aviso&) const = default;
};

inline void PrintTo(const Aviso& a, std::ostream* os) {
  *os << "{" << static_cast<int>(a.icon) << ", \"" << a.text << "\"}";
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(zb::test::freshDatabase("ui-erp-v1", [](db::Attachment& att) {
      db::Transaction tr;
      ASSERT_EQ(db::runScript(att, tr,
                              "CREATE ROLE USUARIO_MICROSIP;\n"
                              "CREATE TABLE VERSIONES_DB (VERSION_DB INTEGER);\n"
                              "INSERT INTO VERSIONES_DB VALUES (1240);\n")
                    .failed,
                0);
    }));
    dir_ = zb::test::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    setSettingsFile(dir_ / "config.xml");
    const std::filesystem::path p = db_->path();
    configure({{"Carpeta", p.parent_path().string() + "/"},
               {"BaseDatos", p.stem().string()},
               {"Tipo", "1"}});
    ActivityLog::instance().setProgramPath(dir_ / "srvmovil");
    setMessageBoxFn([this](QWidget*, QMessageBox::Icon icon, const QString& text) {
      avisos_.push_back({icon, text.toStdString()});
    });
  }
  void TearDown() override {
    setMessageBoxFn({});
    ActivityLog::instance().setSubscriber({});
    setSettingsFile("config.xml");
  }

  void configure(const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [k, v] : keys) settingsStore().ConfigIni_strW("ConexionBD", k, v);
  }
  // What the file says now, read by a store of its own.
  std::string enArchivo(const std::string& key) {
    SettingsStore store(dir_ / "config.xml");
    return store.ConfigIni_str("ConexionBD", key, "(falta)");
  }
  // Runs the event loop for a while, so posted lines arrive and the idle rules run.
  static void esperar(int ms = 60) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }

  std::optional<zb::test::TempDatabase> db_;
  std::filesystem::path dir_;
  std::vector<Aviso> avisos_;
};

using zb::test::messageOf;

}  // namespace zb::ui::test
