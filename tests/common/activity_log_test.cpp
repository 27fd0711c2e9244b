#include "common/activity_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/test_database.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> crlfLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t e; (e = s.find("\r\n", pos)) != std::string::npos; pos = e + 2)
    lines.push_back(s.substr(pos, e - pos));
  EXPECT_EQ(pos, s.size()) << "text after the last line end";
  return lines;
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

}  // namespace
}  // namespace zb
