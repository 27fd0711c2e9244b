#pragma once
// The activity log: every message goes to the control panel's memo (through a subscriber)
// and to a file beside the program. The caller only stamps its line and queues it; one
// writer thread per process appends what is queued, so a line costs its caller no file
// access. Writers in every process started from the same program file share one lock, so
// lines never interleave and rotation happens under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zb {

class ActivityLog {
 public:
  static constexpr std::uintmax_t maxFileSize = 1048576;

  // Receives each memo line ("[stamp] \tmessage") in the file's order. It is called on the
  // logging thread and must only hand the line over, never wait for a window nor log.
  using Subscriber = std::function<void(const std::string& memoLine)>;

  static ActivityLog& instance();
  // Writes what is still queued (at the process's normal exit).
  ~ActivityLog();

  // The program file: the log is that path with its extension replaced by ".log".
  void setProgramPath(const std::filesystem::path& program);
  // The log at `file` instead, its lock and old log beside it (`file` + ".lock", + ".1").
  // Lines queued before the change still go to the previous file. An empty path writes no
  // file: the lines reach only the subscriber and standard error's mirror.
  void setLogFile(const std::filesystem::path& file);
  std::filesystem::path logFile() const;
  std::filesystem::path lockFile() const;

  void setSubscriber(Subscriber subscriber);
  // Each memo line also goes to standard error (the headless program), from the writer.
  void setMirrorToStderr(bool on);

  // Queues one message, stamped now; never fails towards the caller.
  void log(std::string_view message);
  // Queues several messages as consecutive lines with one stamp, written under one taking
  // of the lock: what a method logs per row of a large upload costs one file append.
  void log(const std::vector<std::string>& messages);

  // Returns once every line queued before the call is in the file (or was dropped because
  // the file could not be opened). Never call it from a subscriber.
  void flush();
  // The next write opens the log's path anew (SIGHUP): a file the administrator moved away
  // keeps what it has, and the log goes on in a new file at the path.
  void reopen();

  // For metrics: lines appended to the file since the process started, lines queued but not
  // written yet, and lines that could not be written (a full disk, a file that cannot be
  // opened) and were dropped whole.
  std::uint64_t linesWritten() const noexcept;
  std::uint64_t linesWaiting() const noexcept;
  std::uint64_t linesDropped() const noexcept;

  // "[ddd dd mmm, hh:nn] " in local time, names from the machine's locale.
  static std::string timeStamp(std::chrono::system_clock::time_point t);

 private:
  // Where one queued line ends in the queue's text, and how long its stamp is.
  struct QueuedLine {
    std::size_t end;
    std::size_t stampSize;
  };

  ActivityLog();
  void waitForRoom(std::unique_lock<std::mutex>& lock);
  void queue(std::string_view stamp, std::string_view message);
  // Starts the writer and waits until it runs (with the queue's mutex held by `lock`).
  bool startWriter(std::unique_lock<std::mutex>& lock);
  void wakeWriter(std::unique_lock<std::mutex>& lock);
  void writerLoop();
  void writeQueued();
  std::uint64_t writeLines(bool mirror);
  int lockDescriptor();
  bool openLogFile(bool rotate);
  std::size_t append(const std::string& bytes, const std::vector<std::size_t>& ends);
  void noteDropped(std::uint64_t dropped);
  void closeFiles();
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  // The queue, shared by callers and the writer.
  std::mutex queueMutex_;
  std::condition_variable queueReady_;  // lines queued, or the writer asked to stop
  std::condition_variable progress_;    // a batch taken or written: flush and a full queue
  std::string queuedText_;              // file lines in UTF-8, "stamp" "message" CR LF
  std::vector<QueuedLine> queuedLines_;
  Subscriber subscriber_;
  bool mirror_ = false;
  bool stopping_ = false;
  bool writerAsleep_ = false;  // the writer waits for a line to wake it, not for its period
  // The writer runs its own code: a fork from now on cannot catch it in its thread's start,
  // where the allocator may be locked.
  bool writerRunning_ = false;
  std::thread writer_;
  std::atomic<std::uint64_t> queued_{0}, done_{0}, written_{0}, dropped_{0};

  // The files and the batch being written, used by the writer (or by a caller when no
  // writer runs) under fileMutex_.
  mutable std::mutex fileMutex_;
  std::string batchText_;
  std::vector<QueuedLine> batchLines_;
  std::filesystem::path logFile_;
  std::filesystem::path lockFile_;
  int lockFd_ = -1;
  int logFd_ = -1;  // the log file, kept open while it stays the file at its path
  unsigned long logIno_ = 0, logDev_ = 0;
  std::uintmax_t logSize_ = 0;
  int writeError_ = 0;                  // errno of the last failed open or write
  std::uint64_t droppedInEpisode_ = 0;  // since the last batch that was written whole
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
