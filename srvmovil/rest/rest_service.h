#pragma once
// Start and stop of the HTTP service as the control panel's "Iniciar" and "Detener" do
// them; the window and the headless program both drive the service through this.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "srvmovil/rest/rest_server.h"

namespace zb {
class ConfigBD;
}

namespace zb::rest {

// A start refused for a reason the operator must see; the message is the one to show.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Static files of `root`, the index and methods pages and the JavaScript client.
WebHandler webExtrasHandler(std::filesystem::path root);

class RestService {
 public:
  // Requests outside the REST context go to `webHandler` (the web extras of the working
  // folder unless told otherwise).
  explicit RestService(WebHandler webHandler = webExtrasHandler(std::filesystem::current_path()))
      : webHandler_(std::move(webHandler)) {}
  ~RestService() { stop(); }
  RestService(const RestService&) = delete;
  RestService& operator=(const RestService&) = delete;

  // Tests the database and its version; then, when the service is not active yet, logs
  // "InicioServicio" and listens on `portText` on every local IPv4 address.
  // `selectedAddress` only goes into the log line. Throws ServiceError (a listener setting
  // that is not valid, database unreachable, version not supported) or std::system_error
  // (port in use).
  void start(std::string_view portText, std::string_view selectedAddress);
  // Ends every REST session and stops listening.
  void stop();

  bool active() const { return server_ != nullptr; }
  unsigned short port() const { return server_ ? server_->port() : 0; }
  RestServer* server() { return server_.get(); }

  // Runs on the start's connection once it passed the test and the version check: the
  // headless program installs the server's own tables there, as "Guardar" does in the window.
  void setAfterConnectionTest(std::function<void(ConfigBD&)> hook) {
    afterConnectionTest_ = std::move(hook);
  }

  // Hooks for tests of the service itself (expiry, overlapping calls).
  void setOptionsHook(std::function<void(ServerOptions&)> hook) { optionsHook_ = std::move(hook); }

 private:
  WebHandler webHandler_;
  std::function<void(ServerOptions&)> optionsHook_;
  std::function<void(ConfigBD&)> afterConnectionTest_;
  std::unique_ptr<RestServer> server_;
};

// The machine's IPv4 addresses as the network layer lists them, loopback last.
std::vector<std::string> localIPv4Addresses();

// Settings of the listener that are not the port: the body limit, in MiB, of section
// "ServidorREST" key "LimiteCuerpoMB" (256 when the key is absent; it is never written), and
// a memory budget of at least two such bodies.
// Throws ServiceError naming the key when its value is not a number of MiB.
ServerOptions listenerOptionsFromSettings();

}  // namespace zb::rest
