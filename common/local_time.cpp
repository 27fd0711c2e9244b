/*
 * Converts a moment to local calendar time through the reentrant localtime_r.
 */
#include "common/local_time.h"

namespace zb {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace zb
