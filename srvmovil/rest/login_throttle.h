#pragma once
// Refused logins, counted by the caller's address: the first ones of each window are
// answered at once and logged one by one; those beyond are answered after a delay that
// grows with each one, and logged as one count per window, so a guessing attack neither
// runs at full speed nor rotates the log's history away. A login is never refused for
// being one too many: the right password still gets in, only later.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zb::rest {

struct LoginThrottleOptions {
  std::chrono::milliseconds window = std::chrono::minutes(1);
  std::size_t loggedPerWindow = 20;  // answered at once and logged one by one
  std::chrono::milliseconds firstDelay = std::chrono::milliseconds(100);  // doubles each time
  std::chrono::milliseconds maxDelay = std::chrono::seconds(10);
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(LoginThrottleOptions options) : options_(options) {}

  struct Verdict {
    bool logLine;                     // write the usual refusal line
    std::chrono::milliseconds delay;  // wait this long before answering
  };
  // A refused login from `address`.
  Verdict failed(const std::string& address, Clock::time_point now = Clock::now());

  // Logs the count of each address whose window has ended, and forgets it. Called from a
  // timer, so the count of an attack that stopped is written too.
  void flush(Clock::time_point now = Clock::now());

  // "Error al autentificar usuario: N intentos fallidos desde ADDRESS".
  static std::string countLine(std::size_t failures, const std::string& address);

 private:
  struct Window {
    Clock::time_point start;
    std::size_t failures = 0;
  };
  void close(const std::string& address, const Window& window);

  const LoginThrottleOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace zb::rest
