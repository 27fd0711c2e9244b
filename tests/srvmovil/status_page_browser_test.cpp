// The status page as a person sees it: the built program serving a stand-in ERP database with
// its admin listener, a few real calls, the page opened in a headless browser. The picture is
// kept for a person to look at, its QR code is read back from the pixels, and the page's JSON
// twin agrees with /metrics.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <tuple>

#include "common/connection_settings.h"
#include "common/system.h"
#include "tests/srvmovil/ui/qr_decode.h"
#include "tests/support/erp_database.h"
#include "tests/support/exposition.h"
#include "tests/support/free_port.h"
#include "tests/support/handheld.h"
#include "tests/support/http_client.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_until.h"

namespace zb::test {
namespace {

using namespace std::chrono_literals;

std::string get(unsigned short port, const std::string& target) {
  return httpRequest(port, boost::beast::http::verb::get, target).body;
}

TEST(StatusPageInABrowser, ShowsTheLiveFiguresAndAReadableCode) {
  const std::string browser = "/usr/bin/chromium";
  if (::access(browser.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium (scripts/setup)";
  const TempDatabase db = erpDatabase();
  const std::filesystem::path dir = scratchDir("status_page_browser");
  configureConnection(dir, db.params());
  const unsigned short restPort = freePort(), adminPort = freePort();
  zb::settingsStore().ConfigIni_strW("ConexionBD", "PuertoREST", std::to_string(restPort));
  zb::settingsStore().ConfigIni_strW("ConexionBD", "DDNS", "");

  const std::filesystem::path err = dir / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    ::setenv("ZB_FB_LOCAL_PORT", "1", 1);
    const std::string admin = "127.0.0.1:" + std::to_string(adminPort);
    ::execl(ZB_SRVMOVIL_PROGRAM, ZB_SRVMOVIL_PROGRAM, "--headless", "--admin", admin.c_str(),
            "--dir", dir.c_str(), "--log", (dir / "srvmovil.log").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  ASSERT_TRUE(
      waitUntil([&] { return readFile(err).find("serving on port") != std::string::npos; }, 120s))
      << readFile(err);

  Handheld handheld(restPort);
  for (int i = 0; i < 5; ++i) handheld.get("VersionColectora");
  handheld.get("ConexionBD");
  EXPECT_EQ(handheld.call(Handheld::Verb::get, "NoExiste").first, 500u);

  const Exposition metrics = readExposition(get(adminPort, "/metrics"));
  const boost::json::object twin = boost::json::parse(get(adminPort, "/status.json")).as_object();
  EXPECT_TRUE(twin.at("ready").as_bool()) << boost::json::serialize(twin);
  EXPECT_EQ(twin.at("rest_port").to_number<int>(), restPort);
  EXPECT_EQ(twin.at("sessions_open").to_number<double>(), metrics.value("srvmovil_sessions_open"));
  EXPECT_EQ(twin.at("sessions_open").to_number<int>(), 1);
  EXPECT_EQ(twin.at("busiest_methods").at(0).at("method").as_string(), "VersionColectora");
  EXPECT_EQ(
      twin.at("busiest_methods").at(0).at("requests").to_number<double>(),
      metrics.value("srvmovil_requests_total", {{"method", "VersionColectora"}, {"code", "200"}}));
  EXPECT_EQ(twin.at("busiest_methods").at(0).at("requests").to_number<int>(), 5);
  int errors = 0;
  for (const auto& minute : twin.at("requests_per_minute").as_array())
    errors += minute.at("error").to_number<int>();
  EXPECT_EQ(errors, 1);

  // The page as a person opens it ("General"), and with the price checker chosen in its list;
  // the second picture is the one kept to look at.
  for (const auto& [query, suffix, name] : {std::tuple{"", "", "status-page-general.png"},
                                            std::tuple{"?app=1", "@19", "status-page.png"}}) {
    const std::filesystem::path shot = std::filesystem::path(ZB_BUILD_DIR) / name;
    std::filesystem::remove(shot);
    const ProgramRun browserRun =
        runProgram(browser, {"--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                             "--window-size=1280,1000", "--screenshot=" + shot.string(),
                             "http://127.0.0.1:" + std::to_string(adminPort) + "/" + query});
    ASSERT_EQ(browserRun.status, 0) << browserRun.err;
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(shot.string()))) << browserRun.err;
    const ui::test::Leido leido = ui::test::leerQR(image);
    EXPECT_TRUE(leido.valid) << name;
    EXPECT_EQ(leido.text, localIPv4Addresses().front() + "@" + std::to_string(restPort) + suffix);
  }
}

}  // namespace
}  // namespace zb::test
