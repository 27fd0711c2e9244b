#include "common/activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "tests/support/read_file.h"
#include "tests/support/test_database.h"

namespace zb {
namespace {

namespace fs = std::filesystem;
using test::readFile;

std::vector<std::string> crlfLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t e; (e = s.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    lines.push_back(s.substr(pos, e - pos));
  EXPECT_EQ(pos, s.size()) << "text after the last line end";
  return lines;
}

// The tests below look at the file right after logging: here each line is in the file
// before its call returns. The tests of the queue itself call zb::log.
void log(std::string_view message) {
  zb::log(message);
  ActivityLog::instance().flush();
}

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ActivityLog::instance().setProgramPath(dir / "srvmovil.exe");
    file = dir / "srvmovil.log";
  }
  void TearDown() override { ActivityLog::instance().setSubscriber({}); }
  fs::path dir, file;
};

TEST_F(ActivityLogTest, LineFormatsOfMemoAndFile) {
  std::vector<std::string> memo;
  ActivityLog::instance().setSubscriber([&](const std::string& l) { memo.push_back(l); });
  log("GetConteos\tcon tabulador, ñ y €");
  ASSERT_EQ(memo.size(), 1u);
  const std::regex stamp(R"(\[\S+ \d\d \S+, \d\d:\d\d\] )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(memo[0], m, stamp));
  EXPECT_EQ(m.position(0), 0);
  const std::string st = m.str(0);
  EXPECT_EQ(memo[0], st + "\tGetConteos\tcon tabulador, ñ y €");
  const auto lines = crlfLines(readFile(file));
  ASSERT_EQ(lines.size(), 1u);
  // The file is single-byte: ñ is one byte, the euro sign becomes "?".
  EXPECT_EQ(lines[0].substr(st.size()), "GetConteos\tcon tabulador, \xf1 y ?");
  EXPECT_EQ(file, dir / "srvmovil.log");
}

TEST_F(ActivityLogTest, ABatchWritesConsecutiveWholeLines) {
  std::vector<std::string> memo;
  ActivityLog::instance().setSubscriber([&](const std::string& l) { memo.push_back(l); });
  log("antes");
  {
    LogBatch batch;
    batch.add("InsertaConteo, Clave:A");
    batch.add("InsertaConteo, Clave:B");
  }  // written when the batch goes
  log("despues");
  const auto lines = crlfLines(readFile(file));
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_EQ(memo.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(lines[i].substr(lines[i].find("] ") + 2), memo[i].substr(memo[i].find("] \t") + 3));
  EXPECT_NE(lines[1].find("Clave:A"), std::string::npos);
  EXPECT_NE(lines[2].find("Clave:B"), std::string::npos);
}

TEST_F(ActivityLogTest, RotatesOnlyAboveTheLimit) {
  for (std::uintmax_t size : {ActivityLog::maxFileSize, ActivityLog::maxFileSize + 1}) {
    fs::path old = file;
    old += ".1";
    std::ofstream(old) << "older";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    log("siguiente");
    const bool rotated = size > ActivityLog::maxFileSize;
    EXPECT_EQ(fs::file_size(old), rotated ? size : 5u) << size;
    if (rotated)
      EXPECT_EQ(crlfLines(readFile(file)).size(), 1u);
    else
      EXPECT_GT(fs::file_size(file), size);
  }
}

TEST_F(ActivityLogTest, AFailedOpenDropsTheLineAndKeepsGoing) {
  fs::create_directory(file);  // nothing can be opened for appending here
  log("perdida");
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);
  log("primera");
  log("segunda");
  EXPECT_EQ(crlfLines(readFile(file)).size(), 2u);
}

// With no file, the lines reach the subscriber only: nothing is created, nothing dropped.
TEST_F(ActivityLogTest, WithoutAFileTheLinesReachOnlyTheSubscriber) {
  std::vector<std::string> seen;
  ActivityLog::instance().setSubscriber([&](const std::string& line) { seen.push_back(line); });
  ActivityLog::instance().setLogFile({});
  const std::uint64_t dropped = ActivityLog::instance().linesDropped();
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  log("sin archivo");
  fs::current_path(before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("sin archivo"), std::string::npos);
  EXPECT_EQ(ActivityLog::instance().linesDropped(), dropped);
  EXPECT_TRUE(fs::is_empty(dir));
}

// Two processes of the same program, 1,000 lines each: every line whole and once.
TEST_F(ActivityLogTest, ProcessesNeverInterleaveLines) {
  const pid_t child = ::fork();
  const std::string who = child == 0 ? "hijo" : "padre";
  for (int i = 0; i < 1000; ++i) log(who + "\t" + std::to_string(i) + std::string(100, '.'));
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto lines = crlfLines(readFile(file));
  ASSERT_EQ(lines.size(), 2000u);
  const std::regex whole(R"(\[[^\]]+\] (hijo|padre)\t(\d+)\.{100})");
  std::set<std::string> seen;
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    seen.insert(m.str(1) + m.str(2));
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(ActivityLogTest, SubscriberSeesLinesInFileOrderFromManyThreads) {
  std::vector<std::string> memo;
  ActivityLog::instance().setSubscriber([&](const std::string& l) { memo.push_back(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log("hilo" + std::to_string(t) + "\t" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const auto lines = crlfLines(readFile(file));
  ASSERT_EQ(memo.size(), 400u);
  ASSERT_EQ(lines.size(), 400u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string m = memo[i].substr(memo[i].find("]") + 3);  // after "] \t"
    EXPECT_EQ(lines[i].substr(lines[i].find("]") + 2), m);
  }
}

// The messages of a file's lines, without their stamps.
std::vector<std::string> messagesIn(const fs::path& p) {
  std::vector<std::string> messages;
  for (const std::string& l : crlfLines(readFile(p)))
    messages.push_back(l.substr(l.find("] ") + 2));
  return messages;
}

// Callers only queue: many threads logging at once, then one flush, leave every line whole,
// each thread's lines in the order it logged them, the memo in the file's order, and the
// counters agreeing.
TEST_F(ActivityLogTest, QueuedLinesFromManyThreadsReachTheFileWholeAndInOrder) {
  std::vector<std::string> memo;
  ActivityLog::instance().setSubscriber(
      [&](const std::string& l) { memo.push_back(l.substr(l.find("] \t") + 3)); });
  const std::uint64_t writtenBefore = ActivityLog::instance().linesWritten();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) zb::log("hilo" + std::to_string(t) + "\t" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  ActivityLog::instance().flush();
  EXPECT_EQ(ActivityLog::instance().linesWaiting(), 0u);
  EXPECT_EQ(ActivityLog::instance().linesWritten() - writtenBefore, 2000u);
  const auto lines = messagesIn(file);
  EXPECT_EQ(lines, memo);
  ASSERT_EQ(lines.size(), 2000u);
  std::vector<int> next(4, 0);
  for (const auto& l : lines) {
    const int t = l[4] - '0';
    ASSERT_EQ(l, "hilo" + std::to_string(t) + "\t" + std::to_string(next[t])) << "out of order";
    ++next[t];
  }
}

// A forked child gets its own writer; the lines of each process keep their order and never
// interleave with the other's, each process queueing without waiting for the file.
TEST_F(ActivityLogTest, ForkedProcessesEachWriteTheirQueueInOrder) {
  zb::log("antes");  // the parent's writer runs when the child is made
  const pid_t child = ::fork();
  const std::string who = child == 0 ? "hijo" : "padre";
  for (int i = 0; i < 1000; ++i) zb::log(who + "\t" + std::to_string(i) + std::string(100, '.'));
  ActivityLog::instance().flush();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto lines = messagesIn(file);
  ASSERT_EQ(lines.size(), 2001u);
  std::map<std::string, int> next;
  for (const std::string& l : lines) {
    if (l == "antes") {  // the parent's first line; the child's may come before it
      EXPECT_EQ(next["padre"], 0);
      continue;
    }
    const std::string proc = l.substr(0, l.find('\t'));
    ASSERT_EQ(l, proc + "\t" + std::to_string(next[proc]++) + std::string(100, '.'));
  }
  EXPECT_EQ(next["hijo"], 1000);
  EXPECT_EQ(next["padre"], 1000);
}

// What is still queued when a program ends normally reaches the file.
TEST_F(ActivityLogTest, QueuedLinesAreWrittenAtExit) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 300; ++i) zb::log("final\t" + std::to_string(i));
    std::exit(ActivityLog::instance().linesWaiting() > 0 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the writer had written everything already";
  EXPECT_EQ(messagesIn(file).size(), 300u);
}

// The size limit is checked before every line, also within one batch of queued lines: the
// old log is the first line past the limit, the rest begins the new file.
TEST_F(ActivityLogTest, ABigBacklogRotatesAtTheLimitOfEachLine) {
  const std::string text(100, 'r');
  const std::size_t lineSize = 23 + text.size() + 2;  // generous stamp
  for (int i = 0; i < 15000; ++i) zb::log(text);
  ActivityLog::instance().flush();
  fs::path old = file;
  old += ".1";
  ASSERT_TRUE(fs::exists(old));
  EXPECT_GT(fs::file_size(old), ActivityLog::maxFileSize);
  EXPECT_LE(fs::file_size(old), ActivityLog::maxFileSize + lineSize);
  EXPECT_EQ(messagesIn(old).size() + messagesIn(file).size(), 15000u);
}

// Moved log: after reopen the next line starts a new file at the path; the moved file keeps
// what it had. A log file set explicitly carries its lock and old log beside it.
TEST_F(ActivityLogTest, AMovedLogIsFollowedByANewFileAfterReopen) {
  const fs::path elsewhere = dir / "var" / "srvmovil.log";
  fs::create_directories(elsewhere.parent_path());
  ActivityLog::instance().setLogFile(elsewhere);
  EXPECT_EQ(ActivityLog::instance().logFile(), elsewhere);
  EXPECT_EQ(ActivityLog::instance().lockFile(), dir / "var" / "srvmovil.log.lock");
  log("primera");
  fs::rename(elsewhere, dir / "var" / "movido.log");
  ActivityLog::instance().reopen();
  log("segunda");
  EXPECT_EQ(messagesIn(dir / "var" / "movido.log"), std::vector<std::string>{"primera"});
  EXPECT_EQ(messagesIn(elsewhere), std::vector<std::string>{"segunda"});
  EXPECT_FALSE(fs::exists(file));
  std::ofstream(elsewhere, std::ios::binary | std::ios::app)
      << std::string(ActivityLog::maxFileSize, 'x');
  log("tercera");
  EXPECT_TRUE(fs::exists(dir / "var" / "srvmovil.log.1"));
  EXPECT_EQ(messagesIn(elsewhere), std::vector<std::string>{"tercera"});
}

// While another process holds the log's lock the callers go on: their lines wait in the
// queue, counted as waiting, and reach the file once the lock is free.
TEST_F(ActivityLogTest, CallersGoOnWhileTheLockIsHeldElsewhere) {
  log("antes");
  const int held = ::open(ActivityLog::instance().lockFile().c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::uint64_t written = ActivityLog::instance().linesWritten();
  for (int i = 0; i < 10; ++i) zb::log("mientras");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits for the lock
  EXPECT_EQ(ActivityLog::instance().linesWaiting(), 10u);
  EXPECT_EQ(ActivityLog::instance().linesWritten(), written);
  EXPECT_EQ(messagesIn(file).size(), 1u);
  ::flock(held, LOCK_UN);
  ::close(held);
  ActivityLog::instance().flush();
  EXPECT_EQ(ActivityLog::instance().linesWaiting(), 0u);
  EXPECT_EQ(ActivityLog::instance().linesWritten(), written + 10);
  EXPECT_EQ(messagesIn(file).size(), 11u);
}

// What the process writes to standard error while it lives, through a pipe: a file would
// itself be subject to a file size limit a test sets.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture; what was written.
  std::string text() {
    restore();
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipe_[0], chunk, sizeof chunk)) > 0;) out.append(chunk, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// A full disk once left half a line in the file and dropped the rest without a word: lines
// are whole or absent, counted, and standard error says so when it starts and when it ends.
TEST_F(ActivityLogTest, AFullDiskDropsWholeLinesCountsThemAndSaysSoTwice) {
  log("antes");
  // A file size limit stands in for the full disk: the write that crosses it is cut short,
  // the next one fails.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const std::string first(100, 'a');
  const std::size_t stamp = fs::file_size(file) - std::string_view("antes\r\n").size();
  rlimit full = saved;
  // Room for the next line and 10 bytes of the one after.
  full.rlim_cur = fs::file_size(file) + stamp + first.size() + 2 + 10;
  const std::uint64_t dropped = ActivityLog::instance().linesDropped();
  StderrCapture err;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  log(first);                  // fits
  log(std::string(100, 'b'));  // would be torn
  for (int i = 0; i < 4; ++i) log("c");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  log("después");
  const std::string said = err.text();
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(messagesIn(file), (std::vector<std::string>{"antes", first, "despu\xe9s"}));
  EXPECT_EQ(ActivityLog::instance().linesDropped() - dropped, 5u);
  const std::regex expected(
      "srvmovil: the activity log cannot be written \\(.*srvmovil\\.log: File too large\\); its "
      "lines are dropped until it can\n"
      "srvmovil: the activity log is written again; 5 lines were dropped\n");
  EXPECT_TRUE(std::regex_match(said, expected)) << said;
}

}  // namespace
}  // namespace zb
