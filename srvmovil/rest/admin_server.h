#pragma once
// The administrator's listener: liveness, readiness and metrics for a monitoring system, and
// a status page with its JSON twin for a person. It has its own I/O thread and takes none of the
// REST interface's request slots or workers, so it answers while every REST slot is busy. It is off
// unless the command line names its address ("--admin 127.0.0.1:9100"); nothing of it is kept in
// config.xml.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zb::rest {

struct AdminEndpoint {
  std::string address;  // an IPv4 or IPv6 address, without brackets
  unsigned short port = 0;
};

// "ADDRESS:PORT" with an IP address ("127.0.0.1:9100", "[::1]:9100") and a port from 1 to
// 65535. Throws std::invalid_argument saying what is wrong.
AdminEndpoint parseAdminEndpoint(std::string_view text);

// "127.0.0.1:9100", "[::1]:9100".
std::string toString(const AdminEndpoint& endpoint);

// Lets the listener stop a readiness check that outlives its wait.
class CheckCancellation {
 public:
  // The check's way to stop its current step, replacing the one before; called at once when
  // the check is cancelled already. Empty: nothing to stop.
  void onCancel(std::function<void()> stop);
  // Stops the current step, and every step registered later.
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> stop_;
  bool cancelled_ = false;
};

// Why the service is not ready (one line), or nullopt when it is.
using ReadinessCheck = std::function<std::optional<std::string>(CheckCancellation&)>;

// The company database of the settings of this moment: for a database on this machine its
// file must exist, and it must answer a trivial query. The connect waits one second at most;
// a cancellation cuts the attachment.
std::optional<std::string> checkDatabaseReadiness(CheckCancellation& cancellation);

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

struct AdminOptions {
  AdminEndpoint endpoint = {};  // port 0: any free port (see AdminServer::port)
  // Longest wait for the readiness check; later the answer is 503 and the check is cancelled.
  std::chrono::milliseconds readyTimeout = std::chrono::seconds(1);
  ReadinessCheck readiness = checkDatabaseReadiness;
};

// GET (or HEAD) /live, /ready, /metrics, the status page / and /status.json.
class AdminServer {
 public:
  explicit AdminServer(AdminOptions options);
  ~AdminServer();  // stops
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds exactly the endpoint and starts answering; throws boost::system::system_error when
  // it cannot.
  void start();
  // Closes the listener and every connection; a readiness check still running is cancelled
  // and waited for a moment.
  void stop();

  unsigned short port() const;  // the bound port
  // The REST interface's port, for the status page.
  void setRestPort(unsigned short port);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zb::rest
