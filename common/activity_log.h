#pragma once
// The activity log: every message goes to the control panel's memo (through a subscriber)
// and to a file beside the program. Writers in every process started from the same
// program file share one lock, so lines never interleave and rotation happens under it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zb {

class ActivityLog {
public:
  static constexpr std::uintmax_t maxFileSize = 1048576;

  // Receives each memo line ("[stamp] \tmessage") in the order the lock was taken. It is
  // called on the logging thread and must only hand the line over, never wait for a window.
  using Subscriber = std::function<void(const std::string& memoLine)>;

  static ActivityLog& instance();

  // The program file: the log is that path with its extension replaced by ".log".
  void setProgramPath(const std::filesystem::path& program);
  std::filesystem::path logFile() const;
  std::filesystem::path lockFile() const;

  void setSubscriber(Subscriber subscriber);
  void setMirrorToStderr(bool on);

  // Writes one message; never fails towards the caller.
  void log(std::string_view message);

  // "[ddd dd mmm, hh:nn] " in local time, names from the machine's locale.
  static std::string timeStamp(std::chrono::system_clock::time_point t);

private:
  ActivityLog();
  void appendToFile(const std::string& line);

  mutable std::mutex mutex_;
  std::filesystem::path logFile_;
  std::filesystem::path lockFile_;
  Subscriber subscriber_;
  bool mirror_ = false;
};

// Shorthand for ActivityLog::instance().log(message).
void log(std::string_view message);

}  // namespace zb
