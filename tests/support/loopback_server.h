#pragma once
// The REST server of a test or benchmark, on a free loopback port, closing the pool at its
// stop as the service does.

#include <memory>
#include <utility>

#include "common/connection_settings.h"
#include "common/db/attachment_pool.h"
#include "srvmovil/rest/rest_server.h"

namespace zb::test {

inline std::unique_ptr<rest::RestServer> startLoopbackServer(rest::ServerOptions options = {}) {
  options.address = "127.0.0.1";
  options.port = 0;
  // As the service does: its stop closes the idle attachments.
  if (!options.afterSessionsEnd) options.afterSessionsEnd = [] { attachmentPool().closeAll(); };
  auto server = std::make_unique<rest::RestServer>(std::move(options));
  server->start();
  return server;
}

}  // namespace zb::test
