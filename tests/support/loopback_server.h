#pragma once
// The REST server of a test or benchmark, on a free loopback port.

#include <memory>
#include <utility>

#include "srvmovil/rest/rest_server.h"

namespace zb::test {

inline std::unique_ptr<rest::RestServer> startLoopbackServer(rest::ServerOptions options = {}) {
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = std::make_unique<rest::RestServer>(std::move(options));
  server->start();
  return server;
}

}  // namespace zb::test
