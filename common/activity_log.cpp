#include "common/activity_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/files.h"
#include "common/text.h"

namespace zb {

namespace {

// Holds the advisory lock for the life of the object; `locked()` is false when the lock
// could not be taken, and the caller then skips the file steps.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

ActivityLog& ActivityLog::instance() {
  static ActivityLog log;
  return log;
}

ActivityLog::ActivityLog() {
  setProgramPath(programFile("srvmovil"));
}

void ActivityLog::setProgramPath(const std::filesystem::path& program) {
  std::lock_guard guard(mutex_);
  std::filesystem::path p = program;
  logFile_ = p.replace_extension(".log");
  // The lock is keyed by the program's path, so every process started from the same
  // program file shares it.
  lockFile_ = logFile_;
  lockFile_ += ".lock";
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

std::filesystem::path ActivityLog::logFile() const {
  std::lock_guard guard(mutex_);
  return logFile_;
}

std::filesystem::path ActivityLog::lockFile() const {
  std::lock_guard guard(mutex_);
  return lockFile_;
}

void ActivityLog::setSubscriber(Subscriber subscriber) {
  std::lock_guard guard(mutex_);
  subscriber_ = std::move(subscriber);
}

void ActivityLog::setMirrorToStderr(bool on) {
  std::lock_guard guard(mutex_);
  mirror_ = on;
}

std::string ActivityLog::timeStamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, "[%a %d %b, %H:%M] ", &tm);
  return std::string(buf, n);
}

void ActivityLog::log(std::string_view message) {
  try {
    std::lock_guard guard(mutex_);
    const std::string memoLine =
        timeStamp(std::chrono::system_clock::now()) + "\t" + std::string(message);
    // Handed over under the lock, so the memo receives lines in the file's order.
    if (subscriber_) subscriber_(memoLine);
    if (mirror_) std::fprintf(stderr, "%s\n", memoLine.c_str());
    appendToFile(timeStamp(std::chrono::system_clock::now()) + std::string(message) + "\r\n");
  } catch (...) {
    // Logging never fails towards the caller.
  }
}

void ActivityLog::log(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  try {
    std::lock_guard guard(mutex_);
    const std::string stamp = timeStamp(std::chrono::system_clock::now());
    std::string fileLines;
    for (const std::string& m : messages) {
      const std::string memoLine = stamp + "\t" + m;
      if (subscriber_) subscriber_(memoLine);
      if (mirror_) std::fprintf(stderr, "%s\n", memoLine.c_str());
      fileLines += stamp + m + "\r\n";
    }
    appendToFile(fileLines);
  } catch (...) {
  }
}

void LogBatch::flush() {
  if (lines_.empty()) return;
  ActivityLog::instance().log(lines_);
  lines_.clear();
}

int ActivityLog::lockDescriptor() {
  // Opened once per process and kept: the lock is taken and released on it for every write.
  // A forked child opens its own, since a lock held through a shared descriptor would not
  // keep the two processes apart.
  if (lockFd_ >= 0 && lockPid_ != ::getpid()) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  if (lockFd_ < 0) {
    lockFd_ = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    lockPid_ = ::getpid();
  }
  return lockFd_;
}

void ActivityLog::appendToFile(const std::string& line) {
  FileLock lock(lockDescriptor());
  if (!lock.locked()) return;
  struct stat st {};
  bool exists = ::stat(logFile_.c_str(), &st) == 0;
  if (exists && static_cast<std::uintmax_t>(st.st_size) > maxFileSize) {
    std::filesystem::path old = logFile_;
    old += ".1";
    // A failed rename leaves the line in the full log; the next message tries again.
    if (std::rename(logFile_.c_str(), old.c_str()) == 0) exists = false;
  }
  // The file stays open between lines while it is still the one at the log's path (another
  // process may have rotated it, or someone removed it): writing is then one call.
  if (logFd_ >= 0 &&
      (!exists || st.st_ino != logIno_ || st.st_dev != logDev_ || logPid_ != ::getpid())) {
    ::close(logFd_);
    logFd_ = -1;
  }
  if (logFd_ < 0) {
    // One open-or-create call: a failed open never truncates an existing log.
    logFd_ = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (logFd_ < 0) return;
    struct stat opened {};
    ::fstat(logFd_, &opened);
    logIno_ = opened.st_ino;
    logDev_ = opened.st_dev;
    logPid_ = ::getpid();
  }
  const std::string bytes = utf8ToLatin1(line);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(logFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
}

void log(std::string_view message) {
  ActivityLog::instance().log(message);
}

}  // namespace zb
