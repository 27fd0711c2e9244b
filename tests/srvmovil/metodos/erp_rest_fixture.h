#pragma once
// The REST server in front of a stand-in ERP database, for tests that drive it as a handheld
// does (tests/support/handheld.h).

#include <memory>
#include <utility>

#include "srvmovil/rest/rest_server.h"
#include "tests/srvmovil/metodos/erp_fixture.h"
#include "tests/support/handheld.h"

namespace zb::test {

// The REST server on a free loopback port, started.
inline std::unique_ptr<rest::RestServer> startLoopbackServer() {
  rest::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = std::make_unique<rest::RestServer>(std::move(options));
  server->start();
  return server;
}

// A stand-in ERP database with the REST server in front of it, on a free loopback port.
class ErpRestFixture : public ErpFixture {
 protected:
  void startServer() { server_ = startLoopbackServer(); }
  void TearDown() override {
    if (server_) server_->stop();
    ErpFixture::TearDown();
  }
  std::unique_ptr<rest::RestServer> server_;
};

}  // namespace zb::test
