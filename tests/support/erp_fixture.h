#pragma once
// A fresh stand-in ERP database, a config.xml that points at it, and the log lines a test
// writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/activity_log.h"
#include "common/config_bd.h"
#include "common/connection_settings.h"
#include "srvmovil/metodos/esquema.h"
#include "tests/support/erp_database.h"
#include "tests/support/log_capture.h"

namespace zb::test {

class ErpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(erpDatabase());
    dir_ = scratchDir(std::string("metodos_") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setSettingsFile(dir_ / "config.xml");
    const std::filesystem::path p = db_->path();
    configure({{"Carpeta", p.parent_path().string() + "/"},
               {"BaseDatos", p.stem().string()},
               {"Tipo", "1"},
               {"Usuario", "SYSDBA"}});
    ActivityLog::instance().setProgramPath(dir_ / "srvmovil");
    ActivityLog::instance().setSubscriber([this](const std::string& l) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(messageOf(l));
    });
  }
  void TearDown() override {
    ActivityLog::instance().setSubscriber({});
    setSettingsFile("config.xml");
  }

  void configure(const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [k, v] : keys) settingsStore().ConfigIni_strW("ConexionBD", k, v);
  }
  // From now on the methods connect as the ERP's non-SYSDBA user, under its role.
  void connectAsErpUser() { configure({{"Usuario", std::string(devdb::testUser)}}); }

  // The server's own tables, installed as the settings window does it.
  void installServerTables() {
    ConfigBD config;
    ASSERT_TRUE(config.ProbarConexion());
    ASSERT_TRUE(CargarMetadatosServidor(config));
    config.close();
    clearLines();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }
  void clearLines() {
    std::lock_guard lock(linesMutex_);
    lines_.clear();
  }

  // One value of a query run as SYSDBA.
  Value scalar(const std::string& sql) {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    db::Statement s = att.prepare(tr, sql);
    s.execute(tr);
    return s.returned().at(0);
  }
  std::int64_t count(const std::string& sql) { return std::get<std::int64_t>(scalar(sql)); }
  void execute(const std::string& sql) {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    att.execute(tr, sql);
    tr.commit();
  }

  std::optional<TempDatabase> db_;
  std::filesystem::path dir_;

 private:
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

}  // namespace zb::test
