// srvmovil: the application server. On a machine without a display it runs as a service
// ("--headless"): it starts the REST interface as the control panel's "Iniciar" does and
// serves until SIGTERM or SIGINT; SIGHUP opens the log file anew, and "--log PATH" puts
// the activity log at PATH instead of beside the program. Under systemd (Type=notify) it reports
// itself ready once it listens, stopping when the stop begins, and alive while its request workers
// answer. "--admin ADDRESS:PORT" adds the listener of the status page, /live, /ready and /metrics.
// The administrator's commands (config, schema, qr) set up a service without a window.
//
// Exit status of the headless program: 0 after a clean stop; 78 (EX_CONFIG) when config.xml
// is missing or unusable, which no restart mends (the unit's RestartPreventExitStatus); 1
// when the service could not start for another reason (database unreachable, port in use);
// 64 (EX_USAGE) for a command line that is not valid.

#include <sysexits.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/system.h"
#include "srvmovil/commands/command_line.h"
#include "srvmovil/metodos/esquema.h"
#include "srvmovil/rest/rest_service.h"
#ifdef ZB_WITH_UI
#include "srvmovil/ui/window_main.h"
#endif

namespace {

std::filesystem::path programFile(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::absolute(argv0) : self;
}

// Where config.xml is not usable for a service: missing, not readable and writable (missing
// keys are written with their defaults), not XML, or a listener setting that is not valid.
// Empty when the file can be used. Nothing else may create the file first: a service
// started in the wrong folder would otherwise invent a configuration.
std::string configProblem() {
  const std::filesystem::path file = std::filesystem::absolute(zb::settingsStore().file());
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    return file.string() +
           " does not exist; write the database settings there (section "
           "ConexionBD) or start the program in the folder that holds it";
  if (::access(file.c_str(), R_OK | W_OK) != 0) return file.string() + ": " + std::strerror(errno);
  try {
    zb::leerClavesConexion();
    zb::rest::listenerOptionsFromSettings();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Sends WATCHDOG=1 at half the interval systemd asked for, and only after a no-op went
// through the request workers: a process whose workers are all wedged gets restarted.
class Watchdog {
 public:
  explicit Watchdog(zb::rest::RestServer& server) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    const auto period = std::chrono::microseconds(usec / 2);
    thread_ = std::thread([this, &server, period] {
      std::unique_lock lock(mutex_);
      while (!wakeUp_.wait_for(lock, period, [this] { return done_; })) {
        lock.unlock();
        const bool alive =
            server.workersAnswer(std::chrono::duration_cast<std::chrono::milliseconds>(period));
        lock.lock();
        if (alive && !done_) sd_notify(0, "WATCHDOG=1");
      }
    });
  }
  ~Watchdog() {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  // No sign of life is sent once this returns.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wakeUp_.notify_one();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool done_ = false;
  std::thread thread_;
};

int runHeadless(const std::optional<zb::rest::AdminEndpoint>& admin) {
  zb::ActivityLog::instance().setMirrorToStderr(true);

  // Every thread the service starts inherits this mask, so the signals reach sigwait only.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  if (const std::string problem = configProblem(); !problem.empty()) {
    std::cerr << "srvmovil: the service did not start: " << problem << "\n";
    return EX_CONFIG;
  }

  zb::rest::RestService service;
  service.setAdminEndpoint(admin);
  // No window offers "Guardar" here, so the start installs the server's own tables (a no-op
  // on a database that has them).
  service.setAfterConnectionTest([](zb::ConfigBD& config) { zb::CargarMetadatosServidor(config); });
  try {
    const zb::ConnectionSettings settings = zb::leerClavesConexion();
    const auto addresses = zb::localIPv4Addresses();
    service.start(settings.PuertoREST, addresses.empty() ? "" : addresses.front());
  } catch (const std::exception& e) {
    std::cerr << "srvmovil: the service did not start: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "srvmovil: serving on port " << service.port() << "\n";
  if (admin) std::cerr << "srvmovil: admin listener on " << zb::rest::toString(*admin) << "\n";
  sd_notify(0, "READY=1");

  int signal = 0;
  {
    Watchdog watchdog(*service.server());
    for (;;) {
      sigwait(&handled, &signal);
      if (signal != SIGHUP) break;
      // An administrator who moved the log away sees a new file from the next line on.
      zb::ActivityLog::instance().reopen();
      std::cerr << "srvmovil: " << strsignal(signal) << ", the log file is opened anew\n";
    }
    watchdog.stop();
    sd_notify(0, "STOPPING=1");
  }
  std::cerr << "srvmovil: " << strsignal(signal) << ", stopping\n";
  const bool ended = service.stop();
  zb::ActivityLog::instance().flush();
  if (!ended) {
    std::cerr << "srvmovil: the stop gave up on work still stuck (named in the log)\n";
    // Destructors would wait for that work: the process ends here, and its status tells
    // systemd that the stop was not clean.
    std::_Exit(EXIT_FAILURE);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Day and month names of the log's time stamps come from the machine's locale.
  std::setlocale(LC_ALL, "");
  // Past a file-size limit (ulimit -f, the unit's LimitFSIZE=) a write fails with EFBIG, which
  // the log counts and the commands report, instead of the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  zb::cli::CommandLine line;
  try {
    line = zb::cli::parseCommandLine(argc, argv);
  } catch (const zb::cli::UsageError& e) {
    std::cerr << "srvmovil: " << e.what() << "\nTry 'srvmovil --help'.\n";
    return EX_USAGE;
  }
  if (line.help) {
    std::cout << zb::cli::helpText();
    return 0;
  }
  if (line.version) {
    std::cout << zb::cli::versionText();
    return 0;
  }
  // Every path of the command line is absolute by now.
  if (line.dir && ::chdir(line.dir->c_str()) != 0) {
    std::cerr << "srvmovil: --dir " << line.dir->string() << ": " << std::strerror(errno) << "\n";
    return EX_NOINPUT;
  }
  if (!line.command.empty()) {
    // A command is run by hand, often as root or from another folder: it writes a log file
    // only where it is told to, never beside the program.
    zb::ActivityLog::instance().setLogFile(line.logFile.value_or(std::filesystem::path()));
    const int status = zb::cli::runCommand(line);
    zb::ActivityLog::instance().flush();
    return status;
  }
  const std::filesystem::path logFile =
      line.logFile ? *line.logFile : programFile(argv[0]).replace_extension(".log");
  if (line.headless) {
    zb::ActivityLog::instance().setLogFile(logFile);
    return runHeadless(line.admin);
  }
#ifdef ZB_WITH_UI
  if (zb::ui::displayAvailable()) {
    const int status = zb::ui::runWindow(argv[0], logFile, line.admin);
    zb::ActivityLog::instance().flush();
    return status;
  }
  std::cerr << "srvmovil: there is no display to show the control panel. Run \"srvmovil "
               "--headless\" in the folder that holds config.xml to serve the REST interface.\n";
#else
  // The control panel window is built only with the user interface; this build has none.
  std::cerr << "srvmovil: this build has no window. Run \"srvmovil --headless\" in the folder "
               "that holds config.xml to serve the REST interface.\n";
#endif
  return EX_UNAVAILABLE;
}
