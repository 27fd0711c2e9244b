#include "srvmovil/version.h"

#include "build_id.h"

namespace zb {

std::string programVersion() {
  const std::string full = ZB_PROGRAM_VERSION;
  std::size_t end = 0;
  for (int dots = 0; dots < 3 && end != std::string::npos; ++dots) end = full.find('.', end + 1);
  return full.substr(0, end);
}

std::string buildId() {
  return std::string(ZB_BUILD_COMMIT) + ", " + ZB_BUILD_TYPE;
}

}  // namespace zb
