/*
 * Builds the listener's options from the settings file and the web handler, and starts and stops
 * the service around one RestServer. The start tests the database and its version on a ConfigBD
 * that lives only for that check. Then, when no server runs yet, it parses the port, binds the
 * optional admin listener, and creates and starts the RestServer. server_, portText_ and admin_
 * are set only after all of that succeeded, so a throw leaves the service inactive. A stop that
 * reports stuck work moves the server to stuck_, where the RestService's destructor waits for it.
 */
#include "srvmovil/rest/rest_service.h"

#include <boost/system/system_error.hpp>

#include "common/activity_log.h"
#include "common/config_bd.h"
#include "common/connection_settings.h"
#include "common/text.h"
#include "srvmovil/web/web.h"

namespace zb::rest {

WebHandler webExtrasHandler(std::filesystem::path root) {
  namespace http = boost::beast::http;
  // The root is captured by value, so the handler keeps its own copy. A web reply that carries a
  // descriptor becomes the open file streamed as the body; otherwise its body text is copied into
  // the message.
  return [root = std::move(root)](const HttpRequest& req) {
    web::Reply r = web::handleWebRequest(std::string_view(req.method_string()),
                                         std::string_view(req.target()), root);
    ServerReply reply;
    reply.message.result(r.status);
    if (!r.contentType.empty()) reply.message.set(http::field::content_type, r.contentType);
    if (r.descriptor)
      reply.openFile = std::make_shared<FileStream>(
          FileStream::adopt(std::move(r.descriptor), r.file.filename().string()));
    else
      reply.message.body() = std::string(r.body);
    return reply;
  };
}

// Empty only when the text parses as a whole number within [low, high]. For example, "0" for
// LimiteCuerpoMB (low 1) names the key, the section, its meaning, the range 1 to 1048576 and '0'.
std::string listenerValueProblem(const ListenerKey& key, std::string_view text) {
  const std::optional<int> value = parseInteger(text);
  if (value && *value >= key.low && *value <= key.high) return {};
  return std::string(key.name) + " of " + seccionListener + " is " + key.meaning +
         ", a whole number from " + std::to_string(key.low) + " to " + std::to_string(key.high) +
         ", not '" + std::string(text) + "'";
}

namespace {

// An optional whole-number key of section "ServidorREST"; never written.
std::optional<int> listenerSetting(const ListenerKey& key) {
  const std::optional<std::string> text = settingsStore().readIfPresent(seccionListener, key.name);
  if (!text) return std::nullopt;
  // A present but invalid value throws with the settings file's path in front. An absent key
  // leaves the default untouched.
  if (const std::string problem = listenerValueProblem(key, *text); !problem.empty())
    throw ServiceError(settingsStore().file().string() + ": " + problem);
  return parseInteger(*text);
}

}  // namespace

ServerOptions listenerOptionsFromSettings() {
  ServerOptions options;
  // Example: LimiteCuerpoMB 300 gives 300 << 20 = 314572800 bytes, and the budget below becomes
  // max(512 MiB, 600 MiB) = 600 MiB.
  if (auto mib = listenerSetting(listenerKeys[0]))
    options.bodyLimit = static_cast<std::uint64_t>(*mib) << 20;
  if (auto seconds = listenerSetting(listenerKeys[1]))
    options.callDeadline = std::chrono::seconds(*seconds);
  // Room for two bodies of the largest size at once, whatever the limit.
  options.memoryBudget = std::max(options.memoryBudget, 2 * options.bodyLimit);
  return options;
}

void RestService::start(std::string_view portText, std::string_view selectedAddress) {
  // The settings are checked before anything is tried with them.
  ServerOptions options = listenerOptionsFromSettings();
  {
    ConfigBD config;
    if (!config.ProbarConexion())
      throw ServiceError("No se pudo conectar a la base de datos, verifique la conexion");
    bool supported = false;
    // The version check's exceptions are rethrown as ServiceError with the same text, so callers
    // of start catch one type.
    try {
      supported = config.ValidarVersion();
    } catch (const std::exception& e) {
      throw ServiceError(e.what());
    }
    if (!supported) throw ServiceError("Version de BD no compatible");
    if (afterConnectionTest_) afterConnectionTest_(config);
  }
  // An active service returns here after the checks, so a second start re-tests the database and
  // changes nothing else.
  if (server_) return;

  const std::optional<int> port = parseInteger(portText);
  // Accepts 0 to 65535, where 0 binds any free port. The sign test refuses text such as "+80" or
  // "-0" even when it parses.
  if (!port || *port < 0 || *port > 65535 || portText.front() == '+' || portText.front() == '-')
    throw ServiceError("'" + std::string(portText) + "' is not a valid port");

  // The admin listener binds first: the start fails as a whole when it cannot.
  std::unique_ptr<AdminServer> admin;
  // On a bind failure the throw destroys `admin`, and no RestServer is created.
  if (adminEndpoint_) {
    admin = std::make_unique<AdminServer>(AdminOptions{.endpoint = *adminEndpoint_});
    try {
      admin->start();
    } catch (const boost::system::system_error& e) {
      throw ServiceError("The admin listener cannot listen on " + toString(*adminEndpoint_) + ": " +
                         e.code().message());
    }
  }

  log("InicioServicio\t" + std::string(selectedAddress) + "\t" + "Puerto:" + std::string(portText));
  options.port = static_cast<unsigned short>(*port);
  options.webHandler = webHandler_;
  // The pool's attachments outlive the sessions that used them: this service owns them, and
  // a stop leaves none open.
  options.afterSessionsEnd = [] { attachmentPool().closeAll(); };
  // The hook runs last, so it can override any option set above, the port and the handlers
  // included.
  if (optionsHook_) optionsHook_(options);
  auto server = std::make_unique<RestServer>(std::move(options));
  server->start();
  // The admin listener learns the port actually bound, which differs from the configured one when
  // it is 0.
  if (admin) admin->setRestPort(server->port());
  server_ = std::move(server);
  portText_ = std::string(portText);
  admin_ = std::move(admin);
}

bool RestService::stop() {
  // Not running: reports only whether an earlier stop left stuck work.
  if (!server_) return !stuck_;
  // A stuck server is kept in stuck_ instead of being destroyed here, because its destructor waits
  // for that work.
  if (!server_->stop()) stuck_ = std::move(server_);
  server_.reset();
  admin_.reset();
  log("FinServicio\tPuerto:" + portText_);
  return !stuck_;
}

}  // namespace zb::rest
