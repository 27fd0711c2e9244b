#include "srvmovil/rest/rest_credentials.h"

#include "common/connection_settings.h"

namespace zb::rest {

RestCredentials::Current RestCredentials::current() {
  std::lock_guard lock(mutex_);
  // A change during the read below shows at the next call.
  if (!watch_.changed(settingsStore().file()) && loaded_) return current_;
  Current read;
  try {
    const ConnectionSettings settings = leerClavesConexion();
    read.user = settings.UsuarioREST;
    read.password = settings.PassREST;
    read.readable = true;
  } catch (const std::exception&) {
    read.readable = false;
  }
  // An unreadable file refuses logins but ends no session: it may be half-edited by hand.
  if (read.readable) {
    read.generation = current_.generation + (loaded_ && (read.user != current_.user ||
                                                         read.password != current_.password));
  } else {
    read.user = current_.user;
    read.password = current_.password;
    read.generation = current_.generation;
  }
  loaded_ = loaded_ || read.readable;
  current_ = std::move(read);
  return current_;
}

}  // namespace zb::rest
