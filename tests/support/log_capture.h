#pragma once
// The messages the activity log receives while a capture lives, without their time stamps.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/activity_log.h"

namespace zb::test {

// The message of a memo line "[stamp] \tmessage"; a line of another shape stays whole.
inline std::string messageOf(std::string_view line) {
  const std::size_t end = line.find("] ");
  if (end == std::string_view::npos) return std::string(line);
  line.remove_prefix(end + 2);
  if (!line.empty() && line.front() == '\t') line.remove_prefix(1);
  return std::string(line);
}

// Returns once every line logged so far is in the log file: the log's writer appends them
// a moment after each call, so a test reads the file only after this.
inline void flushLog() {
  ActivityLog::instance().flush();
}

// Subscribes to the log for its lifetime; lines may arrive from any thread.
class LogCapture {
 public:
  LogCapture() {
    ActivityLog::instance().setSubscriber([this](const std::string& line) {
      const std::string message = messageOf(line);
      std::function<void(const std::string&)> then;
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(message);
        then = then_;
      }
      if (then) then(message);
    });
  }
  ~LogCapture() { ActivityLog::instance().setSubscriber({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool contains(const std::string& message) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Hands each message to `then` as well, on the logging thread, once it is captured.
  void alsoCall(std::function<void(const std::string&)> then) {
    std::lock_guard lock(mutex_);
    then_ = std::move(then);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> then_;
};

}  // namespace zb::test
