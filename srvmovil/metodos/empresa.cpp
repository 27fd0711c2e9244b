// Company data and media: what the handhelds need that belongs to no one application.

#include "common/activity_log.h"
#include "srvmovil/metodos/metodos_zb.h"

namespace zb {

std::int32_t TMetodosZB::VersionColectora() {
  // The data collector compares this with its own version; it touches no database.
  constexpr std::int32_t version = 7;
  log("VersionColectora\t" + std::to_string(version));
  return version;
}

}  // namespace zb
