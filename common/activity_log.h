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
#include <vector>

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
  // Writes several messages as consecutive lines under one taking of the lock: what a
  // method logs per row of a large upload costs one file append, not one per row.
  void log(const std::vector<std::string>& messages);

  // "[ddd dd mmm, hh:nn] " in local time, names from the machine's locale.
  static std::string timeStamp(std::chrono::system_clock::time_point t);

 private:
  ActivityLog();
  void appendToFile(const std::string& lines);
  int lockDescriptor();

  mutable std::mutex mutex_;
  std::filesystem::path logFile_;
  std::filesystem::path lockFile_;
  Subscriber subscriber_;
  bool mirror_ = false;
  int lockFd_ = -1;
  int lockPid_ = 0;
  int logFd_ = -1;  // the log file, kept open while it stays the file at its path
  int logPid_ = 0;
  unsigned long logIno_ = 0, logDev_ = 0;
};

// Shorthand for ActivityLog::instance().log(message).
void log(std::string_view message);

// Collects the lines of a loop and writes them together when flushed or destroyed (also
// when the loop ends by an exception, so no line is lost).
class LogBatch {
 public:
  LogBatch() = default;
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  ~LogBatch() { flush(); }
  void add(std::string message) { lines_.push_back(std::move(message)); }
  void flush();

 private:
  std::vector<std::string> lines_;
};

}  // namespace zb
