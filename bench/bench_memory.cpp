// Resident memory of the service under large requests, with the memory budget at its default
// (512 MB): eight handhelds sending a 60 MB data set list each at once, then eight data sets
// that inflate to 250 MB each. For each wave: the replies, the server's peak resident memory
// and what it still holds 5 s after. The server runs in a process of its own, so that the
// clients' buffers are not counted with it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/memory_budget.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_database.h"

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr int kHandhelds = 8;
const std::string kTarget = "/zebrik/rest/TMetodosZB/%22CrearConteoNuevo%22";

// The child: a server on a loopback port, written to `out`, until SIGTERM.
[[noreturn]] void serve(int out) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread, which inherit it
  const auto dir = zb::test::scratchDir("bench_memory");
  zb::setSettingsFile(dir / "config.xml");
  zb::ActivityLog::instance().setProgramPath(dir / "srvmovil");
  {
    const auto server = zb::test::startLoopbackServer();
    const unsigned short port = server->port();
    if (write(out, &port, sizeof port) != sizeof port) _exit(1);
    int signal = 0;
    sigwait(&term, &signal);
  }
  _exit(0);
}

// VmRSS or VmHWM of `pid` in MB.
double residentMb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

std::string dataSetList(const std::string& base64) {
  return R"({"_parameters":[{"type":"Data.FireDACJSONReflect.TFDJSONDataSets","id":1,"fields":{"FDataSets":{"fdMemConteo":")" +
         base64 + R"("}}}]})";
}

// Sends `body` from every handheld at once, each on its own session; prints the replies and
// the server's memory.
void wave(pid_t server, unsigned short port, const std::vector<std::string>& sessions,
          const char* what, const std::string& body) {
  const double idle = residentMb(server, "VmRSS");
  resetPeak(server);
  std::vector<zb::test::HttpReply> replies(sessions.size());
  std::vector<std::thread> clients;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < sessions.size(); ++i)
    clients.emplace_back([&, i] {
      replies[i] = zb::test::httpRequest(port, http::verb::post, kTarget,
                                         {{"Pragma", "dssession=" + sessions[i]}}, body);
    });
  for (auto& c : clients) c.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = residentMb(server, "VmHWM");
  std::this_thread::sleep_for(5s);
  const double after = residentMb(server, "VmRSS");
  std::map<std::string, int> kinds;
  for (const auto& r : replies) {
    std::string kind = std::to_string(r.status);
    if (r.body.find(std::string(zb::kMemoryBudgetExceeded)) != std::string::npos)
      kind += " (no memory)";
    ++kinds[kind];
  }
  std::printf("%s: %.1f s;", what, seconds);
  for (const auto& [kind, n] : kinds) std::printf(" %d x %s;", n, kind.c_str());
  std::printf(" resident: idle %.0f MB, peak %.0f MB, 5 s after %.0f MB\n", idle, peak, after);
  std::fflush(stdout);
}

}  // namespace

int main() {
  int ready[2];
  if (pipe(ready) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    serve(ready[1]);
  }
  close(ready[1]);
  unsigned short port = 0;
  if (read(ready[0], &port, sizeof port) != sizeof port) return 1;

  std::vector<std::string> sessions;
  for (int i = 0; i < kHandhelds; ++i)
    sessions.push_back(zb::test::sessionOf(
        zb::test::httpRequest(port, http::verb::get, "/zebrik/rest/TMetodosZB/VersionColectora",
                              {{"Authorization", zb::test::handheldAuthorization()}})));

  // 45 MB that do not compress, 60 MB once in Base64: the body is parsed and decoded, and the
  // call fails when the bytes are not a zlib stream.
  std::string noise(45 << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const std::uint64_t r = random();
    std::memcpy(noise.data() + i, &r, 8);
  }
  wave(server, port, sessions, "8 uploads of 60 MB", dataSetList(zb::base64Encode(noise, false)));
  noise.clear();
  noise.shrink_to_fit();
  // Each inflates to 250 MB of one letter, which is no data set: refused after the inflation.
  wave(server, port, sessions, "8 data sets inflating to 250 MB",
       dataSetList(zb::base64Encode(zb::zlibCompress(std::string(250 << 20, 'x')), false)));

  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
