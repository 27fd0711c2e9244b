#pragma once
// A test of the REST listener: the program's folder of its own, the log captured, and the
// server it starts on a free loopback port, stopped at its end.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "srvmovil/rest/rest_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/program_folder.h"

namespace zb::test {

class RestFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = programFolderForThisTest(); }
  void TearDown() override {
    if (server_) server_->stop();
  }

  void startServer(rest::ServerOptions options = {}) {
    server_ = startLoopbackServer(std::move(options));
  }
  unsigned short port() const { return server_->port(); }

  std::filesystem::path dir_;
  std::unique_ptr<rest::RestServer> server_;
  LogCapture log_;
};

}  // namespace zb::test
