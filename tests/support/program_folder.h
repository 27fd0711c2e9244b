#pragma once
// The folder a test's server stands in: settings file and activity log of the process.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "tests/support/test_database.h"

namespace zb::test {

// A scratch folder named after the running test that stands for the program's folder: the
// settings file and the activity log of the process are there from now on.
inline std::filesystem::path programFolderForThisTest() {
  const std::filesystem::path dir =
      scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  setSettingsFile(dir / "config.xml");
  ActivityLog::instance().setProgramPath(dir / "srvmovil");
  return dir;
}

}  // namespace zb::test
