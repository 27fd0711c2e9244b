/*
 * Formats a dataset Timestamp as a bracketed local stamp with strftime, after moving its date and
 * time-of-day fields into a std::tm.
 */
#include "srvmovil/metodos/log_time.h"

namespace zb {
namespace {

std::tm toTm(const Timestamp& t) {
  int year = 0;
  unsigned month = 0, day = 0;
  t.date.toYmd(year, month, day);
  // Dividing the fractions by perSecond gives whole seconds since midnight and drops the part
  // below a second; 45296 seconds gives 12:34:56.
  const unsigned seconds = t.time.fractions / Time::perSecond;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(seconds / 3600);
  tm.tm_min = static_cast<int>(seconds / 60 % 60);
  tm.tm_sec = static_cast<int>(seconds % 60);
  return tm;
}

}  // namespace

std::string formatLocal(const std::tm& tm, const char* pattern) {
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, and the result is then an empty
  // string.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string syncMomentText(const Timestamp& t) {
  return formatLocal(toTm(t), "[%d %b %Y, %H:%M] ");
}

}  // namespace zb
