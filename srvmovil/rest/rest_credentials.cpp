#include "srvmovil/rest/rest_credentials.h"

#include "common/connection_settings.h"

namespace zb::rest {

bool RestCredentials::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

RestCredentials::Stamp RestCredentials::stampOfSettingsFile() {
  struct stat st {};
  Stamp stamp;
  if (::stat(settingsStore().file().c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

RestCredentials::Current RestCredentials::current() {
  std::lock_guard lock(mutex_);
  // Stamped before reading: a change during the read shows at the next call.
  const Stamp stamp = stampOfSettingsFile();
  if (loaded_ && stamp == stamp_) return current_;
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
  stamp_ = stamp;
  current_ = std::move(read);
  return current_;
}

}  // namespace zb::rest
