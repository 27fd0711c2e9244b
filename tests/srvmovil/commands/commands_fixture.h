#pragma once
// The built program in a folder of its own, run as an administrator runs it: the command's
// words, then "--dir" naming the folder and "--log" a log inside it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/connection_settings.h"
#include "tests/support/erp_database.h"
#include "tests/support/run_program.h"

namespace zb::test {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratchDir(std::string("commands_") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { setSettingsFile("config.xml"); }

  std::filesystem::path file() const { return dir_ / "config.xml"; }
  std::string text() const { return readFile(file()); }

  // A settings file for the database's file on this machine, opened in the program itself
  // (nobody listens on the local server's port).
  void configureLocal(const TempDatabase& database) {
    configureConnection(dir_, database.params());
  }
  void set(const std::string& key, const std::string& value) {
    setSettingsFile(file());
    settingsStore().ConfigIni_strW(seccionConexion, key, value);
  }

  ProgramRun srvmovil(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.end(), {"--dir", dir_.string(), "--log", (dir_ / "srvmovil.log").string()});
    return runProgram(ZB_SRVMOVIL_PROGRAM, args, input,
                      {std::string(localServerPortVariable) + "=1"});
  }

  std::filesystem::path dir_;
};

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace zb::test
