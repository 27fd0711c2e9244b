// The headless program as systemd runs it: the exit status of a configuration no restart can
// mend, and the notifications of a Type=notify service on a socket the test listens on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/connection_settings.h"
#include "tests/support/erp_database.h"
#include "tests/support/read_file.h"
#include "tests/support/test_database.h"
#include "tests/support/wait_until.h"

namespace zb {
namespace {

using namespace std::chrono_literals;

// A child process running "srvmovil --headless" in `dir` with `env` added, its standard error
// in a file.
class Headless {
 public:
  Headless(const std::filesystem::path& dir, const std::vector<std::string>& env)
      : errFile_(dir / "stderr.txt") {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // Only this child is watched, as systemd says it with the process id.
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    ::execl(ZB_SRVMOVIL_PROGRAM, ZB_SRVMOVIL_PROGRAM, "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ~Headless() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
  }

  void signal(int s) { ::kill(pid_, s); }
  // The exit status, or nullopt when it still runs after `limit`.
  std::optional<int> wait(std::chrono::seconds limit) {
    test::waitUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit, 20ms);
    return status_;
  }
  std::string errors() const { return test::readFile(errFile_); }

 private:
  std::filesystem::path errFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST(Headless, AConfigurationNoRestartMendsExitsWithEX_CONFIGAndSaysWhy) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no config.xml at all
    const char* says;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "config.xml does not exist"},
      {"not_xml", "this is no XML <", "config.xml: "},
      {"no_root", "", "config.xml: "},
      {"bad_limit", "<Config><ServidorREST LimiteCuerpoMB=\"0\"/></Config>",
       "LimiteCuerpoMB of ServidorREST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = test::scratchDir(std::string("headless_") + c.name);
    if (c.content) std::ofstream(dir / "config.xml") << *c.content;
    Headless program(dir, {});
    EXPECT_EQ(program.wait(60s), EX_CONFIG);
    const std::string errors = program.errors();
    EXPECT_NE(errors.find("srvmovil: the service did not start: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
    EXPECT_EQ(std::filesystem::exists(dir / "config.xml"), c.content.has_value());
  }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::filesystem::remove(path);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  // The next message, empty when none came within `limit`.
  std::string next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Messages until one holds `line` (kept last), or none came within `limit`.
  std::vector<std::string> until(const std::string& line, std::chrono::milliseconds limit) {
    std::vector<std::string> seen;
    for (std::string m = next(limit); !m.empty(); m = next(limit)) {
      seen.push_back(m);
      if (m.find(line) != std::string::npos) break;
    }
    return seen;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

bool holds(const std::vector<std::string>& messages, const std::string& line) {
  return !messages.empty() && messages.back().find(line) != std::string::npos;
}

TEST(Headless, TellsSystemdItIsReadyAliveAndStopping) {
  const std::filesystem::path dir = test::scratchDir("headless_notify");
  const test::TempDatabase database = test::erpDatabase();
  test::configureConnection(dir, database.params());
  settingsStore().ConfigIni_strW("ConexionBD", "PuertoREST", "0");  // any free port
  NotifySocket notify(dir / "notify.sock");

  // The watchdog expects a sign of life every 0.6 s: one every 0.3 s.
  Headless program(dir, {"NOTIFY_SOCKET=" + (dir / "notify.sock").string(), "WATCHDOG_USEC=600000",
                         "ZB_FB_LOCAL_PORT=1"});
  const auto ready = notify.until("READY=1", 60s);
  ASSERT_TRUE(holds(ready, "READY=1")) << program.errors();
  EXPECT_EQ(ready.size(), 1u) << ready.front();  // nothing before it
  EXPECT_NE(program.errors().find("serving on port"), std::string::npos);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(holds(notify.until("WATCHDOG=1", 5s), "WATCHDOG=1"));

  program.signal(SIGTERM);
  EXPECT_TRUE(holds(notify.until("STOPPING=1", 10s), "STOPPING=1"));
  EXPECT_EQ(program.wait(30s), 0) << program.errors();
  EXPECT_EQ(notify.next(0ms), "");  // no sign of life after the stop began
}

}  // namespace
}  // namespace zb
