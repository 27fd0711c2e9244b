#include "tests/support/test_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "common/connection_settings.h"

namespace zb::test {

namespace fs = std::filesystem;

TempDatabase::~TempDatabase() {
  if (!path_.empty()) {
    // Idle attachments would keep the removed file (and its page cache) until they expire.
    attachmentPool().closeAll();
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

db::ConnectParams TempDatabase::params(const std::string& user, const std::string& role) const {
  db::ConnectParams p;
  p.database = path_.string();
  p.user = user;
  p.role = role;
  return p;
}

fs::path dataDir() {
  // The embedded engine's threads are stopped before the leak check at exit runs, so the
  // check never has to suspend a thread that is still inside the engine.
  static const bool shutdownAtExit = [] {
    std::atexit([] { db::shutdownClient(); });
    // Tests open their databases in their own process, with no Firebird server on this
    // machine: the line saying so would be in every test's log, so only tests of that line
    // ask for it (setLocalFallbackNoticePending).
    setLocalFallbackNoticePending(false);
    return true;
  }();
  (void)shutdownAtExit;
  const char* env = std::getenv("ZB_TEST_DATA_DIR");
  fs::path dir = env && *env ? fs::path(env) : fs::path(ZB_TEST_DATA_DIR);
  fs::create_directories(dir);
  return dir;
}

namespace {

fs::path uniquePath(const std::string& stem) {
  static std::atomic<int> counter{0};
  return dataDir() /
         (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".fdb");
}

// Serialises template builds across the test processes of one run.
class DirLock {
 public:
  explicit DirLock(const fs::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

TempDatabase freshDatabase(const std::string& key,
                           const std::function<void(db::Attachment&)>& build) {
  const fs::path tmpl = dataDir() / ("template-" + key + ".fdb");
  {
    DirLock lock(dataDir() / ("template-" + key + ".lock"));
    if (!fs::exists(tmpl)) {
      const fs::path building = uniquePath("building-" + key);
      {
        db::ConnectParams p;
        p.database = building.string();
        p.forcedWrites = false;
        db::Attachment att = db::Attachment::create(p);
        build(att);
        att.close();
      }
      fs::rename(building, tmpl);
    }
  }
  TempDatabase copy(uniquePath(key));
  fs::copy_file(tmpl, copy.path(), fs::copy_options::overwrite_existing);
  return copy;
}

TempDatabase emptyDatabase() {
  return freshDatabase("empty-v1", [](db::Attachment&) {});
}

fs::path scratchDir(const std::string& name) {
  const fs::path dir = dataDir() / ("scratch-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::optional<TcpServer> tcpServer() {
  const char* port = std::getenv("ZB_FB_PORT");
  const char* pw = std::getenv("ZB_FB_PASSWORD");
  if (!port || !*port || !pw) return std::nullopt;
  TcpServer s;
  s.port = std::atoi(port);
  s.password = pw;
  return s;
}

void configureConnection(const std::filesystem::path& dir, const db::ConnectParams& params) {
  setSettingsFile(dir / "config.xml");
  auto& s = settingsStore();
  const std::filesystem::path database(params.database);
  s.ConfigIni_strW("ConexionBD", "Carpeta", database.parent_path().string() + "/");
  s.ConfigIni_strW("ConexionBD", "BaseDatos", database.stem().string());
  s.ConfigIni_strW("ConexionBD", "Usuario", "SYSDBA");
  if (params.server.empty()) {
    s.ConfigIni_strW("ConexionBD", "Tipo", "1");
    return;
  }
  s.ConfigIni_strW("ConexionBD", "Tipo", "0");
  s.ConfigIni_strW("ConexionBD", "Protocolo", "0");
  s.ConfigIni_strW("ConexionBD", "Servidor", params.server);
  s.ConfigIni_strW("ConexionBD", "Pass", params.password);
}

}  // namespace zb::test
