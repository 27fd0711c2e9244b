#pragma once
// The REST server in front of a stand-in ERP database, for tests that drive it as a handheld
// does (tests/support/handheld.h).

#include <memory>
#include <utility>

#include "srvmovil/rest/rest_server.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/handheld.h"
#include "tests/support/loopback_server.h"

namespace zb::test {

// A stand-in ERP database with the REST server in front of it, on a free loopback port.
class ErpRestFixture : public ErpFixture {
 protected:
  void startServer(rest::ServerOptions options = {}) {
    server_ = startLoopbackServer(std::move(options));
  }
  void TearDown() override {
    if (server_) server_->stop();
    ErpFixture::TearDown();
  }
  std::unique_ptr<rest::RestServer> server_;
};

}  // namespace zb::test
