// The built program as a service runs it: "srvmovil --headless" in a folder whose config.xml
// points at a stand-in ERP database, the log where "--log" puts it, SIGHUP to open the log
// anew, SIGTERM to stop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/connection_settings.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/handheld.h"
#include "tests/support/read_file.h"
#include "tests/support/wait_until.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program started in `dir` with `args`, its standard error in `dir`/stderr.txt; killed
// when the object goes while it still runs.
class Program {
 public:
  Program(const fs::path& dir, const std::vector<std::string>& args)
      : stderrFile_(dir / "stderr.txt") {
    std::vector<std::string> argv{ZB_SRVMOVIL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The port it serves on, once it says so (0 when it does not within the time).
  unsigned short port() {
    std::smatch m;
    const std::regex serving("serving on port (\\d+)");
    std::string text;
    waitUntil(
        [&] {
          text = readFile(stderrFile_);
          return std::regex_search(text, m, serving) || !running();
        },
        120s, 20ms);
    return m.empty() ? 0 : static_cast<unsigned short>(std::stoi(m[1]));
  }
  std::string errors() const { return readFile(stderrFile_); }
  void signal(int sig) { ::kill(pid_, sig); }
  // Whether it has `file` open, as its descriptors in /proc show.
  bool holdsOpen(const fs::path& file) const {
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(file, ec);
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec) == wanted) return true;
    return false;
  }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    return false;
  }
  // The exit status after SIGTERM, or -1 when it did not end normally within the time.
  int stop() {
    signal(SIGTERM);
    waitUntil([&] { return !running(); }, 30s, 20ms);
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  fs::path stderrFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The program, not this process, serves from the folder's settings.
class HeadlessLog : public ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    configure({{"PuertoREST", "0"}});
    setSettingsFile("config.xml");
    log_ = dir_ / "registro" / "servicio.log";
    fs::create_directories(log_.parent_path());
  }

  // The messages of the log file at `p`, without their stamps.
  static std::vector<std::string> messages(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(readFile(p));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      out.push_back(l.substr(l.find("] ") + 2));
    }
    return out;
  }
  // How many lines of the log file at `p` begin with `start`.
  static std::size_t count(const fs::path& p, const std::string& start) {
    std::size_t n = 0;
    for (const auto& m : messages(p)) n += m.starts_with(start) ? 1 : 0;
    return n;
  }

  fs::path log_;
};

TEST_F(HeadlessLog, TheLogGoesWhereTheOptionSays) {
  Program program(dir_, {"--headless", "--log", log_.string()});
  const unsigned short port = program.port();
  ASSERT_NE(port, 0) << program.errors();
  Handheld handheld(port);
  EXPECT_EQ(handheld.get("VersionColectora").at(0).to_number<int>(), 7);
  EXPECT_EQ(program.stop(), 0) << program.errors();
  EXPECT_EQ(count(log_, "InicioServicio\t"), 1u) << readFile(log_);
  EXPECT_EQ(count(log_, "VersionColectora\t7"), 1u) << readFile(log_);
  EXPECT_TRUE(fs::exists(log_.string() + ".lock"));
}

// SIGHUP keeps the service serving and opens the log anew: after the administrator moved the
// file away, the next lines go to a new file at the path.
TEST_F(HeadlessLog, HangupReopensTheLogAndKeepsServing) {
  Program program(dir_, {"--headless", "--log=" + log_.string()});
  const unsigned short port = program.port();
  ASSERT_NE(port, 0) << program.errors();
  Handheld handheld(port);
  EXPECT_EQ(handheld.get("VersionColectora").at(0).to_number<int>(), 7);

  program.signal(SIGHUP);  // handled once the log file is closed
  ASSERT_TRUE(waitUntil([&] { return !program.holdsOpen(log_); }, 5s));
  ASSERT_TRUE(program.running()) << program.errors();
  EXPECT_EQ(handheld.get("VersionColectora").at(0).to_number<int>(), 7);
  ASSERT_TRUE(waitUntil([&] { return count(log_, "VersionColectora\t7") == 2; }, 5s));

  const fs::path moved = dir_ / "registro" / "servicio.log.antiguo";
  fs::rename(log_, moved);
  program.signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return !program.holdsOpen(moved); }, 5s));
  ASSERT_TRUE(program.running()) << program.errors();
  EXPECT_EQ(handheld.get("VersionColectora").at(0).to_number<int>(), 7);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(log_); }, 5s));
  EXPECT_EQ(program.stop(), 0) << program.errors();

  // The stop's own line is written before the program ends.
  EXPECT_EQ(messages(log_),
            (std::vector<std::string>{"VersionColectora\t7", "FinServicio\tPuerto:0"}));
  EXPECT_EQ(count(moved, "InicioServicio\t"), 1u);
  EXPECT_EQ(count(moved, "VersionColectora\t7"), 2u);
}

}  // namespace
}  // namespace zb::test
