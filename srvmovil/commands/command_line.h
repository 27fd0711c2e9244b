#pragma once
// The program's command line: the service's own options (--headless, --log, --admin), the
// administrator's commands (config, schema, qr), --dir, --help and --version.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "srvmovil/rest/admin_server.h"

namespace zb::cli {

// A command line that cannot be run as given; the message names the option or word.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  bool help = false;
  bool version = false;
  bool headless = false;
  std::optional<std::filesystem::path> logFile;  // absolute
  std::optional<rest::AdminEndpoint> admin;
  std::optional<std::filesystem::path> dir;
  // The command and its words: {"config", "set", "Pass=-"}; empty for the service.
  std::vector<std::string> command;
  // Options of "qr" and "schema install"; paths absolute.
  std::string app = "General";
  std::optional<std::string> address;
  std::optional<std::filesystem::path> svg, png;
  std::optional<std::string> user;
};

// Throws UsageError.
CommandLine parseCommandLine(int argc, const char* const* argv);
std::string helpText();
std::string versionText();

// Runs a command (`line.command` not empty) in the working folder, which holds the settings
// file; the exit status comes from sysexits.h.
int runCommand(const CommandLine& line);

}  // namespace zb::cli
