#include "srvmovil/rest/login_throttle.h"

#include <algorithm>

#include "common/activity_log.h"

namespace zb::rest {
namespace {

// Addresses followed at once; beyond, the others share one window (a spread attack is
// still slowed and counted, under the name "*").
constexpr std::size_t kMaxAddresses = 4096;

}  // namespace

std::string LoginThrottle::countLine(std::size_t failures, const std::string& address) {
  return "Error al autentificar usuario: " + std::to_string(failures) +
         " intentos fallidos desde " + address;
}

void LoginThrottle::close(const std::string& address, const Window& window) {
  if (window.failures > options_.loggedPerWindow)
    log(countLine(window.failures - options_.loggedPerWindow, address));
}

LoginThrottle::Verdict LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    const std::string key = windows_.size() < kMaxAddresses ? address : std::string("*");
    it = windows_.try_emplace(key, Window{now, 0}).first;
  } else if (now - it->second.start >= options_.window) {
    close(it->first, it->second);
    it->second = Window{now, 0};
  }
  const std::size_t n = ++it->second.failures;
  if (n <= options_.loggedPerWindow) return {true, std::chrono::milliseconds(0)};
  // Doubling from the first delay, by whole steps so it cannot overflow.
  std::chrono::milliseconds delay = options_.firstDelay;
  for (std::size_t beyond = n - options_.loggedPerWindow; beyond > 1 && delay < options_.maxDelay;
       --beyond)
    delay *= 2;
  return {false, std::min(delay, options_.maxDelay)};
}

void LoginThrottle::flush(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start >= options_.window) {
      close(it->first, it->second);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zb::rest
