#include "common/activity_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/files.h"
#include "common/local_time.h"
#include "common/text.h"

namespace zb {

namespace {

// Beyond this much queued text a caller waits for the writer, so a log that cannot keep up
// (a disk that stalls, the lock held by a stuck process) does not eat the memory.
constexpr std::size_t maxQueuedBytes = 8u << 20;

// While lines keep coming the writer looks at the queue this often, so a caller never pays
// for waking it; after a quiet spell it sleeps until a line wakes it. The period bounds what
// a crash can lose.
constexpr auto pollPeriod = std::chrono::milliseconds(2);
constexpr auto quietSpell = std::chrono::seconds(1);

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

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t formatStamp(std::time_t t, char* out, std::size_t size, std::tm& tm) {
  tm = localTime(t);
  return std::strftime(out, size, "[%a %d %b, %H:%M] ", &tm);
}

// The stamp of this moment. It changes once a minute, so each thread keeps the last one
// with the minute it is valid for, and formats again only when the clock leaves it.
std::string_view currentStamp() {
  struct Cache {
    std::time_t from = 0, to = 0;
    std::size_t size = 0;
    char text[128];
  };
  thread_local Cache cache;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now < cache.from || now >= cache.to || cache.size == 0) {
    std::tm tm{};
    cache.size = formatStamp(now, cache.text, sizeof cache.text, tm);
    cache.from = now - tm.tm_sec;
    cache.to = cache.from + 60;
  }
  return {cache.text, cache.size};
}

}  // namespace

ActivityLog& ActivityLog::instance() {
  static ActivityLog log;
  return log;
}

ActivityLog::ActivityLog() {
  setProgramPath(programFile("srvmovil"));
  ::pthread_atfork(&ActivityLog::beforeFork, &ActivityLog::afterForkInParent,
                   &ActivityLog::afterForkInChild);
  // Started now rather than at the first line: the line that tells the process has run out
  // of descriptors must not be the one that needs a new thread.
  std::unique_lock lock(queueMutex_);
  startWriter(lock);
}

bool ActivityLog::startWriter(std::unique_lock<std::mutex>& lock) {
  try {
    writer_ = std::thread([this] { writerLoop(); });
  } catch (const std::system_error&) {
    return false;  // no thread to be had
  }
  progress_.wait(lock, [this] { return writerRunning_; });
  return true;
}

ActivityLog::~ActivityLog() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  if (writer_.joinable()) writer_.join();
  writeQueued();  // what was queued after the writer's last look
  std::lock_guard files(fileMutex_);
  closeFiles();
}

void ActivityLog::setProgramPath(const std::filesystem::path& program) {
  std::filesystem::path p = program;
  // The lock is keyed by the log's path, so every process started from the same program
  // file shares it.
  setLogFile(p.replace_extension(".log"));
}

void ActivityLog::setLogFile(const std::filesystem::path& file) {
  flush();
  std::lock_guard files(fileMutex_);
  logFile_ = file;
  lockFile_ = file;
  lockFile_ += ".lock";
  closeFiles();
}

std::filesystem::path ActivityLog::logFile() const {
  std::lock_guard files(fileMutex_);
  return logFile_;
}

std::filesystem::path ActivityLog::lockFile() const {
  std::lock_guard files(fileMutex_);
  return lockFile_;
}

void ActivityLog::setSubscriber(Subscriber subscriber) {
  std::lock_guard lock(queueMutex_);
  subscriber_ = std::move(subscriber);
}

void ActivityLog::setMirrorToStderr(bool on) {
  std::lock_guard lock(queueMutex_);
  mirror_ = on;
}

std::string ActivityLog::timeStamp(std::chrono::system_clock::time_point t) {
  char buf[128];
  std::tm tm{};
  const std::size_t n = formatStamp(std::chrono::system_clock::to_time_t(t), buf, sizeof buf, tm);
  return std::string(buf, n);
}

void ActivityLog::log(std::string_view message) {
  try {
    const std::string_view stamp = currentStamp();
    std::unique_lock lock(queueMutex_);
    waitForRoom(lock);
    queue(stamp, message);
    wakeWriter(lock);
  } catch (...) {
    // Logging never fails towards the caller.
  }
}

void ActivityLog::log(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  try {
    const std::string_view stamp = currentStamp();
    std::unique_lock lock(queueMutex_);
    waitForRoom(lock);
    for (const std::string& m : messages) queue(stamp, m);
    wakeWriter(lock);
  } catch (...) {
  }
}

void ActivityLog::waitForRoom(std::unique_lock<std::mutex>& lock) {
  progress_.wait(lock, [this] {
    return queuedText_.size() < maxQueuedBytes || !writer_.joinable() || stopping_;
  });
}

// Under the queue's lock, so the memo receives the lines in the order the file will.
void ActivityLog::queue(std::string_view stamp, std::string_view message) {
  queuedText_.append(stamp).append(message).append("\r\n");
  queuedLines_.push_back({queuedText_.size(), stamp.size()});
  queued_.fetch_add(1, std::memory_order_release);
  if (subscriber_) {
    std::string memoLine;
    memoLine.reserve(stamp.size() + 1 + message.size());
    memoLine.append(stamp).append("\t").append(message);
    try {
      subscriber_(memoLine);
    } catch (...) {
      // The line is queued for the file all the same.
    }
  }
}

void ActivityLog::wakeWriter(std::unique_lock<std::mutex>& lock) {
  // Without a thread to be had, this caller writes the line itself below.
  if (!writer_.joinable() && !stopping_) startWriter(lock);
  const bool writerRuns = writer_.joinable() && !stopping_;
  const bool wake = writerAsleep_;
  lock.unlock();
  if (!writerRuns)
    writeQueued();
  else if (wake)
    queueReady_.notify_one();
}

void ActivityLog::writerLoop() {
  std::unique_lock lock(queueMutex_);
  writerRunning_ = true;
  progress_.notify_all();
  auto lastBatch = std::chrono::steady_clock::now();
  for (;;) {
    if (!queuedLines_.empty()) {
      lock.unlock();
      writeQueued();
      lastBatch = std::chrono::steady_clock::now();
      lock.lock();
    } else if (stopping_) {
      return;  // everything is written
    } else if (std::chrono::steady_clock::now() - lastBatch < quietSpell) {
      queueReady_.wait_for(lock, pollPeriod);
    } else {
      writerAsleep_ = true;
      queueReady_.wait(lock, [this] { return stopping_ || !queuedLines_.empty(); });
      writerAsleep_ = false;
    }
  }
}

// Takes everything queued and appends it. The file mutex is held from the taking to the
// end of the writing, so batches reach the file in the order they were queued.
void ActivityLog::writeQueued() {
  std::lock_guard files(fileMutex_);
  std::unique_lock lock(queueMutex_);
  if (queuedLines_.empty()) return;
  batchText_.swap(queuedText_);
  batchLines_.swap(queuedLines_);
  const bool mirror = mirror_;
  lock.unlock();
  progress_.notify_all();  // room in the queue again

  const std::uint64_t written = writeLines(mirror);
  const std::size_t taken = batchLines_.size();
  noteDropped(taken - written);
  batchText_.clear();
  batchLines_.clear();

  lock.lock();
  written_.fetch_add(written, std::memory_order_relaxed);
  done_.fetch_add(taken, std::memory_order_release);
  lock.unlock();
  progress_.notify_all();
}

void ActivityLog::flush() {
  std::unique_lock lock(queueMutex_);
  const std::uint64_t target = queued_.load(std::memory_order_relaxed);
  if (done_.load(std::memory_order_relaxed) >= target) return;
  queueReady_.notify_all();  // no need to wait for the writer's next look
  progress_.wait(lock, [&] { return done_.load(std::memory_order_relaxed) >= target; });
}

std::uint64_t ActivityLog::linesWritten() const noexcept {
  return written_.load(std::memory_order_relaxed);
}

std::uint64_t ActivityLog::linesDropped() const noexcept {
  return dropped_.load(std::memory_order_relaxed);
}

std::uint64_t ActivityLog::linesWaiting() const noexcept {
  // Done first: a line counts as queued before it counts as done.
  const std::uint64_t done = done_.load(std::memory_order_acquire);
  const std::uint64_t queued = queued_.load(std::memory_order_acquire);
  return queued > done ? queued - done : 0;
}

void ActivityLog::reopen() {
  std::lock_guard files(fileMutex_);
  closeFiles();
}

void LogBatch::flush() {
  if (lines_.empty()) return;
  ActivityLog::instance().log(lines_);
  lines_.clear();
}

int ActivityLog::lockDescriptor() {
  // Opened once and kept: the lock is taken and released on it for every batch.
  if (lockFd_ < 0) lockFd_ = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return lockFd_;
}

// Under the lock: the log file open for appending, first moved to the old-log name when
// `rotate` and it is larger than the limit. A failed rename leaves the lines in the full
// log; the next batch tries again.
bool ActivityLog::openLogFile(bool rotate) {
  struct stat st {};
  bool exists = ::stat(logFile_.c_str(), &st) == 0;
  if (rotate && exists && static_cast<std::uintmax_t>(st.st_size) > maxFileSize) {
    std::filesystem::path old = logFile_;
    old += ".1";
    if (std::rename(logFile_.c_str(), old.c_str()) == 0) exists = false;
  }
  // The file stays open between batches while it is still the one at the log's path
  // (another process may have rotated it, or someone moved it away).
  if (logFd_ >= 0 && (!exists || st.st_ino != logIno_ || st.st_dev != logDev_)) {
    ::close(logFd_);
    logFd_ = -1;
  }
  if (logFd_ >= 0) {
    logSize_ = static_cast<std::uintmax_t>(st.st_size);
    return true;
  }
  // One open-or-create call: a failed open never truncates an existing log.
  logFd_ = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (logFd_ < 0) return false;
  struct stat opened {};
  ::fstat(logFd_, &opened);
  logIno_ = opened.st_ino;
  logDev_ = opened.st_dev;
  logSize_ = static_cast<std::uintmax_t>(opened.st_size);
  return true;
}

// Appends whole lines (`ends`: where each ends in `bytes`). A write the disk cuts short is
// taken back to the end of the last whole line, so the file never holds a torn one. Returns
// how many lines are in the file.
std::size_t ActivityLog::append(const std::string& bytes, const std::vector<std::size_t>& ends) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(logFd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      writeError_ = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const std::size_t done = bytes.size() - rest.size();
  logSize_ += done;
  if (rest.empty()) return ends.size();
  const std::size_t whole = std::upper_bound(ends.begin(), ends.end(), done) - ends.begin();
  const std::size_t torn = done - (whole == 0 ? 0 : ends[whole - 1]);
  struct stat st {};
  // Under the lock no other writer appends, so the file ends with this write.
  if (torn > 0 && ::fstat(logFd_, &st) == 0 &&
      ::ftruncate(logFd_, st.st_size - static_cast<off_t>(torn)) == 0)
    logSize_ -= torn;
  return whole;
}

// Writes the batch under one taking of the cross-process lock; the size limit is checked
// before every line, as if each were written on its own. Once a write fails, the rest of the
// batch is dropped: the next batch tries again.
std::uint64_t ActivityLog::writeLines(bool mirror) {
  if (mirror) {
    std::string memo;
    memo.reserve(batchText_.size());
    std::size_t begin = 0;
    for (const QueuedLine& l : batchLines_) {
      const std::string_view line(batchText_.data() + begin, l.end - begin - 2);  // no CR LF
      memo.append(line.substr(0, l.stampSize)).append("\t").append(line.substr(l.stampSize));
      memo += '\n';
      begin = l.end;
    }
    writeAll(STDERR_FILENO, memo);
  }

  // No file at all (a one-shot command not told where to log): the subscriber and the
  // mirror have had the lines, and nothing is lost.
  if (logFile_.empty()) return batchLines_.size();
  FileLock lock(lockDescriptor());
  if (!lock.locked() || !openLogFile(true)) {
    writeError_ = errno;
    return 0;
  }
  std::uint64_t written = 0;
  std::string bytes;
  std::vector<std::size_t> ends;  // of the lines in `bytes`
  bool rotationFailed = false;
  std::size_t begin = 0;
  for (const QueuedLine& l : batchLines_) {
    if (!rotationFailed && logSize_ + bytes.size() > maxFileSize) {
      const std::size_t appended = append(bytes, ends);
      written += appended;
      if (appended < ends.size()) return written;
      bytes.clear();
      ends.clear();
      if (!openLogFile(true)) {
        writeError_ = errno;
        return written;
      }
      rotationFailed = logSize_ > maxFileSize;
    }
    const std::string_view line = std::string_view(batchText_).substr(begin, l.end - begin);
    // Most lines are plain ASCII, the same in both encodings.
    if (std::all_of(line.begin(), line.end(), [](char c) { return (c & 0x80) == 0; }))
      bytes += line;
    else
      bytes += utf8ToLatin1(line);
    ends.push_back(bytes.size());
    begin = l.end;
  }
  return written + append(bytes, ends);
}

// Lines that reached no file are counted, and standard error (the journal) says so once when
// it starts and once when the log is written again, not once a line.
void ActivityLog::noteDropped(std::uint64_t dropped) {
  if (dropped > 0) {
    dropped_.fetch_add(dropped, std::memory_order_relaxed);
    droppedInEpisode_ += dropped;
    if (droppedInEpisode_ == dropped)
      writeAll(STDERR_FILENO, "srvmovil: the activity log cannot be written (" + logFile_.string() +
                                  ": " + std::strerror(writeError_) +
                                  "); its lines are dropped until it can\n");
  } else if (droppedInEpisode_ > 0) {
    writeAll(STDERR_FILENO, "srvmovil: the activity log is written again; " +
                                std::to_string(droppedInEpisode_) + " lines were dropped\n");
    droppedInEpisode_ = 0;
  }
}

void ActivityLog::closeFiles() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = -1;
}

// A fork must not copy a queue or a file in the middle of a change: the forking thread
// holds both mutexes across it.
void ActivityLog::beforeFork() {
  ActivityLog& log = instance();
  log.fileMutex_.lock();
  log.queueMutex_.lock();
}

void ActivityLog::afterForkInParent() {
  ActivityLog& log = instance();
  log.queueMutex_.unlock();
  log.fileMutex_.unlock();
}

// The child has no writer: the parent's writes its own lines, so the child forgets them and
// starts its own writer at its first line. The parent's thread handle and the waits it sleeps
// in do not exist here; they are replaced, never destroyed or joined.
void ActivityLog::afterForkInChild() {
  ActivityLog& log = instance();
  std::construct_at(&log.writer_);
  std::construct_at(&log.queueReady_);
  std::construct_at(&log.progress_);
  log.queuedText_.clear();
  log.queuedLines_.clear();
  log.queued_ = 0;
  log.done_ = 0;
  log.written_ = 0;
  log.dropped_ = 0;
  log.droppedInEpisode_ = 0;
  log.writerAsleep_ = false;
  log.writerRunning_ = false;
  // The inherited descriptors share their open files with the parent; a lock taken through
  // them would not keep the two processes apart.
  log.closeFiles();
  log.queueMutex_.unlock();
  log.fileMutex_.unlock();
}

void log(std::string_view message) {
  ActivityLog::instance().log(message);
}

}  // namespace zb
