#pragma once
// Start and stop of the HTTP service as the control panel's "Iniciar" and "Detener" do
// them; the window and the headless program both drive the service through this.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "srvmovil/rest/admin_server.h"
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
  // that is not valid, database unreachable, version not supported, the admin listener's
  // address in use) or std::system_error (port in use).
  void start(std::string_view portText, std::string_view selectedAddress);
  // Stops listening, lets the requests in flight be answered, ends every REST session and
  // logs "FinServicio"; the admin listener stops with it. False when the stop gave up on
  // work still stuck (see RestServer::stop): the process should then end without waiting.
  bool stop();

  // The admin listener that starts and stops with the service; none unless set.
  void setAdminEndpoint(std::optional<AdminEndpoint> endpoint) {
    adminEndpoint_ = std::move(endpoint);
  }
  AdminServer* admin() { return admin_.get(); }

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
  std::optional<AdminEndpoint> adminEndpoint_;
  std::unique_ptr<RestServer> server_;
  std::unique_ptr<RestServer> stuck_;  // stopped with work still stuck, waited for at the end
  std::string portText_;               // as the start logged it
  std::unique_ptr<AdminServer> admin_;
};

// Settings of the listener that are not the port, in section "ServidorREST" (never written
// by reading): "LimiteCuerpoMB", the body limit in MiB (256 when absent), and
// "LimiteLlamadaSeg", the seconds after which a call's database work is cancelled (60 when
// absent).
struct ListenerKey {
  const char* name;
  int low, high;
  const char* meaning;
};
inline constexpr const char* seccionListener = "ServidorREST";
inline constexpr ListenerKey listenerKeys[] = {
    {"LimiteCuerpoMB", 1, 1 << 20, "the largest request body in MiB"},
    {"LimiteLlamadaSeg", 1, 86400, "the longest a call may wait for the database, in seconds"},
};
// Why `text` is no value for `key`, naming it; empty when it is one.
std::string listenerValueProblem(const ListenerKey& key, std::string_view text);
// Throws ServiceError naming the key and the file when a value is not a whole number in
// range. The memory budget for requests in flight is at least two bodies of the largest size.
ServerOptions listenerOptionsFromSettings();

}  // namespace zb::rest
