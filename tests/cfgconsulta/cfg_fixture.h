#pragma once
// A fresh stand-in ERP database, a config.xml in a scratch folder pointing at it and a
// "Videos" folder of the test's own.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/connection_settings.h"
#include "common/files.h"
#include "tests/support/erp_database.h"

namespace zb::cfg::test {

class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(zb::test::erpDatabase());
    dir_ = zb::test::scratchDir(std::string("cfg-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setSettingsFile(dir_ / "config.xml");
    const std::filesystem::path p = db_->path();
    settingsStore().ConfigIni_strW("ConexionBD", "Carpeta", p.parent_path().string() + "/");
    settingsStore().ConfigIni_strW("ConexionBD", "BaseDatos", p.stem().string());
    settingsStore().ConfigIni_strW("ConexionBD", "Tipo", "1");
    setVideosFolder(dir_ / "Videos");
  }
  void TearDown() override {
    setSettingsFile("config.xml");
    setVideosFolder({});
  }

  // A query on a connection of its own, as another program would see the database.
  DataSet query(const std::string& sql) {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    DataSet ds = att.prepare(tr, sql).query(tr);
    tr.commit();
    return ds;
  }
  void execute(const std::string& sql) {
    db::Attachment att = db_->open();
    db::Transaction tr = att.begin();
    att.execute(tr, sql);
    tr.commit();
  }

  std::optional<zb::test::TempDatabase> db_;
  std::filesystem::path dir_;
};

}  // namespace zb::cfg::test
