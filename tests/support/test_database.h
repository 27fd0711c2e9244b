#pragma once
// Throw-away databases for tests. A template is built once per test run (per key, under a
// file lock, so parallel test processes share it) and each test gets its own copy, opened
// through the embedded engine. A TCP path is offered when the private server of the test
// script runs (ZB_FB_PORT and ZB_FB_PASSWORD).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/db/firebird.h"

namespace zb::test {

// A database file removed when the object goes.
class TempDatabase {
 public:
  explicit TempDatabase(std::filesystem::path path) : path_(std::move(path)) {}
  TempDatabase(TempDatabase&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDatabase& operator=(TempDatabase&&) = delete;
  ~TempDatabase();

  const std::filesystem::path& path() const { return path_; }
  // Embedded connection attributes as SYSDBA (or `user`, with `role`).
  db::ConnectParams params(const std::string& user = "SYSDBA", const std::string& role = {}) const;
  db::Attachment open() const { return db::Attachment::open(params()); }

 private:
  std::filesystem::path path_;
};

// Folder for test files of this run (created when missing).
std::filesystem::path dataDir();

// A fresh copy of the template named `key`; `build` fills a new database the first time
// the template is needed in this run. Include a content version in `key` when `build`
// changes what it makes.
TempDatabase freshDatabase(const std::string& key,
                           const std::function<void(db::Attachment&)>& build);

// A fresh empty database (dialect 3, ISO8859_1).
TempDatabase emptyDatabase();

// A folder for a test's own files, emptied first.
std::filesystem::path scratchDir(const std::string& name);

// The private loopback server, when the test script started one.
struct TcpServer {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string password;
  std::string server() const { return host + "/" + std::to_string(port); }
};
std::optional<TcpServer> tcpServer();

// Points the program's connection settings (a config.xml in `dir`) at the database of
// `params`, as SYSDBA: through the embedded engine, or over TCP when `params` name a server.
void configureConnection(const std::filesystem::path& dir, const db::ConnectParams& params);

}  // namespace zb::test
